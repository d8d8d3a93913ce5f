/*
 * Creates and destroys the per-index media object, resets its send and receive halves, and
 * switches ARC on and off while the media runs. The media holds the state, and a sender works from
 * what it is handed: tulo_media_send_config builds the full description, tulo_media_send_configure
 * later passes on just the live part. Code that changes a value read by tulo_media_send_live
 * therefore has to call the latter for the sender to learn of it, as both ARC switches do at the
 * end of their send branch. A media starts with tulo_media_init and ends with tulo_media_fin,
 * which frees it.
 */
#include "tulo/control/tulo_media.h"

#include <cerrno>
#include <memory>
#include <new>

#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_lowrate.h"
#include "tulo/control/tulo_media_start.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/media/arc/rtpchannel_arc.h"
#include "tulo/media/cond/rtcprecv_cond.h"
#include "tulo/media/arq/rtpchannel_arq.h"
#include "tulo/media/enc/enc_task.h"
#include "tulo/media/fec/rtpchannel_fec.h"
#include "tulo/rtp/rtcp_app_qos.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/logpkt.h"
#include "tulo/runtime/logplot.h"
#include "tulo/runtime/tulo_codec_info.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_MEDIA";

const char* name(const tulo_media_t* m) { return tulo_media_name(m->media_type); }

// Takes the pointer by reference and nulls it, so a second call on the same field does nothing.
void del_plot(logplot_data_t*& d) {
  if (d != nullptr) logplot_del_data(d);
  d = nullptr;
}

}  // namespace

#ifndef NDEBUG
// Exists in builds without NDEBUG. Each thread has its own record, zeroed at its first use, so no
// lock is needed to read or change it.
media_snd_held_t& media_snd_held() {
  thread_local media_snd_held_t h{};
  return h;
}
#endif

// The connection's sender for this index wins; the media's own is the fallback for a media without
// a connection, with an index out of range or with an empty slot. Null when neither exists.
media_sender_t* tulo_media_group_sender(const tulo_media_t* m) {
  if (m == nullptr) return nullptr;
  if (m->p_conn != nullptr && m->media_id < TULO_MEDIA_MAX && m->p_conn->p_sender[m->media_id] != nullptr)
    return m->p_conn->p_sender[m->media_id];
  return m->snd.p_sender;
}

// Resets the send half by destroying and rebuilding it in place. Its address does not change, so
// the field addresses given out in tulo_media_send_config still point at the same fields
// afterwards.
void tulo_media_snd_clear(tulo_media_t* m) {
  if (m == nullptr) return;
  // The low-rate control lives until fin; the intra-request record is the
  // connection's, fixed at its creation.
  lowrate_ctrl_t* keep_lr = m->snd.p_lowrate_ctrl;
  ireq_prm_t* keep_ireq = m->snd.p_ireq_prm;
  // The caller must already hold the sender's lock. The link is cleared first because p_sender is
  // part of what is destroyed next.
  if (media_sender_t* snd = m->snd.p_sender; snd != nullptr) {
    snd->assert_held();
    snd->clear_link(m->media_id);
  }
  std::destroy_at(&m->snd);
  std::construct_at(&m->snd);
  m->snd.p_lowrate_ctrl = keep_lr;
  m->snd.p_ireq_prm = keep_ireq;
}

// The same in-place reset for the receive half; the destination count and the intra-request record
// are carried across it.
void tulo_media_rcv_clear(tulo_media_t* m) {
  if (m == nullptr) return;
  const uint32_t keep_dst = m->rcv.n_dst;
  ireq_prm_t* keep_ireq = m->rcv.p_ireq_prm;
  std::destroy_at(&m->rcv);
  std::construct_at(&m->rcv);
  m->rcv.n_dst = keep_dst;
  m->rcv.p_ireq_prm = keep_ireq;
}

// Returns 1 with the new media in *out, or -1 with *out untouched. The controller, session and
// connection array pointers are only stored: they stay the caller's, and tulo_media_fin does not
// free them.
int32_t tulo_media_init(tulo_media_t** out, uint16_t media_word, uint8_t connect_id, tulo_ctr_ctx_t* ctr,
                        tulo_ses_db_t* ses_db, tulo_conn_arrays_t* conn_arrays) {
  if (out == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  auto* m = new (std::nothrow) tulo_media_t{};
  if (m == nullptr) {
    // A nothrow new reports failure by null alone, so the error number for the log is set by hand.
    const int e = ENOMEM;
    dblog_printf(TAG, DBLOG_ERR, "tulo_media_init: malloc error[%d][%s]\n", e, tulo_strerror(e));
    return -1;
  }
  m->media_type = tulo_media_type(media_word);
  m->media_id = tulo_media_index(media_word);
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c media[%s] media_id %d", TULO_FN3, name(m), m->media_id);
  m->connect_id = connect_id;
  m->p_ctr = ctr;
  m->p_ses_db = ses_db;
  m->p_conn_arrays = conn_arrays;
  *out = m;
  return 1;
}

// Null counts as done and gives 1. Both sides are stopped before anything is freed, and the
// pointer is invalid after the call.
int32_t tulo_media_fin(tulo_media_t* m) {
  if (m == nullptr) return 1;
  dblog_printf(TAG, DBLOG_INFO, "tulo_media_fin: media_id[%d]\n", m->media_id);
  // teardown: a side that fails to stop is logged and freed below
  if (tulo_media_is_snd(m)) (void)tulo_media_stop(m, TULO_MEDIA_SND);
  // teardown: a side that fails to stop is logged and freed below
  if (tulo_media_is_rcv(m)) (void)tulo_media_stop(m, TULO_MEDIA_RCV);
  if (m->snd.p_lowrate_ctrl != nullptr) {
    lowrate_ctrl_fin(m->snd.p_lowrate_ctrl);
    m->snd.p_lowrate_ctrl = nullptr;
  }
  if (m->bl_snd_log != 0 || m->bl_rcv_log != 0) {
    del_plot(m->p_plot_snd);
    for (uint32_t d = 0; d < TULO_MEDIA_DST_NUM; d++) {
      del_plot(m->p_plot_rate[d]);
      del_plot(m->p_plot_ratio[d]);
    }
    del_plot(m->p_plot_rcv);
    if (m->p_ses_db != nullptr && m->p_ses_db->p_logpkt != nullptr)
      logpkt_close_file(m->p_ses_db->p_logpkt, m->media_id, m->connect_id);
  }
  delete m;
  return 1;
}

// Packs the FEC state into four bits: bit 0 is FEC on, bit 1 renumbering, bits 2 and 3 the low two
// bits of bl_fec_mode_hi. With renumbering on and a mode of 2 the result is 1 + 2 + 8 = 11; the
// largest is 15. A media that does not send reports a plain 1.
uint8_t tulo_media_qos_fec_nibble(const tulo_media_t* m) {
  if (!fec_on(m->qos[Q_FEC])) return 0;
  if (!tulo_media_is_snd(m)) return 1;
  return static_cast<uint8_t>(1 + 2 * (renumbering_on(m->snd.renumbering) ? 1 : 0) + 4 * (m->snd.bl_fec_mode_hi & 0x3));
}

int32_t tulo_media_set_qos_stat(tulo_media_t* m) {
  if (m == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  const uint8_t fec = tulo_media_qos_fec_nibble(m);
  const uint32_t ses_arc_mode = m->p_ses_db != nullptr ? m->p_ses_db->arc_mode : 0;
  // The mode is shifted up by one so that mode 0 with ARC on reads as 1 and differs from the 0 of
  // ARC off.
  const uint8_t arc = m->qos[Q_ARC] == ARC_QOS_OFF ? 0 : static_cast<uint8_t>((ses_arc_mode + 1) % 256);
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d] arc_mode 0x%x, qos[Q_ARC] %d, p_ses_db->arc_mode %d", TULO_FN3,
               name(m), m->media_id, arc, static_cast<int32_t>(m->qos[Q_ARC]), static_cast<int32_t>(ses_arc_mode));
  if (m->p_rtcp_s == nullptr) return 1;  // a media without RTCP session reports nothing
  return rtcp_set_qos_stat(m->p_rtcp_s, TULO_VERSION_WORD, static_cast<uint8_t>(m->qos[Q_ARQ]), fec, arc,
                           static_cast<uint8_t>(m->qos[Q_SYC]), static_cast<uint8_t>(m->qos[Q_SHP]),
                           static_cast<uint8_t>(m->qos[Q_PPR]));
}

int32_t tulo_media_arc_start(tulo_media_t* m) {
  if (m == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  // Read once, before either branch writes the field: a media that both sends and receives needs
  // the old value for its second test.
  const uint32_t arc = m->qos[Q_ARC];
  int32_t result = 1;
  if (tulo_media_is_snd(m) && !arc_on(arc)) {
    m->qos[Q_ARC] = ARC_QOS_ON;
    media_qos_init_prm_t prm{};
    prm.media = m;
    prm.conn_tbl = m->p_ses_db != nullptr ? m->p_ses_db->p_self : nullptr;
    prm.arc_cmn = m->p_ses_db != nullptr ? m->p_ses_db->p_ratectl_cmn : nullptr;
    prm.arc_mode = m->p_ses_db != nullptr ? m->p_ses_db->arc_mode : 0;
    prm.arc_log_on = m->p_ses_db != nullptr ? static_cast<int32_t>(m->p_ses_db->testmode) : 0;
    prm.status = 1;
    result = rtpchannel_arc_init(prm);
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c media[%s] media_id %d, snd ARC init %s", TULO_FN3, name(m), m->media_id,
                 result == 1 ? "success" : "fail");
    // Without its object the send side keeps the rate rules of ARC off (a
    // new maximum rate sets the total rate), as a media start would.
    if (result != 1) m->qos[Q_ARC] = arc;
    // Runs after success and failure alike, so the sender sees the final ARC mode and whether an
    // object exists.
    tulo_media_send_configure(m);
  }
  if (tulo_media_is_rcv(m) && !arc_on(arc)) {
    m->qos[Q_ARC] = ARC_QOS_ON;
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c media[%s] media_id %d, rcv ARC init %s", TULO_FN3, name(m), m->media_id,
                 "success");
  }
  return result;
}

int32_t tulo_media_arc_stop(tulo_media_t* m) {
  if (m == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  // The send branch overwrites the field, so the receive branch has to test this copy or it would
  // be skipped on a two-way media.
  const uint32_t arc = m->qos[Q_ARC];
  if (tulo_media_is_snd(m) && arc != ARC_QOS_OFF) {
    m->qos[Q_ARC] = ARC_QOS_OFF;
    // The object leaves the media before it is freed.
    tulo_obj_t arc_obj = m->snd.p_arc;
    media_sender_t::set_arc(m, tulo_obj_t{nullptr, 0});
    // Names only the ARC object: the other QoS objects and the shapers stay.
    media_qos_fin_prm_t prm{m, nullptr, nullptr, &arc_obj, nullptr, 0};
    rtpchannel_arq_fin(prm);
    rtpchannel_arc_fin(prm);
    rtpchannel_fec_fin(prm);
    shaper_media_fin(prm);
    tulo_media_send_configure(m);
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c media[%s:%d] snd ARC fin", TULO_FN3, name(m), m->media_id);
  }
  if (tulo_media_is_rcv(m) && arc != ARC_QOS_OFF) {
    m->qos[Q_ARC] = ARC_QOS_OFF;
    // The receive side just drops its reference; nothing is freed here.
    m->rcv.rcv_arc = tulo_obj_t{nullptr, 0};
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c media[%s:%d] rcv ARC fin", TULO_FN3, name(m), m->media_id);
  }
  return 1;
}

// Each atomic is loaded on its own, so the values need not all stem from the same instant.
send_live_t tulo_media_send_live(const tulo_media_t* m) {
  send_live_t v;
  const tulo_media_snd_t& s = m->snd;
  v.bl_snd = tulo_media_is_snd(m) ? 1 : 0;
  v.bl_encode = s.bl_encode.load();
  // 1 only while the send entry of this media's table row names the local source; without a
  // session or with an index out of range it is 0.
  v.bl_own_stream = m->p_ses_db != nullptr && m->media_id < TULO_MEDIA_MAX &&
                            m->p_ses_db->ses_mcu_tbl[m->media_id][0] == TULO_MCU_LOCAL
                        ? 1
                        : 0;
  v.cur_rate = s.cur_rate.load();
  v.max_rate = s.max_rate.load();
  v.snd_rate_meas = s.snd_rate_meas.load();
  v.buftime_us = s.buftime_us.load();
  v.cond_state = s.cond_state.load();
  v.rtt_us = s.rtt_us.load(std::memory_order_relaxed);
  v.rtt_max_us = s.rtt_max_us.load(std::memory_order_relaxed);
  v.adup_cur = s.adup_cur;
  v.aarc_copies = s.aarc_copies;
  v.arc_mode = m->qos[Q_ARC];
  v.bl_arc = s.p_arc.ptr != nullptr ? 1 : 0;
  v.fecenc = s.p_fecenc.ptr;
  return v;
}

send_config_t tulo_media_send_config(tulo_media_t* m) {
  send_config_t c;
  send_setup_t& u = c.setup;
  tulo_media_snd_t& s = m->snd;
  u.media_id = m->media_id;
  u.media_type = m->media_type;
  u.connect_id = m->connect_id;
  // Empty slots are skipped and the ids packed together: links {A, null, B} give two entries, A
  // and B.
  for (uint32_t i = 0; i < m->n_link && i < TULO_MEDIA_LINK_MAX; i++)
    if (m->p_link[i] != nullptr) u.link_id[u.n_link++] = m->p_link[i]->media_id;
  u.p_rtp = m->p_rtp;
  u.p_rtcp = m->p_rtcp;
  u.p_rtcp_s = m->p_rtcp_s;
  u.shp_mode = m->qos[Q_SHP];
  u.fec_mode = m->qos[Q_FEC];
  u.bl_ringbuf = s.bl_ringbuf;
  u.renumbering = s.renumbering;
  u.bl_srtp = m->bl_srtp;
  u.srtp_addlen = m->srtp_addlen;
  u.srtcp_trailer_len = s.srtcp_trailer_len;
  // A clock rate of 0 means that no send codec is set yet.
  u.clock_rate = m->synccod_snd != nullptr ? enc_codec_clock_rate(m->synccod_snd->codec_id) : 0;
  u.shp_ref_del = s.shp_ref_del;
  u.shp_turbo = s.shp_turbo;
  u.bl_shp_value = s.bl_shp_value;
  u.shp_value = s.shp_value;
  u.rtp_bktsize = s.snd_value_a;
  u.rtcp_bktsize = s.snd_value_b;
  u.init_rate = s.init_rate;
  u.bl_share_ring = s.bl_share_ring;
  if (m->p_ses_db != nullptr) {
    u.logpkt = m->p_ses_db->p_logpkt;
    u.test_loss_value = m->p_ses_db->test_loss_value;
    u.backlog_shm = m->p_ses_db->shm;
  }
  u.bl_backlog = m->synccod_snd != nullptr && m->p_ses_db != nullptr ? 1 : 0;
  u.bl_host_events = m->p_ctr != nullptr && m->p_ctr->usr_cb != nullptr ? 1 : 0;
  // The lambda captures nothing and gets the media back through kick_ctx, so the media must
  // outlive any use of it.
  u.kick = [](void* ctx) { tulo_media_kick(static_cast<tulo_media_t*>(ctx)); };
  u.kick_ctx = m;
  // These are addresses inside the media, not copies; they end with the media.
  u.marks =
      send_marks_t{&s.bl_wait_idr, &s.bl_drop_p, &s.last_sent_seq, &s.send_errno, &s.avg_pktsize, &m->snd_frame_cnt};
  c.live = tulo_media_send_live(m);
  return c;
}

// Does nothing without a sender. It addresses the media's own p_sender, not the one
// tulo_media_group_sender would pick.
void tulo_media_send_configure(const tulo_media_t* m) {
  if (m != nullptr && m->snd.p_sender != nullptr) m->snd.p_sender->configure(m->media_id, tulo_media_send_live(m));
}

// Wakes the controller's event queue once for a burst of kicks: the caller that turns the flag
// from 0 to 1 goes on, and the others return until the flag is 0 again.
void tulo_media_kick(tulo_media_t* m) {
  if (m == nullptr || m->kick.exchange(1) != 0) return;
  if (m->p_ctr != nullptr && m->p_ctr->evq != nullptr) tulo_evq_wake(m->p_ctr->evq);
}
