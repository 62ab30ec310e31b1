/*
 * Takes one pending connection; when descriptors or memory run short it polls only `wake`, since
 * the listener stays readable and would end the rest at once.
 */
#include "agent/accept.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace harbrix::agent {

int accept_or_back_off(int fd, int wake, bool nonblocking) {
  int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
  if (c >= 0) return c;
  if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
    pollfd w{wake, POLLIN, 0};
    while (::poll(&w, 1, static_cast<int>(kAcceptBackOff.count())) < 0 && errno == EINTR) {
    }
  }
  return -1;
}

}  // namespace harbrix::agent
