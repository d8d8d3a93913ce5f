/*
 * Stops one side of a media on request and answers with an acknowledgement that carries the
 * result. The handler checks the message and builds an answer preset to refusal, then either stops
 * at once or, for a closing send side with frames still queued, stores the request in the media's
 * send state and returns. In that case the drain check, called again and again, later finishes the
 * stop from the stored values. Both ways meet in stopchannel_excute, which copies the counters,
 * stops the side, releases its codec place and clears the state, in that order.
 */
#include "tulo/control/tulo_trans_stopchannel.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "tulo/control/tulo_fo_snd.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_media_start.h"
#include "tulo/control/tulo_media_stat.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/control/tulo_session.h"
#include "tulo/control/tulo_trans_pktdata.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/logpkt.h"
#include "tulo/runtime/tulo_codec_info.h"

namespace {

constexpr const char* TAG = "TU_CNF";

const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }

// Writes nothing when the media has no session data or no packet log. With the send bit set the
// line goes to the send log alone; otherwise it is repeated for each receive destination in use.
template <typename... A>
void logpkt_line(const tulo_media_t* m, uint32_t flg, const char* fmt, A... a) {
  logpkt_t* lp = m->p_ses_db != nullptr ? m->p_ses_db->p_logpkt : nullptr;
  if (lp == nullptr) return;
  if ((flg & TULO_MEDIA_SND) != 0) {
    logpkt_snd_write(lp, m->media_id, m->connect_id, fmt, a...);
    return;
  }
  // The count is capped because d selects a destination: a larger n_dst would run past the
  // TULO_MEDIA_DST_NUM entries.
  const uint32_t n = m->rcv.n_dst < TULO_MEDIA_DST_NUM ? m->rcv.n_dst : TULO_MEDIA_DST_NUM;
  for (uint32_t d = 0; d < n; d++) logpkt_rcv_write(lp, m->media_id, m->connect_id, d, fmt, a...);
}

void now_parts(long* sec, long* usec) {
  tmv now{};
  tmv_get(&now);
  *sec = static_cast<long>(now.sec);
  *usec = static_cast<long>(now.usec);
}

// Returns the stop's result, not that of sending the message. m is null when a request is refused
// before its media is known, and then the packet log gets no line; without a session or its
// control context no message goes out.
[[nodiscard]] int32_t send_ack(tulo_session_t* s, tulo_media_t* m, tulo_ack_stopchannel_msg_t* ack) {
  // The type is taken from the answer itself, since m may be null here.
  const uint8_t type = tulo_media_type(tulo_media_word(ack->cmn.media_type, ack->cmn.media_index));
  dblog_printf(TAG, DBLOG_INFO, "    ACK_STOPCHANNEL[%s]    m:%d c:%u s:%u ACK_SENT ret %d", tulo_media_name(type),
               ack->cmn.media_index, 0u, ack->flg_sndrcv, ack->result);
  if (m != nullptr) {
    long sec = 0, usec = 0;
    now_parts(&sec, &usec);
    logpkt_line(m, ack->flg_sndrcv, "%ld.%06ld      ACK_STOPCHANNEL_CHECK  m:%d c:%u s:%u ACK_SENT ret %d", sec, usec,
                m->media_id, m->connect_id, ack->flg_sndrcv, ack->result);
  }
  // a refused send is logged there
  if (s != nullptr && s->p_ctr != nullptr) (void)tulo_fo_snd_ack_stopchannel(s->p_ctr->msg_api, ack);
  return ack->result;
}

// The result starts at -1, so a path that returns early answers with a refusal without setting
// anything.
tulo_ack_stopchannel_msg_t ack_of(uint16_t media_word, uint32_t flg_sndrcv, uint32_t stop_reason) {
  tulo_ack_stopchannel_msg_t ack{};
  tulo_msg_set_tulomsg_cmn(&ack.cmn, TUMSGID_TULOCNF_ACK_STOPCHANNEL, media_word, 0, TULO_MSG_NONE);
  ack.flg_sndrcv = flg_sndrcv;
  ack.result = -1;
  ack.stop_reason = stop_reason;
  return ack;
}

// Whether m's send side still holds frames the pushes handed over: in the
// send ring (an original not yet sent) or in the packet ring.
bool frames_queued(tulo_media_t* m) {
  return !m->snd.held_lists.empty() || (m->snd.p_sender != nullptr && m->snd.p_sender->unsent_frames(m, nullptr) > 0);
}

// The end of the drain (or a stop of the instance's Stop that found
// nothing queued): the frames still queued are dropped and counted, the
// last statistics say how many, then the stop runs and is answered.
int32_t stop_after_drain(tulo_session_t* s, tulo_media_t* m, uint32_t flg_sndrcv, uint32_t stop_reason) {
  // Read before it is cleared, as it selects the log text. It is cleared even if the stop then
  // fails; left set, the next drain check would run the stop and answer a second time.
  const bool drained = m->snd.bl_stop_drain != 0;
  m->snd.bl_stop_drain = 0;
  (void)tulo_trans_stopchannel_last(m, drained ? "within the stop's drain" : "(no drain)");
  // Flags and reason came in by value, so the answer keeps them although the stop may wipe the
  // stored copies in m->snd.
  tulo_ack_stopchannel_msg_t ack = ack_of(tulo_media_get_word(m), flg_sndrcv, stop_reason);
  (void)stopchannel_excute(m, flg_sndrcv, &ack);  // its result is in the ack sent below
  return send_ack(s, m, &ack);
}

}  // namespace

void stopchannel_param_reset_all(tulo_media_t* m) {
  if (m == nullptr) return;
  // Serves only as a holder for the fields that survive. A field that must outlive a stop has to
  // be added both here and in the restoring list below, or it silently returns to its default.
  tulo_media_t keep{};
  keep.media_id = m->media_id;
  keep.media_type = m->media_type;
  keep.connect_id = m->connect_id;
  keep.p_ctr = m->p_ctr;
  keep.p_ses_db = m->p_ses_db;
  keep.p_conn_arrays = m->p_conn_arrays;
  keep.p_conn = m->p_conn;
  keep.bl_snd_log = m->bl_snd_log;
  keep.bl_rcv_log = m->bl_rcv_log;
  keep.p_plot_snd = m->p_plot_snd;
  for (uint32_t d = 0; d < TULO_MEDIA_DST_NUM; d++) {
    keep.p_plot_rate[d] = m->p_plot_rate[d];
    keep.p_plot_ratio[d] = m->p_plot_ratio[d];
  }
  keep.p_plot_rcv = m->p_plot_rcv;
  keep.snd.p_lowrate_ctrl = m->snd.p_lowrate_ctrl;
  keep.snd.p_ireq_prm = m->snd.p_ireq_prm;
  keep.rcv.p_ireq_prm = m->rcv.p_ireq_prm;
  keep.rcv.n_dst = m->rcv.n_dst;
  keep.n_link = m->n_link;
  for (uint32_t l = 0; l < TULO_MEDIA_LINK_MAX; l++) keep.p_link[l] = m->p_link[l];
  keep.p_partner_audio = m->p_partner_audio;
  keep.p_partner_video = m->p_partner_video;

  // Rebuilding in place runs the members' destructors and leaves the object at the same address,
  // so pointers to it stay usable.
  std::destroy_at(m);
  std::construct_at(m);
  m->media_id = keep.media_id;
  m->media_type = keep.media_type;
  m->connect_id = keep.connect_id;
  m->p_ctr = keep.p_ctr;
  m->p_ses_db = keep.p_ses_db;
  m->p_conn_arrays = keep.p_conn_arrays;
  m->p_conn = keep.p_conn;
  m->bl_snd_log = keep.bl_snd_log;
  m->bl_rcv_log = keep.bl_rcv_log;
  m->p_plot_snd = keep.p_plot_snd;
  for (uint32_t d = 0; d < TULO_MEDIA_DST_NUM; d++) {
    m->p_plot_rate[d] = keep.p_plot_rate[d];
    m->p_plot_ratio[d] = keep.p_plot_ratio[d];
  }
  m->p_plot_rcv = keep.p_plot_rcv;
  m->snd.p_lowrate_ctrl = keep.snd.p_lowrate_ctrl;
  m->snd.p_ireq_prm = keep.snd.p_ireq_prm;
  m->rcv.p_ireq_prm = keep.rcv.p_ireq_prm;
  m->rcv.n_dst = keep.rcv.n_dst;
  m->n_link = keep.n_link;
  for (uint32_t l = 0; l < TULO_MEDIA_LINK_MAX; l++) m->p_link[l] = keep.p_link[l];
  m->p_partner_audio = keep.p_partner_audio;
  m->p_partner_video = keep.p_partner_video;
}

int32_t stopchannel_excute(tulo_media_t* m, uint32_t flg_sndrcv, tulo_ack_stopchannel_msg_t* ack) {
  if (m == nullptr || ack == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  const char* t = mname(m);
  // Only the two low bits choose the side: 6 gives 2 and goes on, 4 gives 0 and 7 gives 3, both
  // refused.
  const uint32_t side = flg_sndrcv & 3;
  ack->result = -1;
  if (side == 0) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STOPCHANNEL m:%d c:%u s:%u Invalid flag  ", m->media_id, m->connect_id,
                 flg_sndrcv);
    return -1;
  }
  if (side == 3) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STOPCHANNEL[%s] m:%d c:%u s:%u Stop both SND and RCV is not permitted", t,
                 m->media_id, m->connect_id, flg_sndrcv);
    return -1;
  }
  // A repeated stop of the receive side ends here with -1, because the first one cleared its bit.
  if ((m->ch_flg_sndrcv.load() & side) == 0) {
    dblog_printf(TAG, DBLOG_ERR,
                 "CNFTULO_STOPCHANNEL: m:%d c:%u  Attempt to stop inactive channel: flg_sndrcv:%u ch_flg_sndrcv:%d",
                 m->media_id, m->connect_id, flg_sndrcv, static_cast<int32_t>(m->ch_flg_sndrcv.load()));
    return -1;
  }
  dblog_printf(TAG, DBLOG_INFO, "CNFTULO_STOPCHANNEL[%s]    m:%d c:%u s:%d INITIATED", t, m->media_id, m->connect_id,
               static_cast<int32_t>(flg_sndrcv));
  long sec = 0, usec = 0;
  now_parts(&sec, &usec);
  logpkt_line(m, side, "%ld.%06ld  CNFTULO_STOPCHANNEL        m:%d c:%u s:%d INITIATED\n", sec, usec, m->media_id,
              m->connect_id, static_cast<int32_t>(flg_sndrcv));
  // Copied before the stop because the receive branch below zeroes these records. Only destination
  // 0 is reported; 7 packets recovered by ARQ and 3 by FEC give rpkts 10.
  if (side == TULO_MEDIA_RCV) {
    const tulo_media_dst_stat_t& st = m->dst_stat[0];
    ack->lpkts = st.lost_pkts;
    ack->rpkts = st.arq_recovered + st.fec_recovered;
    ack->pkts = st.rcv_pkts;
    ack->dpkts = st.disordered;
  }
  if (tulo_media_stop(m, side) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "stopchannel_excute[%s]: m:%d c:%u tulo_media_stop error", t, m->media_id,
                 m->connect_id);
    return -1;
  }

  dblog_printf(TAG, DBLOG_INFO, "stopchannel_param_reset[%s][%u]", t, m->connect_id);
  // Stays 1 when no codec place is held. A failed release changes the answer but does not keep the
  // side from being cleared.
  int32_t r = 1;
  // The record is rewritten through the group's sender, which a same-type
  // link's send path still reads it under. The release above joined every
  // thread it had to.
  media_sender_t* grp = tulo_media_group_sender(m);
  if (side == TULO_MEDIA_SND) {
    // The release needs synccod_snd and its id, so it comes before the clearing that drops them.
    if (m->synccod_snd != nullptr) r = tulo_codec_info_del_snd_media(m->synccod_snd, m->synccod_snd_id);
    if (grp != nullptr) {
      grp->end_send(m);
    } else {
      m->ch_flg_sndrcv.fetch_and(~TULO_MEDIA_SND);
      tulo_media_snd_clear(m);
      m->synccod_snd = nullptr;
    }
  } else {
    if (m->synccod_rcv != nullptr) r = tulo_codec_info_del_rcv_media(m->synccod_rcv, m->synccod_rcv_id);
    m->ch_flg_sndrcv.fetch_and(~TULO_MEDIA_RCV);
    tulo_media_rcv_clear(m);
    m->synccod_rcv = nullptr;
    // Runs over the whole array, not just n_dst entries, and zeroes current and previous records
    // together, so neither keeps counts from before the stop.
    for (uint32_t d = 0; d < TULO_MEDIA_DST_NUM; d++) {
      m->dst_stat[d] = tulo_media_dst_stat_t{};
      m->dst_stat_prev[d] = tulo_media_dst_stat_t{};
      m->dst_fps[d] = tulo_media_dst_fps_t{};
    }
  }
  // The full reset waits until both sides are inactive; with the other side still running it would
  // wipe that side's state too.
  if (m->ch_flg_sndrcv.load() == 0) {
    if (grp != nullptr)
      grp->reset_media(m, stopchannel_param_reset_all);
    else
      stopchannel_param_reset_all(m);
  }
  ack->result = r;
  return r;
}

int32_t tulo_trans_stopchannel(tulo_obj_t* arg, tulo_obj_t* prms) {
  tulo_channel_msg_t cm;
  if (TULO_SESSION_CHANNEL_MSG(TAG, arg, prms, &cm) != 1) return -1;
  auto [s, in, hdr] = cm;
  const auto req = cm.record<tulo_stopchannel_msg_t>();
  // Built before the checks so that each refusal below has an answer to send.
  tulo_ack_stopchannel_msg_t ack =
      ack_of(tulo_media_word(hdr->media_type, hdr->media_index), req.flg_sndrcv, req.stop_reason);
  if (tulo_msgid_check(TAG, in->msgid, in->src_task_id, in->dst_task_id, in->size) != 1)
    return send_ack(s, nullptr, &ack);
  // Only connection 0 is accepted, and the index is bounded before it is used to look up the
  // media.
  if (hdr->conn_id != 0 || hdr->media_index >= TULO_MEDIA_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STOPCHANNEL: m:%d c:%u invalid media_id or cid", hdr->media_index,
                 hdr->conn_id);
    return send_ack(s, nullptr, &ack);
  }
  tulo_media_t* m = tulo_session_get_media(s, hdr->media_index);
  if (m == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return send_ack(s, nullptr, &ack);
  }
  // Another request ends a drain at once: the first is answered first.
  if (m->snd.bl_stop_drain != 0) (void)stop_after_drain(s, m, m->snd.stop_drain_flg, m->snd.stop_drain_reason);
  // A request with both bits set does not match, so it skips the drain and is refused in
  // stopchannel_excute.
  if (req.stop_reason == TULO_STOP_REASON_CLOSE && (req.flg_sndrcv & 3) == TULO_MEDIA_SND && tulo_media_is_snd(m)) {
    // Only the media's 1 ms event, which sends the rest, ends a drain.
    if (frames_queued(m) && m->ev_periodic.unit != TUEVQ_UNIT_NONE) {
      // The request is gone by the time the drain ends, so its flags and reason are stored for the
      // later stop and answer.
      m->snd.bl_stop_drain = 1;
      m->snd.stop_drain_flg = req.flg_sndrcv;
      m->snd.stop_drain_reason = req.stop_reason;
      tmv now{};
      tmv_get(&now);
      tmv_add_usec(&now, TULO_STOP_DRAIN_US, &m->snd.stop_drain_end);
      dblog_printf(TAG, DBLOG_INFO, "CNFTULO_STOPCHANNEL[%s] m:%d c:%u: the queued frames go first, for at most %u ms",
                   mname(m), m->media_id, m->connect_id, TULO_STOP_DRAIN_US / 1000);
      tulo_media_kick(m);
      // Nothing has been acknowledged yet; the answer leaves when the drain ends.
      return 1;
    }
    return stop_after_drain(s, m, req.flg_sndrcv, req.stop_reason);
  }
  (void)stopchannel_excute(m, req.flg_sndrcv, &ack);  // its result is in the ack sent below
  return send_ack(s, m, &ack);
}

uint32_t tulo_trans_stopchannel_last(tulo_media_t* m, const char* why) {
  if (m == nullptr) return 0;
  uint32_t ts = 0;
  // ts is handed on only if the ring held frames, since otherwise it is just the initial 0. With 3
  // frames in the ring and 2 from the held lists, dropped is 5.
  const uint32_t in_ring = m->snd.p_sender != nullptr ? m->snd.p_sender->unsent_frames(m, &ts) : 0;
  // The held lists are read out of the packet ring here; the stop finds none.
  const uint32_t dropped = in_ring + tulo_trans_drop_held_lists(m, in_ring > 0 ? &ts : nullptr);
  if (dropped != 0)
    dblog_printf(TAG, DBLOG_WARNING,
                 "CNFTULO_STOPCHANNEL[%s] m:%d c:%u: %u frame(s) the pushes handed over not sent %s: dropped at stop",
                 mname(m), m->media_id, m->connect_id, dropped, why);
  // Runs for a count of 0 as well, so the last statistics are written even when nothing was lost.
  media_log_snd_last(m, dropped);
  return dropped;
}

bool tulo_trans_stopchannel_drain(tulo_media_t* m, const tmv* now) {
  if (m == nullptr || now == nullptr || m->snd.bl_stop_drain == 0) return false;
  // Waits only while frames remain and the deadline lies ahead. A drain begun at 10.200 s has its
  // end at 10.700 s: at 10.699 s it still waits, at exactly 10.700 s the comparison gives 0 and
  // the stop runs.
  if (frames_queued(m) && tmv_cmp(now, &m->snd.stop_drain_end) < 0) return false;
  tulo_session_t* s = m->p_ses_db != nullptr ? m->p_ses_db->p_self : nullptr;
  (void)stop_after_drain(s, m, m->snd.stop_drain_flg, m->snd.stop_drain_reason);  // answered there
  return true;
}
