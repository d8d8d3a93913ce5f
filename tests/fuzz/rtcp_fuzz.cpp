// Received RTCP datagrams through everything that parses them: the
// compound parse into a session (SSRC database, SR/RR, SDES, BYE, APP and
// PSFB readers), the source filter's walk for a report block about us, a
// report built from the state that leaves, and the
// sub-packet readers on their own. The first byte picks session options;
// the rest is the datagram.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tulo/rtp/rtcp_app_del.h"
#include "tulo/rtp/rtcp_app_lost.h"
#include "tulo/rtp/rtcp_app_qos.h"
#include "tulo/rtp/rtcp_app_rate.h"
#include "tulo/rtp/rtcp_app_roc.h"
#include "tulo/rtp/rtcp_app_rtt.h"
#include "tulo/rtp/rtcp_app_syc.h"
#include "tulo/rtp/rtcp_bye.h"
#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/rtp/rtcp_rr.h"
#include "tulo/rtp/rtcp_sdes.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtcp_sr.h"

namespace {

constexpr uint32_t OWN = 0x0A0A0A0Au;

int32_t sender_time(void*, ntp64_t* out, uint32_t lsr) {
  out->sec = (lsr >> 16) + 1;
  out->frac = lsr << 16;
  return 1;
}

using reader_t = int32_t (*)(uint32_t, const uint8_t*, int32_t, rtcp_pkt_info_t*);
const reader_t READERS[] = {rtcpapp_rtt_parse,  rtcpapp_lost_parse, rtcpapp_lost2_parse, rtcpapp_qos_stat_parse,
                            rtcpapp_rate_parse, rtcpapp_del_parse,  rtcpapp_syc_parse,   rtcpapp_roc_parse};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  // An exact-size copy so that any read past the datagram is caught.
  std::vector<uint8_t> pkt(data + 1, data + size);
  const auto n = static_cast<int32_t>(pkt.size());

  // The source filter's walk for a report block about us reads the same bytes.
  (void)rtcp_compound_reports_on(pkt.data(), n, OWN);

  rtcp_s* s = rtcp_init(OWN, flags & 3u, "fuzz@tulo", flags >> 2 & 1u, 300000);
  if (s == nullptr) return 0;
  int dummy_ctx = 0;
  s->rr_cb = sender_time;
  s->rr_cb_ctx = &dummy_ctx;
  if (flags & 0x08) rtcp_set_tsrate(s, 90000);
  if (n <= RTCP_RCV_PKT_SIZE) {
    if (n > 0) memcpy(s->rcv_pkt, pkt.data(), pkt.size());
    s->rcvsize = n;
    uint32_t fix = (flags & 0x10) && n >= 8 ? static_cast<uint32_t>(pkt[4]) << 24 | pkt[5] << 16 | pkt[6] << 8 | pkt[7] : 0;
    ntp64_t arrival{0x83AA7E80u + 7, 0};
    rtcp_pkt_parse(s, nullptr, (flags & 0x20) ? &arrival : nullptr, fix);
  }
  // Whatever the parse left in the database must build within bounds.
  if (flags & 0x40) rtcp_rtp_sent(s, 100, 1, OWN);
  std::vector<uint8_t> out(1470);
  rtcp_create_report(s, nullptr, out.data(), static_cast<int32_t>(out.size()));
  rtcp_create_psfb(s, 1 + (flags >> 6), flags & 1u, nullptr, out.data(), static_cast<int32_t>(out.size()));

  // The readers alone, each bounded by the bytes it was given.
  auto info = new rtcp_pkt_info_t();
  const uint8_t* p = pkt.data();
  for (reader_t r : READERS) r(OWN, p, n, info);
  rtcphdr_check(p, n, nullptr);
  rtcpsdes_cname_parse(p, n, &info->cname);
  if (n >= 24) rtcprr_parse(p, 24, &info->rr[0]);
  if (n >= 20) rtcpsr_parse(p, 20, &info->sr);
  uint32_t a = 0, b = 0, c = 0;
  uint16_t q = 0;
  rtcppsfb_ack_parse(p, n, &a, &b, &c);
  rtcppsfb_app_parse(p, n, &a, &b, &q);
  if (rtcphdr_wssrc_parse(p, n, info) == 8) {
    uint32_t ssrcs[31];
    rtcpbye_parse(info, ssrcs, 31);
  }
  delete info;
  rtcp_fin(s);
  return 0;
}
