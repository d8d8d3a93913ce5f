#include "tools/skein_farend/farend_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>


namespace testsupport {

bool farend_addr(const char* ip, uint16_t port, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return inet_pton(AF_INET, ip, &out->sin_addr) == 1;
}

int farend_udp_bind(const char* ip, uint16_t port, uint16_t* bound) {
  sockaddr_in a{};
  if (!farend_addr(ip, port, &a)) {
    errno = EINVAL;
    return -1;
  }
  // Bound here rather than by the engine's socket helper: a port in use is
  // the caller's to name, with no log line of the engine's.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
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
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  if (bound != nullptr) *bound = ntohs(a.sin_port);
  return fd;
}

bool farend_stamp_arrivals(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

ssize_t farend_recv_stamped(int fd, uint8_t* out, size_t room, sockaddr_in* from, int64_t now_us,
                            int64_t now_real_us, int64_t* at_us, bool* err) {
  iovec iov{out, room};
  alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(timespec))];
  msghdr mh{};
  mh.msg_name = from;
  mh.msg_namelen = sizeof *from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof ctl;
  const ssize_t r = recvmsg(fd, &mh, MSG_DONTWAIT);
  if (r < 0) {
    *err = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return -1;
  }
  *err = false;
  *at_us = now_us;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts{};
    memcpy(&ts, CMSG_DATA(c), sizeof ts);
    // The stamp is on the wall clock: its distance from now carries over.
    const int64_t ago = now_real_us - (static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
    if (ago > 0) *at_us = now_us - ago;
  }
  return r;
}

int64_t farend_real_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t farend_mono_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace testsupport
