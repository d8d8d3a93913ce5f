// Host events: the ids the library raises through the configuration's
// tulo_usr_cb_t (user object, id, data, length, media index) and the
// records some of them carry. The interface objects map them onto the
// host's callback table; data is valid only during the call.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
  TULIB_EV_RCV_FRAME = 4,      // tulib_ev_rcv_frame_t; never raised (no decoder)
  TULIB_EV_RCV_INFO = 5,       // 40 bytes of receive statistics
  TULIB_EV_SND_INFO = 6,       // 32 bytes of send statistics
  TULIB_EV_NOTICE = 7,         // u32 notice code
  TULIB_EV_ENC_RATE = 8,       // u32 new encoder rate, bits/s
  TULIB_EV_IFRAME_REQ = 9,     // no data
  TULIB_EV_SRTP_KEY_REQ = 10,  // 24-byte key request
  TULIB_EV_RR_INFO = 11,       // 32 bytes, usr_cb_mask bit 0
  TULIB_EV_ARC_INFO = 12,      // 32 bytes, usr_cb_mask bit 1
  TULIB_EV_SYC_INFO = 13,      // 12 bytes, usr_cb_mask bit 2
  // As TULIB_EV_SND_INFO: a medium's last send statistics, raised by the
  // instance's Stop (their bl_last is 1): the one event that reaches the
  // host once the stop has begun.
  TULIB_EV_SND_LAST = 14,
};

// Notice codes of TULIB_EV_NOTICE.
constexpr uint32_t TULIB_NOTICE_LOWRATE_RESTART = 0x07000012;
constexpr uint32_t TULIB_NOTICE_LOWRATE_STOP = 0x0700000C;
constexpr uint32_t TULIB_NOTICE_COND_GOOD = 0x07000040;
constexpr uint32_t TULIB_NOTICE_COND_BAD = 0x07000080;
constexpr uint32_t TULIB_NOTICE_COND_VERYBAD = 0x07000100;
constexpr uint32_t TULIB_NOTICE_FIRST_SENT = 0x07001000;  // a media's first send (rtp_data_send)
constexpr uint32_t TULIB_NOTICE_FIRST_PKT = 0x07002000;
constexpr uint32_t TULIB_NOTICE_NO_PKT = 0x07004000;
constexpr uint32_t TULIB_NOTICE_SEND_ERR = 0x07008000;  // | errno & 0xFFF: a send failed (rtp_data_send)

// Data of TULIB_EV_RCV_FRAME: delivered only when `drop` is 0.
struct tulib_ev_rcv_frame_t {
  const uint8_t* data;
  uint32_t size;
  uint32_t timestamp;
  uint64_t reserved;
  uint32_t drop;
};
static_assert(offsetof(tulib_ev_rcv_frame_t, drop) == 24);

constexpr uint32_t TULIB_EV_SND_INFO_SIZE = 40;
constexpr uint32_t TULIB_EV_RCV_INFO_SIZE = 40;
