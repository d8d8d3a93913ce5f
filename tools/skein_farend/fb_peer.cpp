// label: threads
#include "tools/skein_farend/fb_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <utility>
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
constexpr int64_t MAX_MISORDER = PICK_MAX_MISORDER;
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
  NetAddr out_addr;
  NetAddr fb_addr;
  bool fb_known = false;
  bool fb_fixed = false;  // fb_addr given (fb_port, set_fb_port), not learned
  int rtcp_fd;
  uint16_t rtp_port;
  // The stream in use (its SSRC and the address its RTP comes from) and
  // the sources on probation; feedback goes to the address of the stream's
  // first RTCP from its host and moves only with a new stream.
  SourcePick pick;
  // Where the stream's late packets begin, for a source taken again: its
  // numbers at or just behind the highest taken of it before are late.
  bool stale = false;
  uint16_t stale_hi = 0;
  // SRs of sources not taken (yet), the latest few: a sender's SR that
  // came before its stream was taken gives the feedback address and is
  // passed on once it is.
  struct EarlySr {
    uint32_t ssrc;
    NetAddr from;
    rtcp_sr_info_t sr;
  };
  std::vector<EarlySr> early_sr;
  // The sender's packet count from its latest SR (extended past 2^32) and
  // where its counts meet the numbers: how much of the stream's tail has
  // not come (tail_gap).
  struct SrCount {
    bool have = false;
    uint32_t pkt_cnt = 0;
    int64_t cnt = 0;  // pkt_cnt extended
    int64_t at_us = 0;
  } sr_last;
  // The least of (highest number come by an SR's arrival) - (its count)
  // + (resent packets come by then) over the SRs a newer packet followed:
  // the number the sender's first counted packet had, less one, or more
  // where an SR's count lagged behind what it had sent. An SR no packet
  // followed yet may count a tail that never came: it waits (sr_pend).
  bool sr_ref_have = false;
  int64_t sr_ref = 0;
  bool sr_pend_have = false;
  int64_t sr_pend = 0;
  int64_t sr_pend_us = 0;
  // The highest number as each new highest came (arrival, number), the
  // latest HI_AT_MAX: the highest by an SR's arrival, though the RTP socket
  // was read first.
  static constexpr size_t HI_AT_MAX = 512;
  std::array<std::pair<int64_t, int64_t>, HI_AT_MAX> hi_at_ring{};
  size_t hi_at_n = 0;
  // The count and highest number the tail was last asked for with: asked
  // again only once either moved.
  int64_t tail_asked_cnt = -1, tail_asked_hi = -1;
  bool tail_counted = false;     // the stream's end counted what stayed missing
  bool hole_asked = false;       // a NACK asked for a hole of the stream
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
  // the numbering restarted there, at most playout_ms from its arrival
  // (jump_seen: one came, kept or not).
  std::vector<uint8_t> jump;
  bool jump_seen = false;
  uint16_t jump_next = 0;
  int64_t jump_us = 0;
  int64_t expected_base = 0;  // sequence numbers expected before a restart
  uint64_t out_octets = 0;    // payload bytes handed on, for the SRs downstream

  // Sequence state of the received stream (outer numbers).
  SeqExt rx;
  int64_t first_ext = 0;
  std::set<int64_t> seen;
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
  std::set<int64_t> gone_in_time;   // of them, those found in time whose packet has not come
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
  std::vector<PeerHanded>* handed_log = nullptr;  // PeerRx's record of what it handed on
  uint64_t seq_epoch = 0;                         // times the sequence state started over

  State(const PeerConfig& c, int fd, uint16_t port, const NetAddr& prefer)
      : cfg(c), fec(c.fec, c.out_pt), rtcp_fd(fd), rtp_port(port), pick(prefer) {}
  ~State() {
    if (rc != nullptr) rc_rcv_fin(rc);
    if (rs != nullptr) rtcp_fin(rs);
    if (rs_other != nullptr) rtcp_fin(rs_other);
    if (out_fd >= 0) close(out_fd);
  }

  bool have_sender() const { return pick.have(); }
  uint32_t sender_ssrc() const { return pick.stream().ssrc; }

  void send_fb(const uint8_t* b, int32_t n, uint64_t& counter) {
    if (n <= 0) return;
    if (!fb_known) {
      st.fb_unsent++;
      return;
    }
    if (sendto(rtcp_fd, b, static_cast<size_t>(n), 0, fb_addr.sa(), fb_addr.len) == n) {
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

  void hand_on(FecOriginal& o, int64_t k) {
    if (handed_log != nullptr) {
      handed_log->push_back({pick.stream().from.text(), sender_ssrc(), o.seq, play_us, o.pkt, k, seq_epoch});
    }
    if (!out_seq_set) {
      out_seq = o.seq;
      out_seq_set = true;
      out_ssrc = sender_ssrc();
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
      sendto(out_fd, o.pkt.data(), o.pkt.size(), 0, out_addr.sa(), out_addr.len);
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
    if (!found_late) {
      for (int64_t k = std::max(from, to - DEDUP_SPAN); k < to; k++) gone_in_time.insert(k);
      while (!gone_in_time.empty() && *gone_in_time.begin() < to - DEDUP_SPAN) gone_in_time.erase(gone_in_time.begin());
    }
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
    // A packet past the dropout bound waits the playout time at most: one
    // that nothing followed by then is not handed on, though a packet that
    // follows it still starts the new numbering.
    if (!jump.empty() && now - jump_us > static_cast<int64_t>(cfg.playout_ms) * 1000) jump.clear();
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
        if (!it->second.parity) hand_on(it->second.o, it->first);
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
      if (!parity && gone_in_time.erase(k) != 0) st.lost_came_late++;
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
    if (have_sender() && rx.have) {
      const int64_t expected = expected_total();
      const double cum = expected > 0 ? static_cast<double>(expected - static_cast<int64_t>(st.received)) / expected : 0;
      const int64_t de = expected - rr_expected;
      const int64_t dr = static_cast<int64_t>(st.received - rr_received);
      const double intv = de > 0 ? static_cast<double>(de - dr) / de : 0;
      const uint64_t handed = st.out_packets + st.lost;
      const double resid = handed != 0 ? static_cast<double>(st.lost) / handed : 0;
      rtcp_set_snd_lost(rs, sender_ssrc(), ratio32(cum));
      rtcp_set_snd_lost2(rs, sender_ssrc(), ratio32(intv), ratio32(resid));
      rr_expected = expected;
      rr_received = st.received;
    }
    uint8_t b[FB_BUF];
    const int32_t n = rtcp_create_report(rs, nullptr, b, sizeof b);
    if (n > 0 && rs->last_rr.p_ssrc == sender_ssrc()) {
      st.rr_fraction = rs->last_rr.f_lost;
      st.rr_cum_lost = rs->last_rr.c_lost;
      st.rr_jitter = rs->last_rr.jitter;
    }
    send_fb(b, n, st.rr_sent);
  }

  // ---- timed work and the end ----

  // The counters the state keeps elsewhere, into st.
  void snapshot() {
    st.fec_blocks_repairable = fec.counters().blocks_repairable;
    st.fec_blocks_repaired = fec.counters().blocks_repaired;
    st.fec_other_mode = fec.counters().other_mode;
    st.gone_ranges = gone.size();
    st.nack_entries = nack.size();
    st.last_rtp_us = pick.last_us();
    st.ended = pick.ended();
    st.foreign = pick.refused();
  }

  // NACKs (the tail's first), reports and playout due at now_us.
  void tick(int64_t now_us) {
    pick.expire(now_us);
    tail_due(now_us);
    nack_due(now_us);
    rr_due(now_us);
    play(now_us, false);
  }

  // The end of the run: what can be rebuilt is, the rest handed on, the
  // stream ended.
  void finish(int64_t now_us) {
    std::vector<FecOriginal> orgs;
    fec.flush(orgs);
    for (FecOriginal& o : orgs) original(o);
    end_stream(now_us);
    play(now_us, true);
    if (frame_open) close_frame(false);
    pick.expire(now_us, true);
  }

  // ---- receiving ----

  int64_t expected_total() const { return expected_base + (rx.have ? rx.hi - first_ext + 1 : 0); }

  // Packets that came of the numbers a NACK asked for (and again, as
  // duplicates): the sender's resent ones, which its packet count holds.
  uint64_t resent_in() const { return st.recovered_arq + st.duplicates; }

  // How many numbers after the highest come its sender had sent by its
  // latest SR: what it sent since its first SR after the stream's first
  // packet, less what came of it resent, against the numbers since then.
  // Only an SR that came after the stream's latest packet counts: before
  // it, packets it counted may still be on their way. At most as many as
  // a lost resend adds to the count.
  int64_t tail_gap() const {
    if (!sr_ref_have || !sr_last.have || !rx.have || sr_last.at_us < pick.last_us()) return 0;
    return std::max<int64_t>(sr_ref + sr_last.cnt - static_cast<int64_t>(resent_in()) - rx.hi, 0);
  }

  // The highest number that had come by at_us (its arrival stamps): before
  // the first packet, the one before it. False when the record no longer
  // reaches back that far.
  bool hi_at(int64_t at_us, int64_t* out) const {
    const size_t n = std::min(hi_at_n, HI_AT_MAX);
    for (size_t k = 1; k <= n; k++) {
      const auto& [at, hi] = hi_at_ring[(hi_at_n - k) % HI_AT_MAX];
      if (at <= at_us) {
        *out = hi;
        return true;
      }
    }
    if (n == 0 || hi_at_n > HI_AT_MAX) return false;
    *out = hi_at_ring[0].second - 1;
    return true;
  }

  // While the stream is quiet, the tail its sender's latest count says
  // never came is asked for at once, while the sender can still resend it.
  void tail_due(int64_t now_us) {
    if (cfg.nack == 0 || !have_sender() || pick.ended() || !pick.quiet(now_us) || !sr_last.have ||
        sr_last.at_us < pick.last_us() || (sr_last.cnt == tail_asked_cnt && rx.hi == tail_asked_hi)) {
      return;
    }
    tail_asked_cnt = sr_last.cnt;
    tail_asked_hi = rx.hi;
    const int64_t gap = std::min<int64_t>(tail_gap(), static_cast<int64_t>(NACK_TABLE_MAX));
    for (int64_t k = rx.hi + 1; k <= rx.hi + gap && nack.size() < NACK_TABLE_MAX; k++)
      nack.emplace(k, Nack{now_us, 0, 0});
  }

  // The stream ends (another takes over, or the run ends): what is held
  // goes on, and the tail it never sent in full is lost. A picture whose
  // last packet never came lost one at least; otherwise the sender's count
  // says how many, when no earlier NACK can have made it too high (a
  // resend lost on the way counts as sent).
  void end_stream(int64_t now_us) {
    if (!have_sender() || tail_counted) return;
    tail_counted = true;
    play(now_us, true);
    const int64_t tail = tail_gap();
    const int64_t lost_here = frame_open ? std::max<int64_t>(tail, 1) : hole_asked ? 0 : tail;
    st.lost += static_cast<uint64_t>(lost_here);
    expected_base += lost_here;
    st.expected = static_cast<uint64_t>(expected_total());
    if (frame_open) {
      close_frame(false);
      out_seq++;
    }
  }

  // The sequence state starts over: what is held goes on first (its holes
  // given up); the output numbers run on. A picture handed on in part lost
  // the rest with the numbers before the new ones: they leave a gap there,
  // or a player would join its first part to what comes next, and one
  // packet at least counts as lost.
  void reset_seq(int64_t now_us) {
    play(now_us, true);
    if (frame_open) {
      close_frame(false);
      out_seq++;
      st.lost++;
      expected_base++;
    }
    expected_base = expected_total();
    rx = SeqExt{};
    key = SeqExt{};
    seen.clear();
    nack.clear();
    gone.clear();
    gone_in_time.clear();
    jb.clear();
    playing = false;
    fec.reset();
    sr_last = SrCount{};
    sr_ref_have = sr_pend_have = false;
    hi_at_n = 0;
    tail_asked_cnt = tail_asked_hi = -1;
    hole_asked = false;
    seq_epoch++;
  }

  // The sender's numbering began anew.
  void restart(int64_t now_us) {
    st.restarts++;
    reset_seq(now_us);
  }

  // The source pick found becomes the stream: what the last one left is
  // handed on, repair and reports start over for the new SSRC, and the
  // output goes on as one stream. Its held packets are then taken, each as
  // it came: those its probation held past the playout time go on at once.
  void take_candidate(int64_t now_us) {
    const bool hi_valid = have_sender() && rx.have;
    const uint16_t hi = static_cast<uint16_t>(rx.hi & 0xFFFF);
    if (have_sender()) {
      end_stream(now_us);
      reset_seq(now_us);
      jump.clear();
      jump_seen = false;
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
    std::vector<HeldPacket> held = pick.take(now_us, hi_valid, hi, &stale_hi, &stale);
    tail_counted = false;
    rr_expected = expected_total();
    rr_received = st.received;
    if (!fb_fixed) fb_known = false;
    const NetAddr& src = pick.stream().from;
    const EarlySr* early = nullptr;
    for (const EarlySr& e : early_sr)
      if (e.ssrc == sender_ssrc() && e.from.same_host(src)) early = &e;
    if (early != nullptr && !fb_fixed) {
      fb_addr = early->from;
      fb_known = true;
    }
    rtcp_set_peer_ssrc(rs, sender_ssrc());
    st.sender_ssrc = sender_ssrc();
    st.streams++;
    st.stream_us = now_us;
    st.stream_from = src;
    st.stream_why = pick.why();
    const int64_t arrival = arrival_us;
    for (HeldPacket& h : held) {
      uint32_t ts = 0;
      // checked when it came
      (void)rtphdr_parse(h.data.data(), static_cast<int32_t>(h.data.size()), nullptr, nullptr, &ts, nullptr);
      pick.stream_packet(h.at_us, ts);
      arrival_us = h.at_us;
      take(h.data.data(), static_cast<int32_t>(h.data.size()));
    }
    arrival_us = arrival;
    if (early != nullptr) {
      st.sr_received++;
      sr_downstream(early->sr);
    }
    early_sr.clear();
  }

  // One datagram on the RTP port. Only the stream is taken: its SSRC from
  // its address; another source's goes to its probation.
  void rtp(uint8_t* p, int32_t n, const NetAddr& from) {
    if (rx_pcap && n > 0) rx_pcap->add_udp(PCAP_SRC_PORT, PCAP_DST_PORT, std::span<const uint8_t>(p, static_cast<size_t>(n)));
    uint8_t* ext = nullptr;
    uint8_t* pl = nullptr;
    uint16_t seq = 0;
    uint32_t ssrc = 0, ts = 0;
    if (rtppkt_check(p, n, &ext, &pl) < 0 || rtphdr_get_field(p, RTPHDR_V) != 2 ||
        rtphdr_parse(p, n, &seq, nullptr, &ts, &ssrc) < 0) {
      st.rtp_bad++;
      return;
    }
    const int64_t at_us = arrival_us > 0 ? arrival_us : us_of(now_tmv());
    if (!pick.is_stream(ssrc, from)) {
      if (pick.offer(p, n, SourceId{from, ssrc}, seq, at_us)) take_candidate(at_us);
      return;
    }
    pick.stream_packet(at_us, ts);
    if (rx.have) {
      const int64_t d = rx.ext(seq) - rx.hi;
      if (d > std::min<int64_t>(cfg.max_dropout, MAX_DROPOUT_MAX) || d < -MAX_MISORDER) {
        if (!jump_seen || seq != jump_next) {
          jump.assign(p, p + n);
          jump_seen = true;
          jump_next = static_cast<uint16_t>(seq + 1);
          jump_us = at_us;
          st.jumps++;
          return;
        }
        std::vector<uint8_t> first = std::move(jump);
        jump.clear();
        restart(at_us);
        if (!first.empty()) {
          // It waits the playout time from its own arrival, not from this one's.
          const int64_t arrival = arrival_us;
          arrival_us = jump_us;
          take(first.data(), static_cast<int32_t>(first.size()));
          arrival_us = arrival;
        }
      }
    }
    jump.clear();
    jump_seen = false;
    take(p, n);
  }
  // A packet of the stream, its header checked.
  void take(uint8_t* p, int32_t n) {
    uint16_t seq = 0;
    uint32_t m = 0, ts = 0, ssrc = 0;
    (void)rtphdr_parse(p, n, &seq, &m, &ts, &ssrc);  // the caller checked the header
    if (stale) {
      // A source taken again: what it sent before the stream before took
      // over is late now, whatever place it finds.
      const int32_t d = rtp_seq_diff(seq, stale_hi);
      if (d <= 0 && d >= -MAX_MISORDER) {
        st.late++;
        return;
      }
      if (d > 0x4000) stale = false;  // far past: no number behind it is ambiguous any more
    }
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
      hole_asked = true;
      for (int64_t k = rx.hi + 1; k < e && nack.size() < NACK_TABLE_MAX; k++) {
        nack.emplace_hint(nack.end(), k, Nack{now_us + static_cast<int64_t>(cfg.nack_wait_ms) * 1000, 0, 0});
      }
    }
    auto nit = nack.find(e);
    bool answer = false;  // to a NACK
    if (nit != nack.end()) {
      if (nit->second.tries > 0) {
        answer = true;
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
    if (!rx.have || e > rx.hi) {
      hi_at_ring[hi_at_n++ % HI_AT_MAX] = {now_us, e};
      // A resend of the tail is no packet the sender sent after its SR.
      if (sr_pend_have && now_us > sr_pend_us && !answer) {
        sr_ref = sr_ref_have ? std::min(sr_ref, sr_pend) : sr_pend;
        sr_ref_have = true;
        sr_pend_have = false;
      }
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

  // The compound parsed into s holds an SDES CNAME of ssrc.
  static bool has_cname(const rtcp_s* s, uint32_t ssrc) {
    for (int32_t i = 0; i < s->pkt_num; i++) {
      const rtcp_pkt_info_t& pi = s->pkt_info[i];
      if (pi.tp == RTCP_PT_SDES && pi.ssrc == ssrc && pi.cname.type == 1 && pi.cname.len > 0) return true;
    }
    return false;
  }

  // One datagram on the RTCP port from `from`: used when it is a compound
  // that parses and comes from the stream's sender (its SSRC in every
  // sub-packet, from its host and, once the feedback address is learned
  // from it, from there); only those reach rs. An SR with its CNAME
  // confirms the source of its SSRC on probation from its host.
  void rtcp(const uint8_t* p, int32_t n, const NetAddr& from) {
    st.rtcp_received++;
    if (n < 1 || n > RTCP_RCV_PKT_SIZE) {
      st.rtcp_bad++;
      return;
    }
    const int64_t now_us = us_of(now_tmv());
    const bool sender = have_sender() && from.same_host(pick.stream().from) && n >= 8 &&
                        tulo::get_be32(p + 4) == sender_ssrc() && (fb_fixed || !fb_known || from == fb_addr);
    if (!sender) {
      if (rs_other != nullptr) rtcp_fin(rs_other);
      rs_other = new_session(cfg);
      const int32_t r = rs_other != nullptr ? parse(rs_other, p, n, 0) : -1;
      if (r < 0) {
        st.rtcp_bad++;
        return;
      }
      const rtcp_pkt_info_t* sr = rs_other->bl_rcv_sr != 0 ? rs_other->p_sr_pkt : nullptr;
      if (sr == nullptr || !has_cname(rs_other, sr->ssrc) || !pick.confirm(sr->ssrc, from, now_us)) {
        st.rtcp_foreign++;
        if (sr != nullptr) {
          if (early_sr.size() >= 4) early_sr.erase(early_sr.begin());
          early_sr.push_back({sr->ssrc, from, sr->sr});
        }
        return;
      }
      take_candidate(now_us);
    }
    if (const int32_t r = parse(rs, p, n, sender_ssrc()); r < 0) {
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
      if (pi.tp == RTCP_PT_BYE && pi.ssrc == sender_ssrc() && (fb_fixed || from == fb_addr)) pick.stream_bye();
    }
    if (sr != nullptr && sr->ssrc == sender_ssrc()) {
      st.sr_received++;
      if (has_cname(rs, sr->ssrc)) pick.stream_confirmed();
      sender_count(sr->sr.pkt_cnt, arrival_us > 0 ? arrival_us : now_us);
      rtcp_set_peer_ssrc(rs, sr->ssrc);
      sr_downstream(sr->sr);
    }
    for (int32_t i = 0; i < rs->pkt_num; i++) {
      const rtcp_pkt_info_t& pi = rs->pkt_info[i];
      if (pi.tp == RTCP_PT_APP && pi.ic == ST_RTT && pi.bl_own_ssrc != 0 && pi.ssrc == sender_ssrc()) {
        st.rtt_us = ntp32_2usec(pi.st_rtt);
        if (rc != nullptr) rc_rcv_set_rtt(rc, st.rtt_us);
      }
    }
  }

  // The packet count of the sender's SR that came at at_us: once a packet
  // of the numbering came, where its counts meet the numbers.
  void sender_count(uint32_t pkt_cnt, int64_t at_us) {
    if (!rx.have) return;
    const int64_t cnt = sr_last.have ? sr_last.cnt + static_cast<int32_t>(pkt_cnt - sr_last.pkt_cnt) : pkt_cnt;
    sr_last = {true, pkt_cnt, cnt, at_us};
    int64_t hi = 0;
    if (!hi_at(at_us, &hi)) return;
    const int64_t ref = hi - cnt + static_cast<int64_t>(resent_in());
    sr_pend = sr_pend_have ? std::min(sr_pend, ref) : ref;
    sr_pend_us = sr_pend_have ? std::min(sr_pend_us, at_us) : at_us;
    sr_pend_have = true;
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
    const uint32_t ssrc = out_seq_set ? out_ssrc : sender_ssrc();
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
    const NetAddr to = out_addr.with_port(static_cast<uint16_t>(out_addr.port() + 1));
    if (sendto(out_fd, b, 28 + sdes, 0, to.sa(), to.len) > 0) st.sr_sent++;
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
  if (cfg_.fb_port != 0) s.fb_known = s.fb_fixed = farend_net_addr(cfg_.bind_ip.c_str(), cfg_.fb_port, &s.fb_addr);
  const std::string& out_ip = cfg_.out_ip.empty() ? cfg_.bind_ip : cfg_.out_ip;
  if (cfg_.out_port != 0 && farend_net_addr(out_ip.c_str(), cfg_.out_port, &s.out_addr)) {
    const char* any = s.out_addr.family() == AF_INET6 ? "::" : "0.0.0.0";
    s.out_fd = farend_udp_bind(cfg_.out_ip.empty() ? cfg_.bind_ip.c_str() : any, 0, nullptr);
  }
  if (!cfg_.pcap_path.empty()) s.pcap = std::make_unique<PcapWriter>(cfg_.pcap_path);
  if (!cfg_.rx_pcap_path.empty()) s.rx_pcap = std::make_unique<PcapWriter>(cfg_.rx_pcap_path);
  if (!cfg_.annexb_path.empty()) {
    s.annexb.open(cfg_.annexb_path, std::ios::binary | std::ios::trunc);
    s.frames_log.open(cfg_.annexb_path + ".frames", std::ios::trunc);
  }
}

FbPeer::State* FbPeer::make_state(const PeerConfig& cfg, int rtcp_fd, uint16_t rtp_port) {
  NetAddr prefer;
  if (!cfg.source_ip.empty() && !farend_net_addr(cfg.source_ip.c_str(), cfg.source_port, &prefer)) prefer = NetAddr{};
  return new State(cfg, rtcp_fd, rtp_port, prefer);
}

void FbPeer::free_state(State* s) { delete s; }

void FbPeer::run() {
  dblog_scope log_scope(cfg_.log);
  std::unique_ptr<State> held(make_state(cfg_, rtcp_fd_, rtp_port_));
  State& s = *held;
  setup(s, cfg_);

  s.st.run_us = us_of(now_tmv());
  const int64_t end = s.st.run_us + static_cast<int64_t>(cfg_.run_ms) * 1000;
  std::vector<uint8_t> buf(65536);
  auto publish = [&] {
    s.snapshot();
    const RefusedTally t = s.pick.take_tally();
    std::lock_guard<std::mutex> lk(mtx_);
    stats_ = s.st;
    refused_.merge(t);
  };
  // Datagrams with the kernel's arrival stamps (our clock): RTP to place
  // its packets in time, RTCP to place a sender's count among them.
  const bool stamped[2] = {farend_stamp_arrivals(rtp_fd_), farend_stamp_arrivals(rtcp_fd_)};
  uint16_t fb_port = cfg_.fb_port;
  // A flood that keeps the sockets from emptying still moves the counters.
  constexpr uint32_t PUBLISH_EVERY = 64;
  uint32_t unpublished = 0;
  auto drain = [&] {
    for (int i = 0; i < 2; i++) {
      for (;;) {
        NetAddr from;
        ssize_t r = -1;
        if (stamped[i]) {
          int64_t at = 0;
          bool err = false;
          r = farend_recv_stamped(i == 0 ? rtp_fd_ : rtcp_fd_, buf.data(), buf.size(), &from, us_of(now_tmv()),
                                  farend_real_us(), &at, &err);
          s.arrival_us = at;
        } else {
          from.len = sizeof from.ss;
          r = recvfrom(i == 0 ? rtp_fd_ : rtcp_fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&from.ss), &from.len);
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
      s.fb_known = s.fb_fixed = fb_port != 0 && farend_net_addr(cfg_.bind_ip.c_str(), fb_port, &s.fb_addr);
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
    s.tick(us_of(now_tmv()));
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
  if (s.rs != nullptr) s.finish(us_of(now_tmv()));
  if (s.pcap) s.pcap->close();
  if (s.rx_pcap) s.rx_pcap->close();
  s.annexb.close();
  s.frames_log.close();
  publish();
  running_ = false;
}

RefusedTally FbPeer::take_refused() {
  std::lock_guard<std::mutex> lk(mtx_);
  return std::exchange(refused_, RefusedTally{});
}

PeerRx::PeerRx(const PeerConfig& cfg) : cfg_(cfg), s_(FbPeer::make_state(cfg_, -1, 0)) { FbPeer::setup(*s_, cfg_); }

PeerRx::~PeerRx() { FbPeer::free_state(s_); }

void PeerRx::rtp(const uint8_t* p, int32_t n, uint16_t from_port, const char* from_ip) {
  if (s_->rs == nullptr || n < 0 || n > 65536) return;
  std::vector<uint8_t> b(p, p + n);
  NetAddr from;
  if (!farend_net_addr(from_ip, from_port, &from)) return;
  s_->rtp(b.data(), n, from);
}

void PeerRx::rtcp(const uint8_t* p, int32_t n, uint16_t from_port, const char* from_ip) {
  if (s_->rs == nullptr) return;
  NetAddr from;
  if (!farend_net_addr(from_ip, from_port, &from)) return;
  s_->rtcp(p, n, from);  // where feedback would go: nowhere here
}

void PeerRx::tick() {
  if (s_->rs != nullptr) s_->tick(us_of(now_tmv()));
}

void PeerRx::finish() {
  if (s_->rs != nullptr) s_->finish(us_of(now_tmv()));
}

void PeerRx::keep_handed() { s_->handed_log = &handed_; }

int64_t PeerRx::oldest_held_us() const {
  int64_t at = s_->jb.empty() ? INT64_MAX : s_->jb.begin()->second.hole_us;
  if (!s_->jump.empty()) at = std::min(at, s_->jump_us);
  return at;
}

const PeerStats& PeerRx::stats() const {
  s_->snapshot();
  return s_->st;
}

}  // namespace testsupport
