/*
 * Builds and reads the FCI of PSFB packets and wraps one PSFB into a compound ready to send. Both
 * rtcp_create functions first let rr_sdes_write lay down an empty RR and the SDES, then place the
 * PSFB at the offset it returns. rtcp_create_psfb hands that part to rtcppsfb_write, which sizes
 * the packet, checks the room and picks the FCI writer for the kind. The parsers are the receiving
 * half and work on the bytes behind the media SSRC. The session supplies the SSRCs and the FIR
 * sequence number.
 */
#include "tulo/rtp/rtcp_psfb.h"

#include <cstdio>

#include "tulo_common_lin.h"
#include "tulo/rtp/rtcp_sdes.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"

namespace {

constexpr const char* TAG = "TU_RTCP";

}  // namespace

void rtcppsfb_fir_write(uint8_t* fci, uint32_t peer_ssrc, uint8_t seq) {
  tulo::put_be32(fci, peer_ssrc);
  // The sequence number fills the top byte and the three reserved bytes go out as zero: seq 5
  // gives 05 00 00 00.
  tulo::put_be32(fci + 4, static_cast<uint32_t>(seq) << 24);
}

void rtcppsfb_ack_write(uint8_t* fci, uint32_t peer_ssrc, uint16_t first, uint16_t second) {
  tulo::put_be32(fci, peer_ssrc);
  tulo::put_be16(fci + 4, first);
  tulo::put_be16(fci + 6, second);
  // The last word is written as zero so that no stale buffer bytes go out; rtcppsfb_ack_parse
  // requires it to be there but does not read it.
  tulo::put_be32(fci + 8, 0);
}

void rtcppsfb_roc_req_write(uint8_t* fci) {
  tulo::put_be16(fci, PSFB_APP_ROC_REQ);
  tulo::put_be16(fci + 2, 0);
}

void rtcppsfb_roc_write(uint8_t* fci, uint16_t seq, uint32_t roc) {
  tulo::put_be16(fci, PSFB_APP_ROC);
  tulo::put_be16(fci + 2, seq);
  tulo::put_be32(fci + 4, roc);
}

int32_t rtcppsfb_write(uint8_t* buf, int32_t room, uint32_t own_ssrc, uint32_t kind, uint32_t app_type,
                       uint32_t peer_ssrc, uint8_t fir_seq, const uint32_t values[2]) {
  // The first switch settles FMT and FCI size alone. Nothing is written until the room and values
  // checks have passed, so a refusal leaves buf as it was.
  uint32_t fmt = 0;
  int32_t fci_size = 0;
  switch (kind) {
    case RTCP_PSFB_KIND_PLI:
      fmt = RTCP_PSFB_FMT_PLI;
      break;
    case RTCP_PSFB_KIND_FIR:
      fmt = RTCP_PSFB_FMT_FIR;
      fci_size = RTCP_PSFB_FIR_FCI_SIZE;
      break;
    case RTCP_PSFB_KIND_ACK:
      fmt = RTCP_PSFB_FMT_ACK;
      fci_size = RTCP_PSFB_ACK_FCI_SIZE;
      break;
    case RTCP_PSFB_KIND_APP:
      fmt = RTCP_PSFB_FMT_APP;
      if (app_type == PSFB_APP_ROC_REQ) {
        fci_size = RTCP_PSFB_ROC_REQ_FCI_SIZE;
      } else if (app_type == PSFB_APP_ROC) {
        fci_size = RTCP_PSFB_ROC_FCI_SIZE;
      } else {
        dblog_printf(TAG, DBLOG_ERR, "%c%c_%cInvalid app type:%d", TULO_FN3, static_cast<int>(app_type));
        return -1;
      }
      break;
    default:
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%cInvalid type:%d", TULO_FN3, static_cast<int>(kind));
      return -1;
  }
  int32_t size = RTCP_PSFB_BASE_SIZE + fci_size;
  // PLI, FIR and the ROC request do not read values, so they accept null there.
  bool needs_values = kind == RTCP_PSFB_KIND_ACK || (kind == RTCP_PSFB_KIND_APP && app_type == PSFB_APP_ROC);
  if (buf == nullptr || room < size || (needs_values && values == nullptr)) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: small bufsize %d or no values, needs %d", TULO_FN3, room, size);
    return -1;
  }
  // The length field counts 32-bit words less one: an ACK takes 12 + 12 = 24 bytes, so 24 / 4 - 1
  // = 5.
  rtcphdr_write(buf, fmt, RTCP_PT_PSFB, static_cast<uint32_t>(size / 4 - 1));
  rtcp_write_u32(buf + 4, own_ssrc);
  // PLI names its target in the media SSRC. FIR and ACK carry peer_ssrc inside the FCI and leave
  // this word 0; the FMT 15 forms do not carry it at all.
  rtcp_write_u32(buf + 8, kind == RTCP_PSFB_KIND_PLI ? peer_ssrc : 0);
  uint8_t* fci = buf + RTCP_PSFB_BASE_SIZE;
  switch (kind) {
    case RTCP_PSFB_KIND_FIR:
      rtcppsfb_fir_write(fci, peer_ssrc, fir_seq);
      break;
    case RTCP_PSFB_KIND_ACK:
      // Both values are cut to 16 bits: 0x12345 goes out as 0x2345.
      rtcppsfb_ack_write(fci, peer_ssrc, static_cast<uint16_t>(values[0]), static_cast<uint16_t>(values[1]));
      break;
    case RTCP_PSFB_KIND_APP:
      if (app_type == PSFB_APP_ROC_REQ) {
        rtcppsfb_roc_req_write(fci);
      } else {
        rtcppsfb_roc_write(fci, static_cast<uint16_t>(values[0]), values[1]);
      }
      break;
    default:
      break;
  }
  return size;
}

int32_t rtcppsfb_ack_parse(const uint8_t* fci, int32_t fci_size, uint32_t* ssrc, uint32_t* first,
                           uint32_t* second) {
  if (fci == nullptr || fci_size < RTCP_PSFB_ACK_FCI_SIZE) return -1;
  if (ssrc != nullptr) *ssrc = tulo::get_be32(fci);
  if (first != nullptr) *first = tulo::get_be16(fci + 4);
  if (second != nullptr) {
    // The writer stores the value unchanged, so a sender's 0 and a sender's 32 arrive here as the
    // same count.
    uint32_t v = tulo::get_be16(fci + 6);
    *second = v == 0 ? 32 : v;
  }
  return 1;
}

int32_t rtcppsfb_app_parse(const uint8_t* fci, int32_t fci_size, uint32_t* type, uint32_t* roc, uint16_t* seq) {
  if (fci == nullptr || fci_size < RTCP_PSFB_ROC_REQ_FCI_SIZE) return -1;
  uint32_t t = tulo::get_be16(fci);
  if (t == PSFB_APP_ROC) {
    // Tested before any output is stored, so a cut-off ROC cannot leave a half-filled result.
    if (fci_size < RTCP_PSFB_ROC_FCI_SIZE) return -1;
    if (seq != nullptr) *seq = tulo::get_be16(fci + 2);
    if (roc != nullptr) *roc = tulo::get_be32(fci + 4);
  }
  if (type != nullptr) *type = t;
  // The ROC request has type 0, so callers must test for a negative result, as parse_psfb does,
  // and not for zero. Types above 1 are returned as well, with roc and seq untouched.
  return static_cast<int32_t>(t);
}

int32_t rtcpfir_sprint(const rtcp_fir_t* fir, char* dst, uint32_t size) {
  if (fir == nullptr || dst == nullptr || size == 0) return 0;
  // Three bytes give six hex digits and a NUL, seven of the eight characters.
  char reserved[8];
  snprintf(reserved, sizeof reserved, "%02x%02x%02x", fir->reserved[0], fir->reserved[1], fir->reserved[2]);
  return rtcp_sprint_len(
      snprintf(dst, size, "RTCP_FIR_FCI:ssrc: %u seq: %u reserved: %s", fir->ssrc, static_cast<unsigned>(fir->seq),
               reserved),
      size);
}

namespace {

// The empty RR and the SDES every feedback compound starts with.
[[nodiscard]] int32_t rr_sdes_write(rtcp_s* s, uint8_t* buf, int32_t room, char a, char b, char c) {
  // a, b and c are the caller's log prefix, so a failure here is logged under the builder that
  // asked for it.
  if (room < RTCP_HDR_WSSRC_SIZE) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:1 small bufsize %d allocated %d", a, b, c, room, 0);
    return -1;
  }
  // A block count of 0 and length 1: two words, the header and the SSRC.
  rtcphdr_write(buf, 0, RTCP_PT_RR, 1);
  rtcp_write_u32(buf + 4, s->ssrc);
  int32_t n = rtcp_create_sdes(s, buf + RTCP_HDR_WSSRC_SIZE, room - RTCP_HDR_WSSRC_SIZE);
  if (n < 1) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: sdes error allocated %d ret %d", a, b, c, RTCP_HDR_WSSRC_SIZE, n);
    return -1;
  }
  return RTCP_HDR_WSSRC_SIZE + n;
}

}  // namespace

int32_t rtcp_create_psfb(rtcp_s* s, uint32_t kind, uint32_t app_type, const uint32_t values[2], uint8_t* buf,
                         int32_t room) {
  if (s == nullptr || buf == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: rtcp_s is NULL", TULO_FN3);
    return -1;
  }
  int32_t off = rr_sdes_write(s, buf, room, TULO_FN3);
  if (off < 0) return -1;
  // The test uses the largest form whatever the kind, so even a 12-byte PLI needs 28 bytes behind
  // the SDES.
  if (room - off < RTCP_PSFB_MAX_SIZE) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:1 small bufsize %d allocated %d", TULO_FN3, room, off);
    return -1;
  }
  int32_t n = rtcppsfb_write(buf + off, room - off, s->ssrc, kind, app_type, s->peer_ssrc, s->fir_seq, values);
  if (n < 0) return -1;
  // Advanced after a successful write, so a failed build uses up no number. The 8-bit counter
  // wraps from 255 to 0.
  if (kind == RTCP_PSFB_KIND_FIR) s->fir_seq++;
  return off + n;
}

int32_t rtcp_create_psfb_base(rtcp_s* s, uint8_t* buf, int32_t room) {
  if (s == nullptr || buf == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: rtcp_s is NULL", TULO_FN3);
    return -1;
  }
  int32_t off = rr_sdes_write(s, buf, room, TULO_FN3);
  if (off < 0) return -1;
  if (room - off < RTCP_PSFB_BASE_SIZE) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:1 small bufsize %d allocated %d", TULO_FN3, room, off);
    return -1;
  }
  // Stays 0 when no database entry is in use.
  uint32_t media = 0;
  for (int32_t i = 0; i < s->r_info_num; i++) {
    if (s->r_info[i].in_use == 1) {
      media = s->r_info[i].ssrc;
      break;
    }
  }
  // The four bytes at off are skipped but counted in the result; they hold whatever buf held until
  // the caller writes the header word.
  rtcp_write_u32(buf + off + 4, s->ssrc);
  rtcp_write_u32(buf + off + 8, media);
  return off + RTCP_PSFB_BASE_SIZE;
}
