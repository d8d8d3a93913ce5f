// Receive entry of a receiving media (log tag TU_DRCV): every received RTP
// packet becomes a received-packet record, the sync format and the FEC
// header are recognised, the packet passes the media's reorder buffer, the
// CARC receive acknowledgement is sent, and each packet the reorder buffer
// releases is processed in sequence order: source change, per-destination
// stream checks, sequence and rate statistics, loss notices and, in direct
// mode, delivery to frame assembly and the receive packet log.
//
// Every byte of the packet comes from the network. tuCtrM only: the RTP
// stack's receive handler and the media's 1 ms tick call in; no lock.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "tulo/runtime/tmv.h"

struct tulo_media_t;

// Offset of the embedded original RTP header of a sync-format packet whose
// outer header has no CSRC list: 12-byte header, 4-byte extension header,
// 8-byte layout-B FEC header.
constexpr int32_t RTPRECV_SYNC_OFF = 24;
// Smallest sync-format original: the embedded 12-byte header must fit.
constexpr int32_t RTPRECV_SYNC_MIN_SIZE = RTPRECV_SYNC_OFF + 12;
// Packets counted between two receive acknowledgements at most, and the
// least a frame end acknowledges.
constexpr uint32_t RTPRECV_ACK_MAX = 32;
constexpr uint32_t RTPRECV_ACK_FRAME_MIN = 6;
// PSFB kinds of rtcpsend_psfb_pkt.
constexpr uint32_t RTPRECV_PSFB_FIR = 2;
constexpr uint32_t RTPRECV_PSFB_ACK = 3;
constexpr uint32_t RTPRECV_PSFB_ROC = 4;

// Error codes of the receive packet log (receive buffer and reorder buffer).
enum : int32_t {
  RTPRECV_E_DUP = -1,
  RTPRECV_E_OLDN = -2,
  RTPRECV_E_OLDR = -3,
  RTPRECV_E_UKN = -4,
  RTPRECV_E_RST = -5,
  RTPRECV_E_FWD = -6,
  RTPRECV_E_DUPRO = -7,
};

// One received RTP packet. data_buf, ext and pl point into one buffer that
// the record does not own; pktsize bytes from data_buf are the packet.
struct rtprecv_pkt_t {
  uint8_t* data_buf;
  uint8_t* ext;  // extension header (profile word first), null without
  uint8_t* pl;
  int32_t pktsize;
  uint32_t wire_size;  // pktsize + SRTP overhead
  uint16_t pt;
  uint16_t seq;  // outer header
  uint32_t ts;   // sync-format original: the embedded header's
  uint32_t ssrc;
  uint32_t marker;  // sync-format original: the embedded header's
  uint32_t fec;     // an FEC header was read
  uint32_t parity;
  uint32_t fec_bid;
  uint16_t org_seq;  // embedded header (sync format)
  uint32_t rtp_ts;   // outer timestamp as it arrived
  int32_t sync_off;  // embedded header offset (sync format)
  int32_t sync;      // -1 no extension or audio, 0 other profile, 1 sync format
  uint32_t fec_flag;
};

// What the SRTP layer hands over when it dropped or questioned a packet.
struct rtprecv_srtp_notice_t {
  uint32_t dup;
  uint32_t roc_req;
  uint8_t* pkt;
  int32_t size;
};

struct rtprecv_dlv_t {
  rtprecv_pkt_t* pkt;
  const tmv* arrival;
  uint32_t disorder;
  uint32_t old;  // sequence step below 1
  int32_t step;
  int32_t lost;
};

// The RTP channel's packet callback: pkt/size is the received packet in
// the stack's buffer. Nothing happens unless the media receives.
void rtprecv_parse_rtppkt(tulo_media_t* m, uint8_t* pkt, int32_t size);
// Record building alone: 1 with *out filled, -1 when the packet is
// malformed (logged; nothing else changes). The outer header of a
// sync-format original gets the embedded timestamp and marker.
[[nodiscard]] int32_t rtprecv_build_pkt(tulo_media_t* m, uint8_t* pkt, int32_t size, rtprecv_pkt_t* out);
void rtprecv_proc_rtppkt(tulo_media_t* m, rtprecv_pkt_t* pkt, const tmv* arrival, uint32_t disorder);
void rtprecv_stream_skip_with_check(tulo_media_t* m, uint16_t seq_new, uint16_t seq_ref, uint32_t ts_new,
                                    uint32_t ts_ref, const char* label, uint32_t dest);
void rtprecv_deliver_pkt(tulo_media_t* m, rtprecv_dlv_t* dlv);
void rtprecv_logpkt_write(tulo_media_t* m, uint32_t dest, const rtprecv_pkt_t* pkt, const tmv* arrival,
                          int32_t restore, int32_t lost, uint32_t disorder, int32_t code);
char* rtprecv_logpkt_pktinfo(tulo_media_t* m, char* buf, uint32_t size, const rtprecv_pkt_t* pkt);
// " E_DUP" .. " E_DUPRO"; "" for 0 and anything outside -7..-1.
[[nodiscard]] const char* rtprecv_err_label(int32_t code);

[[nodiscard]] int32_t rtcprecv_rtp_ssrc_collision(tulo_media_t* m, uint32_t* new_ssrc);
[[nodiscard]] int32_t rtprecv_rmt_addr_changed_callback(tulo_media_t* m, const sockaddr* addr);
[[nodiscard]] int32_t rtprecv_srtp_removed_callback(tulo_media_t* m, const rtprecv_srtp_notice_t* n);
