// skein-farend: the few socket and clock helpers the relay and the
// feedback peer share (UDP on a local IPv4 or IPv6 address, monotonic
// microseconds).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testsupport {

// An IPv4 or IPv6 address and port, as a socket call gives or takes it.
struct NetAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;  // 0: none

  bool empty() const { return len == 0; }
  int family() const { return ss.ss_family; }
  uint16_t port() const;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  // The same host (address), whatever the port.
  bool same_host(const NetAddr& o) const;
  // The same host and port.
  bool operator==(const NetAddr& o) const { return same_host(o) && port() == o.port(); }
  // "127.0.0.1:5004", "[::1]:5004".
  std::string text() const;
  // The address alone.
  std::string host() const;
  // The same address at another port.
  NetAddr with_port(uint16_t port) const;
};

// A non-blocking UDP socket bound to ip:port (port 0: the system picks),
// IPv4 or IPv6 as the address is (an IPv6 one takes IPv6 only), with 4 MB
// socket buffers; *bound gets the port. The descriptor, or -1 with errno
// set (EADDRINUSE: the port is taken).
int farend_udp_bind(const char* ip, uint16_t port, uint16_t* bound);
// ip:port as an address; false for text that is no IPv4 address.
bool farend_addr(const char* ip, uint16_t port, sockaddr_in* out);
// The same for a numeric IPv4 or IPv6 address; false for other text.
bool farend_net_addr(const char* ip, uint16_t port, NetAddr* out);
// An address of this host: the wildcard, a loopback one, or one a socket
// can be bound to.
bool farend_own_addr(const NetAddr& a);
// A multicast group's address.
bool farend_multicast(const NetAddr& a);
// Microseconds on CLOCK_MONOTONIC, and on CLOCK_REALTIME.
int64_t farend_mono_us();
int64_t farend_real_us();

// Asks the kernel to stamp each datagram's arrival (SO_TIMESTAMPNS).
bool farend_stamp_arrivals(int fd);
// Reads one datagram (non-blocking) with the time it arrived: a reader
// that runs late (a busy machine) still learns when the datagram came.
// now_us and now_real_us are the caller's clock and the wall clock, both
// read after its wake-up; *at_us gets the arrival on the caller's clock
// (now_us when there is no stamp). The length, or -1 when nothing is
// waiting or on error (*err: a real error, not EAGAIN or EINTR).
ssize_t farend_recv_stamped(int fd, uint8_t* out, size_t room, sockaddr_in* from, int64_t now_us,
                            int64_t now_real_us, int64_t* at_us, bool* err);
// The same from a socket of either family.
ssize_t farend_recv_stamped(int fd, uint8_t* out, size_t room, NetAddr* from, int64_t now_us, int64_t now_real_us,
                            int64_t* at_us, bool* err);

}  // namespace testsupport
