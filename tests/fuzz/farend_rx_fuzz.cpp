// skein-farend's receive state without sockets: RTP and RTCP of up to four
// sources (two ports on each of two hosts) in any order and at any pace,
// with its timed work (NACKs, reports, playout) between them, then the
// end of the stream, on the frozen library clock. Input: a mode byte (FEC
// mode, NACK format, rate reports, playout), then records {u8 kind, u16
// length, bytes}: kind bit 0 RTCP (from the source's port + 1), bit 1 the
// second port, bit 2 the timed work after it, bit 3 the second host, bits
// 4-7 how far the clock moves on before it.
//
// What it hands on is checked against a model: within an epoch (one
// stream, one numbering) in order and never twice; a stream taken again
// hands on none of its packets at or behind the last it handed before
// (plain numbering, while the bounded record of streams given up holds
// them all); and a packet handed on as it came waited no longer than the
// playout time after it came (or after its stream was taken) while timed
// work ran.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tools/skein_farend/fb_peer.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/tmv.h"

namespace {

constexpr int64_t STEP_MS[16] = {0, 1, 2, 5, 10, 20, 40, 80, 150, 300, 600, 1000, 1500, 2500, 3100, 5000};
constexpr int32_t LATE_SPAN = 3000;     // numbers at or this far behind the last handed are late
constexpr size_t STREAMS_RECORDED = 5;  // the stream and the four given up the far end keeps

int64_t now_us() {
  tmv t{};
  tmv_get(&t);
  return t.sec * 1000000 + t.usec;
}

struct Model {
  Model(const testsupport::PeerRx& r, int64_t playout, bool plain) : rx(r), playout_us(playout), plain_numbers(plain) {}
  const testsupport::PeerRx& rx;
  int64_t playout_us;
  bool plain_numbers;  // handed numbers are the stream's own
  size_t checked = 0;
  bool have = false;
  uint64_t epoch = 0;
  int64_t key = 0;
  std::map<std::vector<uint8_t>, int64_t> fed;  // RTP as it came: its latest arrival
  int64_t take_us = 0;
  uint64_t streams = 0;
  int64_t last_tick_us = INT64_MIN;
  struct Last {
    uint64_t epoch;
    uint16_t seq;
  };
  std::map<std::string, Last> last;  // by "host:port/SSRC"

  void check() {
    const testsupport::PeerStats& st = rx.stats();
    if (st.streams != streams) {
      streams = st.streams;
      take_us = now_us();
    }
    const std::vector<testsupport::PeerHanded>& h = rx.handed();
    for (; checked < h.size(); checked++) {
      const testsupport::PeerHanded& p = h[checked];
      if (have && (p.epoch < epoch || (p.epoch == epoch && p.key <= key))) abort();  // out of order or twice
      have = true;
      epoch = p.epoch;
      key = p.key;
      const std::string src = p.from + "/" + std::to_string(p.ssrc);
      auto it = last.find(src);
      if (plain_numbers && st.restarts == 0 && last.size() <= STREAMS_RECORDED && it != last.end() &&
          it->second.epoch != p.epoch) {
        const int32_t d = rtp_seq_diff(p.seq, it->second.seq);
        if (d <= 0 && d >= -LATE_SPAN) abort();  // a late packet of a stream taken again
      }
      last[src] = {p.epoch, p.seq};
      auto f = fed.find(p.original);
      if (f != fed.end() && last_tick_us != INT64_MIN && last_tick_us > std::max(f->second + playout_us, take_us)) {
        abort();  // waited past the playout time
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  testsupport::PeerConfig pc;
  pc.fec = static_cast<testsupport::FecMode>(data[0] % 3);
  pc.nack = (data[0] & 4) != 0 ? 10 : (data[0] & 8) != 0 ? 3 : 0;
  pc.arc = (data[0] & 16) != 0;
  pc.carc_ack = (data[0] & 32) != 0;
  pc.playout_ms = (data[0] & 64) != 0 ? 0 : 5;
  pc.rr_ms = 1;
  pc.nack_wait_ms = 0;
  tulo_clock_test_freeze();
  {
    testsupport::PeerRx rx(pc);
    rx.keep_handed();
    Model m(rx, static_cast<int64_t>(pc.playout_ms) * 1000, pc.fec != testsupport::FecMode::renumbered);
    size_t at = 1;
    while (at + 3 <= size) {
      const uint8_t kind = data[at];
      size_t n = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
      at += 3;
      if (n > size - at) n = size - at;
      tulo_clock_test_shift(STEP_MS[kind >> 4] * 1000);
      const char* host = (kind & 8) != 0 ? "127.0.0.2" : "127.0.0.1";
      const uint16_t port = (kind & 2) != 0 ? 6002 : 5002;
      if ((kind & 1) != 0) {
        rx.rtcp(data + at, static_cast<int32_t>(n), static_cast<uint16_t>(port + 1), host);
      } else {
        m.fed[std::vector<uint8_t>(data + at, data + at + n)] = now_us();
        rx.rtp(data + at, static_cast<int32_t>(n), port, host);
      }
      m.check();
      if ((kind & 4) != 0) {
        rx.tick();
        m.check();
        m.last_tick_us = now_us();
      }
      at += n;
    }
    rx.finish();
    m.check();
    const testsupport::PeerStats& st = rx.stats();
    if (st.gone_ranges > 8192 || st.nack_entries > 1024) abort();
  }
  tulo_clock_test_reset();
  return 0;
}
