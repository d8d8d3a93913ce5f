/*
 * Turns the host's start, stop, codec and data calls into control messages sent through p_msg_api,
 * and follows the replies. Replies arrive in tulo_app_main_msg_callback, which checks them and
 * moves the per-media channel and codec states. The start and stop calls read those states to
 * choose between asking the codec first and addressing the channel directly. Starts and stops run
 * under media_mutex, because one start-channel record per media is rewritten for each direction;
 * codec teardown has its own codec_mtx. A low transmit rate runs a cycle through the same calls:
 * stop, rate check, then restart.
 */
#include "tulo/control/tulo_app_task.h"

#include <cstdio>
#include <cstring>

#include "tulo/control/tulo_cnf_snd.h"
#include "tulo/control/tulo_lib_main.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "MAIN";

// Host event 7 notice codes of the low-rate cycle.
constexpr uint32_t TULO_NOTICE_LOWRATE_STOP = 0x0700000C;
constexpr uint32_t TULO_NOTICE_LOWRATE_RESTART = 0x07000012;
constexpr uint32_t TULO_HOST_EV_NOTICE = 7;

// Caps the configured count at the size of the per-media arrays, so loops and index checks built
// on it stay inside them.
uint8_t n_media(const tulo_app_main_handle_t* ctx) {
  return ctx->cnf.n_media < TULO_MEDIA_NUM ? ctx->cnf.n_media : TULO_MEDIA_NUM;
}
// The directions are separate bits: a flg_snd_rcv of 3 (1 send, 2 receive) makes both this and
// rcv_bit true.
bool snd_bit(const tulo_app_main_handle_t* ctx) { return (ctx->cnf.flg_snd_rcv & TULO_FLG_SND) != 0; }
bool rcv_bit(const tulo_app_main_handle_t* ctx) { return (ctx->cnf.flg_snd_rcv & TULO_FLG_RCV) != 0; }
uint16_t mword(const tulo_app_main_handle_t* ctx, uint8_t m) { return tulo_media_word(ctx->cnf.media[m].type, m); }
// Indexes startch without a check, so m must already be below TULO_MEDIA_NUM.
uint8_t sid(const tulo_app_main_handle_t* ctx, uint8_t m) { return ctx->startch[m].hdr.stream_id; }

template <typename T>
T payload_as(const uint8_t* p) {
  // Copied rather than cast, since the payload bytes need not be aligned for T. No length is
  // checked: the caller must know that sizeof(T) bytes are there, and T must be trivially
  // copyable.
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

void notice(const tulo_app_main_handle_t* ctx, uint32_t code, uint8_t m) {
  if (ctx->cnf.usr_cb == nullptr) return;
  // The host gets a pointer to this local word, valid only until the callback returns. The
  // callback runs on the calling thread.
  uint32_t v = code;
  ctx->cnf.usr_cb(ctx->cnf.usr_cb_ctx, TULO_HOST_EV_NOTICE, &v, sizeof v, m);
}

// Every sending media with an encoder task has its channel up (and every
// receiving one with a decoder task).
bool every_channel_up(const tulo_app_main_handle_t* ctx) {
  // A media without a codec task holds nothing up. With two sending media that both have encoders,
  // the first acknowledgement still gives false and the second gives true.
  for (uint8_t m = 0; m < n_media(ctx); m++) {
    if (snd_bit(ctx) && ctx->enc_tid[m].load() != 0 && ctx->snd_ch_state[m].load() != TULO_CH_STARTED) return false;
    if (rcv_bit(ctx) && ctx->dec_tid[m] != 0 && ctx->rcv_ch_state[m].load() != TULO_CH_STARTED) return false;
  }
  return true;
}

void psfb_fir(tulo_app_main_handle_t* ctx, uint16_t mw, uint8_t m) {
  // This and the remote-address line go to the debug log, not stderr: the
  // library writes there only what cannot reach the log.
  dblog_printf(TAG, DBLOG_INFO, "send RTCP FIR to peer: media_id %d", m);
  (void)tulo_cnf_snd_rtcp_psfb(ctx->p_msg_api, mw, 0, 2);  // a refused send is logged there
}

// Start requests go out one per direction, so flg_sndrcv in the reply tells which channel state to
// move. A reply for a connection other than 0 is turned away before any state changes.
[[nodiscard]] int32_t on_ack_startchannel(tulo_app_main_handle_t* ctx, uint8_t m, const uint8_t* p) {
  const auto a = payload_as<tulo_ack_startchannel_msg_t>(p);
  dblog_printf(TAG, DBLOG_INFO, "CNF[%s]: rcv TULOCNF_ACK_STARTCHANNEL cid:%u sndrcv:%u ret:%d",
               tulo_media_name(ctx->cnf.media[m].type), a.cmn.conn_id, a.flg_sndrcv, a.result);
  if (a.cmn.conn_id != 0) {
    dblog_printf(TAG, DBLOG_ERR, "CNF: tulo_app_main_msg_callback: Bad cid %d msgid %X", a.cmn.conn_id,
                 TUMSGID_TULOCNF_ACK_STARTCHANNEL);
    return -1;
  }
  // A refused start leaves the channel idle: it is never counted as up.
  if (a.result != 1) {
    ctx->failed.store(1);
  } else {
    if ((a.flg_sndrcv & TULO_FLG_SND) != 0) ctx->snd_ch_state[m].store(TULO_CH_STARTED);
    if ((a.flg_sndrcv & TULO_FLG_RCV) != 0) {
      ctx->rcv_ch_state[m].store(TULO_CH_STARTED);
      const int32_t rport = ctx->cnf.rtcp_remote_port[m];
      // A receiver asks for a FIR as soon as its channel is up, but only in remote mode and with a
      // usable RTCP port setting: 5005 or -1 lets it through, 0 or -2 does not.
      if (ctx->startch[m].bl_fir_req != 0 && ctx->cnf.bl_remote == 1 && (rport > 0 || rport == -1)) {
        // The media word holds the index in the low byte and the type in the next: type 1 with
        // index 2 gives 0x0102.
        psfb_fir(ctx, a.cmn.media_index | a.cmn.media_type << 8, m);
      }
    }
  }
  if (every_channel_up(ctx)) {
    ctx->all_up.store(1);
    // Posted by the main loop once ENC_START went out to every encoder.
    ctx->start_post_owed.store(1);
  }
  // On a restart, a media with an encoder is reported only once its send channel is up. A receive
  // reply that comes while that channel is still idle raises no notice; the send reply does.
  // Without an encoder or a send direction, any successful restart reply is enough.
  if (a.result == 1 && a.start_reason == TULO_START_REASON_RESTART &&
      (!snd_bit(ctx) || ctx->enc_tid[m].load() == 0 || ctx->snd_ch_state[m].load() == TULO_CH_STARTED)) {
    notice(ctx, TULO_NOTICE_LOWRATE_RESTART, m);
  }
  return 1;
}

// Marks the stopped directions idle. After a low-rate stop it also starts the transmit-rate check;
// a later INC_TRANS_RATE message ends that check and restarts the media.
[[nodiscard]] int32_t on_ack_stopchannel(tulo_app_main_handle_t* ctx, uint8_t m, const uint8_t* p) {
  const auto a = payload_as<tulo_ack_stopchannel_msg_t>(p);
  dblog_printf(TAG, DBLOG_INFO, "CONF[%d]: rcv TULOCNF_ACK_STOPCHANNEL c:%u s:%u ret:%d", m, a.cmn.conn_id,
               a.flg_sndrcv, a.result);
  if (a.cmn.conn_id != 0) {
    dblog_printf(TAG, DBLOG_ERR, "CNF: tulo_app_main_msg_callback: Bad cid %d msgid %X", a.cmn.conn_id,
                 TUMSGID_TULOCNF_ACK_STOPCHANNEL);
    return -1;
  }
  const uint16_t mw = mword(ctx, m);
  if ((a.flg_sndrcv & TULO_FLG_SND) != 0) {
    ctx->snd_ch_state[m].store(TULO_CH_IDLE);
    if (a.stop_reason == TULO_STOP_REASON_LOW_RATE) {
      const int32_t r = tulo_cnf_snd_start_transrate_chk(ctx->p_msg_api, mw, 0);
      // A refused check request is handed back to the caller, so the host is told of the low-rate
      // stop only when the check was accepted.
      if (r != 1) return r;
      notice(ctx, TULO_NOTICE_LOWRATE_STOP, m);
    }
  }
  if ((a.flg_sndrcv & TULO_FLG_RCV) != 0) ctx->rcv_ch_state[m].store(TULO_CH_IDLE);
  return 1;
}

int32_t on_rmt_addr(tulo_app_main_handle_t* ctx, uint8_t m, const uint8_t* p) {
  const auto* msg = reinterpret_cast<const tulo_rmt_addr_msg_t*>(p);
  char addr[TULO_MSG_ADDRSTR_SIZE];
  tulo_msg_get_text(addr, sizeof addr, msg->addr, sizeof msg->addr);
  // The numbers are copied out by offset because p may not be aligned for a 32-bit read; the
  // address text is read in place, within its field size.
  const uint32_t port = payload_as<uint32_t>(p + offsetof(tulo_rmt_addr_msg_t, port));
  const uint32_t rtcp = payload_as<uint32_t>(p + offsetof(tulo_rmt_addr_msg_t, rtcp));
  const auto cmn = payload_as<tusumsg_cmn_t>(p);
  // Debug log, not stderr: the library writes there only what cannot reach the log.
  dblog_printf(TAG, DBLOG_NOTICE, "%s[%s:%d]: Remote addr was changed (%s:%u)", rtcp != 0 ? "RTCP" : "RTP ",
               tulo_media_name(ctx->cnf.media[m].type), m, addr, port & 0xFFFFu);
  // FIR travels over RTCP, so only a change of the RTCP address repeats the request. A changed RTP
  // address is just logged.
  if (rtcp != 0 && ctx->startch[m].bl_fir_req != 0) {
    psfb_fir(ctx, tulo_media_word(cmn.media_type, cmn.media_index), m);
  }
  return 1;
}

}  // namespace

// Returns 1 once the requests have been issued, not when the channel is up: that shows later, when
// on_ack_startchannel sets the state. A refused send does not change the result either. Only
// connection 0 is accepted.
int32_t tulo_app_call_startmedia(tulo_app_main_handle_t* ctx, uint8_t cid, uint8_t m, uint32_t start_reason) {
  if (ctx == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: tulo handler is NULL", "tulo_app_call_startmedia");
    return -1;
  }
  if (cid >= 1) {
    dblog_printf(TAG, DBLOG_ERR, "%s: connect id [%d] is wrong", "tulo_app_call_startmedia", cid);
    return -1;
  }
  if (m >= n_media(ctx)) {
    dblog_printf(TAG, DBLOG_ERR, "%s: media id [%u] is wrong", "tulo_app_call_startmedia", m);
    return -1;
  }
  dblog_printf(TAG, DBLOG_INFO, "%s[%d]", "tulo_app_call_startmedia", m);
  // Waits before taking media_mutex, so a caller held up here does not block others that need the
  // lock.
  tulo_lib_main_wait_setup(ctx);
  std::lock_guard<std::mutex> lk(ctx->media_mutex);
  const uint8_t type = ctx->cnf.media[m].type;
  // Answers 1 although nothing is started, because tulo_app_call_startmedia_all gives up at the
  // first result other than 1 and would leave the later media unstarted.
  if (type == TULO_MEDIA_FECC) return 1;
  if (type != TULO_MEDIA_AUDIO && type != TULO_MEDIA_VIDEO) {
    dblog_printf(TAG, DBLOG_ERR, "unkown media type %d", type);
    return -1;
  }
  // a refused send is logged there
  if (type == TULO_MEDIA_VIDEO) (void)tulo_cnf_snd_mcu_table(ctx->p_msg_api, &ctx->mcu_info[m]);
  // a refused send is logged there
  if (ctx->cnf.bl_mcu_table != 0) (void)tulo_cnf_snd_tosinfo(ctx->p_msg_api, &ctx->mcu_table[m]);
  if (cid == 0) ctx->media_req[m].store(TULO_MEDIA_REQ_START);
  // This one record serves both directions: it goes out for receive, then flg_sndrcv is rewritten
  // and it goes out for send. The lock keeps another start from changing it in between.
  startchannel_param_t& sc = ctx->startch[m];
  sc.hdr.media_index = m;
  sc.hdr.media_type = type == TULO_MEDIA_VIDEO ? 1 : 0;
  if (rcv_bit(ctx)) {
    sc.flg_sndrcv = TULO_FLG_RCV;
    // With a decoder present, the decoder is asked to start and no receive STARTCHANNEL leaves
    // from here. Its reply moves dec_state to TULO_CODEC_STARTED in the message callback.
    if (cid == 0 && ctx->dec_state[m].load() != TULO_CODEC_NONE) {
      (void)tulo_cnf_snd_dec_start(ctx->p_msg_api, mword(ctx, m), sid(ctx, m));  // a refused send is logged there
    } else {
      sc.start_reason = start_reason;
      (void)tulo_cnf_snd_startchannel(ctx->p_msg_api, &sc);  // a refused send is logged there
    }
  }
  if (snd_bit(ctx)) {
    // Unlike receive, the send channel is requested whatever state the codec is in; ENC_START goes
    // out from the main loop.
    sc.flg_sndrcv = TULO_FLG_SND;
    sc.start_reason = start_reason;
    (void)tulo_cnf_snd_startchannel(ctx->p_msg_api, &sc);  // a refused send is logged there
  }
  return 1;
}

// Stops a sending media in two steps while its encoder lives: ENC_STOP now, STOPCHANNEL after the
// encoder's reply. Receive channels, and senders without a live encoder, get STOPCHANNEL at once.
// Types other than audio and video have nothing to stop and answer 1, which lets the loop over all
// media go on.
int32_t tulo_app_call_stopmedia(tulo_app_main_handle_t* ctx, uint8_t cid, uint8_t m, uint32_t stop_reason) {
  if (ctx == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: tulo handler is NULL", "tulo_app_call_stopmedia");
    return -1;
  }
  if (m >= n_media(ctx)) {
    dblog_printf(TAG, DBLOG_ERR, "%s: media id is wrong", "tulo_app_call_stopmedia");
    return -1;
  }
  dblog_printf(TAG, DBLOG_INFO, "%s[%d]", "tulo_app_call_stopmedia", m);
  tulo_lib_main_wait_setup(ctx);
  std::lock_guard<std::mutex> lk(ctx->media_mutex);
  const uint8_t type = ctx->cnf.media[m].type;
  if (type != TULO_MEDIA_AUDIO && type != TULO_MEDIA_VIDEO) return 1;
  const uint16_t mw = mword(ctx, m);
  if (cid == 0) ctx->media_req[m].store(TULO_MEDIA_REQ_STOP);
  if (snd_bit(ctx)) {
    // Once codec_done is set the encoders are gone and none would acknowledge, so the channel must
    // be stopped directly or the stop would never get past its first step.
    if (cid == 0 && ctx->enc_state[m].load() != TULO_CODEC_NONE && ctx->codec_done.load() == 0) {
      // The main loop sends STOPCHANNEL once the encoder acknowledges.
      (void)tulo_cnf_snd_enc_stop(ctx->p_msg_api, mw, sid(ctx, m), stop_reason);  // a refused send is logged there
    } else {
      // a refused send is logged there
      (void)tulo_cnf_snd_stopchannel(ctx->p_msg_api, mw, cid, TULO_FLG_SND, stop_reason);
    }
  }
  // a refused send is logged there
  if (rcv_bit(ctx)) (void)tulo_cnf_snd_stopchannel(ctx->p_msg_api, mw, cid, TULO_FLG_RCV, stop_reason);
  return 1;
}

// Ends at the first media that fails. Media requested before it stay requested; nothing is rolled
// back.
void tulo_app_call_startmedia_all(tulo_app_main_handle_t* ctx, uint8_t cid) {
  if (ctx == nullptr) return;
  for (uint8_t m = 0; m < n_media(ctx); m++) {
    if (tulo_app_call_startmedia(ctx, cid, m, TULO_START_REASON_NORMAL) != 1) return;
  }
}

void tulo_app_call_stopmedia_all(tulo_app_main_handle_t* ctx, uint8_t cid) {
  if (ctx == nullptr) return;
  for (uint8_t m = 0; m < n_media(ctx); m++) {
    if (tulo_app_call_stopmedia(ctx, cid, m, TULO_STOP_REASON_CLOSE) != 1) return;
  }
}

// Sends stop requests to the codecs only and no STOPCHANNEL. The TULO_STOP_REASON_CODEC given here
// goes with the encoder's request, and the reason in its reply ends up in stop_reason. A null
// context counts as nothing to stop and gives 1.
int32_t tulo_app_call_codec_stop(tulo_app_main_handle_t* ctx, uint8_t /*cid*/) {
  if (ctx == nullptr) return 1;
  for (uint8_t m = 0; m < n_media(ctx); m++) {
    const uint8_t type = ctx->cnf.media[m].type;
    if (type != TULO_MEDIA_AUDIO && type != TULO_MEDIA_VIDEO) continue;
    // a refused send is logged there
    if (snd_bit(ctx)) (void)tulo_cnf_snd_enc_stop(ctx->p_msg_api, mword(ctx, m), sid(ctx, m), TULO_STOP_REASON_CODEC);
    // a refused send is logged there
    if (rcv_bit(ctx)) (void)tulo_cnf_snd_dec_stop(ctx->p_msg_api, mword(ctx, m), sid(ctx, m));
  }
  return 1;
}

// A nonzero enc picks the encoder, zero the decoder. The send result is returned unchanged, since
// tulo_app_main_codec_fin uses anything but 1 as the signal to stop the encoder by its flag.
int32_t tulo_app_snd_encdec_fin_msg(tulo_app_main_handle_t* ctx, uint16_t mw, uint32_t enc) {
  if (ctx == nullptr) return -1;
  const uint8_t m = tulo_media_index(mw);
  const char* fn = "tulo_app_snd_encdec_fin_msg";
  dblog_printf(TAG, DBLOG_INFO, "CNF: %s[%u][%u][%u]", fn, 0u, m, enc);
  // The index comes from the caller's media word, so a value outside the array takes TULO_MSG_NONE
  // instead of reading past startch.
  const uint8_t s = m < TULO_MEDIA_NUM ? sid(ctx, m) : TULO_MSG_NONE;
  auto send = [&] {
    return enc != 0 ? tulo_cnf_snd_enc_fin(ctx->p_msg_api, mw, s) : tulo_cnf_snd_dec_fin(ctx->p_msg_api, mw, s);
  };
  // A -2 has already waited TULO_MSG_HOST_WAIT_MS for room in the task's
  // queue: retrying would only stretch the stop. The caller stops the task
  // by its flag instead.
  const int32_t r = send();
  if (r != 1) dblog_printf(TAG, DBLOG_INFO, "CNF: %s[%u][%u][%u]: Failed to finalize", fn, 0u, m, enc);
  return r;
}

// Works in passes: release the timestamp clocks, tell every running encoder to finish, and only
// then join them. Encoders thus wind down side by side rather than one after another.
int32_t tulo_app_main_codec_fin(tulo_app_main_handle_t* ctx) {
  if (ctx == nullptr) return 1;
  // tuMain (after a failed start) and the stop may both get here.
  std::lock_guard<std::mutex> lk(ctx->codec_mtx);
  const uint8_t n = n_media(ctx);
  for (uint8_t m = 0; m < n; m++) {
    tulo_rtp_ts_fin(ctx->p_rtp_ts[m]);
    // Cleared so that a second entry does not release the same clock again, and so that
    // tulo_app_get_rtp_ts finds no clock and answers 0.
    ctx->p_rtp_ts[m] = nullptr;
  }
  for (uint8_t m = 0; m < n; m++) {
    const uint8_t type = ctx->cnf.media[m].type;
    if (type == TULO_MEDIA_FECC || !snd_bit(ctx) || ctx->enc_cnf[m].enc_thread == nullptr) continue;
    // An encoder that did not get its finish message is stopped by its
    // flag: the join must not wait for a message that never comes.
    if (tulo_app_snd_encdec_fin_msg(ctx, mword(ctx, m), 1) != 1) enc_task_stop(&ctx->enc_cnf[m]);
  }
  for (uint8_t m = 0; m < n; m++) {
    if (ctx->cnf.media[m].type == TULO_MEDIA_FECC) continue;
    if (ctx->enc_cnf[m].enc_thread != nullptr) enc_task_join(&ctx->enc_cnf[m]);
    // Back to NONE only after the join. From then on a start or stop of this media no longer goes
    // through a codec.
    ctx->enc_state[m].store(TULO_CODEC_NONE);
    ctx->dec_state[m].store(TULO_CODEC_NONE);
  }
  // Set after the last join: tulo_app_call_stopmedia then addresses the send channel itself
  // instead of asking an encoder.
  ctx->codec_done.store(1);
  codec_cnt_fin(ctx->p_codec_cnt_snd);
  codec_cnt_fin(ctx->p_codec_cnt_rcv);
  ctx->p_codec_cnt_snd = nullptr;
  ctx->p_codec_cnt_rcv = nullptr;
  return 1;
}

// Handles a message in a fixed order: id and size check, the two ids without a media header, the
// media index check, then the switch. Gives 1 for a handled message, including ids that need no
// action, and passes on the result of a refused request in the low-rate cycle.
int32_t tulo_app_main_msg_callback(tulo_app_main_handle_t* ctx, uint32_t msgid, uint32_t src, tulo_obj_t* data) {
  if (ctx == nullptr || data == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  // Must come before the payload reads below, because payload_as checks no length itself.
  if (tulo_msgid_check(TAG, msgid, src, kiv_cnf, data->size) != 1) return -1;
  const auto* p = static_cast<const uint8_t*>(data->ptr);
  // The ids without a media header.
  if (msgid == TUMSGID_TULOCNF_ACK_INIT) {
    const auto a = payload_as<tulo_ack_init_msg_t>(p);
    dblog_printf(TAG, DBLOG_INFO, "CNF: rcv TUMSGID_TULOCNF_ACK_INIT");
    if (ctx->cnf.bl_remote == 0) dblog_printf(TAG, DBLOG_INFO, "CNF: rcv TUMSGID_TULOCNF_ACK_INIT (localmode)");
    if (a.result != 1) {
      // A session that failed its init has no channel to start.
      ctx->failed.store(1);
      // The message itself was handled, so the result is 1; the failed session shows only in the
      // failed flag.
      return 1;
    }
    for (uint8_t m = 0; m < n_media(ctx); m++) {
      if (snd_bit(ctx)) ctx->snd_ch_state[m].store(TULO_CH_IDLE);
      if (rcv_bit(ctx)) ctx->rcv_ch_state[m].store(TULO_CH_IDLE);
    }
    return 1;
  }
  if (msgid == TUMSGID_TULOCNF_ACK_FIN) {
    dblog_printf(TAG, DBLOG_INFO, "CONF: rcv TUMSGID_TULOCNF_ACK_FIN\n");
    // Stored before stop_req, and both with release order: a thread that reads this 1 from
    // stop_req with acquire also sees stop_sent set.
    ctx->stop_sent.store(1, std::memory_order_release);
    ctx->stop_req.store(1, std::memory_order_release);
    return 1;
  }
  const auto cmn = payload_as<tusumsg_cmn_t>(p);
  const uint8_t m = cmn.media_index;
  // The index comes from the message and selects array entries in all the handlers below, which do
  // not check it again. With two media configured, 0 and 1 pass and 2 is refused.
  if (m >= TULO_MEDIA_NUM || m >= n_media(ctx)) {
    dblog_printf(TAG, DBLOG_ERR, "CNF: tulo_app_main_msg_callback: Bad media_id %d msgid %X", m, msgid);
    return -1;
  }
  // Uses the type carried in the message, whereas mword takes it from the configuration.
  const uint16_t mw = tulo_media_word(cmn.media_type, m);
  switch (msgid) {
    case TUMSGID_TULOCNF_SET_ENCRATE: {
      const auto r = payload_as<tulo_encrate_msg_t>(p);
      (void)tulo_cnf_fwd_encrate(ctx->p_msg_api, &r);  // a refused send is logged there
      return 1;
    }
    case TUMSGID_TULOCNF_ACK_SNDRCVINFO:
    case TUMSGID_TULOCNF_PKT_LOSS:
      return 1;
    case TUMSGID_TULOCNF_ACK_MCU_TABLE:
      dblog_printf(TAG, DBLOG_INFO, "CONF[%d]: rcv TUMSGID_TULOCNF_ACK_MCU_TABLE\n", m);
      return 1;
    case TUMSGID_TULOCNF_ACK_STARTCHANNEL:
      return on_ack_startchannel(ctx, m, p);
    case TUMSGID_TULOCNF_ACK_STOPCHANNEL:
      return on_ack_stopchannel(ctx, m, p);
    case TUMSGID_TULOCNF_ACK_SETMAXMINRATE:
      dblog_printf(TAG, DBLOG_INFO, "CONF[%d]: rcv TUMSGID_TULOCNF_ACK_SETMAXMINRATE cid:%u\n", m, p[0]);
      return 1;
    case TUMSGID_TULOCNF_ERR_CHANNEL:
      // A channel error stops both directions directly, without asking the encoder first and
      // whatever directions are configured. The states go idle only when the stop replies arrive.
      dblog_printf(TAG, DBLOG_INFO, "CONF[%d]: ERR_CHANNEL cid:%u\n", m, cmn.conn_id);
      // a refused send is logged there
      (void)tulo_cnf_snd_stopchannel(ctx->p_msg_api, mw, cmn.conn_id, TULO_FLG_SND, TULO_STOP_REASON_NORMAL);
      // a refused send is logged there
      (void)tulo_cnf_snd_stopchannel(ctx->p_msg_api, mw, cmn.conn_id, TULO_FLG_RCV, TULO_STOP_REASON_NORMAL);
      return 1;
    case TUMSGID_CODCNF_ACK_ENC_INIT:
      dblog_printf(TAG, DBLOG_INFO, "codec[%d]: TUMSGID_CODCNF_ACK_ENC_INIT\n", m);
      // Any state but NONE tells tulo_app_call_stopmedia that an encoder exists and has to be
      // stopped before its channel.
      ctx->enc_state[m].store(TULO_CODEC_READY);
      return 1;
    case TUMSGID_CODCNF_ACK_DEC_INIT:
      dblog_printf(TAG, DBLOG_INFO, "codec[%d]: TUMSGID_CODCNF_ACK_DEC_INIT\n", m);
      ctx->dec_state[m].store(TULO_CODEC_READY);
      return 1;
    case TUMSGID_CODCNF_ACK_ENC_STOP:
      dblog_printf(TAG, DBLOG_INFO, "codec[%d]: TUMSGID_CODCNF_ACK_ENC_STOP\n", m);
      // The reason is stored before the state, so whoever sees the encoder back at READY also
      // finds the reason that belongs to this stop.
      ctx->stop_reason[m].store(payload_as<tulo_codec_ctl_msg_t>(p).stop_reason);
      ctx->enc_state[m].store(TULO_CODEC_READY);
      return 1;
    case TUMSGID_CODCNF_ACK_DEC_START:
      dblog_printf(TAG, DBLOG_INFO, "codec[%d]: TUMSGID_CODCNF_ACK_DEC_START\n", m);
      ctx->dec_state[m].store(TULO_CODEC_STARTED);
      return 1;
    case TUMSGID_TULOCNF_IFRAME_REQ:
      // a refused send is logged there
      (void)tulo_cnf_snd_iframe_req(ctx->p_msg_api, mw, sid(ctx, m), ctx->cnf.usr_cb, ctx->cnf.usr_cb_ctx);
      return 1;
    case TUMSGID_TULOCNF_RMT_ADDR_CHANGED:
      return on_rmt_addr(ctx, m, p);
    case TUMSGID_TULOCNF_LOW_TRANS_RATE:
      dblog_printf(TAG, DBLOG_INFO, "media[%d]: TUMSGID_TULOCNF_LOW_TRANS_RATE", m);
      // First step of the low-rate cycle. The reason travels with the stop and comes back in the
      // channel's reply, where on_ack_stopchannel starts the rate check.
      return tulo_app_call_stopmedia(ctx, 0, m, TULO_STOP_REASON_LOW_RATE);
    case TUMSGID_TULOCNF_INC_TRANS_RATE: {
      dblog_printf(TAG, DBLOG_INFO, "media[%d]: TUMSGID_TULOCNF_INC_TRANS_RATE", m);
      // The rate check has to be ended before the restart. If that request is refused, the media
      // stays stopped and the refusal is returned.
      const int32_t r = tulo_cnf_snd_stop_transrate_chk(ctx->p_msg_api, mw, 0);
      if (r != 1) return r;
      return tulo_app_call_startmedia(ctx, 0, m, TULO_START_REASON_RESTART);
    }
    default:
      return 1;
  }
}

int32_t tulo_app_main_pre_check(tulo_app_main_handle_t* /*ctx*/) { return 1; }

int32_t tulo_app_call_codec_send_data(tulo_app_main_handle_t* ctx, uint8_t m, const uint8_t* data, uint32_t size,
                                      uint32_t timestamp, tusem_t** sem_slot, const tmv* push_time) {
  if (ctx == nullptr || m >= n_media(ctx)) return -1;
  if (!snd_bit(ctx)) {
    dblog_printf(TAG, DBLOG_ERR, "Does not Support when flg_snd_rcv:%d doesn't include SND at coded data send",
                 ctx->cnf.flg_snd_rcv);
    return -1;
  }
  // Compares by order, not equality: FECC and every type value above it are refused.
  if (ctx->cnf.media[m].type >= TULO_MEDIA_FECC) {
    dblog_printf(TAG, DBLOG_ERR, "Does not Support for TUTYPE_FECC media_id:%d", m);
    return -1;
  }
  return tulo_cnf_snd_coded_data(ctx->p_msg_api, mword(ctx, m), sid(ctx, m), data, size, timestamp, sem_slot,
                                 push_time);
}

// Hands one picture to the encoder through a single slot. The first byte of pict is the media
// index, and TULO_PICT_SIZE bytes must be readable from it. Neither count nor the write index is
// protected against a second caller, so calls must not overlap.
int32_t tulo_app_call_codec_send_video_data(tulo_app_main_handle_t* ctx, const uint8_t* pict, uint32_t ts) {
  if (ctx == nullptr || pict == nullptr) return -1;
  tulo_pict_slot_t& s = ctx->pict_slot;
  const uint8_t m = pict[0];
  int32_t r;
  const uint32_t ridx = s.ridx.load(std::memory_order_acquire);
  const uint32_t widx = s.widx.load(std::memory_order_relaxed);
  // Equal indices mean an empty slot. With both at 4 the picture is stored and widx becomes 5; a
  // call made before the reader moves ridx to 5 finds 4 against 5, drops its picture and returns
  // -2.
  if (ridx != widx) {
    dblog_printf(TAG, DBLOG_WARNING, "%s[%d]: buf full ridx %u widx %u bufnum 1. skip picture %u, ts %u",
                 "tulo_app_call_codec_send_video_data", m, ridx, widx, s.count, ts);
    r = -2;
  } else {
    s.ts = ts;
    memcpy(s.pict, pict, TULO_PICT_SIZE);
    // Release order makes the timestamp and picture bytes visible to a reader that sees the new
    // index through an acquire load, so the store must follow both writes.
    s.widx.store(ridx + 1, std::memory_order_release);
    if (!snd_bit(ctx)) {
      if (rcv_bit(ctx)) dblog_printf(TAG, DBLOG_ERR, "Does not Support RCV flg_snd_rcv :%d", ctx->cnf.flg_snd_rcv);
      r = -1;
    } else if (m >= n_media(ctx) || ctx->cnf.media[m].type != TULO_MEDIA_VIDEO) {
      dblog_printf(TAG, DBLOG_ERR, "Does not Support Second stream flg_snd_rcv :%d media_id:%d", ctx->cnf.flg_snd_rcv,
                   m);
      r = -1;
    } else {
      r = tulo_cnf_snd_video_captured(ctx->p_msg_api, mword(ctx, m), sid(ctx, m), &s);
    }
  }
  // Counts skipped and refused pictures too, so the number in the warning is the picture's
  // zero-based place in the sequence of calls.
  s.count++;
  return r;
}

// Gives 0 when the media has no external timestamps or its clock has not been created or is
// already released.
uint32_t tulo_app_get_rtp_ts(tulo_app_main_handle_t* ctx, uint8_t m) {
  if (ctx == nullptr || m >= TULO_MEDIA_NUM || ctx->bl_external_ts[m] == 0 || ctx->p_rtp_ts[m] == nullptr) return 0;
  tmv now{};
  tmv_get(&now);
  uint32_t ts = 0;
  (void)tulo_rtp_ts_calc(ctx->p_rtp_ts[m], &now, 0, &ts);  // a refused call leaves ts 0, the no-clock answer
  return ts;
}

int32_t tulo_app_call_send_pktdata(tulo_app_main_handle_t* ctx, uint8_t m, const uint8_t* pkt, uint32_t size,
                                   uint32_t kind, uint32_t extra) {
  if (ctx == nullptr || m >= n_media(ctx)) return -1;
  // Compares the whole value, not the send bit: 2 (receive only) is refused, while 1 and 3 pass.
  if (ctx->cnf.flg_snd_rcv == TULO_FLG_RCV) {
    dblog_printf(TAG, DBLOG_ERR, "Does not Support when flg_snd_rcv:%d doesn't include SND at packet send",
                 ctx->cnf.flg_snd_rcv);
    return -1;
  }
  return tulo_cnf_snd_pktdata(ctx->p_msg_api, mword(ctx, m), 0, pkt, size, kind, extra);
}

// Like tulo_app_call_stoparc, acts on connection 0 only and returns the send result as it is, so a
// refused request reaches the caller.
int32_t tulo_app_call_startarc(tulo_app_main_handle_t* ctx, uint8_t m) {
  if (ctx == nullptr || m >= n_media(ctx)) return -1;
  dblog_printf(TAG, DBLOG_INFO, "%s[%d][%d]: start ARC", "tulo_app_call_startarc", m, 0);
  return tulo_cnf_snd_start_arc(ctx->p_msg_api, mword(ctx, m), 0);
}

int32_t tulo_app_call_stoparc(tulo_app_main_handle_t* ctx, uint8_t m) {
  if (ctx == nullptr || m >= n_media(ctx)) return -1;
  dblog_printf(TAG, DBLOG_INFO, "%s[%d][%d]: stop ARC", "tulo_app_call_stoparc", m, 0);
  return tulo_cnf_snd_stop_arc(ctx->p_msg_api, mword(ctx, m), 0);
}

int32_t tulo_app_get_msg_media_id(uint32_t /*msgid*/, const tulo_obj_t* data, uint8_t* out) {
  if (out == nullptr) return -1;
  // The whole common header must be present even though only its first byte, the media index, is
  // read. The message id is not looked at, so for ids without a media header the result is merely
  // the payload's first byte.
  if (data == nullptr || data->ptr == nullptr || data->size < sizeof(tusumsg_cmn_t)) {
    *out = TULO_MSG_NONE;
    return -1;
  }
  *out = static_cast<const uint8_t*>(data->ptr)[0];
  return 1;
}
