// Drives an ARC sender of any mode with arbitrary rate reports, clock steps,
// measured rates and acknowledgements, and a receiver half with arbitrary
// sequence gaps whose own reports go to the sender too: no input may make
// the rate arithmetic undefined (run under UBSan) or crash it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tulo/media/arc/rc_rcv.h"
#include "tulo/media/arc/rc_snd.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"

namespace {

struct reader {
  const uint8_t* p;
  size_t n;
  bool take(void* out, size_t k) {
    if (n < k) return false;
    memcpy(out, p, k);
    p += k;
    n -= k;
    return true;
  }
  uint32_t u32() {
    uint32_t v = 0;
    take(&v, sizeof v);
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reader in{data, size};
  uint8_t mode = 0;
  if (!in.take(&mode, 1)) return 0;
  const uint32_t max = in.u32(), min = in.u32(), init = in.u32();
  rc_snd_t* rc = rc_snd_init(mode % ARC_MODE_NUM, max, min, init, 0, nullptr, 0x0101, 0, "/nonexistent/", nullptr);
  if (rc == nullptr) return 0;
  rc_rcv_t* rr = rc_rcv_init(mode % ARC_MODE_NUM, in.u32() % 200000);
  tmv now{1000000, 0};
  for (int i = 0; i < 64; i++) {
    uint8_t rpt[RC_RPT_SIZE];
    if (!in.take(rpt, sizeof rpt)) break;
    const uint32_t dt = in.u32() % 3000000;
    const uint32_t rate_act = in.u32();
    const uint32_t rtt = in.u32() % 8000000;
    const uint32_t queue_delay = in.u32();
    const uint32_t buftime = in.u32();
    const uint32_t pkt_size = in.u32() % 70000;
    uint8_t flags = 0;
    in.take(&flags, 1);
    double loss = (in.u32() % 2000001) / 1e6;
    double pl_rvr = (in.u32() % 1000001) / 1e6;
    tmv_add_usec(&now, dt, &now);
    if (rc_snd_parse_rtcpapp(rc, rpt, sizeof rpt) >= 0) {
      tmv sent{};
      if (flags & 1) tmv_sub_usec(&now, rtt, &sent);
      rc_snd_calc_rate(rc, &now, &sent, rate_act, static_cast<int32_t>(queue_delay) >> 8, pkt_size, queue_delay,
                       buftime, flags & 2, loss, pl_rvr);
    }
    // Acknowledgements and the millisecond time-out check in between.
    const uint32_t ack = in.u32();
    rc_snd_rcv_psfb_ack(rc, ack & 0xFF, (ack >> 8) & 0x3F, (flags & 4) ? static_cast<int32_t>(rtt) : -1, ack >> 16,
                        &now);
    const int ticks = (flags >> 3) * 8;
    for (int t = 0; t < ticks; t++) {
      tmv_add_usec(&now, 1000, &now);
      uint16_t seq = 0;
      rc_snd_chk_timeout(rc, &now, &seq, static_cast<float>(flags & 0x30));
    }
    if (flags & 0x80) rc_snd_set_maxminrate(rc, in.u32(), in.u32());
    // The receiver half: a few packets with arbitrary gaps, then its report.
    uint8_t gaps[4] = {};
    in.take(gaps, sizeof gaps);
    for (uint8_t g : gaps) {
      tmv_add_usec(&now, g * 300u, &now);
      rc_rcv_add_packet(rr, static_cast<int8_t>(g) / 8, &now);
    }
    if (rc_rcv_chk_report(rr, &now) == 1) {
      tmv arrival{};
      tmv_sub_usec(&now, dt % 200000, &arrival);
      rc_rcv_make_rtcpapp(rr, ack, static_cast<uint16_t>(ack), &arrival, rate_act, &now);
      if (rc_snd_parse_rtcpapp(rc, rr->rpt, RC_RPT_SIZE) >= 0) {
        rc_snd_calc_rate(rc, &now, &arrival, rate_act, 0, pkt_size, queue_delay, buftime, 0, rc_rcv_get_ploss(rr),
                         pl_rvr);
      }
    }
  }
  rc_rcv_fin(rr);
  uint32_t v = 0;
  rc_snd_get_snd_rate(rc, &v);
  rc_snd_fin(rc);
  return 0;
}
