// Connection object: the media of one peer connection. It creates and frees
// the media objects, links the media of one type (bonding) and pairs video
// with audio, owns the senders (send locks) that a link group shares, the two
// media-sync objects, the shared sender-report record and the intra-request
// parameters of both sides. The session makes exactly one, id 0. Made,
// used and freed on tuCtrM; tuFecE only takes the send locks, through
// the media. Log tag TU_CONN.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "tulo/control/tulo_media.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_evq.h"
#include "tulo_common_lin.h"

struct tulo_ctr_ctx_t;
struct tulo_ses_db_t;
struct sr_cmn_t;  // sender-report record shared by the sending media of a connection

constexpr uint32_t TULO_CONN_SYNC_NUM = 2;
constexpr uint32_t TULO_CONN_SYNC_INTVAL_US = 300000;
constexpr uint32_t TULO_CONN_SYNC_INTVAL_BONDING_US = 100000;
constexpr uint32_t TULO_CONN_EV_INTVAL_US = 1000;

// What the media reach through p_conn_arrays.
struct tulo_conn_arrays_t {
  tulo_obj_t sync[TULO_CONN_SYNC_NUM];  // {tulo_sync_t*, size}
  sr_cmn_t* p_sr_cmn;
};

struct tulo_connection_t {
  uint32_t connect_id;
  tulo_ctr_ctx_t* p_ctr;
  tulo_media_t* p_media[TULO_MEDIA_MAX];  // in session media order; null: slot not in use
  // Sender storage: slot i holds a sender only when media i owns one (it
  // has no lower-index link). Its lock: after the FEC encoder's send lock,
  // before a media's cond_mutex.
  std::optional<media_sender_t> sender[TULO_MEDIA_MAX];
  media_sender_t* p_sender[TULO_MEDIA_MAX];  // per media index: own slot or that of its lowest link
  tulo_ses_db_t* p_ses_db;
  tulo_conn_arrays_t arrays;
  tulo_evq_event_id_t ev_periodic;  // receiving connections only
  ireq_prm_t ireq_snd[TULO_MEDIA_MAX];
  ireq_prm_t ireq_rcv[TULO_MEDIA_MAX];
  // Encoder rate of the connection (bytes/s), moved by the total-rate logic
  // of its media, and when it last changed.
  uint32_t enc_rate;
  tmv enc_rate_time;
};

// 1, or -1 (nothing left allocated, *out untouched).
[[nodiscard]] int32_t tulo_connection_init(tulo_connection_t** out, uint32_t connect_id, tulo_ctr_ctx_t* ctr,
                                           tulo_ses_db_t* ses_db);
// The last media fin's result (the event release's without media); -1 at
// the first media whose fin fails.
int32_t tulo_connection_fin(tulo_connection_t* conn);
// The 1 ms event of a receiving connection: the receive frame scheduler.
[[nodiscard]] int32_t connection_periodic_event_cb(tulo_ev_obj_t* ev);

// Destroys every distinct sender once, by its owner slot, and clears every
// entry that pointed to it. Returns the number destroyed.
uint32_t tulo_connection_destroy_senders(tulo_connection_t* conn);
