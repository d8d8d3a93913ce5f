/*
 * Builds the main task's outgoing control messages and hands them to the message layer, one
 * function per message. The sender is kiv_cnf throughout; messages for an encoder or decoder go to
 * the task worked out from the media, and the rest go to tulo_base. Small messages go through
 * shared helpers for a codec control, a single value or a bare header, while other records are
 * filled here or passed on as the caller built them. No state is kept between calls.
 */
#include "tulo/control/tulo_cnf_snd.h"

#include <cstring>

#include "tulo/runtime/dblog.h"

namespace {

constexpr const char* TAG = "TU_API";

// Everything here is sent as the main task.
template <typename T>
[[nodiscard]] int32_t send(const tulo_msg_api_t* api, uint32_t dst, uint32_t msgid, const T& msg) {
  return tulo_msgid_send_rec(api, kiv_cnf, dst, msgid, msg);
}

// The header's cid place gets TULO_MSG_NONE, as these messages name no connection. Callers that
// have no stop reason pass 0.
[[nodiscard]] int32_t send_codec_ctl(const tulo_msg_api_t* api, uint32_t dst, uint32_t msgid, uint16_t mw, uint8_t sid,
                                     uint32_t stop_reason) {
  return tulo_msgid_send_codec_ctl(api, kiv_cnf, dst, msgid, mw, TULO_MSG_NONE, sid, stop_reason);
}

[[nodiscard]] int32_t send_value(const tulo_msg_api_t* api, uint32_t dst, uint32_t msgid, uint16_t mw, uint8_t cid,
                                 uint8_t sid, uint32_t value) {
  return tulo_msgid_send_value(api, kiv_cnf, dst, msgid, mw, cid, sid, value);
}

// For requests whose id, media and connection say everything: the message is the header alone, and
// the destination is fixed to tulo_base.
[[nodiscard]] int32_t send_hdr(const tulo_msg_api_t* api, uint32_t msgid, uint16_t mw, uint8_t cid) {
  return tulo_msgid_send_hdr(api, kiv_cnf, tulo_base, msgid, mw, cid);
}

}  // namespace

int32_t tulo_cnf_snd_enc_start(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid) {
  return send_codec_ctl(api, tulo_msgid_enc_task_mw(mw), TUMSGID_CNFCOD_XXX_ENC_START, mw, sid, 0);
}

int32_t tulo_cnf_snd_enc_stop(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, uint32_t stop_reason) {
  return send_codec_ctl(api, tulo_msgid_enc_task_mw(mw), TUMSGID_CNFCOD_XXX_ENC_STOP, mw, sid, stop_reason);
}

// The send result goes back unchanged, so a caller that must get this message through can see a
// failure and send again.
int32_t tulo_cnf_snd_enc_fin(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid) {
  return send_codec_ctl(api, tulo_msgid_enc_task_mw(mw), TUMSGID_CNFCOD_XXX_ENC_FIN, mw, sid, 0);
}

// The encoder task is chosen by the media index inside the record, which is sent as received,
// header included. A wrong index there would bring the rate to another media's encoder.
int32_t tulo_cnf_fwd_encrate(const tulo_msg_api_t* api, const tulo_encrate_msg_t* msg) {
  if (msg == nullptr) return -1;
  return send(api, tulo_msgid_enc_task(msg->cmn.media_index), TUMSGID_CNFCOD_SET_ENCRATE, *msg);
}

// The media index is taken from the first element of data, not from a header field, so whoever
// builds the trigger has to put it there.
int32_t tulo_cnf_fwd_enc_trigger(const tulo_msg_api_t* api, const tulo_enc_trigger_msg_t* msg) {
  if (msg == nullptr) return -1;
  return send(api, tulo_msgid_enc_task(msg->data[0]), TUMSGID_CNFCOD_ENC_TRIGGER, *msg);
}

// Tells the host first, as event 9 without data, then sends the request to the encoder. The
// callback runs on the calling thread and holds up the send until it returns; its result is
// ignored, and the host has been told even if the send fails.
int32_t tulo_cnf_snd_iframe_req(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, tulo_usr_cb_t cb, void* user) {
  if (cb != nullptr) cb(user, 9, nullptr, 0, tulo_media_index(mw));
  return send_codec_ctl(api, tulo_msgid_enc_task_mw(mw), TUMSGID_CNFCOD_ENC_IFRAME_REQ, mw, sid, 0);
}

int32_t tulo_cnf_snd_enc_notice(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid) {
  return send_codec_ctl(api, tulo_msgid_enc_task_mw(mw), TUMSGID_CNFCOD_ENC_NOTICE, mw, sid, 0);
}

// Only the address of picture_slot crosses to the encoder task, as an integer, so the slot must
// stay valid until that task has used it.
int32_t tulo_cnf_snd_video_captured(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, const void* picture_slot) {
  tulo_video_captured_msg_t msg;
  // Has to come before the header is set, which it would otherwise wipe.
  memset(&msg, 0, sizeof msg);
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_CNFCOD_VIDEO_ENC_CAPTURED, mw, TULO_MSG_NONE, sid);
  msg.picture_slot = reinterpret_cast<uintptr_t>(picture_slot);
  tmv now{};
  tmv_get(&now);
  msg.sent.sec = now.sec;
  msg.sent.usec = now.usec;
  return send(api, tulo_msgid_enc_task_mw(mw), TUMSGID_CNFCOD_VIDEO_ENC_CAPTURED, msg);
}

int32_t tulo_cnf_snd_picture_file(const tulo_msg_api_t* api, uint16_t mw, const char* name, uint32_t name_len) {
  // A name_len equal to the field size is refused too, which leaves a zero byte from the memset as
  // the terminator.
  if (name == nullptr || name_len >= TULO_MSG_FILENAME_SIZE) {
    dblog_printf(TAG, DBLOG_ERR, "%s: file name does not fit (%u)", "tulo_cnf_snd_picture_file", name_len);
    return -1;
  }
  tulo_picture_file_msg_t msg;
  memset(&msg, 0, sizeof msg);
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_CNFCOD_SET_PICTURE_FILE, mw, TULO_MSG_NONE, TULO_MSG_NONE);
  // strnlen ends at an earlier NUL, so name_len may be larger than the text: "a.bmp" with a
  // name_len of 10 copies 5 bytes.
  memcpy(msg.name, name, strnlen(name, name_len));
  // Each failure becomes -1 here, whereas the other functions hand back the send result as it is.
  return send(api, tulo_msgid_enc_task_mw(mw), TUMSGID_CNFCOD_SET_PICTURE_FILE, msg) == 1 ? 1 : -1;
}

int32_t tulo_cnf_snd_video_value(const tulo_msg_api_t* api, uint16_t mw, uint32_t value) {
  return send_value(api, tulo_msgid_enc_task_mw(mw), TUMSGID_CNFCOD_SET_VIDEO_VALUE, mw, TULO_MSG_NONE, TULO_MSG_NONE,
                    value);
}

// Sends addresses, not bytes: data and the semaphore slot stay with the caller and must remain
// valid until the encoder task has finished with them.
int32_t tulo_cnf_snd_coded_data(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, const uint8_t* data,
                                uint32_t size, uint32_t timestamp, tusem_t** sem_slot, const tmv* push_time) {
  tulo_coded_data_msg_t msg;
  memset(&msg, 0, sizeof msg);
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_CNFCOD_CODED_DATA, mw, TULO_MSG_NONE, sid);
  msg.data = reinterpret_cast<uintptr_t>(data);
  msg.size = size;
  msg.timestamp = timestamp;
  msg.sem_slot = reinterpret_cast<uintptr_t>(sem_slot);
  // Without a push time the message carries 0 seconds and 0 microseconds from the memset.
  if (push_time != nullptr) {
    msg.push_time.sec = push_time->sec;
    msg.push_time.usec = push_time->usec;
  }
  return send(api, tulo_msgid_enc_task_mw(mw), TUMSGID_CNFCOD_CODED_DATA, msg);
}

// As with coded data, the message holds only the addresses of the captured data and the semaphore
// slot, so both must outlive its handling. The time is taken here, just before the send, not
// passed in by the caller.
int32_t tulo_cnf_snd_audio_captured(const tulo_msg_api_t* api, uint8_t media_index, const void* data, uint32_t count,
                                    tusem_t** sem_slot) {
  tulo_audio_captured_msg_t msg;
  memset(&msg, 0, sizeof msg);
  msg.data = reinterpret_cast<uintptr_t>(data);
  msg.count = count;
  tmv now{};
  tmv_get(&now);
  msg.sent.sec = now.sec;
  msg.sent.usec = now.usec;
  msg.sem_slot = reinterpret_cast<uintptr_t>(sem_slot);
  return send(api, tulo_msgid_enc_task(media_index), TUMSGID_CNFCOD_AUDIO_ENC_CAPTURED, msg);
}

int32_t tulo_cnf_snd_use_only_idr_pic(const tulo_msg_api_t* api, uint16_t mw, uint32_t flag) {
  return send_value(api, tulo_msgid_enc_task_mw(mw), TUMSGID_CNFCOD_USE_ONLY_IDR_PIC, mw, TULO_MSG_NONE, TULO_MSG_NONE,
                    flag);
}

// The decoder's task lookup takes api as well as the media word, unlike the encoder's, so api is
// already used before anything is sent.
int32_t tulo_cnf_snd_dec_start(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid) {
  return send_codec_ctl(api, tulo_msgid_dec_task_mw(api, mw), TUMSGID_CNFCOD_XXX_DEC_START, mw, sid, 0);
}

// Has no reason argument: the field goes out as 0, where the encoder's stop carries the caller's
// value.
int32_t tulo_cnf_snd_dec_stop(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid) {
  return send_codec_ctl(api, tulo_msgid_dec_task_mw(api, mw), TUMSGID_CNFCOD_XXX_DEC_STOP, mw, sid, 0);
}

int32_t tulo_cnf_snd_dec_fin(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid) {
  return send_codec_ctl(api, tulo_msgid_dec_task_mw(api, mw), TUMSGID_CNFCOD_XXX_DEC_FIN, mw, sid, 0);
}

int32_t tulo_cnf_snd_dec_value(const tulo_msg_api_t* api, uint16_t mw, uint32_t value) {
  return send_value(api, tulo_msgid_dec_task_mw(api, mw), TUMSGID_CNFCOD_DEC_SET_VALUE, mw, TULO_MSG_NONE,
                    TULO_MSG_NONE, value);
}

// The parameter record is itself the message, so its header must be complete before the call;
// nothing is filled in here.
int32_t tulo_cnf_snd_startchannel(const tulo_msg_api_t* api, const startchannel_param_t* prm) {
  if (prm == nullptr) return -1;
  return send(api, tulo_base, TUMSGID_CNFTULO_STARTCHANNEL, *prm);
}

int32_t tulo_cnf_snd_stopchannel(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, uint32_t flg_sndrcv,
                                 uint32_t stop_reason) {
  tulo_stopchannel_msg_t msg;
  memset(&msg, 0, sizeof msg);
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_CNFTULO_STOPCHANNEL, mw, cid, TULO_MSG_NONE);
  msg.flg_sndrcv = flg_sndrcv;
  msg.stop_reason = stop_reason;
  return send(api, tulo_base, TUMSGID_CNFTULO_STOPCHANNEL, msg);
}

int32_t tulo_cnf_snd_rtcp_psfb(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, uint32_t fb_msg_type) {
  tulo_rtcp_psfb_msg_t msg;
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_CNFTULO_RTCP_PSFB_SND, mw, cid, TULO_MSG_NONE);
  msg.fb_msg_type = fb_msg_type;
  msg.one = 1;
  return send(api, tulo_base, TUMSGID_CNFTULO_RTCP_PSFB_SND, msg);
}

// Maximum comes first, then minimum. Both are plain 32-bit values and are not compared here, so
// swapped arguments would compile and be sent.
int32_t tulo_cnf_snd_setmaxminrate(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, uint32_t max_bps,
                                   uint32_t min_bps, uint32_t bl_answer) {
  tulo_setmaxminrate_msg_t msg;
  memset(&msg, 0, sizeof msg);
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_CNFTULO_SETMAXMINRATE, mw, cid, TULO_MSG_NONE);
  msg.max_bps = max_bps;
  msg.min_bps = min_bps;
  msg.bl_answer = bl_answer != 0 ? 1 : 0;
  return send(api, tulo_base, TUMSGID_CNFTULO_SETMAXMINRATE, msg);
}

int32_t tulo_cnf_snd_mcu_table(const tulo_msg_api_t* api, const tulo_mcu_info_t* info) {
  if (info == nullptr) return -1;
  return send(api, tulo_base, TUMSGID_CNFTULO_MCU_TABLE, *info);
}

int32_t tulo_cnf_snd_req_sndrcvinfo(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, uint32_t stream_index) {
  tulo_req_sndrcvinfo_msg_t msg;
  memset(&msg, 0, sizeof msg);
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_CNFTULO_REQ_SNDRCVINFO, mw, cid, TULO_MSG_NONE);
  msg.stream_index = stream_index;
  return send(api, tulo_base, TUMSGID_CNFTULO_REQ_SNDRCVINFO, msg);
}

int32_t tulo_cnf_snd_tosinfo(const tulo_msg_api_t* api, const tulo_mcu_table_t* tos) {
  if (tos == nullptr) return -1;
  return send(api, tulo_base, TUMSGID_CNFTULO_TOSINFO, *tos);
}

// The node travels in the header's cid place and the value is 0, so for this message the receiver
// has to read cid as the node.
int32_t tulo_cnf_snd_priority_node(const tulo_msg_api_t* api, uint16_t mw, uint8_t node) {
  return send_value(api, tulo_base, TUMSGID_CNFTULO_PRIORITY_NODE, mw, node, TULO_MSG_NONE, 0);
}

int32_t tulo_cnf_snd_r_buftime(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, int32_t r_buftime_ms,
                               int32_t r_buftime_extra_fast_ms) {
  tulo_r_buftime_msg_t msg;
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_CNFTULO_R_BUFTIME, mw, cid, TULO_MSG_NONE);
  msg.r_buftime_ms = r_buftime_ms;
  msg.r_buftime_extra_fast_ms = r_buftime_extra_fast_ms;
  return send(api, tulo_base, TUMSGID_CNFTULO_R_BUFTIME, msg);
}

int32_t tulo_cnf_snd_pktsize(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, uint32_t pktsize) {
  return send_value(api, tulo_base, TUMSGID_CNFTULO_PKTSIZE, mw, cid, TULO_MSG_NONE, pktsize);
}

int32_t tulo_cnf_snd_start_transrate_chk(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid) {
  return send_hdr(api, TUMSGID_CNFTULO_START_TRANSRATE_CHK, mw, cid);
}

int32_t tulo_cnf_snd_stop_transrate_chk(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid) {
  return send_hdr(api, TUMSGID_CNFTULO_STOP_TRANSRATE_CHK, mw, cid);
}

int32_t tulo_cnf_snd_start_arc(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid) {
  return send_hdr(api, TUMSGID_CNFTULO_START_ARC, mw, cid);
}

int32_t tulo_cnf_snd_stop_arc(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid) {
  return send_hdr(api, TUMSGID_CNFTULO_STOP_ARC, mw, cid);
}

int32_t tulo_cnf_snd_pktdata(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, const uint8_t* pkt, uint32_t size,
                             uint32_t kind, uint32_t extra) {
  // Has to come before the memcpy into the message's array. Exactly TULO_MSG_PKTDATA_MAX bytes
  // still pass; a larger packet is refused whole, not cut.
  if (size > TULO_MSG_PKTDATA_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CNFTULO_SEND_PKTDATA[%s:%d]: Packet size is too large! %u < %u",
                 tulo_media_name(tulo_media_type(mw)), tulo_media_index(mw), TULO_MSG_PKTDATA_MAX, size);
    return -1;
  }
  // A null pkt is accepted with size 0, which sends a message without payload; the memcpy is then
  // skipped.
  if (pkt == nullptr && size > 0) return -1;
  tulo_pktdata_msg_t msg;
  memset(&msg, 0, sizeof msg);
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_CNFTULO_SEND_PKTDATA, mw, cid, 0);
  if (size > 0) memcpy(msg.pkt, pkt, size);
  // Tells the receiver how much of pkt is filled, since the rest of the array is just zeros from
  // the memset.
  msg.size = size;
  msg.kind = kind;
  msg.extra = extra;
  return send(api, tulo_base, TUMSGID_CNFTULO_SEND_PKTDATA, msg);
}
