/*
 * Builds and tears down one connection object and drives its receive scheduling. Init fills the
 * object in dependency order: the sync objects and the shared sender-report record come first
 * because each media is handed the arrays that hold them, then the media, then the links, pairs,
 * senders and intra-request records that point between them. A failed step and a normal fin both
 * end in release, which frees only what the pointers show as made. On a receiving connection a
 * periodic event carries the connection back into connection_periodic_event_cb.
 */
#include "tulo/control/tulo_connection.h"

#include <cerrno>
#include <new>

#include "tulo/control/tulo_ses_db.h"
#include "tulo/rtp/rtcpsend.h"
#include "tulo/media/recv/frame_asm.h"
#include "tulo/rtp/tulo_sync.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/tulo_evq.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_CONN";

// Same-type links (bonding only), in media order.
void link_same_type(tulo_connection_t* c, uint8_t n) {
  // Links are appended in media order, so p_link[0] is the first other media of the type;
  // set_senders relies on that. With video, video, audio, media 0 links to 1, media 1 links to 0,
  // and the audio gets no link.
  for (uint8_t i = 0; i < n; i++) {
    tulo_media_t* m = c->p_media[i];
    for (uint8_t j = 0; j < n; j++) {
      tulo_media_t* o = c->p_media[j];
      if (j == i || o->media_type != m->media_type || m->n_link >= TULO_MEDIA_LINK_MAX) continue;
      m->p_link[m->n_link++] = o;
    }
  }
}

// The k-th video media with the k-th audio media.
void pair_video_audio(tulo_connection_t* c, uint8_t n) {
  tulo_media_t* audio[TULO_MEDIA_MAX] = {};
  uint32_t n_audio = 0;
  for (uint8_t i = 0; i < n; i++)
    if (c->p_media[i]->media_type == TULO_MEDIA_AUDIO) audio[n_audio++] = c->p_media[i];
  // k counts the videos seen, paired or not, so pairing goes by rank within the type and not by
  // media index. With two videos and one audio, the first video gets audio[0] and the second finds
  // k = 1 and stays without a partner.
  uint32_t k = 0;
  for (uint8_t i = 0; i < n; i++) {
    tulo_media_t* v = c->p_media[i];
    if (v->media_type != TULO_MEDIA_VIDEO) continue;
    if (k < n_audio) {
      v->p_partner_audio = audio[k];
      audio[k]->p_partner_video = v;
    }
    k++;
  }
}

// A media whose lowest link has a lower index uses that link's sender;
// every other media owns the sender of its own slot.
void set_senders(tulo_connection_t* c, uint8_t n) {
  for (uint8_t i = 0; i < n; i++) {
    const tulo_media_t* m = c->p_media[i];
    const uint8_t id = m->media_id;
    if (id >= TULO_MEDIA_MAX) continue;
    // Works only because the media are visited in ascending order: the lower media's entry must
    // already be filled. With ids 0, 1 and 2 linked, media 0 sees link 1, which is not lower, and
    // makes its own sender; media 1 and 2 both see link 0 and share that sender.
    if (m->n_link > 0 && m->p_link[0]->media_id < id && c->p_sender[m->p_link[0]->media_id] != nullptr) {
      c->p_sender[id] = c->p_sender[m->p_link[0]->media_id];
      continue;
    }
    c->sender[id].emplace();
    c->p_sender[id] = &*c->sender[id];
  }
}

// Every media without a record takes its slot's; a video media with links
// hands its record to each link that has none.
void set_ireq(tulo_connection_t* c, uint8_t n, ireq_prm_t* slots, bool snd) {
  // Returns a reference to the media's pointer, so an assignment through rec writes into the media
  // itself.
  auto rec = [snd](tulo_media_t* m) -> ireq_prm_t*& { return snd ? m->snd.p_ireq_prm : m->rcv.p_ireq_prm; };
  for (uint8_t i = 0; i < n; i++) {
    tulo_media_t* m = c->p_media[i];
    // A linked media normally has its record before its own turn comes, and then keeps it. With
    // linked videos 0 and 1, video 0 takes slots[0] and hands it to 1, so slots[1] stays unused
    // and both work on one record.
    if (rec(m) == nullptr && m->media_id < TULO_MEDIA_MAX) rec(m) = &slots[m->media_id];
    if (m->media_type != TULO_MEDIA_VIDEO) continue;
    for (uint8_t l = 0; l < m->n_link; l++)
      if (rec(m->p_link[l]) == nullptr) rec(m->p_link[l]) = rec(m);
  }
}

[[nodiscard]] int32_t register_event(tulo_connection_t* c) {
  if (c->p_ctr == nullptr || c->p_ctr->evq == nullptr) return -1;
  tulo_ev_obj_t ev{};
  // The size travels with the pointer because connection_periodic_event_cb compares it before it
  // casts the pointer back.
  tulo_obj_t module{c, sizeof(tulo_connection_t)};
  tulo_obj_t none{nullptr, 0};
  tulo_ev_set_event(&ev, connection_periodic_event_cb, &module, &none);
  tulo_evq_time_info_t ti;
  tulo_evq_set_time_info(&ti, TUEVQ_TYPE_PERIODIC, nullptr, TULO_CONN_EV_INTVAL_US);
  const int32_t ret = tulo_evq_register_event(c->p_ctr->evq, &ti, &ev, nullptr, &c->ev_periodic);
  dblog_printf(TAG, DBLOG_INFO,
               "tulo_connection_init[%d]: registered event: connection_periodic_event_cb: intval_us: %d\n",
               c->connect_id, TULO_CONN_EV_INTVAL_US);
  return ret;
}

// Releases what init made so far, in fin's order; the media are freed
// without a fin result to report.
int32_t release(tulo_connection_t* c, bool stop_at_failure) {
  // Each media fin overwrites ret, so the unregister result survives only when there are no media.
  // The event goes first because its callback works on c, which is deleted at the end.
  int32_t ret = 1;
  if (c->ev_periodic.unit != TUEVQ_UNIT_NONE && c->p_ctr != nullptr && c->p_ctr->evq != nullptr)
    ret = tulo_evq_unregister_event(c->p_ctr->evq, &c->ev_periodic);
  for (tulo_obj_t& s : c->arrays.sync) {
    if (s.ptr != nullptr) tulo_sync_destroy(&s);
    s = tulo_obj_t{nullptr, 0};
  }
  for (uint32_t i = 0; i < TULO_MEDIA_MAX; i++) {
    if (c->p_media[i] == nullptr) continue;
    // Read before the fin, since the error line below still needs the id afterwards.
    const uint8_t id = c->p_media[i]->media_id;
    ret = tulo_media_fin(c->p_media[i]);
    c->p_media[i] = nullptr;
    if (ret != 1) {
      dblog_printf(TAG, DBLOG_ERR, "tulo_media_fin[%u]: error\n", id);
      // This early return leaves c, the remaining media, the sender-report record and the senders
      // in place; the entry just handled is already null.
      if (stop_at_failure) return -1;
    }
  }
  // Freed after the media, which reach this record through the arrays given to them at init.
  if (c->arrays.p_sr_cmn != nullptr) rtcpsend_sr_cmn_fin(c->arrays.p_sr_cmn);
  c->arrays.p_sr_cmn = nullptr;
  tulo_connection_destroy_senders(c);
  delete c;
  return ret;
}

}  // namespace

// Each pass takes the first entry left, clears the later entries equal to it, then resets the slot
// whose address matches. With entries {S0, S0, S2} it destroys S0 at i = 0, skips i = 1, destroys
// S2 and returns 2. A second call finds only nulls and returns 0.
uint32_t tulo_connection_destroy_senders(tulo_connection_t* conn) {
  if (conn == nullptr) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < TULO_MEDIA_MAX; i++) {
    media_sender_t* snd = conn->p_sender[i];
    if (snd == nullptr) continue;
    for (uint32_t j = i + 1; j < TULO_MEDIA_MAX; j++)
      if (conn->p_sender[j] == snd) conn->p_sender[j] = nullptr;
    conn->p_sender[i] = nullptr;
    // The owner's slot is the one that holds it: only it is destroyed.
    for (std::optional<media_sender_t>& slot : conn->sender)
      if (slot.has_value() && &*slot == snd) {
        slot.reset();
        n++;
      }
  }
  return n;
}

int32_t tulo_connection_init(tulo_connection_t** out, uint32_t connect_id, tulo_ctr_ctx_t* ctr, tulo_ses_db_t* ses_db) {
  if (out == nullptr || ses_db == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  // The braces value-initialize the object, so the pointers start null and release can run after
  // any later step fails.
  auto* c = new (std::nothrow) tulo_connection_t{};
  if (c == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_connection_init: malloc error[%d][%s]\n", ENOMEM, tulo_strerror(ENOMEM));
    return -1;
  }
  c->connect_id = connect_id;
  c->p_ctr = ctr;
  c->p_ses_db = ses_db;
  dblog_printf(TAG, DBLOG_INFO, "tulo_connection_init: connection_id[%d]\n", connect_id);

  const uint32_t period = ses_db->bl_bonding != 0 ? TULO_CONN_SYNC_INTVAL_BONDING_US : TULO_CONN_SYNC_INTVAL_US;
  for (tulo_obj_t& s : c->arrays.sync) {
    tulo_sync_create_t rec{connect_id, period, &s};
    tulo_obj_t obj{&rec, sizeof rec};
    (void)tulo_sync_create(&obj);  // the record is made right here: only a malformed one is refused
  }
  c->arrays.p_sr_cmn = rtcpsend_sr_cmn_init(static_cast<uint8_t>(connect_id));
  // The comma expression runs release, discards its result and returns -1. The same form serves
  // each later failure.
  if (c->arrays.p_sr_cmn == nullptr) return release(c, false), -1;

  const uint8_t n = ses_db->n_media < TULO_MEDIA_MAX ? ses_db->n_media : TULO_MEDIA_MAX;
  for (uint8_t i = 0; i < n; i++)
    if (tulo_media_init(&c->p_media[i], ses_db->media_word[i], static_cast<uint8_t>(connect_id), ctr, ses_db,
                        &c->arrays) != 1)
      return release(c, false), -1;
  for (uint8_t i = 0; i < n; i++) c->p_media[i]->p_conn = c;

  // The links must exist before set_senders and set_ireq, which both read them to decide what is
  // shared.
  if (ses_db->bl_bonding != 0) link_same_type(c, n);
  pair_video_audio(c, n);
  set_senders(c, n);

  if ((ses_db->flg_sndrcv & TULO_MEDIA_RCV) != 0) {
    if (register_event(c) != 1) return release(c, false), -1;
    set_ireq(c, n, c->ireq_rcv, false);
  }
  if ((ses_db->flg_sndrcv & TULO_MEDIA_SND) != 0) set_ireq(c, n, c->ireq_snd, true);
  *out = c;
  return 1;
}

// Unless a media fin fails, conn is deleted here and the caller's pointer is dead afterwards.
int32_t tulo_connection_fin(tulo_connection_t* conn) {
  if (conn == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  dblog_printf(TAG, DBLOG_INFO, "tulo_connection_fin[%d]", conn->connect_id);
  return release(conn, true);
}

int32_t connection_periodic_event_cb(tulo_ev_obj_t* ev) {
  if (ev == nullptr || ev->module.ptr == nullptr || ev->module.size != sizeof(tulo_connection_t)) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  rcv_dec_frame_schedule(static_cast<tulo_connection_t*>(ev->module.ptr));
  return 1;
}
