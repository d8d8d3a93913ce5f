/*
 * Turns numeric IPv4 or IPv6 text into a family-neutral NetAddr, opens UDP sockets on such
 * addresses and reads datagrams along with their arrival time. Text goes through farend_net_addr
 * into a sockaddr_storage, and the other address code then branches on the family stored there. To
 * get real arrival times, farend_stamp_arrivals has to succeed on a descriptor before it is read;
 * otherwise the receive calls report the caller's own time. Both receive overloads share one
 * recvmsg routine and differ in the address type they fill. Nothing is kept between calls, so
 * descriptors belong to the caller.
 */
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

namespace {

// These views only reinterpret the storage, so the family has to be checked before one is used.
const sockaddr_in& v4(const NetAddr& a) { return *reinterpret_cast<const sockaddr_in*>(&a.ss); }
const sockaddr_in6& v6(const NetAddr& a) { return *reinterpret_cast<const sockaddr_in6*>(&a.ss); }

}  // namespace

uint16_t NetAddr::port() const {
  if (family() == AF_INET) return ntohs(v4(*this).sin_port);
  if (family() == AF_INET6) return ntohs(v6(*this).sin6_port);
  return 0;
}

// Two addresses without a family do not match, so an empty NetAddr is not equal even to itself.
// The IPv6 scope is not compared.
bool NetAddr::same_host(const NetAddr& o) const {
  if (family() != o.family()) return false;
  if (family() == AF_INET) return v4(*this).sin_addr.s_addr == v4(o).sin_addr.s_addr;
  if (family() == AF_INET6) return memcmp(&v6(*this).sin6_addr, &v6(o).sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

std::string NetAddr::host() const {
  char b[INET6_ADDRSTRLEN] = "";
  if (family() == AF_INET) inet_ntop(AF_INET, &v4(*this).sin_addr, b, sizeof b);
  if (family() == AF_INET6) inet_ntop(AF_INET6, &v6(*this).sin6_addr, b, sizeof b);
  return b;
}

NetAddr NetAddr::with_port(uint16_t port) const {
  NetAddr a = *this;
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port = htons(port);
  return a;
}

// The brackets keep the port's colon apart from those of an IPv6 address. With no family set the
// result is ":0".
std::string NetAddr::text() const {
  const std::string h = host();
  return (family() == AF_INET6 ? "[" + h + "]" : h) + ":" + std::to_string(port());
}

bool farend_addr(const char* ip, uint16_t port, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return inet_pton(AF_INET, ip, &out->sin_addr) == 1;
}

// IPv4 is tried first, then IPv6. When neither parses, *out is left empty (len 0).
bool farend_net_addr(const char* ip, uint16_t port, NetAddr* out) {
  *out = NetAddr{};
  sockaddr_in a{};
  if (farend_addr(ip, port, &a)) {
    memcpy(&out->ss, &a, sizeof a);
    out->len = sizeof a;
    return true;
  }
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_port = htons(port);
  if (inet_pton(AF_INET6, ip, &b.sin6_addr) != 1) return false;
  memcpy(&out->ss, &b, sizeof b);
  out->len = sizeof b;
  return true;
}

bool farend_multicast(const NetAddr& a) {
  // IN_MULTICAST tests a host-order value, hence the ntohl.
  if (a.family() == AF_INET) return IN_MULTICAST(ntohl(v4(a).sin_addr.s_addr));
  return a.family() == AF_INET6 && IN6_IS_ADDR_MULTICAST(&v6(a).sin6_addr);
}

bool farend_own_addr(const NetAddr& a) {
  if (a.family() == AF_INET) {
    const uint32_t h = ntohl(v4(a).sin_addr.s_addr);
    if (h == INADDR_ANY || (h >> 24) == 127) return true;
  } else if (a.family() == AF_INET6) {
    const in6_addr& h = v6(a).sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&h) || IN6_IS_ADDR_LOOPBACK(&h)) return true;
  } else {
    return false;
  }
  // The kernel binds only an address of this host (or a multicast group,
  // which is no host's).
  if (farend_multicast(a)) return false;
  // Port 0 keeps the probe about the address alone: with the real port, one already in use would
  // fail the bind for a local address too.
  const NetAddr probe = a.with_port(0);
  const int fd = socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool own = bind(fd, probe.sa(), probe.len) == 0;
  close(fd);
  return own;
}

int farend_udp_bind(const char* ip, uint16_t port, uint16_t* bound) {
  NetAddr a;
  if (!farend_net_addr(ip, port, &a)) {
    errno = EINVAL;
    return -1;
  }
  // Bound here rather than by the engine's socket helper: a port in use is
  // the caller's to name, with no log line of the engine's.
  int fd = socket(a.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // An IPv6 socket on the wildcard would take IPv4 as well: the family
  // asked for only.
  const int on = 1;
  // This has to come before the bind, as Linux refuses the change on a bound socket.
  if (a.family() == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, a.sa(), a.len) != 0) {
    // close() may overwrite errno, and the caller needs the reason bind failed.
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  // Bursts of a 20 Mbit/s stream must not overflow the relay's own queues;
  // the FORCE forms pass the system limit when the process may do that.
  int sz = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz) != 0) {
    // Without the privilege the plain form still applies, but the kernel caps the size at its
    // configured maximum.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  }
  // getsockname reads the length as the room available and writes back the real size. The address
  // then holds the port the system picked if 0 was asked for.
  a.len = sizeof a.ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a.ss), &a.len) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  if (bound != nullptr) *bound = a.port();
  return fd;
}

bool farend_stamp_arrivals(int fd) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

namespace {

// *from_len is the room for the address on entry and its size after a successful read. A datagram
// longer than room is cut to fit, and an empty one returns 0, which is not a failure. On -1 only
// *err is written.
ssize_t recv_stamped(int fd, uint8_t* out, size_t room, void* from, socklen_t* from_len, int64_t now_us,
                     int64_t now_real_us, int64_t* at_us, bool* err) {
  iovec iov{out, room};
  // Room for exactly one timestamp message, aligned because the CMSG macros read headers in place.
  alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(timespec))];
  msghdr mh{};
  mh.msg_name = from;
  mh.msg_namelen = *from_len;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof ctl;
  const ssize_t r = recvmsg(fd, &mh, MSG_DONTWAIT);
  if (r < 0) {
    *err = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return -1;
  }
  *from_len = mh.msg_namelen;
  *err = false;
  *at_us = now_us;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts{};
    memcpy(&ts, CMSG_DATA(c), sizeof ts);
    // The stamp is on the wall clock: its distance from now carries over.
    const int64_t ago = now_real_us - (static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
    // With now_real_us at 5000300 and a stamp of 5000000, ago is 300 and the arrival is now_us -
    // 300. If the wall clock was set back in between, ago may be zero or less; now_us then stands,
    // so an arrival never lies in the caller's future.
    if (ago > 0) *at_us = now_us - ago;
  }
  return r;
}

}  // namespace

ssize_t farend_recv_stamped(int fd, uint8_t* out, size_t room, sockaddr_in* from, int64_t now_us, int64_t now_real_us,
                            int64_t* at_us, bool* err) {
  socklen_t len = sizeof *from;
  return recv_stamped(fd, out, room, from, &len, now_us, now_real_us, at_us, err);
}

ssize_t farend_recv_stamped(int fd, uint8_t* out, size_t room, NetAddr* from, int64_t now_us, int64_t now_real_us,
                            int64_t* at_us, bool* err) {
  from->len = sizeof from->ss;
  const ssize_t r = recv_stamped(fd, out, room, &from->ss, &from->len, now_us, now_real_us, at_us, err);
  // A failed read leaves the address empty rather than with the full storage size as its length.
  if (r < 0) from->len = 0;
  return r;
}

// This clock can jump when the system time is set, so here it serves to measure a stamp's age, not
// as a timeline.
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
