#include "tulo/media/arc/snd_total_rate.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_fo_snd.h"
#include "tulo/control/tulo_lowrate.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_media_cb.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/media/arc/rc_snd.h"
#include "tulo/media/cond/rtcprecv_cond.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_DSND";

const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }

const rc_snd_t* arc(const tulo_media_t* m) { return tulo_media_obj<rc_snd_t>(m->snd.p_arc); }

uint32_t report_rate(const tulo_media_t* m) {
  uint32_t r = 0;
  rc_snd_get_rpt_rate(arc(m), &r);
  return r;
}

double loss2(const tulo_media_t* m) {
  const ratedb_snd_t* db = media_snd_rates_ctrl(m);
  return db != nullptr ? db->loss2 : 0.0;
}

// The encoder rate a video media may be given, bytes/s: from its minimum
// rate up to its maximum (the host's rate), whatever the reports and the
// repair traffic make of the total.
int64_t enc_bound(const tulo_media_t* m, int64_t v) {
  const int64_t hi = m->snd.max_rate.load();
  if (hi <= 0) return v;
  const int64_t lo = std::min<int64_t>(m->snd.min_rate, hi);
  return std::clamp<int64_t>(v, lo, hi);
}

// The encoder task always hears the rate (and packet size); the host only
// when the rate changed.
void set_encrate(tulo_media_t* m, uint32_t rate, const tmv* now, uint32_t forced) {
  tulo_ctr_ctx_t* c = m->p_ctr;
  const auto bps = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(rate) * 8, UINT32_MAX));
  tmv t{};
  if (now != nullptr)
    t = *now;
  else
    tmv_get(&t);
  const bool tell = c != nullptr && snd_enc_rate_report_due(&m->snd.enc_rate_told, bps,
                                                            static_cast<int64_t>(t.sec) * 1000000 + t.usec, forced != 0);
  tulo_media_snd_t& s = m->snd;
  // The same rate and size again is repeated only while the media sends (it
  // mends a message that was lost on the way); for an idle media it would
  // only wake the main and the encoder task.
  if (!tell && forced == 0 && bps == s.enc_msg_bps && s.rtp_pktsize == s.enc_msg_pktsize &&
      s.snd_rate_meas.load(std::memory_order_relaxed) == 0)
    return;
  const bool sent = tulo_fo_set_encrate(c != nullptr ? c->msg_api : nullptr, tulo_media_get_word(m), m->connect_id,
                                        bps, s.rtp_pktsize, s.max_pktsize, tell ? c->usr_cb : nullptr,
                                        tell ? c->usr_cb_ctx : nullptr) == 1;
  s.enc_msg_bps = sent ? bps : 0;
  s.enc_msg_pktsize = sent ? s.rtp_pktsize : 0;
}

void shaper_rate(tulo_media_t* m) {
  uint32_t rate = m->snd.cur_rate;
  if (m->qos[Q_SHP] > 0 && arc(m) != nullptr) rc_snd_get_snd_rate(arc(m), &rate);
  // The shaper's budget (originals, parity and retransmissions together)
  // never passes the host's rate, whatever the reports made of the total.
  const uint32_t hi = m->snd.max_rate.load();
  if (hi > 0) rate = std::min(rate, hi);
  // -1 for a media without an RTP shaper: nothing to pace
  (void)shaper_media_set_rate(m, true, static_cast<int32_t>(std::min<uint32_t>(rate, INT32_MAX)));
}

void video(tulo_media_t* m, uint32_t rate, const tmv* now, uint32_t forced, bool set_shaper) {
  if (arc_on(m->qos[Q_ARC]) && forced == 0 && arc(m) != nullptr && m->snd.p_lowrate_ctrl != nullptr)
    lowrate_ctrl_exe(m->snd.p_lowrate_ctrl, report_rate(m), loss2(m), now);
  m->snd.cur_rate = rate;
  tulo_media_send_configure(m);
  tulo_connection_t* conn = m->p_conn;
  ratedb_snd_t* db = media_snd_rates_ctrl(m);
  if (conn == nullptr) {
    if (set_shaper) shaper_rate(m);
    return;
  }
  if (now == nullptr) {
    const uint32_t e = conn->enc_rate;
    if (db != nullptr) db->rate_retry = tulo_trunc_sat<int32_t>(db->rate_retry + 0.1 * e);
    const auto nw = static_cast<uint32_t>(enc_bound(m, tulo_trunc_sat<uint32_t>(0.9 * e)));
    m->snd.enc_rate = nw;
    tmv_get(&conn->enc_rate_time);
    set_encrate(m, nw, nullptr, 0);
    dblog_printf(TAG, DBLOG_NOTICE,
                 "%c%c_%c[%s:%d][%u]: emergency rate decradation (preventing shaper overflow), old %d new %d \n",
                 TULO_FN3, mname(m), m->media_id, m->connect_id, e / 125, nw / 125);
    conn->enc_rate = nw;
    if (set_shaper) shaper_rate(m);
    return;
  }
  // Room for the long-term (buffer-time) retransmissions and parity.
  const int64_t other = db != nullptr ? db->rate_other : 0;
  int64_t nw = enc_bound(
      m, std::max<int64_t>(static_cast<int64_t>(rate) - snd_repair_room(db, rate) - other, SND_NEW_DATA_RATE_MIN));
  m->snd.enc_rate = static_cast<uint32_t>(std::min<int64_t>(nw, UINT32_MAX));
  if (tmv_cmp(now, &conn->enc_rate_time) < 0 || conn->enc_rate == 0) {
    dblog_printf(TAG, DBLOG_INFO,
                 "%c%c_%c[%s:%d][%u]: initialize -> total %5d new %5d retry %5d parity %5d, [%ld.%06ld] \n",
                 TULO_FN3, mname(m), m->media_id, m->connect_id, static_cast<int32_t>(rate / 125),
                 static_cast<int32_t>(nw / 125), db != nullptr ? db->rate_retry / 125 : 0,
                 db != nullptr ? db->rate_parity / 125 : 0, static_cast<long>(now->sec),
                 static_cast<long>(now->usec));
    conn->enc_rate_time = *now;
    conn->enc_rate = m->snd.enc_rate;
    set_encrate(m, conn->enc_rate, now, forced);
  } else {
    for (tulo_media_t* o : conn->p_media) {
      if (o == nullptr) continue;
      if (tulo_media_is_snd(o) && o->snd.bl_encode != 0 && o->snd.enc_rate != 0)
        nw = std::min<int64_t>(nw, static_cast<int32_t>(o->snd.enc_rate));
      else
        o->snd.enc_rate = 0;
    }
    nw = enc_bound(m, nw);
    const int64_t d = std::llabs(nw - static_cast<int64_t>(conn->enc_rate));
    int32_t elapsed = 0;
    if (tmv_sub_2usec(now, &conn->enc_rate_time, &elapsed) != 1) {
      dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d][%u]: tmv_sub_2usec error -> diff_us = MAX_INT", TULO_FN3,
                   mname(m), m->media_id, m->connect_id);
      elapsed = INT32_MAX;
    }
    const bool hold = forced == 0 && (elapsed < SND_ENC_RATE_MIN_GAP_US ||
                                      (d < SND_ENC_RATE_MIN_STEP && elapsed < SND_ENC_RATE_HOLD_US));
    if (!hold) {
      conn->enc_rate = static_cast<uint32_t>(std::max<int64_t>(nw, 0));
      set_encrate(m, conn->enc_rate, now, forced);
      conn->enc_rate_time = *now;
    }
  }
  if (set_shaper) shaper_rate(m);
}

// The first video media of the connection with a low-rate controller.
tulo_media_t* lowrate_video(tulo_media_t* m) {
  if (m->p_conn == nullptr) return nullptr;
  for (tulo_media_t* o : m->p_conn->p_media)
    if (o != nullptr && o->media_type == TULO_MEDIA_VIDEO && o->snd.p_lowrate_ctrl != nullptr) return o;
  return nullptr;
}

void audio(tulo_media_t* m, uint32_t rate, uint32_t forced) {
  if (arc_on(m->qos[Q_ARC]) && forced == 0 && arc(m) != nullptr) {
    const int64_t r = report_rate(m);
    const uint32_t b = m->snd.aarc_max;
    if (b == 0) {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: audio_base_rate is 0", TULO_FN3, mname(m), m->media_id);
      return;
    }
    const int32_t copies = tulo_trunc_sat<int32_t>(static_cast<float>(rate) / static_cast<float>(b) + 0.5f);
    const int32_t a = m->snd.adup_num == 0 ? 1 : static_cast<int32_t>(m->snd.adup_num);
    m->snd.aarc_copies = copies > a ? static_cast<uint32_t>(copies - a) : 0;
    tulo_media_send_configure(m);
    int64_t bb = b;
    if (fec_dup(m->qos[Q_FEC])) {
      if (m->snd.dup_factor != 0)
        bb = static_cast<int64_t>(b) * m->snd.dup_factor;
      else
        bb = m->n_link == 0 ? 2 * static_cast<int64_t>(b) : b;
    }
    const int64_t w = r > bb ? r - bb : 0;
    const uint32_t room = static_cast<uint32_t>(std::min<int64_t>(w, UINT32_MAX));
    if (m->bl_lowrate != 0) {
      if (tulo_media_t* v = lowrate_video(m))
        lowrate_ctrl_exe(v->snd.p_lowrate_ctrl, room, loss2(m));
      else {
        m->snd.cur_rate = rate;
        tulo_media_send_configure(m);
        return;
      }
    } else if (m->p_partner_video == nullptr) {
      m->snd.cur_rate = rate;
      tulo_media_send_configure(m);
      return;
    } else {
      tmv now{};
      tmv_get(&now);
      uint32_t value = COND_VERYBAD;
      // Before the first report the room is unknown: AARC's own start (its
      // first total rate) must not end it.
      const bool reported = arc(m)->last_rcv_seq >= 0;
      if (reported && room >= m->snd.end_vrate_byte) {
        if (m->snd.bl_aarc_end_timer == 0) {
          m->snd.bl_aarc_end_timer = 1;
          m->snd.aarc_end_start = now;
        }
        int32_t ms = 0;
        if (tmv_sub_2msec_check(&now, &m->snd.aarc_end_start) == 1 &&
            tmv_sub_2msec(&now, &m->snd.aarc_end_start, &ms) == 1) {
          if (ms >= 0 && static_cast<uint32_t>(ms) >= m->snd.end_counttime) {
            value = COND_GOOD;
            dblog_printf(TAG, DBLOG_NOTICE, "%c%c_%c[%s:%d]: STOP AARC. keep vrate over %u kbps %d ms > threshold %d ms. ",
                         TULO_FN3, mname(m), m->media_id, m->snd.end_vrate_byte * 8 / 1000, ms,
                         m->snd.end_counttime);
          }
        } else {
          m->snd.bl_aarc_end_timer = 0;
          dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c:tmv_sub_2msec error -> too old start time. reset flag.", TULO_FN3);
        }
      } else {
        m->snd.bl_aarc_end_timer = 0;
      }
      rtcprecv_set_cond_flag(m->p_partner_video, COND_SUB_AARC, value);
      if (value == COND_GOOD) tulo_media_stop_aarc(m);
    }
  }
  m->snd.cur_rate = rate;
  tulo_media_send_configure(m);
}

}  // namespace

int64_t snd_repair_room(const ratedb_snd_t* db, uint32_t rate) {
  if (db == nullptr) return 0;
  // The share the repairs had of all the video sent over the receiver's
  // buffer time, not their rates: the room they take of rate. A backlog
  // that leaves late (the sender's thread was held up, the machine was
  // busy) leaves faster than the link carries, originals and repairs
  // alike: subtracted as rates, its repairs took the encoder's rate down
  // to the floor at the first report (for what no link or receiver had
  // shown), while their share stays what the receiver's reports made it.
  // Where the video fills rate, as it does sent on time, both come to the
  // same.
  const int64_t repair = std::max(0, db->rate_retry_bt) + static_cast<int64_t>(std::max(0, db->rate_parity_bt));
  const int64_t sent = db->rate_data_bt;  // originals, parity and retransmissions
  if (repair <= 0 || sent <= 0) return 0;
  const double share = std::min(1.0, static_cast<double>(repair) / static_cast<double>(sent));
  return tulo_trunc_sat<int64_t>(share * rate);
}

bool snd_enc_rate_report_due(snd_enc_rate_told_t* told, uint32_t bps, int64_t now_us, bool forced) {
  const uint32_t was = told->bps;
  const uint32_t step = was / SND_ENC_RATE_REPORT_STEP_DIV;
  const bool rise = bps > was && bps - was >= step;
  if (!rise || forced || was == 0) told->rising = 0;
  bool due = false;
  if (bps == was) {
    due = false;
  } else if (was == 0 || forced) {
    due = true;
  } else if (bps < was) {
    due = was - bps >= step;
  } else if (rise) {
    // A rise is told once it has held: a share that comes back within the
    // hold is not one.
    if (told->rising == 0) {
      told->rising = 1;
      told->rise_since_us = now_us;
    }
    due = now_us - told->rise_since_us >= SND_ENC_RATE_RISE_HOLD_US;
  }
  if (due) {
    told->bps = bps;
    told->rising = 0;
  }
  return due;
}

void snd_set_total_rate(tulo_media_t* m, uint32_t rate, const tmv* now, uint32_t forced, bool set_shaper) {
  if (m == nullptr) return;
  m->snd.total_rate =
      m->snd.total_rate == 0 ? rate : tulo_trunc_sat<uint32_t>(0.1 * rate + 0.9 * m->snd.total_rate);
  if (m->media_type == TULO_MEDIA_VIDEO) {
    video(m, rate, now, forced, set_shaper);
  } else if (m->media_type == TULO_MEDIA_AUDIO) {
    audio(m, rate, forced);
  } else {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: unsupported media. totalrate:%d", TULO_FN3, mname(m),
                 m->media_id, m->connect_id, static_cast<int32_t>(rate / 125));
  }
}
