/*
 * Finds loopback ports, starts a peer program on them and follows its sockets from outside,
 * through the kernel's UDP tables in /proc. Sockets are matched to a process by inode, which is
 * how a start can tell the peer's own binding from a stranger's on the same port. The queue
 * figures from the same tables pace the tests: they show when a peer is bound, when it has read
 * what was sent and when a BYE may follow. A table read can miss a socket, so the waiting
 * functions poll and take a miss as not yet known.
 */
#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tulo/rtp/rtcp_bye.h"
#include "tulo/rtp/rtcp_pkt.h"

namespace testsupport {

namespace {

bool bind_v4(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// One /proc/net/udp* table's rows of sockets bound to port: fn(rx_queue,
// inode, drops) for each, until it returns false.
void udp_rows(const char* table, uint16_t port,
              const std::function<bool(long, unsigned long, unsigned long)>& fn) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
    unsigned long inode = 0, drops = 0;
    // A row too short to hold an inode is skipped.
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    std::string ref, pointer;
    // A row without the trailing columns still counts, with 0 drops.
    if (!(f >> ref >> pointer >> drops)) drops = 0;
    // Both fields are hexadecimal pairs: local 0100007F:2710 means port 10000, and queues
    // 00000000:00000300 means 768 bytes waiting to be read.
    size_t colon = local.rfind(':'), qcolon = queues.find(':');
    if (colon == std::string::npos || qcolon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (!fn(std::stol(queues.substr(qcolon + 1), nullptr, 16), inode, drops)) return;
  }
}

// The rx_queue of the socket bound to port in one table. The kernel lists
// the table in pages and finds its place again by count for each: while
// other sockets come and go, a listing can miss a socket that stays bound,
// so -1 only means "not seen this time".
long rx_queue_in(const char* table, uint16_t port) {
  long q = -1;
  udp_rows(table, port, [&](long rx, unsigned long, unsigned long) {
    q = rx;
    return false;
  });
  return q;
}

// The inodes of the UDP sockets bound to port, from both tables.
std::set<unsigned long> socket_inodes(uint16_t port) {
  // Goes through all rows instead of stopping at the first, since several sockets can be bound to
  // one port number on different addresses.
  std::set<unsigned long> out;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    udp_rows(table, port, [&](long, unsigned long inode, unsigned long) {
      out.insert(inode);
      return true;
    });
  }
  return out;
}

// The inodes of the sockets process pid has open.
std::set<unsigned long> process_sockets(pid_t pid) {
  std::set<unsigned long> out;
  std::error_code ec;
  // With the error code a process that is already gone gives an empty set instead of an exception;
  // a descriptor closed during the walk is skipped below.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // The link reads like socket:[12345]; the number starts after 8 characters and stoul stops at
    // the bracket.
    if (!ec && target.rfind("socket:[", 0) == 0) out.insert(std::stoul(target.substr(8)));
  }
  return out;
}

}  // namespace

long udp_rx_drops(uint16_t port) {
  long d = -1;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    udp_rows(table, port, [&](long, unsigned long, unsigned long drops) {
      d = static_cast<long>(drops);
      return false;
    });
    // The IPv6 table is read only when the IPv4 one showed no such socket; -1 means neither did.
    if (d >= 0) return d;
  }
  return d;
}

bool udp_bound_by(pid_t pid, const std::vector<uint16_t>& ports) {
  // Looks at the descriptors of pid itself, not of its children, so a peer started through a
  // wrapper that stays its parent would not be recognised.
  const std::set<unsigned long> own = process_sockets(pid);
  for (uint16_t p : ports) {
    bool held = false;
    for (unsigned long i : socket_inodes(p)) held = held || own.count(i) > 0;
    if (!held) return false;
  }
  return true;
}

// Tries up to five times with fresh ports, but only when a port was taken: start says so by
// returning 0, or the peer ends early and the checks at the end of the loop point to it. Other
// failures return at once with the reason in why. On success the caller owns the running pid and
// has to end and reap it.
udp_peer_start start_udp_peer(size_t pairs, const std::function<pid_t(const std::vector<uint16_t>&)>& start,
                              const std::string& err_path, std::chrono::milliseconds limit,
                              const std::function<std::vector<uint16_t>(const std::vector<uint16_t>&)>& listen,
                              uint16_t span) {
  udp_peer_start r;
  for (int attempt = 0; attempt < 5; attempt++) {
    r.ports.clear();
    for (int i = 0; i < 100 && r.ports.size() < pairs; i++) {
      const uint16_t p = free_port_pair();
      bool clash = p == 0;
      // Each peer port stands for span ports from p on, and two such ranges must not overlap. With
      // span 2, 10000 and 10002 are fine; with span 4 they clash, as 10004 > 10002 and 10006 >
      // 10000.
      for (uint16_t q : r.ports) clash = clash || (p + span > q && q + span > p);
      if (!clash) r.ports.push_back(p);
    }
    if (r.ports.size() < pairs) {
      r.why = "no free port pairs";
      return r;
    }
    std::vector<uint16_t> want;
    if (listen) {
      want = listen(r.ports);
    } else {
      for (uint16_t p : r.ports) want.insert(want.end(), {p, static_cast<uint16_t>(p + 1)});
    }
    const pid_t pid = start(r.ports);
    if (pid == 0) {
      r.why = "a port of the peer was taken";
      continue;
    }
    if (pid < 0) {
      r.why = "the peer did not start";
      return r;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    bool ended = false;
    while (!udp_bound_by(pid, want)) {
      // This reaps the peer, so its pid is not passed on after an early end.
      if (waitpid(pid, &st, WNOHANG) == pid) {
        ended = true;
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        r.why = "the peer did not bind its ports within the limit";
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      r.pid = pid;
      r.why.clear();
      return r;
    }
    bool taken = false;
    // The peer is gone by now, so a socket found on a wanted port belongs to someone else.
    for (uint16_t p : want) taken = taken || !socket_inodes(p).empty();
    std::ifstream log(err_path);
    const std::string out((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    r.why = "the peer ended (status " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) +
            ") before it bound its ports: " + out;
    // Without a sign of a taken port another attempt would fail the same way, so the peer's own
    // output goes back to the caller.
    if (!taken && out.find("Address already in use") == std::string::npos) return r;
  }
  return r;
}

uint16_t free_port_pair() {
  std::mt19937 rng(std::random_device{}());
  // Drawing half the number keeps the port even, from 10000 to 32766. The partner is then at most
  // 32767, just below Linux's default range for automatically chosen ports.
  std::uniform_int_distribution<int> pick(10000 / 2, 32766 / 2);
  for (int i = 0; i < 200; i++) {
    auto port = static_cast<uint16_t>(2 * pick(rng));
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    // Both sockets are open together to prove the pair free, then closed so the peer can bind.
    // Another process can take a port in between, which is why start_udp_peer retries. After 200
    // failed draws the result is 0.
    bool ok = a >= 0 && b >= 0 && bind_v4(a, port) && bind_v4(b, static_cast<uint16_t>(port + 1));
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    if (ok) return port;
  }
  return 0;
}

long udp_rx_queue(uint16_t port) {
  long q = rx_queue_in("/proc/net/udp", port);
  return q >= 0 ? q : rx_queue_in("/proc/net/udp6", port);
}

bool udp_wait_bound(uint16_t port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (udp_rx_queue(port) < 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool udp_wait_queue_below(uint16_t port, long bytes, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // A queue of exactly bytes is low enough. A negative value means the socket was not seen, which
  // must not pass for an emptied queue.
  for (long q; (q = udp_rx_queue(port)) > bytes || q < 0;) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int peer_end_on_bye(pid_t pid, uint16_t rtp_port, const std::function<void()>& send_bye,
                    std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto give_up = clock::now() + limit;
  // The clock's epoch, so the first BYE is due as soon as the queue is empty.
  auto next_bye = clock::time_point{};
  for (int st = 0;;) {
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    auto now = clock::now();
    if (now > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -2;
    }
    // Only a queue seen at exactly 0 lets the BYE go, so the peer has taken in the media before it
    // is told to end. It is repeated every 200 ms until the peer exits, since a datagram can get
    // lost.
    if (now >= next_bye && udp_rx_queue(rtp_port) == 0) {
      send_bye();
      next_bye = now + std::chrono::milliseconds(200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int peer_end_with_bye(pid_t pid, int fd, uint16_t rtp_port, uint32_t ssrc, std::chrono::milliseconds limit) {
  sockaddr_in rtcp{};
  rtcp.sin_family = AF_INET;
  rtcp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rtcp.sin_port = htons(static_cast<uint16_t>(rtp_port + 1));
  uint8_t bye[RTCP_HDR_WSSRC_SIZE + RTCP_BYE_SIZE];
  // An empty receiver report (type 201) goes first, because a compound RTCP packet has to start
  // with a report.
  rtcphdr_write(bye, 0, 201, 1);
  rtcp_write_u32(bye + 4, ssrc);
  EXPECT_EQ(rtcpbye_write(bye + RTCP_HDR_WSSRC_SIZE, RTCP_BYE_SIZE, ssrc), RTCP_BYE_SIZE);
  return peer_end_on_bye(
      pid, rtp_port, [&] { sendto(fd, bye, sizeof bye, 0, reinterpret_cast<sockaddr*>(&rtcp), sizeof rtcp); },
      limit);
}

}  // namespace testsupport
