/*
 * Sends a codec task's messages and attaches the task to the packet rings. Short messages are
 * built here on the stack, while larger records arrive filled in by the caller and go out
 * unchanged; both end in the message API, whose result is handed back. Init, start and stop
 * acknowledgements go to kiv_cnf, stream notices to tulo_base, and RTPTS_SET straight to another
 * encoder task.
 */
#include "tulo/control/tulo_codec_if.h"

#include <cstring>

#include "tulo/runtime/dblog.h"

// The senders take the message size from sizeof, so a field added to the packet-list record would
// change what is sent; the build stops here instead.
static_assert(sizeof(tulo_pktlist_msg_t) == TUMSGID_CODTULO_PKTLIST_SIZE);

namespace {

constexpr const char* TAG = "TU_API";

// The task's own id is the source of everything it sends.
template <typename T>
[[nodiscard]] int32_t send(const tulo_msg_api_t* api, uint32_t dst, uint32_t msgid, const T& msg) {
  // The size comes from T, so msg has to be the message struct itself; a pointer passed here would
  // send the pointer's own bytes.
  return tulo_msg_api_send2(api, dst, msgid, &msg, sizeof msg);
}

[[nodiscard]] int32_t send_codec_ctl(const tulo_msg_api_t* api, uint32_t dst, uint32_t msgid, uint16_t mw, uint8_t sid,
                                     uint32_t stop_reason) {
  const uint32_t src = api != nullptr ? api->task_id : tulo_msg_api_get_invalid_taskid();  // null: refused
  return tulo_msgid_send_codec_ctl(api, src, dst, msgid, mw, TULO_MSG_NONE, sid, stop_reason);
}

}  // namespace

int32_t tulo_init_codec_if(const tulo_codec_if_prm_t* prm) {
  if (prm == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  uint16_t words[TULO_MEDIA_NUM] = {};
  // Pairs beyond TULO_MEDIA_NUM are dropped without an error, which keeps the loop inside words. A
  // pair of type 1 and index 2 becomes the word 0x0102.
  const uint32_t n = prm->n_media < TULO_MEDIA_NUM ? prm->n_media : TULO_MEDIA_NUM;
  for (uint32_t i = 0; i < n; i++) words[i] = tulo_media_word(prm->media[i].type, prm->media[i].index);
  int32_t r = tulo_shm_init(prm->shm, prm->shmid, words, n);
  if (r == -1) dblog_printf(TAG, DBLOG_ERR, "tulo_init_codec_if:tulo_shm_init error");
  return r;
}

int32_t tulo_fin_codec_if() { return 1; }

int32_t tulo_snd_ack_enc_init(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid) {
  return send_codec_ctl(api, kiv_cnf, TUMSGID_CODCNF_ACK_ENC_INIT, mw, sid, 0);
}

int32_t tulo_snd_ack_enc_stop(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, uint32_t stop_reason) {
  return send_codec_ctl(api, kiv_cnf, TUMSGID_CODCNF_ACK_ENC_STOP, mw, sid, stop_reason);
}

int32_t tulo_snd_ack_dec_init(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid) {
  return send_codec_ctl(api, kiv_cnf, TUMSGID_CODCNF_ACK_DEC_INIT, mw, sid, 0);
}

int32_t tulo_snd_ack_dec_start(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid) {
  return send_codec_ctl(api, kiv_cnf, TUMSGID_CODCNF_ACK_DEC_START, mw, sid, 0);
}

int32_t tulo_snd_rtpts_set_notice(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, uint8_t other_index) {
  // A bare header: mw and sid go into it, while other_index serves just to pick the receiving
  // task.
  tulo_hdr_msg_t msg;
  tulo_msg_set_tulomsg_cmn(&msg, TUMSGID_CODCOD_RTPTS_SET, mw, TULO_MSG_NONE, sid);
  return send(api, tulo_msgid_enc_task(other_index), TUMSGID_CODCOD_RTPTS_SET, msg);
}

int32_t tulo_set_enc_handler(const tulo_msg_api_t* api, const tulo_pktlist_msg_t* msg) {
  if (msg == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  // Indexed by media type: 0 picks the audio id, 1 video, 2 FECC. The range check must stay ahead
  // of the lookup.
  static constexpr uint32_t ids[] = {TUMSGID_CODTULO_AUDIO_PKTLIST, TUMSGID_CODTULO_VIDEO_PKTLIST,
                                     TUMSGID_CODTULO_FECC_PKTLIST};
  const uint8_t type = msg->cmn.media_type;
  if (type > TULO_MEDIA_FECC) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_set_enc_handler: unsupported media %s\n", tulo_media_name(type));
    return -1;
  }
  return send(api, tulo_base, ids[type], *msg);
}

int32_t tulo_snd_enc_cnt_rtpts(const tulo_msg_api_t* api, const tulo_enc_cnt_rtpts_msg_t* msg) {
  if (msg == nullptr) return -1;
  return send(api, tulo_base, TUMSGID_CODTULO_ACK_ENC_CNT_RTPTS, *msg);
}

int32_t tulo_snd_ack_ssrc(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, int32_t result) {
  tulo_ack_ssrc_msg_t msg;
  // Zeroes whatever the header call and result leave unset, so it has to come before both.
  memset(&msg, 0, sizeof msg);
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_CODTULO_ACK_SSRC, mw, TULO_MSG_NONE, sid);
  msg.result = result;
  return send(api, tulo_base, TUMSGID_CODTULO_ACK_SSRC, msg);
}

int32_t tulo_snd_idr_sent(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, uint32_t rtp_ts) {
  tulo_value_msg_t msg;
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_CODTULO_IDR_SENT, mw, TULO_MSG_NONE, sid);
  msg.value = rtp_ts;
  return send(api, tulo_base, TUMSGID_CODTULO_IDR_SENT, msg);
}

int32_t tulo_snd_dec_info(const tulo_msg_api_t* api, const tulo_dec_info_msg_t* msg) {
  if (msg == nullptr) return -1;
  return send(api, tulo_base, TUMSGID_CODTULO_DEC_INFO, *msg);
}
