// The application task: the main task's side of the control protocol. The
// message callback for every message that reaches task 0 (on tuMain), media
// start and stop of connection 0 (tuMain and host threads, under
// media_mutex), the finish of the codec tasks (the library stop) and the
// data calls of the host's pushes. All state lives in the library context.
// Log tag MAIN.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tusem.h"
#include "tulo_common_lin.h"

struct tulo_app_main_handle_t;

[[nodiscard]] int32_t tulo_app_call_startmedia(tulo_app_main_handle_t* ctx, uint8_t cid, uint8_t m,
                                               uint32_t start_reason);
[[nodiscard]] int32_t tulo_app_call_stopmedia(tulo_app_main_handle_t* ctx, uint8_t cid, uint8_t m,
                                              uint32_t stop_reason);
// Media 0 up to n_media - 1 with reason 1, ending at the first result other
// than 1.
void tulo_app_call_startmedia_all(tulo_app_main_handle_t* ctx, uint8_t cid);
// The instance's Stop: every media with reason 3 (TULO_STOP_REASON_CLOSE).
void tulo_app_call_stopmedia_all(tulo_app_main_handle_t* ctx, uint8_t cid);
[[nodiscard]] int32_t tulo_app_call_codec_stop(tulo_app_main_handle_t* ctx, uint8_t cid);
// ENC_FIN to every encoder task (retried while the socket is busy), joins
// them and releases the codec counters and generators. 1.
int32_t tulo_app_main_codec_fin(tulo_app_main_handle_t* ctx);
// ENC_FIN (enc 1) or DEC_FIN (enc 0) for one media word; 1 delivered, else
// the last send result.
[[nodiscard]] int32_t tulo_app_snd_encdec_fin_msg(tulo_app_main_handle_t* ctx, uint16_t mw, uint32_t enc);
// tuMain's dispatcher. src is the task whose port the message came from.
int32_t tulo_app_main_msg_callback(tulo_app_main_handle_t* ctx, uint32_t msgid, uint32_t src, tulo_obj_t* data);
[[nodiscard]] int32_t tulo_app_main_pre_check(tulo_app_main_handle_t* ctx);

// Data calls of the host's entries.
[[nodiscard]] int32_t tulo_app_call_codec_send_data(tulo_app_main_handle_t* ctx, uint8_t m, const uint8_t* data,
                                                    uint32_t size, uint32_t timestamp, tusem_t** sem_slot,
                                                    const tmv* push_time);
[[nodiscard]] int32_t tulo_app_call_codec_send_video_data(tulo_app_main_handle_t* ctx, const uint8_t* pict,
                                                          uint32_t ts);
[[nodiscard]] uint32_t tulo_app_get_rtp_ts(tulo_app_main_handle_t* ctx, uint8_t m);
[[nodiscard]] int32_t tulo_app_call_send_pktdata(tulo_app_main_handle_t* ctx, uint8_t m, const uint8_t* pkt,
                                                 uint32_t size, uint32_t kind, uint32_t extra);
[[nodiscard]] int32_t tulo_app_call_startarc(tulo_app_main_handle_t* ctx, uint8_t m);
[[nodiscard]] int32_t tulo_app_call_stoparc(tulo_app_main_handle_t* ctx, uint8_t m);
// Media index of a message's common header; 0xFF and -1 for a payload
// shorter than 4 bytes.
[[nodiscard]] int32_t tulo_app_get_msg_media_id(uint32_t msgid, const tulo_obj_t* data, uint8_t* out);
