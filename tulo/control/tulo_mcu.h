// MCU forwarding: the gate between the packet sources (the encoder's packet
// lists, the forward-delay buffer) and the send path. A
// video packet is sent only on a media whose send entry of the session's
// MCU table (ses_mcu_tbl[index][0]) names the packet's source; with
// connection 0 the only connection the table is the on/off switch of a
// video media's own stream (254 on, 255 off). The FEC encoder's packets go
// to the sender directly (media_sender_t::enqueue_fec), which keeps that
// switch as a word of its own. tuCtrM. Log tag TU_MCU.
//
// Locks: every send holds the media's sender, with or without the send
// ring buffer: the send path's counters, sequence state and shapers are
// shared with tuFecE with or without the ring.
#pragma once

#include <cstdint>

#include "tulo/media/send/send_pkt.h"
#include "tulo/runtime/tmv.h"

struct tulo_session_t;
struct tulo_media_t;

constexpr uint8_t MCU_SRC_LOCAL = 254;  // the own encoder

// The send result of p on its media (p.media_id); 1 when nothing was to be
// sent (the media does not send, or its send entry is not p.srcid); -1 for
// a stream id other than 0 or a media that is not video. sync_only: send
// only on a media with qos[Q_SYC] >= 1.
[[nodiscard]] int32_t mcu_rtpsend(tulo_session_t* ses, const send_pkt_t& p, uint32_t sync_only);
// A received RTCP compound of another connection goes out on the media of
// connection 0 with that index; connection 0 itself forwards nothing.
void mcu_rtcpforward(tulo_session_t* ses, uint8_t src_cid, uint8_t media_index, const uint8_t* pkt, int32_t len);
// 0 when the send entry is 0; -1 otherwise, for an index above 3 or a
// connection other than 0.
[[nodiscard]] int32_t mcu_chk_snd_table(const tulo_session_t* ses, uint32_t media_index, uint32_t connect_id);
// The media itself when it is of connection 0, its index at most 3 and its
// send entry 0; else null.
[[nodiscard]] tulo_media_t* mcu_get_rcv_media(tulo_media_t* m);
// The media of connection 0 with that index when it sends and encodes; else
// null.
[[nodiscard]] tulo_media_t* mcu_get_snd_media(tulo_session_t* ses, uint32_t media_index);
// Delayed forwarding of a received packet: the entry of the media's row at
// its receive stream id when that entry is not src; otherwise the packet
// joins the media's forward-delay buffer: 1, or -1 when it cannot (no or a
// full buffer). -1 also for a media without session, receive codec record
// or a stream id outside the row.
[[nodiscard]] int32_t mcu_fwbuf_add(tulo_media_t* m, uint8_t src, const uint8_t* pkt, int32_t len, const tmv* time,
                                    uint32_t old);
