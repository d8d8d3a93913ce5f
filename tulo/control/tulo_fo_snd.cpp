/*
 * Packs the base task's outgoing messages and hands them to the tulo_msgid_send functions through
 * four thin wrappers that fix the sender as tulo_base. Messages for the main task go to kiv_cnf;
 * those for a codec go to the encoder or decoder task looked up from the media word. Functions
 * that build their own record fill the common header first, with TULO_MSG_NONE for an id that does
 * not apply, then the payload. The others forward a record that the caller has completed.
 */
#include "tulo/control/tulo_fo_snd.h"

#include <cstring>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tusock.h"

namespace {

constexpr const char* TAG = "TU_API";

// Everything here is sent as the base task.
template <typename T>
[[nodiscard]] int32_t send(const tulo_msg_api_t* api, uint32_t dst, uint32_t msgid, const T& msg) {
  return tulo_msgid_send_rec(api, tulo_base, dst, msgid, msg);
}

// Unlike the other wrappers this one also fixes the destination, so it serves only notices to the
// main task.
[[nodiscard]] int32_t send_hdr(const tulo_msg_api_t* api, uint32_t msgid, uint16_t mw, uint8_t cid) {
  return tulo_msgid_send_hdr(api, tulo_base, kiv_cnf, msgid, mw, cid);
}

[[nodiscard]] int32_t send_value(const tulo_msg_api_t* api, uint32_t dst, uint32_t msgid, uint16_t mw, uint8_t cid,
                                 uint8_t sid, uint32_t value) {
  return tulo_msgid_send_value(api, tulo_base, dst, msgid, mw, cid, sid, value);
}

// The last argument of the underlying call is fixed at 0 here, so callers can pass ids but no
// value.
[[nodiscard]] int32_t send_codec_ctl(const tulo_msg_api_t* api, uint32_t dst, uint32_t msgid, uint16_t mw, uint8_t cid,
                                     uint8_t sid) {
  return tulo_msgid_send_codec_ctl(api, tulo_base, dst, msgid, mw, cid, sid, 0);
}

}  // namespace

int32_t tulo_fo_snd_ack_init(const tulo_msg_api_t* api, int32_t result) {
  tulo_ack_init_msg_t msg{result, 0};
  return send(api, kiv_cnf, TUMSGID_TULOCNF_ACK_INIT, msg);
}

int32_t tulo_fo_snd_ack_fin(const tulo_msg_api_t* api, int32_t result) {
  tulo_result_msg_t msg;
  // The result belongs to no single media, so 0xFFFF stands where the media word goes and both ids
  // are unset.
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_TULOCNF_ACK_FIN, 0xFFFF, TULO_MSG_NONE, TULO_MSG_NONE);
  msg.result = result;
  return send(api, kiv_cnf, TUMSGID_TULOCNF_ACK_FIN, msg);
}

// The record goes out as the caller filled it, header included; nothing is completed here. Null is
// refused before the dereference. The next three senders follow the same rule.
int32_t tulo_fo_snd_ack_startchannel(const tulo_msg_api_t* api, const tulo_ack_startchannel_msg_t* msg) {
  if (msg == nullptr) return -1;
  return send(api, kiv_cnf, TUMSGID_TULOCNF_ACK_STARTCHANNEL, *msg);
}

int32_t tulo_fo_snd_ack_stopchannel(const tulo_msg_api_t* api, const tulo_ack_stopchannel_msg_t* msg) {
  if (msg == nullptr) return -1;
  return send(api, kiv_cnf, TUMSGID_TULOCNF_ACK_STOPCHANNEL, *msg);
}

int32_t tulo_fo_snd_ack_sndrcvinfo(const tulo_msg_api_t* api, const tulo_ack_sndrcvinfo_msg_t* msg) {
  if (msg == nullptr) return -1;
  return send(api, kiv_cnf, TUMSGID_TULOCNF_ACK_SNDRCVINFO, *msg);
}

int32_t tulo_fo_snd_ack_setmaxminrate(const tulo_msg_api_t* api, const tulo_result_msg_t* msg) {
  if (msg == nullptr) return -1;
  return send(api, kiv_cnf, TUMSGID_TULOCNF_ACK_SETMAXMINRATE, *msg);
}

int32_t tulo_fo_snd_ack_mcu_table(const tulo_msg_api_t* api, uint16_t mw, int32_t result) {
  tulo_result_msg_t msg;
  // Here the result does belong to one media, so its media word goes into the header, unlike in
  // the ACK_FIN message.
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_TULOCNF_ACK_MCU_TABLE, mw, TULO_MSG_NONE, TULO_MSG_NONE);
  msg.result = result;
  return send(api, kiv_cnf, TUMSGID_TULOCNF_ACK_MCU_TABLE, msg);
}

int32_t tulo_fo_set_encrate(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, uint32_t rate_bps, uint32_t pktsize,
                            uint32_t max_pktsize, tulo_usr_cb_t cb, void* user) {
  // The host is called first, directly on the calling thread, and its result does not affect the
  // message. It gets a pointer to a local copy of the rate, valid only during the call, so a host
  // that needs the rate later must copy it.
  if (cb != nullptr) {
    uint32_t rate = rate_bps;
    cb(user, 8, &rate, sizeof rate, tulo_media_index(mw));
  }
  // 0xFFFFFFFF means "no size given" and passes unchanged.
  if (pktsize < 0xFFFFFFFF && pktsize > max_pktsize) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_fo_set_encrate[%s][%d]: pktsize:%u > max_pktsize:%u: -> set max_pktsize",
                 tulo_media_name(tulo_media_type(mw)), sid, pktsize, max_pktsize);
    pktsize = max_pktsize;
  }
  tulo_encrate_msg_t msg;
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_TULOCNF_SET_ENCRATE, mw, TULO_MSG_NONE, sid);
  msg.rate_bps = rate_bps;
  msg.pktsize = pktsize;
  return send(api, kiv_cnf, TUMSGID_TULOCNF_SET_ENCRATE, msg);
}

// Uses the codec-control layout although it goes to the main task: the notice needs no payload
// beyond its header ids.
int32_t tulo_fo_snd_err_channel(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid) {
  return send_codec_ctl(api, kiv_cnf, TUMSGID_TULOCNF_ERR_CHANNEL, mw, cid, TULO_MSG_NONE);
}

int32_t tulo_fo_snd_pkt_loss(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, uint32_t lost) {
  tulo_pkt_loss_msg_t msg;
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_TULOCNF_PKT_LOSS, mw, cid, TULO_MSG_NONE);
  msg.lost = lost;
  // Sent as a fixed 0 rather than whatever msg happened to hold.
  msg.reserved = 0;
  return send(api, kiv_cnf, TUMSGID_TULOCNF_PKT_LOSS, msg);
}

// kind and value are passed on without being interpreted or checked here.
int32_t tulo_fo_snd_iframe_req(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, uint32_t kind, uint32_t value) {
  tulo_iframe_req_msg_t msg;
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_TULOCNF_IFRAME_REQ, mw, cid, TULO_MSG_NONE);
  msg.kind = kind;
  msg.value = value;
  return send(api, kiv_cnf, TUMSGID_TULOCNF_IFRAME_REQ, msg);
}

int32_t tulo_fo_snd_rmt_addr_changed(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, const sockaddr* addr,
                                     uint32_t rtcp) {
  // A null address yields the same failure values as an unsupported one, so the single test below
  // covers both. It must come before the port is cast to unsigned, where -1 would turn into a huge
  // port number.
  const char* text = addr != nullptr ? tusock_get_addrstr(addr) : nullptr;
  const int32_t port = addr != nullptr ? tusock_get_addrport(addr) : -1;
  if (text == nullptr || port < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: not an IP address", "tulo_fo_snd_rmt_addr_changed");
    return -1;
  }
  tulo_rmt_addr_msg_t msg;
  // Has to precede the header call, which it would otherwise wipe. It also leaves zeros behind a
  // short address text.
  memset(&msg, 0, sizeof msg);
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_TULOCNF_RMT_ADDR_CHANGED, mw, cid, TULO_MSG_NONE);
  // The length is capped at one less than the field, which leaves room for the terminating null.
  tulo_strncpy_wnull(msg.addr, sizeof msg.addr, text, static_cast<int32_t>(strnlen(text, sizeof msg.addr - 1)));
  msg.port = static_cast<uint32_t>(port);
  msg.rtcp = rtcp;
  return send(api, kiv_cnf, TUMSGID_TULOCNF_RMT_ADDR_CHANGED, msg);
}

// The message id alone carries the meaning here and in tulo_fo_snd_inc_trans_rate; the header only
// says which media and connection it concerns.
int32_t tulo_fo_snd_low_trans_rate(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid) {
  return send_hdr(api, TUMSGID_TULOCNF_LOW_TRANS_RATE, mw, cid);
}

int32_t tulo_fo_snd_inc_trans_rate(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid) {
  return send_hdr(api, TUMSGID_TULOCNF_INC_TRANS_RATE, mw, cid);
}

int32_t tulo_fo_set_dec_handler(const tulo_msg_api_t* api, const tulo_dec_handler_msg_t* msg) {
  if (msg == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  const tusumsg_cmn_t& c = msg->cmn;
  if (c.conn_id == TULO_MSG_NONE) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_fo_set_dec_handler: connect ID not set: connect_id:%u", c.conn_id);
    return -1;
  }
  // Only video needs a stream id, which selects the decoder; audio and FECC records pass with
  // TULO_MSG_NONE.
  if (c.media_type == TULO_MEDIA_VIDEO && c.stream_id == TULO_MSG_NONE) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_fo_set_dec_handler: codec ID not set: codec_id:%u", c.stream_id);
    return -1;
  }
  // Indexed by media type, so the order must match the TULO_MEDIA_ values: type 2 picks
  // FECC_FRAME. The range check below has to stay ahead of the lookup, since type 3 would read
  // past the end.
  static constexpr uint32_t ids[] = {TUMSGID_TULOCOD_AUDIO_FRAME, TUMSGID_TULOCOD_VIDEO_FRAME,
                                     TUMSGID_TULOCOD_FECC_FRAME};
  if (c.media_type > TULO_MEDIA_FECC) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_snd_dec_handler: unsupported media type %d", c.media_type);
    return -1;
  }
  // The header keeps type and index apart, while the decoder task lookup wants them joined in one
  // media word.
  const uint16_t mw = tulo_media_word(c.media_type, c.media_index);
  return send(api, tulo_msgid_dec_task_mw(api, mw), ids[c.media_type], *msg);
}

int32_t tulo_fo_req_enc_cnt_rtpts(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid) {
  return send_codec_ctl(api, tulo_msgid_enc_task_mw(mw), TUMSGID_TULOCOD_ENC_CNT_RTPTS_REQ, mw, TULO_MSG_NONE, sid);
}

// Addressed to the decoder task, whose lookup needs api as well as the media word; the encoder
// lookup takes the media word alone.
int32_t tulo_fo_set_dec_value(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, uint32_t value) {
  tulo_dec_value_msg_t msg;
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_TULOCOD_DEC_SET_VALUE, mw, TULO_MSG_NONE, sid);
  msg.value = value;
  msg.reserved = 0;
  return send(api, tulo_msgid_dec_task_mw(api, mw), TUMSGID_TULOCOD_DEC_SET_VALUE, msg);
}

// The SSRC travels as the plain value of a value message; sid tells the encoder task which stream
// it is for.
int32_t tulo_fo_set_ssrc(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, uint32_t ssrc) {
  dblog_printf(TAG, DBLOG_INFO, "tulo_fo_set_ssrc[%s][%d]: snd_ssrc %u", tulo_media_name(tulo_media_type(mw)),
               tulo_media_index(mw), ssrc);
  return send_value(api, tulo_msgid_enc_task_mw(mw), TUMSGID_TULOCOD_SET_SSRC, mw, TULO_MSG_NONE, sid, ssrc);
}

int32_t tulo_fo_set_fec_info(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, const tulo_fec_info_t* info) {
  if (info == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  // The casts serve the %u conversions of this log line only; the message below carries the fields
  // uncut.
  dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d][%u]: buftime %u rtt_us %u plr %lf bl_congest:%u", TULO_FN3,
               tulo_media_name(tulo_media_type(mw)), tulo_media_index(mw), sid,
               static_cast<uint32_t>(info->buftime_us), static_cast<uint32_t>(info->rtt_us), info->plr,
               info->bl_congest);
  tulo_fec_info_msg_t msg;
  memset(&msg, 0, sizeof msg);
  tulo_msg_set_tulomsg_cmn(&msg.cmn, TUMSGID_TULOCOD_SET_FEC_INFO, mw, TULO_MSG_NONE, sid);
  // Copied by value, so the message holds no pointer to the caller's record.
  msg.info = *info;
  return send(api, tulo_msgid_enc_task_mw(mw), TUMSGID_TULOCOD_SET_FEC_INFO, msg);
}

int32_t tulo_fo_snd_use_only_idr_pic(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, uint32_t flag) {
  return send_value(api, tulo_msgid_enc_task_mw(mw), TUMSGID_TULOCOD_USE_ONLY_IDR_PIC, mw, TULO_MSG_NONE, sid, flag);
}

// Carries no name, only the notice that it changed, and goes to the decoder task of the media.
int32_t tulo_fo_snd_cname_changed(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid) {
  return send_codec_ctl(api, tulo_msgid_dec_task_mw(api, mw), TUMSGID_TULOCOD_CNAME_CHANGED, mw, TULO_MSG_NONE, sid);
}
