// Media start and stop: one side (send or receive) of a media object comes
// into service and goes out of it again. The first side opens the network
// part (RTCP session, RTP and RTCP channels with their descriptor events,
// ToS, multicast, the 1 ms and 1 s media events); each side then builds its
// own buffers and QoS objects. The network part stays while any side of the
// media remains. tuCtrM only. Log tag TU_MEDIA.
//
// RTCP source port: the RTCP socket binds the record's rtcp_l_port as it
// is. 0 (what the host's configuration gives unless it names a port) binds
// an ephemeral port of its own, not the RTP port + 1; only a negative value
// asks for l_port + 1. Peers must take the source port of our RTCP packets
// as they come.
#pragma once

#include <cstdint>

#include "tulo_common_lin.h"

struct tulo_media_t;

// Socket buffers of the channels.
constexpr uint32_t TULO_MEDIA_SND_SOCKBUF = 64000;
constexpr uint32_t TULO_MEDIA_RCV_SOCKBUF_VIDEO = 500000;
constexpr uint32_t TULO_MEDIA_RCV_SOCKBUF_OTHER = 200000;
// Send ring buffer and receive buffer sizes by media type.
constexpr int32_t TULO_MEDIA_BUF_BYTES_VIDEO = 12582912;
constexpr int32_t TULO_MEDIA_BUF_ENTS_VIDEO = 16384;
constexpr int32_t TULO_MEDIA_BUF_BYTES_AUDIO = 1310720;
constexpr int32_t TULO_MEDIA_BUF_ENTS_AUDIO = 2048;
// RTCP packet queue of the shaper (qosv 4).
constexpr uint32_t TULO_MEDIA_RTCPBUF_BYTES = 46440;
constexpr int32_t TULO_MEDIA_RTCPBUF_ENTS = 20;
// Report intervals.
constexpr uint32_t TULO_MEDIA_RTCP_INTVAL_US = 300000;
constexpr uint32_t TULO_MEDIA_RTCP_INTVAL_BONDING_US = 100000;
constexpr uint32_t TULO_MEDIA_FAST_EV_US = 1000;
constexpr uint32_t TULO_MEDIA_SLOW_EV_US = 1000000;

// RTP payload type and clock rate of a codec id 0 to 27; 1, or -1 for an
// id outside the table (both outputs 0).
[[nodiscard]] int32_t tulo_media_codec_pt(uint32_t codec_id, uint8_t* pt, uint32_t* clock_rate);

// flg_sndrcv: TULO_MEDIA_SND or TULO_MEDIA_RCV (never both). own_ssrc and
// rmt_ssrc are the SSRC words of the start-channel record's send and
// receive SRTP blocks. 1, or -1 with everything this start opened closed
// again (the side's bit stays clear).
[[nodiscard]] int32_t tulo_media_start(tulo_media_t* m, uint32_t flg_sndrcv, uint32_t own_ssrc, uint32_t rmt_ssrc);
// Stops the requested sides that are active; the caller clears their bits
// afterwards. Returns 1.
[[nodiscard]] int32_t tulo_media_stop(tulo_media_t* m, uint32_t flg_sndrcv);
