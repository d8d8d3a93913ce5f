// skein-farend: the few socket and clock helpers the relay and the
// feedback peer share (IPv4 UDP on a local address, monotonic microseconds).
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace testsupport {

// A non-blocking UDP socket bound to ip:port (port 0: the system picks)
// with 4 MB socket buffers; *bound gets the port. The descriptor, or -1.
int farend_udp_bind(const char* ip, uint16_t port, uint16_t* bound);
// ip:port as an address; false for text that is no IPv4 address.
bool farend_addr(const char* ip, uint16_t port, sockaddr_in* out);
// Microseconds on CLOCK_MONOTONIC.
int64_t farend_mono_us();

}  // namespace testsupport
