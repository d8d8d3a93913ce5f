// RTCP payload-specific feedback (PT 206): PLI, FIR, the receive
// acknowledgement (FMT 10) and application feedback (FMT 15), writers and
// readers of their FCI side by side.
#pragma once

#include <cstdint>

#include "tulo/rtp/rtcp_pkt.h"

// Feedback kinds callers ask for.
enum : uint32_t {
  RTCP_PSFB_KIND_PLI = 1,
  RTCP_PSFB_KIND_FIR = 2,
  RTCP_PSFB_KIND_ACK = 3,
  RTCP_PSFB_KIND_APP = 4,
};

// FMT values on the wire.
enum : uint32_t {
  RTCP_PSFB_FMT_PLI = 1,
  RTCP_PSFB_FMT_FIR = 4,
  RTCP_PSFB_FMT_ACK = 10,
  RTCP_PSFB_FMT_APP = 15,
};

// FMT 15 application types.
enum : uint32_t {
  PSFB_APP_ROC_REQ = 0,
  PSFB_APP_ROC = 1,
};

// FCI sizes (bytes after the media SSRC).
constexpr int32_t RTCP_PSFB_FIR_FCI_SIZE = 8;
constexpr int32_t RTCP_PSFB_ACK_FCI_SIZE = 12;
constexpr int32_t RTCP_PSFB_ROC_REQ_FCI_SIZE = 4;
constexpr int32_t RTCP_PSFB_ROC_FCI_SIZE = 8;
// A PSFB without FCI: header, sender SSRC, media SSRC.
constexpr int32_t RTCP_PSFB_BASE_SIZE = 12;
// Room that fits every form.
constexpr int32_t RTCP_PSFB_MAX_SIZE = 28;

// FIR FCI record for the log formatter.
struct rtcp_fir_t {
  uint32_t ssrc;
  uint8_t seq;
  uint8_t reserved[3];
};

void rtcppsfb_fir_write(uint8_t* fci, uint32_t peer_ssrc, uint8_t seq);
void rtcppsfb_ack_write(uint8_t* fci, uint32_t peer_ssrc, uint16_t first, uint16_t second);
void rtcppsfb_roc_req_write(uint8_t* fci);
void rtcppsfb_roc_write(uint8_t* fci, uint16_t seq, uint32_t roc);

// One PSFB packet of `kind` (for kind 4, app_type 0 or 1) from own_ssrc:
// PLI addressed to peer_ssrc; FIR with fir_seq; ACK with values[0] and
// values[1]; ROC with sequence values[0] and ROC values[1]. Its size, or
// -1 for an unknown kind or application type or too little room.
[[nodiscard]] int32_t rtcppsfb_write(uint8_t* buf, int32_t room, uint32_t own_ssrc, uint32_t kind, uint32_t app_type,
                                     uint32_t peer_ssrc, uint8_t fir_seq, const uint32_t values[2]);

// FMT 10 FCI of fci_size bytes: 1, or -1 when shorter than 12. Any output
// may be null; a second value of 0 reads as 32.
[[nodiscard]] int32_t rtcppsfb_ack_parse(const uint8_t* fci, int32_t fci_size, uint32_t* ssrc, uint32_t* first,
                                         uint32_t* second);

// FMT 15 FCI: the application type, with ROC and sequence for type 1; -1
// when shorter than 4, or than 8 for type 1 (outputs untouched).
[[nodiscard]] int32_t rtcppsfb_app_parse(const uint8_t* fci, int32_t fci_size, uint32_t* type, uint32_t* roc,
                                         uint16_t* seq);

[[nodiscard]] int32_t rtcpfir_sprint(const rtcp_fir_t* fir, char* dst, uint32_t size);

struct rtcp_s;
// Empty RR, SDES and one PSFB of `kind` addressed with the session's peer
// SSRC (FIR takes the session's FIR sequence number, which then grows by
// one): its length, or -1.
[[nodiscard]] int32_t rtcp_create_psfb(rtcp_s* s, uint32_t kind, uint32_t app_type, const uint32_t values[2],
                                       uint8_t* buf, int32_t room);
// Empty RR, SDES, then the own SSRC and the SSRC of the first active
// database entry, with the PSFB header word left for the caller: its length
// (including that word), or -1.
[[nodiscard]] int32_t rtcp_create_psfb_base(rtcp_s* s, uint8_t* buf, int32_t room);
