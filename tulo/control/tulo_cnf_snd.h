// Senders of the main task (task 0): one small function per message to a
// codec task or to the base task. Host threads send through the main task's
// endpoint too, concurrently with tuMain; the senders keep no state and
// build each payload on the caller's stack.
//
// Every sender returns the send result of tulo_msg_api_send: 1 sent; -1
// refused (null endpoint, bad destination such as a media index of 4 or more,
// bad size) or refused by the sender itself; -2 the socket failed. Callers
// that have nothing to do with a failure may ignore it. "mw" is a media word
// (type << 8 | index), "sid" the media's stream id. Log tag TU_API.
#pragma once

#include <cstdint>

#include "tulo/control/startchannel.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_msg_api.h"
#include "tulo/runtime/tusem.h"

// To the encoder task of the media (family 0xf000).
[[nodiscard]] int32_t tulo_cnf_snd_enc_start(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid);
[[nodiscard]] int32_t tulo_cnf_snd_enc_stop(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, uint32_t stop_reason);
int32_t tulo_cnf_snd_enc_fin(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid);
// The SET_ENCRATE payload unchanged, to the encoder of its byte 0.
[[nodiscard]] int32_t tulo_cnf_fwd_encrate(const tulo_msg_api_t* api, const tulo_encrate_msg_t* msg);
// Eight caller bytes, to the encoder of byte 0.
[[nodiscard]] int32_t tulo_cnf_fwd_enc_trigger(const tulo_msg_api_t* api, const tulo_enc_trigger_msg_t* msg);
// Raises host event 9 (no data) when cb is set, then sends ENC_IFRAME_REQ.
[[nodiscard]] int32_t tulo_cnf_snd_iframe_req(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, tulo_usr_cb_t cb,
                                              void* user);
[[nodiscard]] int32_t tulo_cnf_snd_enc_notice(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid);
[[nodiscard]] int32_t tulo_cnf_snd_video_captured(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid,
                                                  const void* picture_slot);
// -1 when the name (name_len characters) does not fit in 256 bytes with its
// terminator, or when the send fails; else 1.
[[nodiscard]] int32_t tulo_cnf_snd_picture_file(const tulo_msg_api_t* api, uint16_t mw, const char* name,
                                                uint32_t name_len);
[[nodiscard]] int32_t tulo_cnf_snd_video_value(const tulo_msg_api_t* api, uint16_t mw, uint32_t value);
// A frame copy of the library context; the pushing thread then waits on
// *sem_slot until the encoder task posts it.
[[nodiscard]] int32_t tulo_cnf_snd_coded_data(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, const uint8_t* data,
                                              uint32_t size, uint32_t timestamp, tusem_t** sem_slot,
                                              const tmv* push_time);
[[nodiscard]] int32_t tulo_cnf_snd_audio_captured(const tulo_msg_api_t* api, uint8_t media_index, const void* data,
                                                  uint32_t count, tusem_t** sem_slot);
[[nodiscard]] int32_t tulo_cnf_snd_use_only_idr_pic(const tulo_msg_api_t* api, uint16_t mw, uint32_t flag);

// To the decoder slot of the media, which no task occupies in this library.
[[nodiscard]] int32_t tulo_cnf_snd_dec_start(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid);
[[nodiscard]] int32_t tulo_cnf_snd_dec_stop(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid);
int32_t tulo_cnf_snd_dec_fin(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid);
[[nodiscard]] int32_t tulo_cnf_snd_dec_value(const tulo_msg_api_t* api, uint16_t mw, uint32_t value);

// To the base task (family 0x0004).
[[nodiscard]] int32_t tulo_cnf_snd_startchannel(const tulo_msg_api_t* api, const startchannel_param_t* prm);
[[nodiscard]] int32_t tulo_cnf_snd_stopchannel(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, uint32_t flg_sndrcv,
                                               uint32_t stop_reason);
[[nodiscard]] int32_t tulo_cnf_snd_rtcp_psfb(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, uint32_t fb_msg_type);
// bl_answer: see tulo_setmaxminrate_msg_t.
[[nodiscard]] int32_t tulo_cnf_snd_setmaxminrate(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, uint32_t max_bps,
                                                 uint32_t min_bps, uint32_t bl_answer = 0);
[[nodiscard]] int32_t tulo_cnf_snd_mcu_table(const tulo_msg_api_t* api, const tulo_mcu_info_t* info);
[[nodiscard]] int32_t tulo_cnf_snd_req_sndrcvinfo(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid,
                                                  uint32_t stream_index);
[[nodiscard]] int32_t tulo_cnf_snd_tosinfo(const tulo_msg_api_t* api, const tulo_mcu_table_t* tos);
// The node value travels in the header's connection byte.
[[nodiscard]] int32_t tulo_cnf_snd_priority_node(const tulo_msg_api_t* api, uint16_t mw, uint8_t node);
[[nodiscard]] int32_t tulo_cnf_snd_r_buftime(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, int32_t r_buftime_ms,
                                             int32_t r_buftime_extra_fast_ms);
[[nodiscard]] int32_t tulo_cnf_snd_pktsize(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, uint32_t pktsize);
[[nodiscard]] int32_t tulo_cnf_snd_start_transrate_chk(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid);
[[nodiscard]] int32_t tulo_cnf_snd_stop_transrate_chk(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid);
[[nodiscard]] int32_t tulo_cnf_snd_start_arc(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid);
[[nodiscard]] int32_t tulo_cnf_snd_stop_arc(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid);
// One packet of at most 1516 bytes, copied behind the header; a larger one
// is refused (-1, nothing sent).
[[nodiscard]] int32_t tulo_cnf_snd_pktdata(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, const uint8_t* pkt,
                                           uint32_t size, uint32_t kind, uint32_t extra);
