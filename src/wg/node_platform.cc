// The node on our own stack and device.
#include "wg/node.h"

namespace harbrix::wg {

Result<std::shared_ptr<Node>> new_node(Options opts) {
  return new_node_with(std::move(opts), [](const IpAddr&, int64_t, LogFn, std::shared_ptr<Bind>) -> Result<NodeParts> {
    return fail(Error("the user-space stack is not part of this build yet"));
  });
}

}  // namespace harbrix::wg
