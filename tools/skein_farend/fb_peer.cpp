// label: threads
#include "tools/skein_farend/fb_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "tools/skein_farend/farend_sock.h"
#include "tools/skein_farend/pcap_writer.h"
#include "tulo/media/arc/rc_rcv.h"
#include "tulo/media/arq/arq_nack.h"
#include "tulo/media/arq/arq_nack_br.h"
#include "tulo/media/enc/avc_pktz.h"
#include "tulo/rtp/rtcp_app.h"
#include "tulo/rtp/rtcp_app_lost.h"
#include "tulo/rtp/rtcp_app_qos.h"
#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tmv.h"

namespace testsupport {

namespace {

constexpr int32_t FB_BUF = 1470;
constexpr size_t NACK_TABLE_MAX = 1024;
constexpr int64_t DEDUP_SPAN = 8192;
// RFC 3550 A.1: a packet further ahead than max_dropout (PeerConfig) or
// further behind than MAX_MISORDER is no hole and no late packet but
// perhaps a restart of the sender's numbering, taken once the next packet
// follows it. So one packet opens a hole of max_dropout numbers at most.
constexpr int64_t MAX_DROPOUT_MAX = 32000;
constexpr int64_t MAX_MISORDER = 3000;
// RFC 3550 A.1: a new source is taken once MIN_SEQUENTIAL of its packets
// came in sequence (or its SR confirms it), and only while the stream in
// use is silent (STREAM_SILENT_US) or ended by BYE.
constexpr uint32_t MIN_SEQUENTIAL = 2;
constexpr uint16_t PCAP_DST_PORT = 5004;
constexpr uint16_t PCAP_SRC_PORT = 5002;  // the sender, in a pcap of what came

int64_t us_of(const tmv& t) { return t.sec * 1000000 + t.usec; }

tmv now_tmv() {
  tmv t{};
  tmv_get(&t);
  return t;
}

// The sender-time provider of the RTCP session: our own clock's NTP time.
int32_t ntp_now_cb(void*, ntp64_t* out, uint32_t) {
  ntp64_get_now(out, nullptr);
  return 1;
}

// The peer's RTCP session: its SSRC, report interval, clock rate and
// sender-time provider.
rtcp_s* new_session(const PeerConfig& cfg) {
  const uint32_t intval = cfg.rr_ms != 0 ? cfg.rr_ms * 1000 : 1000000;
  rtcp_s* s = rtcp_init(cfg.ssrc, cfg.media_type, cfg.cname.c_str(), 0, intval);
  if (s == nullptr) return nullptr;
  rtcp_set_tsrate(s, cfg.clock_rate);
  s->rr_cb = ntp_now_cb;
  s->rr_cb_ctx = s;
  return s;
}

// 16-bit numbers extended against the highest one seen.
struct SeqExt {
  bool have = false;
  int64_t hi = 0;
  int64_t ext(uint16_t seq) const {
    if (!have) return seq;
    return hi + rtp_seq_diff(seq, static_cast<uint32_t>(hi & 0xFFFF));
  }
  void see(int64_t e) {
    if (!have || e > hi) hi = e;
    have = true;
  }
};

uint32_t ratio32(double r) {
  r = std::clamp(r, 0.0, 1.0);
  return r >= 1.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(r * 4294967296.0);
}

}  // namespace

struct FbPeer::State {
  const PeerConfig& cfg;
  PeerStats st;
  rtcp_s* rs = nullptr;
  // Compounds of other sources are read in a session of their own, made
  // anew for each: their SSRCs take no place in rs's database.
  rtcp_s* rs_other = nullptr;
  rc_rcv_t* rc = nullptr;
  FecRebuild fec;
  std::unique_ptr<PcapWriter> pcap;
  std::unique_ptr<PcapWriter> rx_pcap;
  std::ofstream annexb;
  std::ofstream frames_log;
  int out_fd = -1;
  sockaddr_in out_addr{};
  sockaddr_in fb_addr{};
  bool fb_known = false;
  bool fb_fixed = false;  // fb_addr given (fb_port, set_fb_port), not learned
  int rtcp_fd;
  uint16_t rtp_port;
  // The stream in use: the sender's SSRC and the address its RTP comes
  // from, taken after its probation; feedback goes to the address of its
  // first RTCP from that host and moves only with a new stream.
  sockaddr_in src{};
  int64_t last_rtp_us = 0;  // its latest packet
  bool ended = false;       // by its BYE
  // A source on probation: its latest packets, in sequence.
  struct Candidate {
    bool have = false;
    uint32_t ssrc = 0;
    sockaddr_in from{};
    uint16_t next_seq = 0;
    uint32_t in_seq = 0;
    std::vector<std::vector<uint8_t>> held;  // the last MIN_SEQUENTIAL
  } cand;
  // SRs of sources not taken (yet), the latest few: a sender's SR that
  // came before its stream was taken gives the feedback address and is
  // passed on once it is.
  struct EarlySr {
    uint32_t ssrc;
    sockaddr_in from;
    rtcp_sr_info_t sr;
  };
  std::vector<EarlySr> early_sr;
  // The output is one stream whatever the sources: the first one's SSRC,
  // its numbering and timeline run on across a new stream (ts_off).
  uint32_t out_ssrc = 0;
  uint32_t ts_off = 0;
  bool rebase = false;  // a new stream: ts_off is set by its first packet handed on
  uint32_t last_out_ts = 0;
  int64_t last_out_us = 0;
  // The SRs handed on: their clock runs on across a new stream as the RTP
  // time does (ntp_off), though a new sender's clock starts anew.
  uint64_t ntp_off = 0;
  bool ntp_rebase = false;  // a new stream: ntp_off is set by its first SR handed on
  bool out_sr = false;      // an SR was handed on: the last one's NTP and RTP time
  uint64_t out_sr_ntp = 0;
  uint32_t out_sr_ts = 0;
  int64_t play_us = 0;  // the time play() runs at
  // A packet past the dropout bound, kept until the next one shows whether
  // the numbering restarted there.
  std::vector<uint8_t> jump;
  uint16_t jump_next = 0;
  int64_t expected_base = 0;  // sequence numbers expected before a restart
  uint64_t out_octets = 0;    // payload bytes handed on, for the SRs downstream

  // Sequence state of the received stream (outer numbers).
  SeqExt rx;
  int64_t first_ext = 0;
  std::set<int64_t> seen;
  uint32_t sender_ssrc = 0;
  bool have_sender = false;
  int64_t last_arrival_us = 0;
  tmv last_arrival{};
  // ARC rate measurement.
  uint64_t rc_bytes = 0;
  int64_t rc_since_us = 0;
  // CARC acknowledgements.
  uint32_t ack_cnt = 0;
  uint32_t ack_prev_ts = 0;
  bool ack_have_ts = false;
  // NACK table: outer extended number -> request state.
  struct Nack {
    int64_t next_us;
    int64_t sent_us;
    uint32_t tries;
  };
  std::map<int64_t, Nack> nack;
  uint16_t nack_app_seq = 0;
  // RR interval bookkeeping.
  int64_t next_rr_us = 0;
  int64_t rr_expected = 0;
  uint64_t rr_received = 0;
  // Playout: originals by extended output number.
  // hole_us: the earliest arrival of this slot and those after it, so a
  // hole before it became one then; found_us: when this thread first read
  // one of them, so when it found the hole (later than hole_us by as long
  // as it ran behind its socket) and could ask for it.
  struct Slot {
    bool parity;
    FecOriginal o;
    int64_t hole_us;
    int64_t found_us;
  };
  std::map<int64_t, Slot> jb;
  std::map<int64_t, int64_t> gone;  // places given up, [first, end), the last DEDUP_SPAN
  SeqExt key;
  int64_t pkt_us = 0;    // arrival of the packet being handled
  int64_t read_us = 0;   // when it was read
  // When the kernel stamped the datagram being handled (our clock), 0:
  // now. A reader that ran late still places its packets in time.
  int64_t arrival_us = 0;
  int64_t first_us = 0;  // the first slot came then
  bool playing = false;  // the first place to play is chosen
  int64_t next_key = 0;
  uint16_t out_seq = 0;
  bool out_seq_set = false;
  // Frame assembly of what is handed on.
  bool frame_open = false;
  bool frame_ok = true;
  bool next_frame_broken = false;
  bool broken_if_new_ts = false;
  uint32_t frame_ts = 0;
  std::vector<std::vector<uint8_t>> frame_pkts;  // of the open frame, with an Annex-B file

  State(const PeerConfig& c, int fd, uint16_t port) : cfg(c), fec(c.fec, c.out_pt), rtcp_fd(fd), rtp_port(port) {}
  ~State() {
    if (rc != nullptr) rc_rcv_fin(rc);
    if (rs != nullptr) rtcp_fin(rs);
    if (rs_other != nullptr) rtcp_fin(rs_other);
    if (out_fd >= 0) close(out_fd);
  }

  void send_fb(const uint8_t* b, int32_t n, uint64_t& counter) {
    if (n <= 0) return;
    if (!fb_known) {
      st.fb_unsent++;
      return;
    }
    if (sendto(rtcp_fd, b, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&fb_addr), sizeof fb_addr) ==
        n) {
      counter++;
    }
  }

  // ---- handing on ----

  void close_frame(bool ok) {
    (ok ? st.frames_complete : st.frames_incomplete)++;
    frame_open = false;
    if (!annexb.is_open()) return;
    const bool written = ok && write_frame();
    frames_log << frame_ts << ' ' << (written ? 1 : 0) << '\n';
    frame_pkts.clear();
  }

  // The open frame's payloads as one Annex-B access unit; false when one
  // of them does not depacketize.
  bool write_frame() {
    size_t total = 0;
    for (const auto& p : frame_pkts) total += p.size();
    std::vector<uint8_t> au(2 * total + 64);
    avc_depkt_t d{};
    for (auto& p : frame_pkts) {
      uint8_t* ext = nullptr;
      uint8_t* pl = nullptr;
      if (rtppkt_check(p.data(), static_cast<int32_t>(p.size()), &ext, &pl) < 0) return false;
      int32_t len = static_cast<int32_t>(p.data() + p.size() - pl);
      if (rtphdr_get_field(p.data(), RTPHDR_P) != 0) len -= p.back();
      if (len <= 0) continue;  // padding only
      if (avc_depkt(au.data(), static_cast<int32_t>(au.size()), pl, len, &d) < 0) return false;
    }
    if (d.offset <= 0) return false;
    annexb.write(reinterpret_cast<const char*>(au.data()), d.offset);
    st.frames_written++;
    return true;
  }

  void hand_on(FecOriginal& o) {
    if (!out_seq_set) {
      out_seq = o.seq;
      out_seq_set = true;
      out_ssrc = sender_ssrc;
    }
    if (rebase) {
      // A new stream goes on where the last one stopped, by the time between.
      const int64_t gap_us = std::max<int64_t>(play_us - last_out_us, 1000);
      const uint32_t step = static_cast<uint32_t>(gap_us * cfg.clock_rate / 1000000);
      ts_off = last_out_ts + step - o.ts;
      rebase = false;
    }
    o.ts += ts_off;
    rtphdr_set_field(o.pkt.data(), RTPHDR_TS, o.ts);
    tulo::put_be32(o.pkt.data() + 8, out_ssrc);
    last_out_ts = o.ts;
    last_out_us = play_us;
    if (frame_open && o.ts != frame_ts) {
      close_frame(false);  // its marker never came
      if (broken_if_new_ts) next_frame_broken = true;
    }
    broken_if_new_ts = false;
    if (!frame_open) {
      frame_open = true;
      frame_ts = o.ts;
      frame_ok = !next_frame_broken;
      next_frame_broken = false;
    }
    if (annexb.is_open()) frame_pkts.push_back(o.pkt);
    if (o.marker) close_frame(frame_ok);
    // Parity slots leave no hole in what a decoder sees.
    rtphdr_set_field(o.pkt.data(), RTPHDR_SEQ, out_seq++);
    st.out_packets++;
    out_octets += o.pkt.size() - std::min<size_t>(o.pkt.size(), rtphdr_get_len(o.pkt.data()));
    if (out_fd >= 0) {
      sendto(out_fd, o.pkt.data(), o.pkt.size(), 0, reinterpret_cast<const sockaddr*>(&out_addr), sizeof out_addr);
    }
    if (pcap) pcap->add_udp(rtp_port, cfg.out_port != 0 ? cfg.out_port : PCAP_DST_PORT, o.pkt);
  }

  // found_late: the hole was found (and asked for) only after half the
  // playout time had gone.
  void give_up(int64_t from, int64_t to, bool found_late) {
    const int64_t n = to - from;
    st.lost += static_cast<uint64_t>(n);
    if (found_late) st.lost_found_late += static_cast<uint64_t>(n);
    gone_add(std::max(from, to - DEDUP_SPAN), to);
    out_seq = static_cast<uint16_t>(out_seq + n);
    if (frame_open) {
      frame_ok = false;
      broken_if_new_ts = true;
    } else {
      next_frame_broken = true;
    }
    // The output numbers are the outer ones unless originals are renumbered.
    if (cfg.fec != FecMode::renumbered) nack.erase(nack.lower_bound(from), nack.lower_bound(to));
  }

  // Places are given up in rising order: a range joins the last one or
  // follows it; ranges older than DEDUP_SPAN go.
  void gone_add(int64_t from, int64_t to) {
    if (from >= to) return;
    if (!gone.empty() && std::prev(gone.end())->second >= from) {
      std::prev(gone.end())->second = std::max(std::prev(gone.end())->second, to);
    } else {
      gone.emplace_hint(gone.end(), from, to);
    }
    const int64_t keep = to - DEDUP_SPAN;
    while (!gone.empty() && gone.begin()->second <= keep) gone.erase(gone.begin());
    if (!gone.empty() && gone.begin()->first < keep) {
      const int64_t end = gone.begin()->second;
      gone.erase(gone.begin());
      gone.emplace(keep, end);
    }
  }

  bool is_gone(int64_t k) const {
    auto it = gone.upper_bound(k);
    if (it == gone.begin()) return false;
    return k < std::prev(it)->second;
  }

  // Hands on what is in order; gives a hole up once it is playout_ms old,
  // counted from the arrival of the first packet after it (all holes with
  // `all`). So each packet waits playout_ms at most, however many holes
  // are before it.
  void play(int64_t now, bool all) {
    play_us = now;
    // The first place is chosen playout_ms after the first packet, so that
    // early packets that come late or are rebuilt are not lost.
    if (!playing) {
      if (jb.empty() || (!all && now - first_us < static_cast<int64_t>(cfg.playout_ms) * 1000)) return;
      playing = true;
      next_key = jb.begin()->first;
    }
    while (!jb.empty()) {
      auto it = jb.begin();
      if (it->first == next_key) {
        if (!it->second.parity) hand_on(it->second.o);
        jb.erase(it);
        next_key++;
        continue;
      }
      if (!all && now - it->second.hole_us < static_cast<int64_t>(cfg.playout_ms) * 1000) break;
      give_up(next_key, it->first,
              it->second.found_us - it->second.hole_us > static_cast<int64_t>(cfg.playout_ms) * 500);
      next_key = it->first;
    }
  }

  void slot(int64_t k, bool parity, FecOriginal* o) {
    if (playing && k < next_key) {
      if (!parity) (is_gone(k) ? st.late : st.redundant)++;
      return;
    }
    if (jb.empty() && !playing) first_us = pkt_us;
    if (jb.count(k) != 0) {
      if (!parity) st.redundant++;
      return;
    }
    auto after = jb.upper_bound(k);
    Slot s{parity,
           {},
           after != jb.end() ? std::min(after->second.hole_us, pkt_us) : pkt_us,
           after != jb.end() ? std::min(after->second.found_us, read_us) : read_us};
    if (o != nullptr) s.o = std::move(*o);
    jb.emplace_hint(after, k, std::move(s));
  }

  void original(FecOriginal& o) {
    const int64_t k = key.ext(o.seq);
    key.see(k);
    if (o.rebuilt) {
      st.recovered_fec++;
      if (cfg.fec == FecMode::plain) nack.erase(rx.ext(o.seq));
    }
    slot(k, false, &o);
  }

  // ---- feedback ----

  void arc_packet(uint32_t size, int64_t gap, const tmv& now) {
    if (rc == nullptr) return;
    const int64_t now_us = us_of(now);
    if (rc_since_us == 0) rc_since_us = now_us;
    rc_bytes += size;
    rc_rcv_add_packet(rc, static_cast<int32_t>(std::clamp<int64_t>(gap, -32768, 32768)), &now);
    if (rc_rcv_chk_report(rc, &now) != 1) return;
    const int64_t span = std::max<int64_t>(now_us - rc_since_us, 1000);
    const uint32_t rate = static_cast<uint32_t>(std::min<uint64_t>(rc_bytes * 1000000 / span, 0xFFFFFFFFu));
    // The hold is from the latest packet's arrival to this report, which
    // goes out now: later than `now` (an arrival) when the peer runs behind.
    const tmv sent_at = now_tmv();
    rc_rcv_make_rtcpapp(rc, 0, static_cast<uint16_t>(rx.hi & 0xFFFF), &last_arrival, rate, &sent_at);
    st.arc_rate = rate;
    st.arc_loss = rc_rcv_get_ploss(rc);
    rc_bytes = 0;
    rc_since_us = now_us;
    uint8_t b[FB_BUF];
    send_fb(b, rtcp_create_app(rs, ST_RC, rc->rpt, RC_RPT_SIZE, b, sizeof b), st.arc_sent);
  }

  void carc_packet(uint16_t seq, uint32_t ts, bool marker, bool disorder) {
    ack_cnt++;
    if (!cfg.carc_ack || disorder) return;
    if (ack_cnt >= 32 || (ack_cnt >= 6 && (marker || (ack_have_ts && ts != ack_prev_ts)))) {
      const uint32_t v[2] = {seq, ack_cnt};
      uint8_t b[FB_BUF];
      send_fb(b, rtcp_create_psfb(rs, RTCP_PSFB_KIND_ACK, 0, v, b, sizeof b), st.ack_sent);
      ack_cnt = 0;
    }
    ack_prev_ts = ts;
    ack_have_ts = true;
  }

  void send_nack3(const std::vector<std::pair<int64_t, uint32_t>>& req) {
    const uint16_t rseq = static_cast<uint16_t>(rx.hi & 0xFFFF);
    for (size_t i = 0; i < req.size(); i += ARQ_NACK_ENT_MAX) {
      const size_t n = std::min<size_t>(ARQ_NACK_ENT_MAX, req.size() - i);
      std::vector<uint8_t> p(8 + ARQ_NACK_SIZE * n, 0);
      memcpy(p.data(), TULO_APP_NAME, 4);
      tulo::put_be32(p.data() + 4, static_cast<uint32_t>(req.size()));
      for (size_t j = 0; j < n; j++) {
        uint8_t* e = p.data() + 8 + ARQ_NACK_SIZE * j;
        arq_nack_set_field(e, ARQ_NACK_SEQ, static_cast<uint32_t>(req[i + j].first & 0xFFFF));
        arq_nack_set_field(e, ARQ_NACK_CNT, req[i + j].second);
        arq_nack_set_field(e, ARQ_NACK_RSEQ, rseq);
      }
      uint8_t b[FB_BUF];
      const uint64_t before = st.nack_sent;
      send_fb(b, rtcp_create_app(rs, ST_NACK, p.data(), static_cast<uint32_t>(p.size()), b, sizeof b), st.nack_sent);
      if (st.nack_sent != before) st.nack_seqs += n;
    }
  }

  void send_nack10(const std::vector<std::pair<int64_t, uint32_t>>& req) {
    const uint16_t rseq = static_cast<uint16_t>(rx.hi & 0xFFFF);
    for (size_t i = 0; i < req.size();) {
      const int64_t base = req[i].first;
      uint32_t bits[ARQ_NACK_BR_COMP_MAX / 32] = {};
      size_t j = i;
      bool retry = false;
      uint32_t last = 0;
      for (; j < req.size() && req[j].first - base < static_cast<int64_t>(ARQ_NACK_BR_COMP_MAX); j++) {
        arq_nack_br_set_reqbit(bits, static_cast<uint16_t>(req[j].first & 0xFFFF), static_cast<uint16_t>(base & 0xFFFF));
        retry = retry || req[j].second != 0;
        last = static_cast<uint32_t>(req[j].first - base);
      }
      const uint32_t words = last / 32 + 1;
      std::vector<uint8_t> p(12 + 4 * words, 0);
      memcpy(p.data(), TULO_APP_NAME, 4);
      arq_nack_br_set_field(p.data() + 4, ARQ_NACK_BR_APP_SEQ, nack_app_seq++);
      arq_nack_br_set_field(p.data() + 4, ARQ_NACK_BR_FLAG, retry ? 1 : 0);
      arq_nack_br_set_field(p.data() + 4, ARQ_NACK_BR_REQ_NUM, static_cast<uint32_t>(j - i));
      arq_nack_br_set_field(p.data() + 4, ARQ_NACK_BR_SEQ_BASE, static_cast<uint32_t>(base & 0xFFFF));
      arq_nack_br_set_field(p.data() + 4, ARQ_NACK_BR_RSEQ, rseq);
      for (uint32_t w = 0; w < words; w++) tulo::put_be32(p.data() + 12 + 4 * w, bits[w]);
      uint8_t b[FB_BUF];
      const uint64_t before = st.nack_sent;
      send_fb(b, rtcp_create_app(rs, ST_NACK2, p.data(), static_cast<uint32_t>(p.size()), b, sizeof b), st.nack_sent);
      if (st.nack_sent != before) st.nack_seqs += j - i;
      i = j;
    }
  }

  // first_only: only numbers not asked for yet (a repeat waits until the
  // socket is read: its answer may be waiting there).
  void nack_due(int64_t now_us, bool first_only = false) {
    if (cfg.nack == 0) return;
    std::vector<std::pair<int64_t, uint32_t>> req;
    for (auto it = nack.begin(); it != nack.end();) {
      Nack& n = it->second;
      if (n.next_us > now_us || (first_only && n.tries > 0)) {
        ++it;
        continue;
      }
      if (n.tries >= cfg.nack_tries) {
        it = nack.erase(it);
        continue;
      }
      req.emplace_back(it->first, n.tries);
      n.tries++;
      n.sent_us = now_us;
      n.next_us = now_us + static_cast<int64_t>(cfg.nack_retry_ms) * 1000;
      ++it;
    }
    if (req.empty()) return;
    if (cfg.nack == 3) {
      send_nack3(req);
    } else {
      send_nack10(req);
    }
  }

  void rr_due(int64_t now_us) {
    if (cfg.rr_ms == 0 || now_us < next_rr_us) return;
    next_rr_us = now_us + static_cast<int64_t>(cfg.rr_ms) * 1000;
    if (have_sender && rx.have) {
      const int64_t expected = expected_total();
      const double cum = expected > 0 ? static_cast<double>(expected - static_cast<int64_t>(st.received)) / expected : 0;
      const int64_t de = expected - rr_expected;
      const int64_t dr = static_cast<int64_t>(st.received - rr_received);
      const double intv = de > 0 ? static_cast<double>(de - dr) / de : 0;
      const uint64_t handed = st.out_packets + st.lost;
      const double resid = handed != 0 ? static_cast<double>(st.lost) / handed : 0;
      rtcp_set_snd_lost(rs, sender_ssrc, ratio32(cum));
      rtcp_set_snd_lost2(rs, sender_ssrc, ratio32(intv), ratio32(resid));
      rr_expected = expected;
      rr_received = st.received;
    }
    uint8_t b[FB_BUF];
    const int32_t n = rtcp_create_report(rs, nullptr, b, sizeof b);
    if (n > 0 && rs->last_rr.p_ssrc == sender_ssrc) {
      st.rr_fraction = rs->last_rr.f_lost;
      st.rr_cum_lost = rs->last_rr.c_lost;
      st.rr_jitter = rs->last_rr.jitter;
    }
    send_fb(b, n, st.rr_sent);
  }

  // ---- receiving ----

  int64_t expected_total() const { return expected_base + (rx.have ? rx.hi - first_ext + 1 : 0); }

  static bool same_addr(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
  }

  // Another source may be taken: there is no stream, or it went silent or
  // said BYE.
  bool may_switch(int64_t now_us) const { return !have_sender || ended || now_us - last_rtp_us >= STREAM_SILENT_US; }

  // The sequence state starts over: what is held goes on first (its holes
  // given up); the output numbers run on. A picture handed on in part lost
  // the rest with the numbers before the new ones: they leave a gap there,
  // or a player would join its first part to what comes next.
  void reset_seq(int64_t now_us) {
    play(now_us, true);
    if (frame_open) {
      close_frame(false);
      out_seq++;
    }
    expected_base = expected_total();
    rx = SeqExt{};
    key = SeqExt{};
    seen.clear();
    nack.clear();
    gone.clear();
    jb.clear();
    playing = false;
    fec.reset();
  }

  // The sender's numbering began anew.
  void restart(int64_t now_us) {
    st.restarts++;
    reset_seq(now_us);
  }

  // The source on probation becomes the stream: what the last one left is
  // handed on, repair and reports start over for the new SSRC, and the
  // output goes on as one stream. Its held packets are then taken.
  void take_candidate(int64_t now_us) {
    if (have_sender) {
      reset_seq(now_us);
      jump.clear();
      next_frame_broken = false;
      broken_if_new_ts = false;
      rebase = out_seq_set;
      ntp_rebase = out_sr;
      ack_cnt = 0;
      ack_have_ts = false;
      rc_bytes = 0;
      rc_since_us = 0;
      if (rc != nullptr) {
        rc_rcv_fin(rc);
        rc = rc_rcv_init(cfg.arc_mode, cfg.arc_intv_us);
      }
    }
    rr_expected = expected_total();
    rr_received = st.received;
    have_sender = true;
    sender_ssrc = cand.ssrc;
    src = cand.from;
    ended = false;
    last_rtp_us = now_us;
    if (!fb_fixed) fb_known = false;
    const EarlySr* early = nullptr;
    for (const EarlySr& e : early_sr)
      if (e.ssrc == sender_ssrc && e.from.sin_addr.s_addr == src.sin_addr.s_addr) early = &e;
    if (early != nullptr && !fb_fixed) {
      fb_addr = early->from;
      fb_known = true;
    }
    rtcp_set_peer_ssrc(rs, sender_ssrc);
    st.sender_ssrc = sender_ssrc;
    st.streams++;
    st.stream_us = now_us;
    std::vector<std::vector<uint8_t>> held = std::move(cand.held);
    cand = Candidate{};
    for (auto& p : held) take(p.data(), static_cast<int32_t>(p.size()));
    if (early != nullptr) {
      st.sr_received++;
      sr_downstream(early->sr);
    }
    early_sr.clear();
  }

  // A packet of another source than the stream's: held while the source
  // is on probation; true when it may now be taken. What a new source
  // replaces, or what falls out of the held ones, is refused as foreign.
  bool probation(const uint8_t* p, int32_t n, uint32_t ssrc, uint16_t seq, const sockaddr_in& from, int64_t now_us) {
    if (!cand.have || cand.ssrc != ssrc || !same_addr(cand.from, from) || seq != cand.next_seq) {
      st.foreign += cand.held.size();
      cand = Candidate{};
      cand.have = true;
      cand.ssrc = ssrc;
      cand.from = from;
    }
    cand.next_seq = static_cast<uint16_t>(seq + 1);
    cand.in_seq++;
    if (cand.held.size() >= MIN_SEQUENTIAL) {
      cand.held.erase(cand.held.begin());
      st.foreign++;
    }
    cand.held.emplace_back(p, p + n);
    return cand.in_seq >= MIN_SEQUENTIAL && may_switch(now_us);
  }

  // One datagram on the RTP port. Only the stream is taken: its SSRC from
  // its address.
  void rtp(uint8_t* p, int32_t n, const sockaddr_in& from) {
    if (rx_pcap && n > 0) rx_pcap->add_udp(PCAP_SRC_PORT, PCAP_DST_PORT, std::span<const uint8_t>(p, static_cast<size_t>(n)));
    uint8_t* ext = nullptr;
    uint8_t* pl = nullptr;
    uint16_t seq = 0;
    uint32_t ssrc = 0;
    if (rtppkt_check(p, n, &ext, &pl) < 0 || rtphdr_get_field(p, RTPHDR_V) != 2 ||
        rtphdr_parse(p, n, &seq, nullptr, nullptr, &ssrc) < 0) {
      st.rtp_bad++;
      return;
    }
    const int64_t now_us = us_of(now_tmv());
    if (!have_sender || ssrc != sender_ssrc || !same_addr(from, src)) {
      if (probation(p, n, ssrc, seq, from, now_us)) take_candidate(now_us);
      return;
    }
    last_rtp_us = now_us;
    if (rx.have) {
      const int64_t d = rx.ext(seq) - rx.hi;
      if (d > std::min<int64_t>(cfg.max_dropout, MAX_DROPOUT_MAX) || d < -MAX_MISORDER) {
        if (jump.empty() || seq != jump_next) {
          jump.assign(p, p + n);
          jump_next = static_cast<uint16_t>(seq + 1);
          st.jumps++;
          return;
        }
        restart(now_us);
        std::vector<uint8_t> first = std::move(jump);
        jump.clear();
        take(first.data(), static_cast<int32_t>(first.size()));
      }
    }
    jump.clear();
    take(p, n);
  }

  // A packet of the stream, its header checked.
  void take(uint8_t* p, int32_t n) {
    uint16_t seq = 0;
    uint32_t m = 0, ts = 0, ssrc = 0;
    (void)rtphdr_parse(p, n, &seq, &m, &ts, &ssrc);  // the caller checked the header
    read_us = us_of(now_tmv());
    const int64_t now_us = arrival_us > 0 ? arrival_us : read_us;
    const tmv now{now_us / 1000000, static_cast<int32_t>(now_us % 1000000)};
    pkt_us = now_us;
    (void)rtcp_rtp_recv(rs, ssrc, ts, seq);  // only the statistics change: a refused packet leaves them as they were
    const int64_t e = rx.ext(seq);
    if (seen.count(e) != 0) {
      st.duplicates++;
      return;
    }
    if (!rx.have || e < first_ext) first_ext = e;
    const bool disorder = rx.have && e < rx.hi;
    const int64_t gap = rx.have ? e - rx.hi : 1;
    st.received++;
    st.received_us = now_us;
    seen.insert(e);
    while (!seen.empty() && *seen.begin() < e - DEDUP_SPAN) seen.erase(seen.begin());
    // NACK bookkeeping on the outer numbers.
    if (cfg.nack != 0 && gap > 1 && static_cast<size_t>(gap) < NACK_TABLE_MAX) {
      for (int64_t k = rx.hi + 1; k < e && nack.size() < NACK_TABLE_MAX; k++) {
        nack.emplace_hint(nack.end(), k, Nack{now_us + static_cast<int64_t>(cfg.nack_wait_ms) * 1000, 0, 0});
      }
    }
    auto nit = nack.find(e);
    if (nit != nack.end()) {
      if (nit->second.tries > 0) {
        st.recovered_arq++;
        // An answer to an earlier try may come after a repeat went out.
        if (now_us >= nit->second.sent_us) st.arq_rtt_us = static_cast<uint32_t>(now_us - nit->second.sent_us);
      }
      nack.erase(nit);
    }
    if (!disorder) {
      last_arrival = now;
      last_arrival_us = now_us;
    }
    rx.see(e);
    st.highest_seq = static_cast<uint16_t>(rx.hi & 0xFFFF);
    st.expected = static_cast<uint64_t>(expected_total());

    // What the packet holds for a decoder.
    std::vector<FecOriginal> orgs;
    std::vector<uint16_t> parity_seqs;
    int32_t kind = -1;
    if (cfg.fec != FecMode::none) kind = fec.add(p, n, orgs, &parity_seqs);
    uint32_t ack_ts = ts;
    bool ack_m = m != 0;
    if (kind == 1) {
      st.parity++;
    } else if (kind == 0 && cfg.fec == FecMode::renumbered && !orgs.empty()) {
      ack_ts = orgs.front().ts;
      ack_m = orgs.front().marker;
    }
    if (kind < 0) {
      FecOriginal o;
      o.pkt.assign(p, p + n);
      o.seq = seq;
      o.ts = ts;
      o.marker = m != 0;
      orgs.push_back(std::move(o));
    }
    // Originals first: the first one may start the playout.
    for (FecOriginal& o : orgs) original(o);
    for (uint16_t q : parity_seqs) {
      slot(key.ext(q), true, nullptr);
      nack.erase(rx.ext(q));
    }
    if (kind == 1 && cfg.fec == FecMode::plain) slot(key.ext(seq), true, nullptr);
    carc_packet(seq, ack_ts, ack_m, disorder);
    arc_packet(static_cast<uint32_t>(n), gap, now);
    play(now_us, false);
  }

  // Parses a datagram into session s, every sub-packet of SSRC fix (0:
  // any): the result of rtcp_pkt_parse.
  static int32_t parse(rtcp_s* s, const uint8_t* p, int32_t n, uint32_t fix) {
    memcpy(s->rcv_pkt, p, static_cast<size_t>(n));
    s->rcvsize = n;
    ntp64_t arrival{};
    ntp64_get_now(&arrival, nullptr);
    return rtcp_pkt_parse(s, nullptr, &arrival, fix);
  }

  // One datagram on the RTCP port from `from`: used when it is a compound
  // that parses and comes from the stream's sender (its SSRC in every
  // sub-packet, from its host and, once the feedback address is learned
  // from it, from there); only those reach rs. An SR of the source on
  // probation confirms it.
  void rtcp(const uint8_t* p, int32_t n, const sockaddr_in& from) {
    st.rtcp_received++;
    if (n < 1 || n > RTCP_RCV_PKT_SIZE) {
      st.rtcp_bad++;
      return;
    }
    const int64_t now_us = us_of(now_tmv());
    const bool sender = have_sender && from.sin_addr.s_addr == src.sin_addr.s_addr && n >= 8 &&
                        tulo::get_be32(p + 4) == sender_ssrc && (fb_fixed || !fb_known || same_addr(from, fb_addr));
    if (!sender) {
      if (rs_other != nullptr) rtcp_fin(rs_other);
      rs_other = new_session(cfg);
      const int32_t r = rs_other != nullptr ? parse(rs_other, p, n, 0) : -1;
      if (r < 0) {
        st.rtcp_bad++;
        return;
      }
      const rtcp_pkt_info_t* sr = rs_other->bl_rcv_sr != 0 ? rs_other->p_sr_pkt : nullptr;
      if (sr == nullptr || !cand.have || sr->ssrc != cand.ssrc || from.sin_addr.s_addr != cand.from.sin_addr.s_addr ||
          !may_switch(now_us)) {
        st.rtcp_foreign++;
        if (sr != nullptr) {
          if (early_sr.size() >= 4) early_sr.erase(early_sr.begin());
          early_sr.push_back({sr->ssrc, from, sr->sr});
        }
        return;
      }
      take_candidate(now_us);
    }
    if (const int32_t r = parse(rs, p, n, sender_ssrc); r < 0) {
      (r == -3 ? st.rtcp_foreign : st.rtcp_bad)++;
      return;
    }
    const rtcp_pkt_info_t* sr = rs->bl_rcv_sr != 0 ? rs->p_sr_pkt : nullptr;
    if (!fb_fixed && !fb_known) {
      fb_addr = from;
      fb_known = true;
    }
    for (int32_t i = 0; i < rs->pkt_num; i++) {
      const rtcp_pkt_info_t& pi = rs->pkt_info[i];
      if (pi.tp == RTCP_PT_BYE && pi.ssrc == sender_ssrc && (fb_fixed || same_addr(from, fb_addr))) ended = true;
    }
    if (sr != nullptr && sr->ssrc == sender_ssrc) {
      st.sr_received++;
      rtcp_set_peer_ssrc(rs, sr->ssrc);
      sr_downstream(sr->sr);
    }
    for (int32_t i = 0; i < rs->pkt_num; i++) {
      const rtcp_pkt_info_t& pi = rs->pkt_info[i];
      if (pi.tp == RTCP_PT_APP && pi.ic == ST_RTT && pi.bl_own_ssrc != 0 && pi.ssrc == sender_ssrc) {
        st.rtt_us = ntp32_2usec(pi.st_rtt);
        if (rc != nullptr) rc_rcv_set_rtt(rc, st.rtt_us);
      }
    }
  }

  // The sender's SR as the output stream's: its timestamps are handed on
  // unchanged, so its NTP/RTP pair holds for the output; the counts are
  // those handed on. With a CNAME, one for every medium of this far end, so
  // a receiver lines the media up as from the sender.
  // After a new stream, the output's timeline is its own once its first
  // packet is handed on, and its clock is the one the last SR handed on
  // ran by.
  void sr_downstream(const rtcp_sr_info_t& sr) {
    if (out_fd < 0 || rebase) return;
    const uint32_t ssrc = out_seq_set ? out_ssrc : sender_ssrc;
    const uint32_t ts = sr.rtp_ts + ts_off;
    uint64_t ntp = static_cast<uint64_t>(sr.mntp) << 32 | sr.lntp;
    if (ntp_rebase && cfg.clock_rate != 0) {
      // Where the last SR handed on puts this RTP time.
      const int64_t d = static_cast<int32_t>(ts - out_sr_ts);
      const int64_t rate = cfg.clock_rate;
      const int64_t step = d / rate * (int64_t{1} << 32) + d % rate * (int64_t{1} << 32) / rate;
      ntp_off = out_sr_ntp + static_cast<uint64_t>(step) - ntp;
    }
    ntp_rebase = false;
    ntp += ntp_off;
    out_sr = true;
    out_sr_ntp = ntp;
    out_sr_ts = ts;
    uint8_t b[28 + 8 + 2 + 255 + 4] = {};
    rtcphdr_write(b, 0, RTCP_PT_SR, 6);
    tulo::put_be32(b + 4, ssrc);
    tulo::put_be32(b + 8, static_cast<uint32_t>(ntp >> 32));
    tulo::put_be32(b + 12, static_cast<uint32_t>(ntp));
    tulo::put_be32(b + 16, ts);
    tulo::put_be32(b + 20, static_cast<uint32_t>(st.out_packets));
    tulo::put_be32(b + 24, static_cast<uint32_t>(out_octets));
    const size_t cn = std::min<size_t>(cfg.cname.size(), 255);
    // Item, then at least one zero byte ending the list, to a whole word.
    const size_t sdes = (4 + 4 + 2 + cn + 1 + 3) / 4 * 4;
    rtcphdr_write(b + 28, 1, RTCP_PT_SDES, static_cast<uint32_t>(sdes / 4 - 1));
    tulo::put_be32(b + 32, ssrc);
    b[36] = 1;
    b[37] = static_cast<uint8_t>(cn);
    memcpy(b + 38, cfg.cname.data(), cn);
    sockaddr_in to = out_addr;
    to.sin_port = htons(static_cast<uint16_t>(ntohs(out_addr.sin_port) + 1));
    if (sendto(out_fd, b, 28 + sdes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) st.sr_sent++;
  }
};

FbPeer::FbPeer(const PeerConfig& cfg) : cfg_(cfg), fb_port_(cfg.fb_port) {}

FbPeer::~FbPeer() { stop(); }

int32_t FbPeer::start() {
  if (th_.joinable()) return -1;
  bind_errno_ = 0;
  rtp_fd_ = farend_udp_bind(cfg_.bind_ip.c_str(), cfg_.rtp_port, &rtp_port_);
  if (rtp_fd_ < 0) {
    bind_errno_ = errno;
    bind_port_ = cfg_.rtp_port;
  }
  rtcp_fd_ = farend_udp_bind(cfg_.bind_ip.c_str(), cfg_.rtcp_port, &rtcp_port_);
  if (rtcp_fd_ < 0 && bind_errno_ == 0) {
    bind_errno_ = errno;
    bind_port_ = cfg_.rtcp_port;
  }
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (rtp_fd_ < 0 || rtcp_fd_ < 0 || wake_fd_ < 0) {
    wait();
    return -1;
  }
  stop_ = false;
  running_ = true;
  th_ = std::thread([this] { run(); });
  return 1;
}

void FbPeer::wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t w = write(wake_fd_, &one, sizeof one);
  (void)w;
}

void FbPeer::stop() {
  stop_ = true;
  wake();
  wait();
}

void FbPeer::wait() {
  if (th_.joinable()) th_.join();
  for (int* fd : {&rtp_fd_, &rtcp_fd_, &wake_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

PeerStats FbPeer::stats() const {
  std::lock_guard<std::mutex> lk(mtx_);
  return stats_;
}

void FbPeer::request_pli() {
  pli_req_++;
  wake();
}

void FbPeer::request_fir() {
  fir_req_++;
  wake();
}

void FbPeer::set_fb_port(uint16_t port) {
  fb_port_ = port | 0x10000u;
  wake();
}

// The state's modules and outputs as cfg asks.
void FbPeer::setup(State& s, const PeerConfig& cfg_) {
  s.rs = new_session(cfg_);
  if (s.rs != nullptr) {
    // The version report a receiving library sends, with its switches.
    rtcp_set_qos_stat(s.rs, TULO_VERSION, cfg_.nack != 0, cfg_.fec != FecMode::none, cfg_.arc, 0, 0, 0);
  }
  if (cfg_.arc) s.rc = rc_rcv_init(cfg_.arc_mode, cfg_.arc_intv_us);
  if (cfg_.fb_port != 0) s.fb_known = s.fb_fixed = farend_addr(cfg_.bind_ip.c_str(), cfg_.fb_port, &s.fb_addr);
  const std::string& out_ip = cfg_.out_ip.empty() ? cfg_.bind_ip : cfg_.out_ip;
  if (cfg_.out_port != 0 && farend_addr(out_ip.c_str(), cfg_.out_port, &s.out_addr)) {
    s.out_fd = farend_udp_bind(cfg_.out_ip.empty() ? cfg_.bind_ip.c_str() : "0.0.0.0", 0, nullptr);
  }
  if (!cfg_.pcap_path.empty()) s.pcap = std::make_unique<PcapWriter>(cfg_.pcap_path);
  if (!cfg_.rx_pcap_path.empty()) s.rx_pcap = std::make_unique<PcapWriter>(cfg_.rx_pcap_path);
  if (!cfg_.annexb_path.empty()) {
    s.annexb.open(cfg_.annexb_path, std::ios::binary | std::ios::trunc);
    s.frames_log.open(cfg_.annexb_path + ".frames", std::ios::trunc);
  }
}

FbPeer::State* FbPeer::make_state(const PeerConfig& cfg, int rtcp_fd, uint16_t rtp_port) {
  return new State(cfg, rtcp_fd, rtp_port);
}

void FbPeer::free_state(State* s) { delete s; }

void FbPeer::run() {
  dblog_scope log_scope(cfg_.log);
  State s(cfg_, rtcp_fd_, rtp_port_);
  setup(s, cfg_);

  s.st.run_us = us_of(now_tmv());
  const int64_t end = s.st.run_us + static_cast<int64_t>(cfg_.run_ms) * 1000;
  std::vector<uint8_t> buf(65536);
  auto publish = [&] {
    s.st.fec_blocks_repairable = s.fec.counters().blocks_repairable;
    s.st.fec_blocks_repaired = s.fec.counters().blocks_repaired;
    s.st.fec_other_mode = s.fec.counters().other_mode;
    s.st.gone_ranges = s.gone.size();
    s.st.nack_entries = s.nack.size();
    s.st.last_rtp_us = s.last_rtp_us;
    s.st.ended = s.ended;
    std::lock_guard<std::mutex> lk(mtx_);
    stats_ = s.st;
  };
  // RTP with the kernel's arrival stamps (our clock); RTCP as it is read.
  const bool stamped = farend_stamp_arrivals(rtp_fd_);
  uint16_t fb_port = cfg_.fb_port;
  // A flood that keeps the sockets from emptying still moves the counters.
  constexpr uint32_t PUBLISH_EVERY = 64;
  uint32_t unpublished = 0;
  auto drain = [&] {
    for (int i = 0; i < 2; i++) {
      for (;;) {
        sockaddr_in from{};
        ssize_t r = -1;
        if (i == 0 && stamped) {
          int64_t at = 0;
          bool err = false;
          r = farend_recv_stamped(rtp_fd_, buf.data(), buf.size(), &from, us_of(now_tmv()), farend_real_us(), &at,
                                  &err);
          s.arrival_us = at;
        } else {
          socklen_t flen = sizeof from;
          r = recvfrom(i == 0 ? rtp_fd_ : rtcp_fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&from), &flen);
        }
        if (r < 0) break;
        if (i == 0) {
          s.rtp(buf.data(), static_cast<int32_t>(r), from);
          // Behind its socket, the peer asks for a hole as soon as it finds
          // it, not once the whole backlog is read.
          s.nack_due(us_of(now_tmv()), true);
        } else {
          s.rtcp(buf.data(), static_cast<int32_t>(r), from);
        }
        if (++unpublished == PUBLISH_EVERY) {
          unpublished = 0;
          publish();
        }
      }
      s.arrival_us = 0;
    }
  };
  while (s.rs != nullptr && !stop_.load()) {
    int64_t now_us = us_of(now_tmv());
    if (now_us >= end) break;
    // A new port from set_fb_port; one set in between is taken next time.
    if (uint32_t v = fb_port_.load(); (v & 0x10000u) != 0 && fb_port_.compare_exchange_strong(v, v & 0xFFFFu)) {
      fb_port = static_cast<uint16_t>(v);
      s.fb_known = s.fb_fixed = fb_port != 0 && farend_addr(cfg_.bind_ip.c_str(), fb_port, &s.fb_addr);
    }
    for (uint32_t n = pli_req_.exchange(0); n > 0; n--) {
      uint8_t b[FB_BUF];
      const uint32_t v[2] = {0, 0};
      s.send_fb(b, rtcp_create_psfb(s.rs, RTCP_PSFB_KIND_PLI, 0, v, b, sizeof b), s.st.pli_sent);
    }
    for (uint32_t n = fir_req_.exchange(0); n > 0; n--) {
      uint8_t b[FB_BUF];
      const uint32_t v[2] = {0, 0};
      s.send_fb(b, rtcp_create_psfb(s.rs, RTCP_PSFB_KIND_FIR, 0, v, b, sizeof b), s.st.fir_sent);
    }
    // What waits in the sockets first: a peer that ran late gives up no
    // place whose packet has come.
    drain();
    now_us = us_of(now_tmv());
    s.nack_due(now_us);
    s.rr_due(now_us);
    s.play(now_us, false);
    publish();

    pollfd pfd[3] = {{rtp_fd_, POLLIN, 0}, {rtcp_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // A 5 ms tick serves NACK repeats, playout and reports.
    const int wait_ms = static_cast<int>(std::clamp<int64_t>((end - now_us) / 1000, 0, 5));
    if (poll(pfd, 3, wait_ms) <= 0) continue;
    if (pfd[2].revents != 0) {
      uint64_t v = 0;
      ssize_t r = read(wake_fd_, &v, sizeof v);
      (void)r;
    }
  }
  // The end of the stream: rebuild what can be, hand on the rest.
  if (s.rs != nullptr) {
    std::vector<FecOriginal> orgs;
    s.fec.flush(orgs);
    for (FecOriginal& o : orgs) s.original(o);
    s.play(us_of(now_tmv()), true);
    if (s.frame_open) s.close_frame(false);
  }
  if (s.pcap) s.pcap->close();
  if (s.rx_pcap) s.rx_pcap->close();
  s.annexb.close();
  s.frames_log.close();
  publish();
  running_ = false;
}

PeerRx::PeerRx(const PeerConfig& cfg) : cfg_(cfg), s_(FbPeer::make_state(cfg_, -1, 0)) { FbPeer::setup(*s_, cfg_); }

PeerRx::~PeerRx() { FbPeer::free_state(s_); }

void PeerRx::rtp(const uint8_t* p, int32_t n, uint16_t from_port) {
  if (s_->rs == nullptr || n < 0 || n > 65536) return;
  std::vector<uint8_t> b(p, p + n);
  sockaddr_in from{};
  farend_addr("127.0.0.1", from_port, &from);
  s_->rtp(b.data(), n, from);
}

void PeerRx::rtcp(const uint8_t* p, int32_t n, uint16_t from_port) {
  if (s_->rs == nullptr) return;
  sockaddr_in from{};
  farend_addr("127.0.0.1", from_port, &from);
  s_->rtcp(p, n, from);  // where feedback would go: nowhere here
}

void PeerRx::tick() {
  if (s_->rs == nullptr) return;
  const int64_t now = us_of(now_tmv());
  s_->nack_due(now);
  s_->rr_due(now);
  s_->play(now, false);
}

void PeerRx::finish() {
  if (s_->rs == nullptr) return;
  std::vector<FecOriginal> orgs;
  s_->fec.flush(orgs);
  for (FecOriginal& o : orgs) s_->original(o);
  s_->play(us_of(now_tmv()), true);
  if (s_->frame_open) s_->close_frame(false);
}

const PeerStats& PeerRx::stats() const {
  s_->st.gone_ranges = s_->gone.size();
  s_->st.nack_entries = s_->nack.size();
  s_->st.last_rtp_us = s_->last_rtp_us;
  s_->st.ended = s_->ended;
  return s_->st;
}

}  // namespace testsupport
