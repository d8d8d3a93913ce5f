// The codec side of the control protocol: what an encoder (or decoder) task
// sends, from its own endpoint, to the main task, to the base task and to a
// linked codec task, and the task's attachment to the packet rings. Each
// sender returns the send result (1, -1 refused, -2 socket failure).
// Log tag TU_API.
#pragma once

#include <cstdint>

#include "tulo/control/tulo_cnf.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/runtime/tulo_msg_api.h"
#include "tulo/runtime/tulo_shm.h"

struct tulo_media_pair_t {
  uint8_t index;
  uint8_t type;
};

// What an encoder task attaches to: the packet-ring object the main thread
// made, its id and the media of the instance.
struct tulo_codec_if_prm_t {
  tulo_obj_t* shm;  // {tulo_shm_t*, size}
  uint32_t shmid;
  tulo_media_pair_t media[TULO_MEDIA_NUM];
  uint8_t n_media;  // at most TULO_MEDIA_NUM pairs are used
};

// Attaches the task to the packet rings (tulo_shm_init); its result.
[[nodiscard]] int32_t tulo_init_codec_if(const tulo_codec_if_prm_t* prm);
// Nothing to release; 1.
int32_t tulo_fin_codec_if();

// To the main task (family 0xf100).
[[nodiscard]] int32_t tulo_snd_ack_enc_init(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid);
[[nodiscard]] int32_t tulo_snd_ack_enc_stop(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, uint32_t stop_reason);
[[nodiscard]] int32_t tulo_snd_ack_dec_init(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid);
[[nodiscard]] int32_t tulo_snd_ack_dec_start(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid);

// To the encoder task of the linked media other_index (RTPTS_SET).
[[nodiscard]] int32_t tulo_snd_rtpts_set_notice(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid,
                                                uint8_t other_index);

// To the base task (family 0x0001).
// The 40-byte packet-list notice as VIDEO/AUDIO/FECC_PKTLIST by the media
// type in its byte 1; a type above 2 is refused (-1, nothing sent).
[[nodiscard]] int32_t tulo_set_enc_handler(const tulo_msg_api_t* api, const tulo_pktlist_msg_t* msg);
[[nodiscard]] int32_t tulo_snd_enc_cnt_rtpts(const tulo_msg_api_t* api, const tulo_enc_cnt_rtpts_msg_t* msg);
[[nodiscard]] int32_t tulo_snd_ack_ssrc(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, int32_t result);
[[nodiscard]] int32_t tulo_snd_idr_sent(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, uint32_t rtp_ts);
[[nodiscard]] int32_t tulo_snd_dec_info(const tulo_msg_api_t* api, const tulo_dec_info_msg_t* msg);
