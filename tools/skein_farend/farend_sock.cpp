#include "tools/skein_farend/farend_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "tulo/runtime/tusock.h"

namespace testsupport {

bool farend_addr(const char* ip, uint16_t port, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return inet_pton(AF_INET, ip, &out->sin_addr) == 1;
}

int farend_udp_bind(const char* ip, uint16_t port, uint16_t* bound) {
  sockaddr_in a{};
  if (!farend_addr(ip, port, &a)) return -1;
  int fd = tusock_create_udp_local_sock(&a);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Bursts of a 20 Mbit/s stream must not overflow the relay's own queues;
  // the FORCE forms pass the system limit when the process may do that.
  int sz = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  }
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  if (bound != nullptr) *bound = ntohs(a.sin_port);
  return fd;
}

int64_t farend_mono_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace testsupport
