/*
 * Builds and tears down a session and vets the messages and events that reach it. Initialisation
 * fills the shared settings block first, then creates the connection, the codec records, the
 * send-side tick and the message handlers, since the later parts work through that block. A
 * failure at any of these steps goes through the normal teardown, which copes with a half-built
 * session. Incoming messages arrive with the session as their argument, and the check functions at
 * the end turn them into a session, a message and, where needed, a media. Teardown cuts off
 * handlers and the tick before it releases what they use.
 */
#include "tulo/control/tulo_session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_fo_snd.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_media_start.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/control/tulo_trans_ctrl.h"
#include "tulo/control/tulo_trans_pktdata.h"
#include "tulo/control/tulo_trans_startchannel.h"
#include "tulo/control/tulo_trans_stopchannel.h"
#include "tulo/media/fec/rtpchannel_fec.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/logpkt.h"
#include "tulo/runtime/logplot.h"
#include "tulo/runtime/pktbuflist.h"
#include "tulo/runtime/tulo_codec_info.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_SES";
constexpr const char* TAG_COMM = "TU_COMM";
constexpr const char* TAG_API = "TU_API";
constexpr const char* DEF_LOG_DIR = "log";

// Null logs under TU_API, a wrong size under TU_COMM, each with its line.
[[nodiscard]] int32_t check_obj(const tulo_obj_t* obj, uint32_t size, const char* fn, int line) {
  // Both the wrapper and the pointer inside it are tested, because an event can carry an object
  // whose ptr is null.
  if (obj == nullptr || obj->ptr == nullptr) {
    // The function name is shortened to its first two characters and its last, so
    // tulo_session_fin_cb is logged as tu_b followed by the line.
    dblog_printf(TAG_API, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", fn[0], fn[1], fn[strlen(fn) - 1], line);
    return -1;
  }
  // The size stands in for a type check: the pointer is untyped, and callers cast it as soon as
  // this returns 1.
  if (obj->size != size) {
    dblog_printf(TAG_COMM, DBLOG_ERR, "%c%c_%c:%d: invalid obj size: obj->size %d size %d", fn[0], fn[1],
                 fn[strlen(fn) - 1], line, static_cast<int32_t>(obj->size), static_cast<int32_t>(size));
    return -1;
  }
  return 1;
}
// Has to be a macro so that __func__ and __LINE__ expand in the caller; inside check_obj they
// would name check_obj itself.
#define SES_CHECK(obj, size) check_obj((obj), (size), __func__, __LINE__)

// Registers the table in order and stops at the first refusal. n_handlers then holds exactly the
// number that succeeded, which is what unregister_handlers needs to undo a partial run.
[[nodiscard]] int32_t register_handlers(tulo_session_t* s) {
  tulo_ctr_ctx_t* ctx = s->p_ctr;
  if (ctx == nullptr || ctx->pool == nullptr || ctx->msg_api == nullptr) return -1;
  for (const tulo_session_handler_t& h : tulo_session_handlers) {
    tulo_msg_api_ev ev{};
    tulo_ev_cidlist_t cids{};
    // The session travels with its size, which the handler checks compare against
    // sizeof(tulo_session_t) before casting the pointer back.
    const tulo_obj_t arg{s, sizeof(tulo_session_t)};
    const tulo_obj_t prms{nullptr, 0};
    if (tulo_msg_api_ev_norm_cb_set_event(ctx->pool, &ev, h.msgid, h.fn, &arg, &prms, &cids) != 1) return -1;
    if (tulo_msg_api_register_callback_ev(ctx->msg_api, &ev, &cids) != 1) {
      // Set-event has filled cids by now and the registration did not go through, so the list is
      // given back to the pool here.
      tulo_ev_pbuf_cidlist_release(ctx->pool, &cids);
      return -1;
    }
    s->n_handlers++;
  }
  return 1;
}

// The registrations made, so no message reaches a freed session.
void unregister_handlers(tulo_session_t* s) {
  if (s->p_ctr == nullptr || s->p_ctr->msg_api == nullptr) return;
  // The first n_handlers table entries are the registered ones: if the fourth registration fails,
  // the count is 3 and entries 0 to 2 are removed. The second bound keeps the index inside the
  // table.
  for (uint32_t i = 0; i < s->n_handlers && i < TULO_SES_HANDLER_NUM; i++) {
    const uint32_t id = tulo_session_handlers[i].msgid;
    // Three packet-list ids share one handler; each was registered once.
    (void)tulo_msg_api_unregister_callback_ev(s->p_ctr->msg_api, id);  // refused only for an id never registered
  }
  // Zeroed so that a repeated call removes nothing twice.
  s->n_handlers = 0;
}

// Adds the repeating event that drives session_periodic_event_cb. Its id is kept in ev_periodic,
// which both the later due-time changes and the teardown use.
[[nodiscard]] int32_t register_periodic(tulo_session_t* s) {
  if (s->p_ctr == nullptr || s->p_ctr->evq == nullptr) return -1;
  tulo_ev_obj_t ev{};
  const tulo_obj_t module{s, sizeof(tulo_session_t)};
  const tulo_obj_t none{nullptr, 0};
  tulo_ev_set_event(&ev, session_periodic_event_cb, &module, &none);
  tulo_evq_time_info_t ti;
  tulo_evq_set_time_info(&ti, TUEVQ_TYPE_PERIODIC, nullptr, TULO_SES_EV_INTVAL_US);
  if (tulo_evq_register_event(s->p_ctr->evq, &ti, &ev, nullptr, &s->ev_periodic) != 1) return -1;
  dblog_printf(TAG, DBLOG_INFO, "tulo_session_init: registered event: session_periodic_event: intval_us: %d\n",
               TULO_SES_EV_INTVAL_US);
  return 1;
}

// The next session tick on the media's 1 s grid, the one nearest a
// period from now: it shares their wake-up.
void share_media_phase(tulo_session_t* s) {
  // Without a connection or an event queue there is no grid to follow, and the tick keeps its own
  // schedule.
  if (s->p_conn == nullptr || s->p_ctr == nullptr || s->p_ctr->evq == nullptr) return;
  tulo_evq_t* q = s->p_ctr->evq;
  for (tulo_media_t* m : s->p_conn->p_media) {
    tmv due{}, now{};
    // The first media with a registered slow event and a readable due time sets the phase; later
    // ones are not consulted.
    if (m == nullptr || m->ev_slow.unit == TUEVQ_UNIT_NONE || tulo_evq_get_due(q, &m->ev_slow, &due) != 1) continue;
    tmv_get(&now);
    constexpr int64_t step = TULO_MEDIA_SLOW_EV_US;
    const int64_t target = now.sec * 1000000 + now.usec + TULO_SES_EV_INTVAL_US;
    const int64_t d = due.sec * 1000000 + due.usec;
    // Rounds the distance to the nearest whole number of steps. Division truncates toward zero, so
    // half a step is added with the sign of the distance. With a 1 s step, a due time of 10.3 s
    // and a target of 20.0 s, 9.7 + 0.5 gives k = 10 and a next tick at 20.3 s; with a due time of
    // 20.7 s, -0.7 - 0.5 gives k = -1 and 19.7 s.
    const int64_t k = (target - d + (target >= d ? step / 2 : -step / 2)) / step;
    const int64_t next = d + k * step;
    const tmv t{next / 1000000, static_cast<int32_t>(next % 1000000)};
    (void)tulo_evq_set_due(q, &s->ev_periodic, &t);  // the event is the session's own, registered at init
    return;
  }
}

// Lets initialisation write "return fail(s)" from any step. Teardown tests its pointers before
// using them, and the session starts value-initialised, so parts not yet created are skipped. The
// caller must not touch s afterwards.
int32_t fail(tulo_session_t* s) {
  tulo_session_fin(s);
  return -1;
}

}  // namespace

// Order matters only in that teardown removes a leading run of entries. The array size is fixed by
// TULO_SES_HANDLER_NUM, so a new line needs that constant raised too; a constant too large would
// leave empty entries that registration still walks over.
const tulo_session_handler_t tulo_session_handlers[TULO_SES_HANDLER_NUM] = {
    {TUMSGID_CNFTULO_STARTCHANNEL, tulo_trans_startchannel},
    {TUMSGID_CNFTULO_STOPCHANNEL, tulo_trans_stopchannel},
    {TUMSGID_CNFTULO_SETMAXMINRATE, tulo_trans_setmaxminrate},
    {TUMSGID_CNFTULO_MCU_TABLE, tulo_trans_mcu_table},
    {TUMSGID_CNFTULO_REQ_SNDRCVINFO, tulo_reply_sndrcvinfo},
    {TUMSGID_CNFTULO_TOSINFO, tulo_trans_set_tos},
    {TUMSGID_CNFTULO_PRIORITY_NODE, tulo_trans_priority_node},
    {TUMSGID_CNFTULO_R_BUFTIME, tulo_trans_set_r_buftime},
    {TUMSGID_CNFTULO_PKTSIZE, tulo_trans_set_pktsize},
    {TUMSGID_CNFTULO_RTCP_PSFB_SND, tulo_trans_rtcp_psfb},
    {TUMSGID_CODTULO_IDR_SENT, tulo_trans_idr_received},
    {TUMSGID_CODTULO_ACK_ENC_CNT_RTPTS, tulo_trans_enc_cnt_rtpts_ack},
    {TUMSGID_CODTULO_DEC_INFO, tulo_trans_dec_info_ack},
    {TUMSGID_CODTULO_ACK_SSRC, tulo_trans_ssrc_ack},
    {TUMSGID_CODTULO_VIDEO_PKTLIST, tulo_trans_recv_pktinfo},
    {TUMSGID_CODTULO_AUDIO_PKTLIST, tulo_trans_recv_pktinfo},
    {TUMSGID_CODTULO_FECC_PKTLIST, tulo_trans_recv_pktinfo},
    {TUMSGID_CNFTULO_START_TRANSRATE_CHK, tulo_trans_start_transrate_chk},
    {TUMSGID_CNFTULO_STOP_TRANSRATE_CHK, tulo_trans_stop_transrate_chk},
    {TUMSGID_CNFTULO_START_ARC, tulo_trans_start_arc},
    {TUMSGID_CNFTULO_STOP_ARC, tulo_trans_stop_arc},
    {TUMSGID_CNFTULO_SEND_PKTDATA, tulo_trans_send_pktdata_to_ringbuf},
};

// Builds the leading part of log file names: "log" with prefix "a" gives "log/a_", and without a
// prefix "log/". The array reference carries its size, so longer text is cut to fit and stays
// terminated.
void tulo_session_path_prefix(char (&out)[TULO_SES_PATH_SIZE], const char* dir, const char* prefix) {
  if (prefix == nullptr || prefix[0] == '\0')
    snprintf(out, sizeof out, "%s/", dir);
  else
    snprintf(out, sizeof out, "%s/%s_", dir, prefix);
}

// Returns 1 and writes *out only when every required step has succeeded; on failure *out is left
// as it was. The order of the steps follows their dependencies, so keep the settings ahead of the
// connection.
int32_t tulo_session_init(tulo_session_t** out, tulo_session_prm_t* prm, tulo_ctr_ctx_t* ctr) {
  if (out == nullptr || prm == nullptr) {
    dblog_printf(TAG_API, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  // The default is written back into the caller's parameters, not only used locally.
  if (prm->log_dir == nullptr || prm->log_dir[0] == '\0') prm->log_dir = DEF_LOG_DIR;
  char path[TULO_SES_PATH_SIZE];
  tulo_session_path_prefix(path, prm->log_dir, prm->log_prefix);
  const uint32_t path_len = static_cast<uint32_t>(strlen(path));

  dblog_printf(TAG, DBLOG_INFO, "%s:", "tulo_session_init");
  auto* s = new (std::nothrow) tulo_session_t{};
  if (s == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_session_init: malloc error[%d][%s]\n", ENOMEM, tulo_strerror(ENOMEM));
    return -1;
  }
  tulo_ses_db_t& db = s->ses_db;
  s->p_ctr = ctr;
  db.p_pktbuflist = pktbuflist_init();
  if (db.p_pktbuflist == nullptr) return fail(s);
  db.p_self = s;
  db.shm = prm->shm;
  // A session holds at most four media.
  db.n_media = prm->n_media < TULO_MEDIA_MAX ? prm->n_media : TULO_MEDIA_MAX;
  db.bl_srtp = prm->bl_srtp;
  db.bl_bonding = prm->bonding;
  db.flg_sndrcv = prm->flg_snd_rcv;

  logpkt_init(path, path_len, &db.p_logpkt);
  (void)logplot_init(&db.p_logplot, LOGPLOT_MODE_FILE, 0, 0, path, path_len);  // checked through db.p_logplot below
  if (db.p_logpkt == nullptr || db.p_logplot == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_session_init: failed to init logpkt or logplot\n");
    return fail(s);
  }

  // Filled before the connection is created, because the connection is handed a pointer to this
  // block.
  for (uint8_t i = 0; i < db.n_media; i++)
    db.media_word[i] = tulo_media_word(prm->media_id[i].type, prm->media_id[i].index);
  db.session_ready = 1;

  // The connection keeps working on the block embedded in the session, so it has to be finished
  // before the session is deleted.
  if (tulo_connection_init(&s->p_conn, 0, ctr, &db) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_connection_init[%u]: error\n", 0u);
    return fail(s);
  }
  for (uint8_t i = 0; i < db.n_media; i++) {
    if (tulo_codec_info_init(&s->p_codec_info[i], i, 0, reinterpret_cast<uint64_t>(ctr)) != 1 ||
        s->p_codec_info[i] == nullptr) {
      dblog_printf(TAG, DBLOG_ERR, "tulo_codec_info_init[%u]: error\n", 0u);
      return fail(s);
    }
    // Zero means no SSRC was configured, and the value left by tulo_codec_info_init stays in
    // place.
    if (prm->srtp_rtp_prm[i] != 0) s->p_codec_info[i]->snd.ssrc = prm->srtp_rtp_prm[i];
  }
  // The tick only refreshes send-side FEC parameters and its own timing, so a receive-only session
  // runs without it.
  if ((db.flg_sndrcv & TULO_MEDIA_SND) != 0 && register_periodic(s) != 1) return fail(s);
  if (register_handlers(s) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_session_init: message handler %u not registered\n", s->n_handlers);
    return fail(s);
  }
  for (uint8_t i = 0; i < db.n_media; i++) {
    // The table row comes from the index held in the media word, not from the configuration
    // position i, and the two can differ.
    const uint8_t idx = tulo_media_index(db.media_word[i]);
    if (tulo_media_type(db.media_word[i]) != TULO_MEDIA_VIDEO || idx >= TULO_MEDIA_MAX) continue;
    // Video starts out forwarded in neither direction; other media types are left alone.
    db.ses_mcu_tbl[idx][0] = TULO_MCU_NONE;
    db.ses_mcu_tbl[idx][1] = TULO_MCU_NONE;
  }
  *out = s;
  if (ctr != nullptr) (void)tulo_fo_snd_ack_init(ctr->msg_api, 1);  // a refused send is logged there
  return 1;
}

// Also serves as the cleanup for a failed initialisation, so any member may still be null. The
// order is part of the contract: callbacks go first, then running senders, then the connection and
// codec records, and the loggers and the session memory last.
int32_t tulo_session_fin(tulo_session_t* s) {
  if (s == nullptr) {
    dblog_printf(TAG_API, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  dblog_printf(TAG, DBLOG_INFO, "%s", "tulo_session_fin");
  unregister_handlers(s);
  if (s->ev_periodic.unit != TUEVQ_UNIT_NONE && s->p_ctr != nullptr && s->p_ctr->evq != nullptr)
    (void)tulo_evq_unregister_event(s->p_ctr->evq, &s->ev_periodic);  // refused only for an id already gone
  tulo_ses_db_t& db = s->ses_db;
  // A send side still running was not stopped (the instance's Stop ran out
  // of time, its drain cut short): what it drops is counted all the same,
  // as at its stop, while the packet ring can still be read.
  if (s->p_conn != nullptr) {
    for (tulo_media_t* m : s->p_conn->p_media)
      if (m != nullptr && tulo_media_is_snd(m)) (void)tulo_trans_stopchannel_last(m, "before the session's end");
  }
  if (db.p_pktbuflist != nullptr) pktbuflist_fin(db.p_pktbuflist);
  // Cleared at once because the connection, finished next, still refers to this block.
  db.p_pktbuflist = nullptr;
  if (s->p_conn != nullptr) {
    const int32_t ret = tulo_connection_fin(s->p_conn);
    s->p_conn = nullptr;
    if (ret != 1) {
      dblog_printf(TAG, DBLOG_ERR, "tulo_connection_fin: error\n");
      return -1;
    }
  }
  for (tulo_codec_info_t*& ci : s->p_codec_info) {
    if (ci == nullptr) continue;
    const int32_t ret = tulo_codec_info_fin(ci);
    ci = nullptr;
    if (ret != 1) {
      dblog_printf(TAG, DBLOG_ERR, "%s: error\n", "tulo_session_fin");
      return -1;
    }
  }
  // The loggers are closed this late because media and connection reach them through the shared
  // block.
  if (db.p_logpkt != nullptr) logpkt_exit(db.p_logpkt);
  if (db.p_logplot != nullptr) logplot_fin(db.p_logplot);
  delete s;
  return 1;
}

// Event-queue entry to initialisation: the module is the component entry that will own the
// session, and prms holds the session parameters.
int32_t tulo_session_init_cb(tulo_ev_obj_t* ev) {
  if (ev == nullptr) {
    dblog_printf(TAG_API, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  if (SES_CHECK(&ev->module, sizeof(tulo_ctr_comp_ent_t)) != 1) return -1;
  if (SES_CHECK(&ev->prms, sizeof(tulo_session_prm_t)) != 1) return -1;
  auto* comp = static_cast<tulo_ctr_comp_ent_t*>(ev->module.ptr);
  tulo_session_t* s = nullptr;
  const int32_t ret = tulo_session_init(&s, static_cast<tulo_session_prm_t*>(ev->prms.ptr), comp->ctx);
  // Stored only on success, so the entry never refers to a session that failed to start.
  if (ret == 1) comp->object = s;
  return ret;
}

int32_t tulo_session_fin_cb(tulo_ev_obj_t* ev) {
  if (ev == nullptr) {
    dblog_printf(TAG_API, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  if (SES_CHECK(&ev->module, sizeof(tulo_ctr_comp_ent_t)) != 1) return -1;
  auto* comp = static_cast<tulo_ctr_comp_ent_t*>(ev->module.ptr);
  auto* s = static_cast<tulo_session_t*>(comp->object);
  // Detached before teardown so the entry never points at freed memory. A second call then passes
  // null on, which tulo_session_fin logs and answers with -1.
  comp->object = nullptr;
  return tulo_session_fin(s);
}

int32_t session_periodic_event_cb(tulo_ev_obj_t* ev) {
  if (ev == nullptr || SES_CHECK(&ev->module, sizeof(tulo_session_t)) != 1) return -1;
  auto* s = static_cast<tulo_session_t*>(ev->module.ptr);
  (void)snd_fec_update_param(s);  // refuses only a null session
  // Repeated on every tick, so the session follows a media's grid again after media have started
  // or stopped.
  share_media_phase(s);
  return 1;
}

// Searches by media_id rather than indexing p_media directly, and skips empty slots. Null means
// that no such media exists, or that there is no session or connection yet.
tulo_media_t* tulo_session_get_media(const tulo_session_t* ses, uint8_t media_index) {
  if (ses == nullptr || ses->p_conn == nullptr) return nullptr;
  const uint8_t n = ses->ses_db.n_media < TULO_MEDIA_MAX ? ses->ses_db.n_media : TULO_MEDIA_MAX;
  for (uint8_t i = 0; i < n; i++) {
    tulo_media_t* m = ses->p_conn->p_media[i];
    if (m != nullptr && m->media_id == media_index) return m;
  }
  return nullptr;
}

// The basic check for handlers whose message names no media. ses and info may be null if the
// caller does not want them, and are written only after all tests pass.
int32_t tulo_session_handler_check_msg(const char* tag, tulo_obj_t* arg, tulo_obj_t* prms, tulo_session_t** ses,
                                       tulo_msg_info_t** info) {
  if (SES_CHECK(arg, sizeof(tulo_session_t)) != 1 || SES_CHECK(prms, sizeof(tulo_msg_info_t)) != 1) return -1;
  auto* in = static_cast<tulo_msg_info_t*>(prms->ptr);
  if (tulo_msgid_check(tag, in->msgid, in->src_task_id, in->dst_task_id, in->size) != 1) return -1;
  // An empty message may have a null data pointer; only a non-zero size demands a payload.
  if (in->size > 0 && in->data == nullptr) {
    dblog_printf(tag, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  if (ses != nullptr) *ses = static_cast<tulo_session_t*>(arg->ptr);
  if (info != nullptr) *info = in;
  return 1;
}

// For channel messages: yields session, message and common header together, without looking for
// the media, so it also works when that media does not exist. The caller passes its own name and
// line so that the log points to the handler.
int32_t tulo_session_channel_msg(const char* tag, tulo_obj_t* arg, tulo_obj_t* prms, tulo_channel_msg_t* out,
                                 const char* func, std::size_t func_size, int line) {
  if (arg == nullptr || arg->ptr == nullptr || prms == nullptr || prms->ptr == nullptr ||
      arg->size != sizeof(tulo_session_t) || prms->size != sizeof(tulo_msg_info_t)) {
    dblog_printf(tag, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", func[0], func[1], tulo_detail::fn_last(func, func_size),
                 line);
    return -1;
  }
  auto* in = static_cast<tulo_msg_info_t*>(prms->ptr);
  tusumsg_cmn_t* hdr = nullptr;
  if (in->data == nullptr || tulo_msg_get_tulomsg_cmn(&hdr, in->msgid, in->data, in->size) != 1 || hdr == nullptr)
    return -1;
  *out = {static_cast<tulo_session_t*>(arg->ptr), in, hdr};
  return 1;
}

// The full check for handlers that act on an existing media: it adds header, connection and media
// tests to tulo_session_handler_check_msg. The outputs are optional and stay untouched on failure.
int32_t tulo_session_handler_check(const char* tag, tulo_obj_t* arg, tulo_obj_t* prms, tulo_session_t** ses,
                                   tulo_msg_info_t** info, tulo_media_t** media) {
  tulo_session_t* s = nullptr;
  tulo_msg_info_t* in = nullptr;
  if (tulo_session_handler_check_msg(tag, arg, prms, &s, &in) != 1) return -1;
  // Must precede the copy below. It also rejects the empty message with null data that the basic
  // check lets through.
  if (in->size < sizeof(tusumsg_cmn_t)) {
    dblog_printf(tag, DBLOG_ERR, "msgid %lx: payload of %u bytes has no header", static_cast<unsigned long>(in->msgid),
                 in->size);
    return -1;
  }
  tusumsg_cmn_t hdr;
  // Copied out rather than cast, so the payload needs no particular alignment.
  memcpy(&hdr, in->data, sizeof hdr);
  // A session has a single connection, created with id 0.
  if (hdr.conn_id != 0) {
    dblog_printf(tag, DBLOG_ERR, "msgid %lx: connection id %u is not 0", static_cast<unsigned long>(in->msgid),
                 hdr.conn_id);
    return -1;
  }
  // With n_media 2, indexes 0 and 1 pass and 2 is refused.
  if (hdr.media_index >= s->ses_db.n_media) {
    dblog_printf(tag, DBLOG_ERR, "msgid %lx: media index %u out of range (n_media %u)",
                 static_cast<unsigned long>(in->msgid), hdr.media_index, s->ses_db.n_media);
    return -1;
  }
  // An index in range is not enough, since the media itself may not have been created.
  tulo_media_t* m = tulo_session_get_media(s, hdr.media_index);
  if (m == nullptr) {
    dblog_printf(tag, DBLOG_ERR, "msgid %lx: media %u does not exist", static_cast<unsigned long>(in->msgid),
                 hdr.media_index);
    return -1;
  }
  if (ses != nullptr) *ses = s;
  if (info != nullptr) *info = in;
  if (media != nullptr) *media = m;
  return 1;
}
