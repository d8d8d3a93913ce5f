// A standard tool (ffmpeg) as the receiving peer on loopback UDP: a port it
// can be told in an SDP, and its socket's receive queue read from
// /proc/net/udp, so a test waits for the peer instead of sleeping and never
// sends faster than it reads, however loaded the machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// An even port whose odd neighbour (RTCP) is free too, below the ephemeral
// range so that no port-0 socket of a parallel test takes it; 0 when none.
uint16_t free_port_pair();

// Bytes waiting in the receive queue of the UDP socket bound to port, or -1
// when the listing did not show it: none is bound, or (rarely, while other
// sockets come and go) the kernel's listing skipped it.
long udp_rx_queue(uint16_t port);

// Datagrams the kernel dropped at the socket bound to port (its receive
// queue was full), or -1 when the listing did not show it.
long udp_rx_drops(uint16_t port);

// True once a socket is bound to port, false after `limit`.
bool udp_wait_bound(uint16_t port, std::chrono::milliseconds limit);

// True once the receive queue on port is seen to hold at most `bytes`,
// false after `limit`.
bool udp_wait_queue_below(uint16_t port, long bytes, std::chrono::milliseconds limit);

// True when each of ports is bound by a socket of process pid (matched by
// the socket inodes of /proc/net/udp* and /proc/<pid>/fd).
bool udp_bound_by(pid_t pid, const std::vector<uint16_t>& ports);

// A peer program told its UDP ports (ffmpeg reading an SDP, gst-launch,
// skein-farend): pid -1 when it never bound them all; ports holds the even
// port of each pair it was given; why says what went wrong.
struct udp_peer_start {
  pid_t pid = -1;
  std::vector<uint16_t> ports;
  std::string why;
};

// Starts such a peer on `pairs` port pairs from free_port_pair, each `span`
// ports from the next at least (4: a medium whose FEC pair follows its
// own), and waits until it holds every port of listen(ports) (default: both
// ports of each pair). The ports were free when picked, yet a test running beside
// this one may bind one first: a peer that then ends before it holds them
// all, saying "Address already in use" in err_path or while another process
// holds one of its ports, is started again on new ports, up to 5 times.
// start(ports) starts it and returns its pid (< 0: it could not; 0: a
// helper it started first found one of its ports taken: new ports).
// A peer that ends for another reason, or holds its ports only after
// `limit`, is given up (killed and reaped).
udp_peer_start start_udp_peer(size_t pairs, const std::function<pid_t(const std::vector<uint16_t>&)>& start,
                              const std::string& err_path, std::chrono::milliseconds limit,
                              const std::function<std::vector<uint16_t>(const std::vector<uint16_t>&)>& listen = {},
                              uint16_t span = 2);

// Ends a peer that stops on an RTCP BYE: waits until its queue on rtp_port
// is seen empty (its reader may look at the RTCP socket first and end
// before it has read every RTP packet), then calls send_bye every 200 ms
// while the queue stays empty, until the peer exits. A peer still running
// after `limit` is killed. Its exit status, -1 when a signal ended it, -2
// when it was killed here.
int peer_end_on_bye(pid_t pid, uint16_t rtp_port, const std::function<void()>& send_bye,
                    std::chrono::milliseconds limit);
// The same with an RTCP RR without blocks and a BYE of ssrc, sent from fd
// to 127.0.0.1:rtp_port + 1.
int peer_end_with_bye(pid_t pid, int fd, uint16_t rtp_port, uint32_t ssrc, std::chrono::milliseconds limit);

}  // namespace testsupport
