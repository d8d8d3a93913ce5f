// label: threads
#include "tools/skein_farend/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <queue>
#include <unordered_map>
#include <vector>

#include "tools/skein_farend/farend_sock.h"

namespace testsupport {

namespace {

struct Pkt {
  std::vector<uint8_t> data;
  int from;  // socket index it arrived on (0 rtp, 1 rtcp: forward; 2, 3: reverse)
  uint32_t left;
};

// A datagram read in one pass, with the monotonic time it arrived at.
struct Arrival {
  int64_t at_us;
  int sock;
  uint32_t off, len;  // in the pass's byte store
  sockaddr_in from;
};

struct Due {
  int64_t at_us;
  uint64_t order;
  uint64_t id;
  bool operator>(const Due& o) const { return at_us != o.at_us ? at_us > o.at_us : order > o.order; }
};

}  // namespace

Relay::Relay(const RelayConfig& cfg) : cfg_(cfg) {}

Relay::~Relay() { stop(); }

int32_t Relay::start() {
  if (th_.joinable()) return -1;
  const uint16_t want[4] = {cfg_.rtp_port, cfg_.rtcp_port, cfg_.out_rtp_port, cfg_.out_rtcp_port};
  for (int i = 0; i < 4; i++) {
    fds_[i] = farend_udp_bind(cfg_.bind_ip.c_str(), want[i], &ports_[i]);
    // The kernel's arrival time of each datagram (see run()).
    if (fds_[i] >= 0 && !farend_stamp_arrivals(fds_[i])) {
      close(fds_[i]);
      fds_[i] = -1;
    }
    if (fds_[i] < 0) {
      for (int& fd : fds_) {
        if (fd >= 0) close(fd);
        fd = -1;
      }
      return -1;
    }
  }
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  stop_ = false;
  running_ = true;
  th_ = std::thread([this] { run(); });
  return 1;
}

void Relay::stop() {
  stop_ = true;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t w = write(wake_fd_, &one, sizeof one);
    (void)w;
  }
  wait();
}

void Relay::wait() {
  if (th_.joinable()) th_.join();
  for (int& fd : fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
}

void Relay::set_fwd(const LinkConfig& l) {
  std::lock_guard<std::mutex> lk(mtx_);
  fwd_cfg_ = l;
  new_fwd_ = true;
}

void Relay::set_rev(const LinkConfig& l) {
  std::lock_guard<std::mutex> lk(mtx_);
  rev_cfg_ = l;
  new_rev_ = true;
}

RelayCounters Relay::counters() const {
  std::lock_guard<std::mutex> lk(mtx_);
  return counters_;
}

std::vector<RelayDatagram> Relay::kept() const {
  std::lock_guard<std::mutex> lk(mtx_);
  return kept_;
}

size_t Relay::kept_count() const {
  std::lock_guard<std::mutex> lk(mtx_);
  return kept_.size();
}

void Relay::run() {
  LinkConfig fwd_rtcp_cfg, rev_rtcp_cfg;
  fwd_rtcp_cfg.delay_us = cfg_.fwd.delay_us;
  rev_rtcp_cfg.delay_us = cfg_.rev.delay_us;
  Link fwd(cfg_.fwd, cfg_.seed);
  Link rev(cfg_.rev, cfg_.seed ^ 0x5DEECE66Dull);
  Link fwd_rtcp(cfg_.impair_rtcp ? cfg_.fwd : fwd_rtcp_cfg, cfg_.seed + 1);
  Link rev_rtcp(cfg_.impair_rtcp ? cfg_.rev : rev_rtcp_cfg, (cfg_.seed ^ 0x5DEECE66Dull) + 1);
  // With RTCP impaired, both kinds share one link per direction.
  Link* links[4] = {&fwd, cfg_.impair_rtcp ? &fwd : &fwd_rtcp, &rev, cfg_.impair_rtcp ? &rev : &rev_rtcp};
  Link* all[4] = {&fwd, &fwd_rtcp, &rev, &rev_rtcp};

  sockaddr_in snd[2]{};
  bool snd_known[2] = {false, false};
  const uint16_t snd_cfg[2] = {cfg_.snd_rtp_port, cfg_.snd_rtcp_port};
  for (int k = 0; k < 2; k++) {
    if (snd_cfg[k] != 0) snd_known[k] = farend_addr(cfg_.bind_ip.c_str(), snd_cfg[k], &snd[k]);
  }
  sockaddr_in rcv[2]{};
  const bool rcv_known[2] = {
      cfg_.rcv_rtp_port != 0 && farend_addr(cfg_.bind_ip.c_str(), cfg_.rcv_rtp_port, &rcv[0]),
      cfg_.rcv_rtcp_port != 0 && farend_addr(cfg_.bind_ip.c_str(), cfg_.rcv_rtcp_port, &rcv[1])};

  std::unordered_map<uint64_t, Pkt> live;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
  std::vector<LinkEmit> emits;
  uint64_t next_id = 1, order = 0;
  RelayCounters local;
  std::vector<uint8_t> buf(65536);
  std::vector<Arrival> arrivals;
  std::vector<uint8_t> store;
  int64_t last_in[4] = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};

  const int64_t t0 = farend_mono_us();
  const int64_t end = t0 + static_cast<int64_t>(cfg_.run_ms) * 1000;
  auto push = [&] {
    for (const LinkEmit& e : emits) due.push({e.at_us, order++, e.id});
    emits.clear();
  };
  auto publish = [&] {
    local.fwd.link = fwd.counters();
    if (!cfg_.impair_rtcp) local.fwd.link += fwd_rtcp.counters();
    local.rev.link = rev.counters();
    if (!cfg_.impair_rtcp) local.rev.link += rev_rtcp.counters();
    std::lock_guard<std::mutex> lk(mtx_);
    counters_ = local;
  };

  // Settings from set_fwd/set_rev; RTCP that bypasses the impairments
  // follows the new fixed delay.
  auto take_settings = [&] {
    std::lock_guard<std::mutex> lk(mtx_);
    if (new_fwd_) {
      fwd.set_config(fwd_cfg_);
      fwd_rtcp_cfg.delay_us = fwd_cfg_.delay_us;
      if (!cfg_.impair_rtcp) fwd_rtcp.set_config(fwd_rtcp_cfg);
    }
    if (new_rev_) {
      rev.set_config(rev_cfg_);
      rev_rtcp_cfg.delay_us = rev_cfg_.delay_us;
      if (!cfg_.impair_rtcp) rev_rtcp.set_config(rev_rtcp_cfg);
    }
    new_fwd_ = new_rev_ = false;
  };

  while (!stop_.load()) {
    int64_t now = farend_mono_us();
    if (now >= end) break;
    take_settings();
    for (Link* l : all) l->expire(now, emits);
    push();
    while (!due.empty() && due.top().at_us <= now) {
      Due d = due.top();
      due.pop();
      auto it = live.find(d.id);
      if (it == live.end()) continue;
      Pkt& p = it->second;
      const bool forward = p.from < 2;
      const int kind = p.from & 1;
      RelayDirCounters& dc = forward ? local.fwd : local.rev;
      const sockaddr_in* dst = forward ? (rcv_known[kind] ? &rcv[kind] : nullptr) : (snd_known[kind] ? &snd[kind] : nullptr);
      const int out_fd = fds_[forward ? 2 + kind : kind];
      if (dst == nullptr) {
        dc.no_peer++;
      } else if (sendto(out_fd, p.data.data(), p.data.size(), 0, reinterpret_cast<const sockaddr*>(dst),
                        sizeof *dst) != static_cast<ssize_t>(p.data.size())) {
        dc.send_err++;
      }
      if (--p.left == 0) live.erase(it);
    }
    publish();

    int64_t wake = end;
    if (!due.empty()) wake = std::min(wake, due.top().at_us);
    for (Link* l : all) wake = std::min(wake, l->next_expiry());
    int64_t wait_us = std::max<int64_t>(0, wake - farend_mono_us());
    timespec ts{static_cast<time_t>(wait_us / 1000000), static_cast<long>(wait_us % 1000000) * 1000};
    pollfd pfd[5];
    for (int i = 0; i < 4; i++) pfd[i] = {fds_[i], POLLIN, 0};
    pfd[4] = {wake_fd_, POLLIN, 0};
    int n = ppoll(pfd, 5, &ts, nullptr);
    if (n <= 0) continue;
    if (pfd[4].revents != 0) break;
    // Everything waiting now, offered in the order it arrived: a relay that
    // was starved (a busy machine) reads late, but its links see the
    // datagrams as the kernel got them, so a late read shows as a delay
    // downstream, never as a burst into the bottleneck.
    now = farend_mono_us();
    const int64_t now_real = farend_real_us();
    take_settings();
    arrivals.clear();
    store.clear();
    // At most kPassMax datagrams a socket per pass: a flood can neither grow
    // the pass's store without bound nor keep the other sockets unread.
    constexpr int kPassMax = 64;
    for (int i = 0; i < 4; i++) {
      if ((pfd[i].revents & POLLIN) == 0) continue;
      int64_t prev_at = INT64_MIN;  // this socket's last arrival in the pass
      for (int taken = 0; taken < kPassMax; taken++) {
        Arrival a{};
        a.sock = i;
        a.off = static_cast<uint32_t>(store.size());
        bool err = false;
        const ssize_t r = farend_recv_stamped(fds_[i], buf.data(), buf.size(), &a.from, now, now_real, &a.at_us, &err);
        if (r < 0) {
          if (err) local.rcv_err++;
          break;
        }
        a.len = static_cast<uint32_t>(r);
        // A socket's datagrams leave its queue in the order they came. Their
        // stamps may run back (the kernel stamps a datagram when it is read
        // until arrival stamps are on, a moment after a socket asks for
        // them; a wall clock set back): the sort below must not put a later
        // one first.
        a.at_us = std::max(a.at_us, prev_at);
        prev_at = a.at_us;
        store.insert(store.end(), buf.begin(), buf.begin() + r);
        arrivals.push_back(a);
      }
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& x, const Arrival& y) { return x.at_us < y.at_us; });
    for (const Arrival& a : arrivals) {
      const int i = a.sock;
      const uint8_t* data = store.data() + a.off;
      const bool forward = i < 2;
      const int kind = i & 1;
      if (forward && snd_cfg[kind] == 0) {
        snd[kind] = a.from;
        snd_known[kind] = true;
      }
      if (forward && cfg_.keep) {
        std::lock_guard<std::mutex> lk(mtx_);
        kept_.push_back({kind, ntohs(a.from.sin_port), std::vector<uint8_t>(data, data + a.len)});
      }
      RelayDirCounters& dc = forward ? local.fwd : local.rev;
      if (kind == 1) dc.rtcp_in++;
      const auto late = static_cast<uint64_t>(now - a.at_us);
      dc.read_late_us_max = std::max(dc.read_late_us_max, late);
      dc.read_late_us_sum += late;
      // A link's arrivals never run backwards, also past a stamp that lags
      // one taken earlier.
      Link* l = links[i];
      int64_t& last = last_in[l == &fwd ? 0 : l == &fwd_rtcp ? 1 : l == &rev ? 2 : 3];
      last = std::max(last, a.at_us);
      const uint64_t id = next_id++;
      LinkVerdict v = l->offer(id, a.len, last, emits);
      if (v.copies != 0) live.emplace(id, Pkt{std::vector<uint8_t>(data, data + a.len), i, v.copies});
      push();
    }
  }
  for (const auto& [id, p] : live) {
    (p.from < 2 ? local.fwd : local.rev).at_stop += p.left;
  }
  publish();
  running_ = false;
}

}  // namespace testsupport
