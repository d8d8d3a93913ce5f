// skein-farend: the few socket and clock helpers the relay and the
// feedback peer share (IPv4 UDP on a local address, monotonic microseconds).
#pragma once

#include <netinet/in.h>

#include <sys/types.h>

#include <cstdint>

namespace testsupport {

// A non-blocking UDP socket bound to ip:port (port 0: the system picks)
// with 4 MB socket buffers; *bound gets the port. The descriptor, or -1
// with errno set (EADDRINUSE: the port is taken).
int farend_udp_bind(const char* ip, uint16_t port, uint16_t* bound);
// ip:port as an address; false for text that is no IPv4 address.
bool farend_addr(const char* ip, uint16_t port, sockaddr_in* out);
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

}  // namespace testsupport
