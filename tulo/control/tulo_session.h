// Session object: the transport side of one library instance, the only
// component of the controller thread tuCtrM (comp id 1). Its init event gets
// the module descriptor {tulo_ctr_comp_ent_t, size} and the prms descriptor
// {the controller's copy of tulo_session_prm_t, size}; it builds the session
// (log objects, connection 0 with its media, codec-information records, the
// 3 s event of a sending instance, the 22 message handlers), sends ACK_INIT
// (result 1) to the main task and returns 1, or returns -1 with nothing left
// behind. Its fin ends the session on tuCtrM. Only tuCtrM runs this code;
// other threads reach it by messages. Log tag TU_SES.
#pragma once

#include <cstdint>
#include <cstring>

#include "tulo/control/tulo_codec_init.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/tulo_ev.h"
#include "tulo/runtime/tulo_evq.h"
#include "tulo/runtime/tulo_log.h"
#include "tulo/runtime/tulo_msg_api.h"
#include "tulo_common_lin.h"

struct tulo_connection_t;
struct tulo_codec_info_t;
struct tulo_media_t;

constexpr uint32_t TULO_SES_EV_INTVAL_US = 3000000;
constexpr uint32_t TULO_SES_HANDLER_NUM = 22;
constexpr uint32_t TULO_SES_PATH_SIZE = TULO_LOG_PREFIX_SIZE;

struct tulo_session_t {
  tulo_ctr_ctx_t* p_ctr;
  tulo_evq_event_id_t ev_periodic;
  tulo_connection_t* p_conn;  // connection 0, the only one
  tulo_codec_info_t* p_codec_info[TULO_MEDIA_MAX];
  tulo_ses_db_t ses_db;
  uint32_t n_handlers;  // message handlers registered, in table order
};

// One registration of session init: message id and plain handler.
struct tulo_session_handler_t {
  uint32_t msgid;
  tu_cb_fn_t fn;
};
// The 22 registrations in their order.
extern const tulo_session_handler_t tulo_session_handlers[TULO_SES_HANDLER_NUM];

[[nodiscard]] int32_t tulo_session_init_cb(tulo_ev_obj_t* ev);
[[nodiscard]] int32_t tulo_session_fin_cb(tulo_ev_obj_t* ev);
// 1 with *out, or -1 with nothing left. prm->log_dir becomes "log" when unset.
[[nodiscard]] int32_t tulo_session_init(tulo_session_t** out, tulo_session_prm_t* prm, tulo_ctr_ctx_t* ctr);
// 1, or -1 at the first release that fails.
int32_t tulo_session_fin(tulo_session_t* ses);
// The 3 s event of a sending instance: the session-wide FEC update.
[[nodiscard]] int32_t session_periodic_event_cb(tulo_ev_obj_t* ev);

// The packet-log and plot path prefix of a log folder and prefix: "dir/" or
// "dir/prefix_", cut to 255 characters.
void tulo_session_path_prefix(char (&out)[TULO_SES_PATH_SIZE], const char* dir, const char* prefix);

// What every handler checks before it touches anything. arg must describe
// a session and prms a tulo_msg_info_t; the message must pass the
// catalogue's id and size check; its header must name connection 0 and a
// media index below n_media whose media exists. 1 with *ses and *media,
// else -1 (logged under tag). tulo_session_handler_check_msg stops after
// the catalogue check, for the messages without a media header.
[[nodiscard]] int32_t tulo_session_handler_check_msg(const char* tag, tulo_obj_t* arg, tulo_obj_t* prms,
                                                     tulo_session_t** ses, tulo_msg_info_t** info);
[[nodiscard]] int32_t tulo_session_handler_check(const char* tag, tulo_obj_t* arg, tulo_obj_t* prms,
                                                 tulo_session_t** ses, tulo_msg_info_t** info, tulo_media_t** media);
// The channel handlers' first step, before the catalogue check they answer
// themselves: arg a session, prms a tulo_msg_info_t with data and a header.
// 1 with the session, the message and its header (into the data), else -1; a wrong descriptor
// is logged under tag with the caller's name and line.
struct tulo_channel_msg_t {
  tulo_session_t* ses = nullptr;
  tulo_msg_info_t* info = nullptr;
  tusumsg_cmn_t* hdr = nullptr;
  // The message's record: what the data holds of it, the rest zero.
  template <typename T>
  T record() const {
    T r{};
    memcpy(&r, info->data, info->size < sizeof r ? info->size : sizeof r);
    return r;
  }
};
[[nodiscard]] int32_t tulo_session_channel_msg(const char* tag, tulo_obj_t* arg, tulo_obj_t* prms,
                                               tulo_channel_msg_t* out, const char* func, std::size_t func_size,
                                               int line);
#define TULO_SESSION_CHANNEL_MSG(tag, arg, prms, out) \
  tulo_session_channel_msg((tag), (arg), (prms), (out), __func__, sizeof(__func__), __LINE__)
// The media of connection 0 with that media index, or null.
[[nodiscard]] tulo_media_t* tulo_session_get_media(const tulo_session_t* ses, uint8_t media_index);
