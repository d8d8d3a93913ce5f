// Packet-data handlers of the session, on tuCtrM: the encoder tasks' packet
// lists (read from the media's packet ring and handed packet by packet to
// the send path: straight for audio and FECC, through MCU forwarding for
// plain video, through the FEC encoder for FEC-protected video), one packet
// from the main task, and the codec state messages (IDR sent, counter and
// timestamp for the SR, decoder information, SSRC change). Log tag TU_PKTD.
//
// Handlers: arg {session, size}, prms {tulo_msg_info_t, size}; 1 or -1.
// The codec tasks' messages carry connection 0xFF in their header: the
// media is the one of connection 0 with the header's media index.
#pragma once

#include <cstdint>

#include "tulo_common_lin.h"

struct tulo_media_t;
struct tulo_codec_snd_t;

[[nodiscard]] int32_t tulo_trans_recv_pktinfo(tulo_obj_t* arg, tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_trans_send_pktdata_to_ringbuf(tulo_obj_t* arg, tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_trans_idr_received(tulo_obj_t* arg, tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_trans_enc_cnt_rtpts_ack(tulo_obj_t* arg, tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_trans_dec_info_ack(tulo_obj_t* arg, tulo_obj_t* prms);
[[nodiscard]] int32_t tulo_trans_ssrc_ack(tulo_obj_t* arg, tulo_obj_t* prms);

// Packet lists wait in the packet ring while the media's send ring has no
// room for them (a list of n packets needs room for them and the parity
// FEC may add): the handler keeps the notice of such a list, and of every
// list after it, in the media's held_lists. take hands them to the send
// path, oldest first, as long as the ring has room (every one once the
// media no longer sends); the media's 1 ms event calls it. drop reads the
// held lists out of the packet ring unsent: the media's send stop. It
// returns the frames they held (each run of one timestamp; one that
// continues *after_ts, the last frame counted before them, is not counted
// again). tuCtrM.
void tulo_trans_take_held_lists(tulo_media_t* m);
uint32_t tulo_trans_drop_held_lists(tulo_media_t* m, const uint32_t* after_ts = nullptr);

// Intra-request interval offset at a new picture timestamp of a sending
// video media (first packet of each list).
void tulo_trans_set_psfb_intval_offset(tulo_media_t* m, uint32_t rtp_ts);
