/*
 * Maps a protocol word to transport flags by exact comparison.
 */
#include "base/text.h"
#include "relay/relay.h"

namespace harbrix::relay {

Protocols protocols(std::string_view word) {
  if (word == "tcp") return {true, false, {}};
  if (word == "udp") return {false, true, {}};
  if (word == "both") return {true, true, {}};
  // "TCP" ends up here too, since case matters.
  return {false, false, errorf("unknown protocol %q (use tcp, udp or both)", word)};
}

}  // namespace harbrix::relay
