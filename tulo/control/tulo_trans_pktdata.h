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

// Intra-request interval offset at a new picture timestamp of a sending
// video media (first packet of each list).
void tulo_trans_set_psfb_intval_offset(tulo_media_t* m, uint32_t rtp_ts);
