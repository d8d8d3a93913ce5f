/*
 * Carries loss ratios per source in APP packets, as one or two 32-bit fractions. For sending, the
 * set_snd calls fill the source table and build_lost turns its reported entries into a packet of
 * either subtype. For receiving, the parse calls pick out the entry for our own SSRC, the rcv
 * fields of the table hold what a source said about us, and the getters turn those into doubles.
 */
#include "tulo/rtp/rtcp_app_lost.h"

#include <cstring>

#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo_common_lin.h"

namespace {

constexpr const char* TAG = "TU_RTCP";
constexpr int32_t LOS_ENT = 8;
constexpr int32_t LOS2_ENT = 12;
// Scales a 32-bit fraction to a double in [0, 1): 0x40000000 becomes 0.25.
constexpr double RATIO = 1.0 / 4294967296.0;

// ST_LOS compares the number of sources passing this test with rr_blk_cnt, so it must agree with
// the rule by which report blocks are written.
bool reported(const r_info_t& e) { return e.in_use == 1 && e.lifetime >= 1; }

// Writes at most rr_blk_cnt entries of ent_size: the number of sources that
// have one (which may be more than were written).
uint32_t write_entries(rtcp_s* s, uint8_t* p, int32_t rr_blk_cnt, int32_t ent_size,
                       void (*write)(uint8_t*, const r_info_t*)) {
  uint32_t n = 0;
  for (int32_t i = 0; i < s->r_info_num; i++) {
    if (!reported(s->r_info[i])) continue;
    // Writing stops at rr_blk_cnt but counting goes on. With three reported sources and room for
    // two, two are written and 3 is returned, which lets build_lost notice the mismatch.
    if (n < static_cast<uint32_t>(rr_blk_cnt)) write(p + ent_size * static_cast<int32_t>(n), &s->r_info[i]);
    n++;
  }
  return n;
}

// Accepts 0 up to and including RTCP_SSRC_DB_MAX. build_lost needs this before it multiplies the
// count into a packet size and a memset length.
[[nodiscard]] bool blk_cnt_ok(int32_t rr_blk_cnt, char a, char b, char c) {
  if (rr_blk_cnt < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: rr_blk_cnt < 0. rr_blk_cnt:%d", a, b, c, rr_blk_cnt);
    return false;
  }
  if (rr_blk_cnt > static_cast<int32_t>(RTCP_SSRC_DB_MAX)) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: rr_blk_cnt:%d > %u", a, b, c, rr_blk_cnt, RTCP_SSRC_DB_MAX);
    return false;
  }
  return true;
}

// ST_LOS or ST_LOS2 with rr_blk_cnt entries. ST_LOS must find exactly that
// many sources; ST_LOS2 zero-fills entries it has no source for.
[[nodiscard]] int32_t build_lost(rtcp_s* s, uint8_t* buf, int32_t room, int32_t rr_blk_cnt, uint32_t subtype, char a,
                                 char b, char c) {
  if (!rtcpapp_build_ok(s, room, 0, a, b, c) || !blk_cnt_ok(rr_blk_cnt, a, b, c)) return -1;
  int32_t ent = subtype == ST_LOS ? LOS_ENT : LOS2_ENT;
  // Header, entry header, then the entries: three ST_LOS2 entries need 12 + 4 + 36 = 52 bytes.
  int32_t need = RTCP_APP_HDR_SIZE + 4 + ent * rr_blk_cnt;
  if (!rtcpapp_build_ok(s, room, need, a, b, c)) return -1;
  rtcpapp_hdr_write(buf, subtype, need, s->ssrc);
  rtcpapp_en_hdr_write(buf + 8, static_cast<uint32_t>(rr_blk_cnt));
  uint8_t* ents = buf + RTCP_APP_HDR_SIZE + 4;
  // Keeps old buffer bytes out of entries that get no source: with a count of 3 and one ST_LOS2
  // source, the last 24 bytes stay zero.
  memset(ents, 0, static_cast<size_t>(ent) * static_cast<size_t>(rr_blk_cnt));
  uint32_t n = write_entries(s, ents, rr_blk_cnt, ent,
                             subtype == ST_LOS ? rtcpapp_lost_ent_write : rtcpapp_lost2_ent_write);
  // The packet is already in buf at this point, so after -1 the caller must not send what it finds
  // there.
  if (subtype == ST_LOS && n != static_cast<uint32_t>(rr_blk_cnt)) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: ulost_cnt %d is not equal to rr_blk_cnt %d", a, b, c, static_cast<int>(n),
                 rr_blk_cnt);
    return -1;
  }
  return need;
}

}  // namespace

void rtcpapp_lost_ent_write(uint8_t* dst, const r_info_t* e) {
  rtcp_write_u32(dst, e->ssrc);
  rtcp_write_u32(dst + 4, e->snd_lost);
}

void rtcpapp_lost2_ent_write(uint8_t* dst, const r_info_t* e) {
  rtcp_write_u32(dst, e->ssrc);
  rtcp_write_u32(dst + 4, e->snd_lost2[0]);
  rtcp_write_u32(dst + 8, e->snd_lost2[1]);
}

int32_t rtcp_create_app_lost(rtcp_s* s, uint8_t* buf, int32_t room, int32_t rr_blk_cnt) {
  return build_lost(s, buf, room, rr_blk_cnt, ST_LOS, TULO_FN3);
}

int32_t rtcp_create_app_lost2(rtcp_s* s, uint8_t* buf, int32_t room, int32_t rr_blk_cnt) {
  return build_lost(s, buf, room, rr_blk_cnt, ST_LOS2, TULO_FN3);
}

int32_t rtcpapp_lost_parse(uint32_t own_ssrc, const uint8_t* p, int32_t plsize, rtcp_pkt_info_t* info) {
  return rtcpapp_ent_parse(
      own_ssrc, p, plsize, LOS_ENT, info,
      [](const uint8_t* ent, rtcp_pkt_info_t* pi) { pi->st_los = tulo::get_be32(ent + 4); }, "APP_EN_HDR", TULO_FN3);
}

int32_t rtcpapp_lost2_parse(uint32_t own_ssrc, const uint8_t* p, int32_t plsize, rtcp_pkt_info_t* info) {
  return rtcpapp_ent_parse(
      own_ssrc, p, plsize, LOS2_ENT, info,
      [](const uint8_t* ent, rtcp_pkt_info_t* pi) {
        pi->st_los2[0] = tulo::get_be32(ent + 4);
        pi->st_los2[1] = tulo::get_be32(ent + 8);
      },
      "APP_EN_HDR", TULO_FN3);
}

// Fails with -1 when the lookup finds no entry for ssrc. The value is a fraction times 2^32 and
// waits in the entry until the next rtcp_create_app_lost.
int32_t rtcp_set_snd_lost(rtcp_s* s, uint32_t ssrc, uint32_t lost) {
  r_info_t* e = s != nullptr ? rtcp_find_ssrc(s, ssrc) : nullptr;
  if (e == nullptr) return -1;
  e->snd_lost = lost;
  return 1;
}

int32_t rtcp_set_snd_lost2(rtcp_s* s, uint32_t ssrc, uint32_t lost0, uint32_t lost1) {
  r_info_t* e = s != nullptr ? rtcp_find_ssrc(s, ssrc) : nullptr;
  if (e == nullptr) return -1;
  e->snd_lost2[0] = lost0;
  e->snd_lost2[1] = lost1;
  return 1;
}

// Takes the table entry itself rather than an SSRC, and touches the received side, not the value
// we send.
int32_t rtcp_set_lost(r_info_t* e, uint32_t lost) {
  if (e == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:error", TULO_FN3);
    return -1;
  }
  e->rcv_lost = lost;
  return 1;
}

int32_t rtcp_set_lost2(r_info_t* e, uint32_t lost0, uint32_t lost1) {
  if (e == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:error", TULO_FN3);
    return -1;
  }
  e->rcv_lost2[0] = lost0;
  e->rcv_lost2[1] = lost1;
  return 1;
}

// A null entry gives 0.0, the same as a source that reported no loss; rtcp_get_lost2 can tell the
// two apart by its -1.
double rtcp_get_lost(const r_info_t* e) { return e != nullptr ? e->rcv_lost * RATIO : 0.0; }

int32_t rtcp_get_lost2(const r_info_t* e, double* lost0, double* lost1) {
  if (e == nullptr || lost0 == nullptr || lost1 == nullptr) return -1;
  *lost0 = e->rcv_lost2[0] * RATIO;
  *lost1 = e->rcv_lost2[1] * RATIO;
  return 1;
}

double rtcp_get_lost_max(const rtcp_s* s) {
  if (s == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:s is NULL", TULO_FN3);
    return 0.0;
  }
  // The time is read once, so that all sources are judged against the same moment.
  tmv now{};
  tmv_get(&now);
  double m = 0.0;
  for (int32_t i = 0; i < s->r_info_num; i++) {
    const r_info_t& e = s->r_info[i];
    if (rtcp_rr_recent(e, now) && e.rcv_lost * RATIO > m) m = e.rcv_lost * RATIO;
  }
  return m;
}

int32_t rtcp_get_lost2_max(const rtcp_s* s, double* lost0, double* lost1) {
  if (s == nullptr || lost0 == nullptr || lost1 == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:s is NULL", TULO_FN3);
    return -1;
  }
  tmv now{};
  tmv_get(&now);
  *lost0 = 0.0;
  *lost1 = 0.0;
  for (int32_t i = 0; i < s->r_info_num; i++) {
    const r_info_t& e = s->r_info[i];
    if (!rtcp_rr_recent(e, now)) continue;
    // The two maxima are independent and may come from different sources: (0.25, 0.5) and (0.5,
    // 0.125) give 0.5 and 0.5. With no recent source both stay 0.0 and the result is still 1.
    if (e.rcv_lost2[0] * RATIO > *lost0) *lost0 = e.rcv_lost2[0] * RATIO;
    if (e.rcv_lost2[1] * RATIO > *lost1) *lost1 = e.rcv_lost2[1] * RATIO;
  }
  return 1;
}
