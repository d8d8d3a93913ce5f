/*
 * Rates a sending media's channel as Good, Bad or VeryBad and adapts the sending to it. Other code
 * and the receiver-report timeout here store per-cause flags; the check takes the worst flag as
 * the candidate, applies waiting times, and then commits the change. A commit may start or stop
 * AARC on the partner audio, sends a notice to the user callback and reconfigures sending. For
 * video, a change also leads to an attempt to resend recent packets in a burst and to raise or
 * release the shaper's rate. Flags and state are changed under the media's condition mutex, if it
 * has one.
 */
#include "tulo/media/cond/rtcprecv_cond.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

#include "tulo/control/tulo_host_ev.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_media_cb.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/media/arc/rtpchannel_arc.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/logpkt.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_CRCV_";
// A video's peer must report at least this version before a change of its condition may start or
// stop AARC.
constexpr uint32_t kPeerVerAarc = 0x03010000;
// Floor of the time left for a burst or a boost: a full ring, or a queue
// delay beyond the receiver buffer, must not divide by zero or less.
constexpr int64_t kTimeLeftMinUs = 100000;

const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }
bool tmv_set(const tmv& t) { return t.sec != 0 || t.usec != 0; }

// A media without a session database gets the default limits. The static object lets both cases
// return a reference.
const tulo_cond_conf_t& cond(const tulo_media_t* m) {
  static const tulo_cond_conf_t defaults{};
  return m->p_ses_db != nullptr ? m->p_ses_db->cond_conf : defaults;
}

// Without a mutex the returned lock is empty and holds nothing. The mutex is recursive, so a
// thread that already holds it can take it again.
std::unique_lock<std::recursive_mutex> lock_cond(tulo_media_t* m) {
  if (m->snd.cond_mutex == nullptr) return {};
  return std::unique_lock<std::recursive_mutex>(*m->snd.cond_mutex);
}

// Bounds the loops over p_link by the array's size, whatever n_link says.
uint32_t links(const tulo_media_t* m) { return std::min<uint32_t>(m->n_link, TULO_MEDIA_LINK_MAX); }

// The worst cause decides: flags of 0, 1, 0, 2 and 0 give 2, VeryBad. Good comes back only once
// every flag is 0.
uint32_t sub_max(const tulo_media_t* m) {
  uint32_t n = 0;
  for (uint32_t v : m->snd.cond_sub) n = std::max(n, v);
  return n;
}

uint32_t peer_ver(const tulo_media_t* m) { return m->rmt_tulo_ver != 0 ? m->rmt_tulo_ver : m->peer_version; }

// The first other link that sends and is not VeryBad, with its margin rate.
tulo_media_t* reference_link(tulo_media_t* m, int64_t* margin) {
  // When no link qualifies, margin is left as the caller set it.
  for (uint32_t i = 0; i < links(m); ++i) {
    tulo_media_t* o = m->p_link[i];
    if (o == nullptr || !tulo_media_is_snd(o) || o->snd.cond_state >= COND_VERYBAD) continue;
    const int64_t t = static_cast<int32_t>(o->snd.cur_rate);
    const int64_t s = static_cast<int32_t>(o->snd.snd_rate_meas);
    *margin = std::max(t / 2, t - s + s / 2);
    // The margin is the unused rate plus half of the measured rate, but at least half of the
    // current rate. With t at 1000 and s at 600 it is max(500, 400 + 300) = 700; with s at 1400 it
    // is max(500, 300) = 500.
    return o;
  }
  return nullptr;
}

void log_sub_changed(tulo_media_t* m, uint32_t c) {
  const uint32_t* f = m->snd.cond_sub;
  dblog_printf(TAG, DBLOG_INFO, "CHANNEL_CONDITION[%s:%d]: COND_SUB_CHANGED: %d %s: flags dlsr %d rtt %d loss %d rr %d rate %d\n",
               mname(m), m->media_id, c, rtcprecv_cond_name(c), f[COND_SUB_DLSR], f[COND_SUB_RTT],
               f[COND_SUB_LOSS], f[COND_SUB_RR], f[COND_SUB_AARC]);
}

// The walks in burst pass over an entry that fails this test and carry on with the next slot.
bool eligible(const ringbuf_ent_t& e) {
  return e.exist != 0 && e.state == RINGBUF_ST_SENT && e.bl_resend == 0 && e.resend_cnt < 0 && e.bl_parity == 0;
}

struct burst_result {
  int64_t time_left_us;
  int64_t queued;
  uint32_t shp_rate_rtp;  // the requested RTP shaping rate, read with the rest
};

// Step 7 of the classifier, under the send lock (the sender's resend, v its
// view of m's ring and of ref's): time left, bytes waiting and the burst
// re-queue.
burst_result burst(tulo_media_t* m, const media_sender_t::resend_view_t& v, uint32_t c, uint32_t n, tulo_media_t* ref,
                   int64_t margin, const tmv& now) {
  // Works in two passes over the same packets: the first adds up their bytes, the second queues
  // them again, and between the two the rate needed is compared with the other link's margin. The
  // time left and the bytes waiting are returned even when nothing is resent, as boost needs them.
  media_snd_assert_held(m);
  ringbuf_t* rb = v.ring;
  burst_result r{};
  // Time left is the receiver's buffer time less the delay already in the queue.
  int64_t w = static_cast<int64_t>(m->snd.buftime_us) - static_cast<int64_t>(rb->queue_delay_us);
  int64_t q = ringbuf_get_unsent_size(rb);
  if (ref != nullptr) {
    const int64_t rtt = std::min<int64_t>(static_cast<int32_t>(ref->snd.rtt_max_us), static_cast<int32_t>(ref->snd.rtt_us));
    int32_t off = 0;
    if (v.link_ring != nullptr) (void)ringbuf_get_sync_rtt_offset(v.link_ring, &off);  // none: 0
    // The other link can shorten the time left but not extend it. With 700000 left, an RTT of
    // 80000 and an offset of 30000, the result is 650000; an offset of 100000 changes nothing.
    w += std::min<int64_t>(0, off - rtt);
  }
  w = std::max(kTimeLeftMinUs, w);

  const uint32_t* f = m->snd.cond_sub;
  const uint32_t ref_c = ref != nullptr ? ref->snd.cond_state.load() : COND_GOOD;
  // A burst needs a step down from Good, a reference link in a better state than n (no link counts
  // as Good), and a DLSR, RR or RTT flag. Loss or rate flags alone do not start one.
  const bool send_burst = c == COND_GOOD && ref_c < n &&
                          (f[COND_SUB_DLSR] != 0 || f[COND_SUB_RR] != 0 || f[COND_SUB_RTT] != 0);
  if (send_burst && rb->entnum > 0) {
    ringbuf_ent_t* start = nullptr;
    const int32_t ack = rtpchannel_arc_get_ack_seq(m->snd.p_arc);
    if (ack >= 0) {
      // Start right after the last acknowledged packet. The cast wraps the sequence number: 65535
      // is followed by 0.
      ringbuf_ent_t* e = ringbuf_search_seq(rb, static_cast<uint16_t>(ack + 1));
      if (e != nullptr && e->exist != 0) start = e;
    }
    if (start == nullptr) {
      // With no usable acknowledgement, go back by time: three RTCP intervals, or less if RTT is
      // the only one of the three flags set and the largest RTT is shorter. An interval of 1000000
      // and an rtt_max_us of 400000 give 400 ms rather than 3 seconds.
      uint32_t p = 3u * m->rtcp_intval_us;
      if (f[COND_SUB_RTT] != 0 && f[COND_SUB_DLSR] == 0 && f[COND_SUB_RR] == 0)
        p = std::min(p, m->snd.rtt_max_us.load());
      tmv from{};
      tmv_sub_usec(&now, p, &from);
      start = ringbuf_search_sent_after(rb, &from);
    }
    // The walk goes round the ring's slots (entsize), not over the count
    // of entries held: once the oldest are deleted the held entries sit
    // anywhere in the ring.
    const uint32_t size = rb->entsize;
    // cur_idx is one past the newest slot. Adding size first keeps the unsigned sum from going
    // below zero: with cur_idx 0 and size 512 the newest is 511.
    const uint32_t newest = (rb->cur_idx + size - 1u) % size;
    // A start outside the slot array walks nothing. Otherwise the walk ends at a free slot, after
    // the newest slot, when fn returns false, or after one full round.
    auto walk = [&](ringbuf_ent_t* from, auto&& fn) {
      if (from == nullptr || from < rb->ent || from >= rb->ent + size) return;
      uint32_t i = static_cast<uint32_t>(from - rb->ent);
      for (uint32_t k = 0; k < size; ++k) {
        ringbuf_ent_t& e = rb->ent[i];
        if (e.exist == 0) break;
        if (eligible(e) && !fn(e)) break;
        if (i == newest) break;
        i = (i + 1) % size;
      }
    };
    const uint32_t ovh = m->srtp_addlen;
    int64_t d = 0;
    ringbuf_ent_t* first = nullptr;
    // Dry run: nothing is queued yet, so the burst can still be refused as a whole.
    walk(start, [&](ringbuf_ent_t& e) {
      d += e.pktsize + ovh;
      if (first == nullptr) first = &e;
      return true;
    });
    // Bytes per second needed to send both the burst and the backlog in the time left. With d
    // 300000, q 200000 and w 650000 that is about 769230, logged as 6153 kbps after dividing by
    // 125. The conversion saturates instead of overflowing.
    const int64_t rate = tulo_trunc_sat<int32_t>(static_cast<double>(d + q) / (static_cast<double>(w) / 1000000.0));
    // The margin limits the burst only when there is a reference link; without one the packets are
    // queued at whatever rate results.
    if (ref != nullptr && rate > margin) {
      dblog_printf(TAG, DBLOG_WARNING,
                   "CHANNEL_CONDITION[%s:%d]: cannot insert previous packets. %d bytes newrate > other media's margin "
                   "rate: %d > %d kbps",
                   mname(m), m->media_id, static_cast<int32_t>(d), static_cast<int32_t>(rate / 125),
                   static_cast<int32_t>(margin / 125));
    } else if (first != nullptr) {
      logpkt_t* lp = m->p_ses_db != nullptr ? m->p_ses_db->p_logpkt : nullptr;
      const bool shaped = media_sender_t::resend_paced(m);
      int64_t sum = 0;
      uint32_t cnt = 0;
      walk(first, [&](ringbuf_ent_t& e) {
        media_snd_assert_held(m);  // the walk runs inside the sender's resend
        // A packet that cannot be queued again is left out and the walk goes on.
        if (m->snd.p_sender->requeue(m, &e, -1, now, 0) != 1) return true;
        ++cnt;
        if (lp != nullptr && m->bl_snd_log != 0)
          logpkt_snd_write(lp, m->media_id, m->connect_id,
                           "%ld.%06ld ######## sender burst mode seq %5u size %5d no.%3d resend ######\n",
                           static_cast<long>(now.sec), static_cast<long>(now.usec), e.seq,
                           static_cast<int32_t>(e.pktsize + ovh), cnt);
        uint32_t sent = 0;
        const int32_t rc = m->snd.p_sender->pace_resend(m, &sent);
        // 0 leaves the packet to the shaper, so its full size is counted; 1 counts the bytes
        // reported in sent; -4 ends the walk. Other results add nothing and move on to the next
        // packet.
        if (rc == 0) {
          sum += e.pktsize + ovh;  // the shaper sends it
          return true;
        }
        if (rc == -4) {
          dblog_printf(TAG, DBLOG_ERR, "%s[%s:%d]: terminated sending", "rtcprecv_check_channel_condition",
                       mname(m), m->media_id);
          return false;
        }
        if (rc == 1) sum += sent;
        return true;
      });
      // Add the burst to the backlog so that boost works out its rate with these bytes included.
      q += sum;
      int32_t age_ms = 0;
      (void)tmv_sub_2msec(&now, &first->sent_time, &age_ms);  // for the log line only
      dblog_printf(TAG, DBLOG_WARNING,
                   "CHANNEL_CONDITION[%s:%d]: insert previous %d packets. %d bytes from seq(%d) %d ms before",
                   mname(m), m->media_id, cnt, static_cast<int32_t>(sum), first->seq, age_ms);
      // Tell the shaper about the added bytes, which the walk itself only summed. The total is
      // capped to fit the uint32_t field.
      if (shaped && sum > 0) {
        rtpchannel_shp_add_packets(m, shp_pkt_info_t{static_cast<uint32_t>(std::min<int64_t>(sum, UINT32_MAX)), 0});
      }
    }
  }
  r.time_left_us = w;
  r.queued = q;
  r.shp_rate_rtp = v.shp_rate_rtp;
  return r;
}

// burst's arguments and result through the sender's resend.
struct burst_call_t {
  tulo_media_t* m;
  uint32_t c;
  uint32_t n;
  tulo_media_t* ref;
  int64_t margin;
  const tmv* now;
  burst_result r;
};

// Adapts burst to the callback form that resend takes, and leaves the result in the context for
// boost to read.
void burst_walk(void* ctx, const media_sender_t::resend_view_t& v) {
  auto* b = static_cast<burst_call_t*>(ctx);
  b->r = burst(b->m, v, b->c, b->n, b->ref, b->margin, *b->now);
}

// Raises the shaping rate on a step down from Good and releases it on the return to Good. A step
// from Bad to VeryBad matches neither branch, so the rate set earlier stays in force.
void boost(tulo_media_t* m, uint32_t c, uint32_t n, tulo_media_t* ref, int64_t margin, const burst_result& b) {
  if (m->qos[Q_SHP] == 0) return;
  const uint32_t ref_c = ref != nullptr ? ref->snd.cond_state.load() : COND_GOOD;
  const uint32_t cur = b.shp_rate_rtp;
  if (c == COND_GOOD && n != COND_GOOD && ref_c < n) {
    // The rate that empties the backlog within the time left: 500000 bytes in 650000 microseconds
    // need about 769230 bytes per second.
    int64_t rate = tulo_trunc_sat<int32_t>(static_cast<double>(b.queued) /
                                           (static_cast<double>(b.time_left_us) / 1000000.0));
    if (ref != nullptr && rate > margin) {
      dblog_printf(TAG, DBLOG_WARNING,
                   "CHANNEL_CONDITION[%s:%d]: cannot change shaper boost mode. %d bytes new shaping rate > other "
                   "media's margin rate: %d > %d kbps.",
                   mname(m), m->media_id, static_cast<int32_t>(b.queued), static_cast<int32_t>(rate / 125),
                   static_cast<int32_t>(margin / 125));
      return;
    }
    // Not below the current rate, then capped at half of max_rate, and the cap wins. A need of
    // 900000 with cur at 600000 and max_rate at 1600000 gives 800000.
    rate = std::min<int64_t>(std::max<int64_t>(rate, cur), m->snd.max_rate / 2);
    dblog_printf(TAG, DBLOG_WARNING,
                 "CHANNEL_CONDITION[%s:%d]: shaper boost mode: %d -> %d (kbps) time_left %d (ms) datasize %d",
                 mname(m), m->media_id, static_cast<int32_t>(cur / 125), static_cast<int32_t>(rate / 125),
                 static_cast<int32_t>(b.time_left_us / 1000), static_cast<int32_t>(b.queued));
    // -1 for a media whose start left it without its shaper: no boost to set
    (void)shaper_media_set_fixed_rate(m, true, true, static_cast<uint32_t>(std::max<int64_t>(rate, 0)));
  } else if (n == COND_GOOD) {
    dblog_printf(TAG, DBLOG_INFO, "CHANNEL_CONDITION[%s:%d]: back to normal condition: shaper boost mode OFF: %d (kbps)",
                 mname(m), m->media_id, static_cast<int32_t>(cur / 125));
    (void)shaper_media_set_fixed_rate(m, true, false, 0);  // -1 as above
  }
}

}  // namespace

// An unknown value gives "?" here, while rtcprecv_cond_notice treats it as VeryBad.
const char* rtcprecv_cond_name(uint32_t c) {
  static const char* const names[] = {"Good", "Bad", "VeryBad"};
  return c < 3 ? names[c] : "?";
}

uint32_t rtcprecv_cond_notice(uint32_t c) {
  static const uint32_t codes[] = {TULIB_NOTICE_COND_GOOD, TULIB_NOTICE_COND_BAD, TULIB_NOTICE_COND_VERYBAD};
  return codes[std::min<uint32_t>(c, 2)];
}

// Stores the flag and nothing more; the media's state follows at the next
// rtcprecv_check_channel_condition.
int32_t rtcprecv_set_cond_flag(tulo_media_t* m, uint32_t k, uint32_t value) {
  if (m == nullptr || k >= COND_SUB_NUM) return -1;
  if (m->snd.cond_sub[k] == value) return 1;
  auto lk = lock_cond(m);
  m->snd.cond_sub[k] = value;
  return 1;
}

// Sets four causes at once and leaves the rate flag, COND_SUB_AARC, as it is.
int32_t rtcprecv_set_cond_flags(tulo_media_t* m, uint32_t value) {
  if (m == nullptr) return -1;
  auto lk = lock_cond(m);
  for (uint32_t k : {COND_SUB_RTT, COND_SUB_LOSS, COND_SUB_DLSR, COND_SUB_RR}) m->snd.cond_sub[k] = value;
  return 1;
}

// Commits a new condition. nc is a request: when AARC starts on the partner audio, the state
// stored and reported becomes VeryBad even if Bad was asked for.
int32_t rtcprecv_set_condition_aarc(tulo_media_t* m, uint32_t nc) {
  if (m == nullptr) return -1;
  std::vector<tulo_media_t*> stop_other;
  {
    auto lk = lock_cond(m);
    const uint32_t oc = m->snd.cond_state;
    if (oc == nc) return 1;
    tulo_media_t* audio = m->p_partner_audio;
    if (m->media_type == TULO_MEDIA_VIDEO && audio != nullptr && peer_ver(m) >= kPeerVerAarc &&
        nc != COND_GOOD) {
      bool both_bad = false;
      int64_t best = 0;
      for (uint32_t i = 0; i < links(m); ++i) {
        tulo_media_t* o = m->p_link[i];
        if (o == nullptr) continue;
        // Another link in VeryBad rules out starting AARC for this one. If this link is going to
        // VeryBad too, AARC on the other link's audio is also ended, but only noted here because
        // our lock is held.
        if (o->snd.cond_state == COND_VERYBAD) {
          both_bad = true;
          if (nc == COND_VERYBAD && o->p_partner_audio != nullptr && arc_on(o->p_partner_audio->qos[Q_ARC])) {
            dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: stop other [%s:%d] AARC because both link is very bad",
                         TULO_FN3, mname(m), m->media_id, mname(o), o->media_id);
            stop_other.push_back(o->p_partner_audio);
          }
        }
        if (o->snd.cond_state == COND_GOOD) best = std::max<int64_t>(best, static_cast<int32_t>(o->snd.total_rate));
      }
      const int64_t own = static_cast<int32_t>(m->snd.total_rate);
      const int64_t diff = static_cast<int32_t>(static_cast<uint32_t>((best - own) * 8));
      // AARC needs this link below its start rate and a Good link ahead by more than the
      // configured difference. The rates are in bytes, so 250000 against 100000 is a difference of
      // 1200000 bits per second.
      if (!both_bad && own < static_cast<int64_t>(m->snd.start_vrate_byte) && diff > cond(m).aarc_start_diff_bps) {
        if (tulo_media_start_aarc(audio, std::max(audio->snd.max_rate.load(), m->snd.end_vrate_byte)) == 1)
          nc = COND_VERYBAD;
      } else {
        // The conditions for AARC do not hold, so one that may be running from an earlier change
        // is stopped.
        tulo_media_stop_aarc(audio);
      }
    }
    tulo_ctr_ctx_t* c = m->p_ctr;
    if (c != nullptr && c->usr_cb != nullptr) {
      uint32_t code = rtcprecv_cond_notice(nc);
      // The callback runs with the condition lock held and before cond_state is stored, so a
      // handler that reads the state still sees the old one.
      c->usr_cb(c->usr_cb_ctx, TULIB_EV_NOTICE, &code, sizeof code, m->media_id);
      const uint32_t* f = m->snd.cond_sub;
      dblog_printf(TAG, DBLOG_WARNING,
                   "CHANNEL_CONDITION[%s:%d]: COND_CHANGED: %d %s->%s: flags dlsr %d rtt %d loss %d rr %d rate %d \n",
                   mname(m), m->media_id, nc, rtcprecv_cond_name(oc), rtcprecv_cond_name(nc), f[COND_SUB_DLSR],
                   f[COND_SUB_RTT], f[COND_SUB_LOSS], f[COND_SUB_RR], f[COND_SUB_AARC]);
    }
    m->snd.cond_state = nc;
    tulo_media_send_configure(m);
    if (m->snd.bl_shp_value != 0) {
      (void)shaper_media_set_boost(m, nc == COND_GOOD);  // -1 only without a shaper mode: nothing to boost
    }
  }
  // Outside this media's lock: stopping another link's AARC writes that
  // link's rate flag under its own lock.
  for (tulo_media_t* a : stop_other) tulo_media_stop_aarc(a);
  return 1;
}

// Returns the state in force after the check, or 0 for a media that cannot be classified: one that
// does not send, has no links or has no ring.
uint32_t rtcprecv_check_channel_condition(tulo_media_t* m) {
  if (m == nullptr || !tulo_media_is_snd(m) || m->n_link == 0 || m->snd.p_sender == nullptr ||
      !m->snd.p_sender->has_ring(m))
    return 0;
  const uint32_t c = m->snd.cond_state;
  uint32_t n = 0;
  {
    auto lk = lock_cond(m);
    n = sub_max(m);
    // A partial recovery is ignored: at VeryBad, a worst flag of Bad keeps VeryBad. The state gets
    // better only by going straight to Good.
    if (n == c || (n > 0 && n < c)) {
      // Log a change of flags once while the state itself stands still; cond_sub_prev remembers
      // what was last logged.
      if (c != COND_GOOD && !std::equal(std::begin(m->snd.cond_sub), std::end(m->snd.cond_sub),
                                        std::begin(m->snd.cond_sub_prev))) {
        log_sub_changed(m, c);
        std::copy(std::begin(m->snd.cond_sub), std::end(m->snd.cond_sub), std::begin(m->snd.cond_sub_prev));
      }
      return c;
    }
  }
  tmv now{};
  tmv_get(&now);
  const tulo_cond_conf_t& cc = cond(m);
  tulo_media_t* ref = nullptr;
  int64_t margin = INT64_MAX;
  if (n == COND_GOOD) {
    int32_t ms = 0;
    // Going back to Good waits for a minimum time since the last step down, so a brief recovery
    // does not flip the state. With a limit of 5000 ms, 3200 ms keeps the old state. If the two
    // times cannot be compared, there is no wait.
    const int32_t hold = c == COND_BAD ? cc.bad_min_cont_time_ms : cc.vbad_min_cont_time_ms;
    if (tmv_set(m->snd.cond_bad_start) && tmv_sub_2msec_check(&now, &m->snd.cond_bad_start) == 1 &&
        tmv_sub_2msec(&now, &m->snd.cond_bad_start, &ms) == 1 && ms < hold)
      return c;
    m->snd.cond_bad_start = tmv{};
  } else {
    int32_t ms = 0;
    // A step down has to wait until the media has run for idle_time_sec, and a missing or unusable
    // start time blocks it. Whole seconds are compared: for a limit of 5, 4999 ms is too early and
    // 5000 ms is enough.
    if (!tmv_set(m->start_time) || tmv_sub_2msec_check(&now, &m->start_time) != 1 ||
        tmv_sub_2msec(&now, &m->start_time, &ms) != 1 || ms / 1000 < cc.idle_time_sec)
      return c;
    if (m->media_type == TULO_MEDIA_VIDEO) ref = reference_link(m, &margin);
    // A step from Bad to VeryBad passes here as well and restarts the minimum time.
    m->snd.cond_bad_start = now;
  }
  rtcprecv_set_condition_aarc(m, n);
  // Read the state again rather than return n, as the commit may have raised it. Audio stops here,
  // without burst or boost.
  if (m->media_type != TULO_MEDIA_VIDEO) return m->snd.cond_state;

  // burst and boost get the state from before the commit and the candidate n, since they act on
  // the step between the two.
  burst_call_t bc{m, c, n, ref, margin, &now, {}};
  (void)m->snd.p_sender->resend(m, ref, burst_walk, &bc);  // the ring checked above: tuCtrM frees it
  boost(m, c, n, ref, margin, bc.r);
  const uint32_t now_c = m->snd.cond_state;
  // Raise the four flags to the stored state, so that each has to be cleared before sub_max can
  // report Good again.
  if (now_c != COND_GOOD) rtcprecv_set_cond_flags(m, now_c);
  return now_c;
}

// Works out when rtcprecv_check_rr_timeout next has something to find, so a caller can set a
// timer. Returns 1 with due filled in, or 0 when there is no deadline.
int32_t rtcprecv_rr_timeout_due(tulo_media_t* m, const tmv* now, tmv* due) {
  if (m == nullptr || now == nullptr || due == nullptr) return 0;
  if (m->snd.cond_sub[COND_SUB_RR] == COND_VERYBAD || !tulo_media_is_snd(m)) return 0;
  const tulo_cond_conf_t& cc = cond(m);
  auto at = [due](const tmv& base, int64_t ms) {
    // One millisecond is added because the check tests for more than the limit. From 10.500000
    // with a limit of 3000 ms, due is 13.501000.
    const int64_t t = base.usec + (ms + 1) * 1000;
    *due = tmv{base.sec + t / 1000000, static_cast<int32_t>(t % 1000000)};
  };
  tmv t{};
  if (m->p_rtcp != nullptr && rtpstack_rtcp_get_report_rcv_time(m->p_rtcp, &t) == 1) {
    int32_t d = 0;
    // Already past the last limit, or times that cannot be compared: due at once, matching the
    // VeryBad verdict in the check.
    if (tmv_sub_2msec_check(now, &t) != 1 || tmv_sub_2msec(now, &t, &d) != 1 || d > cc.rr_vbad_start_ms) {
      *due = *now;
      return 1;
    }
    // Aim at the next limit ahead: the Bad one first, then VeryBad once Bad has passed.
    at(t, d > cc.rr_bad_start_ms ? cc.rr_vbad_start_ms : cc.rr_bad_start_ms);
    return 1;
  }
  for (uint32_t i = 0; i < links(m); ++i) {
    tulo_media_t* o = m->p_link[i];
    if (o == nullptr || o->ch_flg_sndrcv.load() == 0 || o->p_rtcp == nullptr) continue;
    tmv ot{};
    if (rtpstack_rtcp_get_report_rcv_time(o->p_rtcp, &ot) != 1) continue;
    if (!tmv_set(m->start_time)) return 0;
    // The -1 cancels the millisecond that at adds, because this limit is reached at exactly
    // idle_time_sec: 5 seconds gives 4999 + 1 = 5000 ms after the start.
    at(m->start_time, static_cast<int64_t>(cc.idle_time_sec) * 1000 - 1);
    return 1;
  }
  return 0;
}

// Judges the age of the last receiver report and reclassifies the media when the flag moves.
void rtcprecv_check_rr_timeout(tulo_media_t* m, const tmv* now) {
  if (m == nullptr || now == nullptr) return;
  const uint32_t r = m->snd.cond_sub[COND_SUB_RR];
  if (r == COND_VERYBAD || !tulo_media_is_snd(m)) return;
  const tulo_cond_conf_t& cc = cond(m);
  tmv t{};
  if (m->p_rtcp != nullptr && rtpstack_rtcp_get_report_rcv_time(m->p_rtcp, &t) == 1) {
    int32_t d = 0;
    // Starting from the old value means a report within the limits leaves the flag alone; this
    // function does not lower it to Good.
    uint32_t v = r;
    if (tmv_sub_2msec_check(now, &t) != 1 || tmv_sub_2msec(now, &t, &d) != 1)
      v = COND_VERYBAD;
    else if (d > cc.rr_bad_start_ms)
      v = d > cc.rr_vbad_start_ms ? COND_VERYBAD : COND_BAD;
    rtcprecv_set_cond_flag(m, COND_SUB_RR, v);
  } else {
    // No report has come in on this media. If another link has received one, the silence is taken
    // as this link's own trouble and counts as VeryBad once the idle time has passed.
    for (uint32_t i = 0; i < links(m); ++i) {
      tulo_media_t* o = m->p_link[i];
      if (o == nullptr || o->ch_flg_sndrcv.load() == 0 || o->p_rtcp == nullptr) continue;
      tmv ot{};
      if (rtpstack_rtcp_get_report_rcv_time(o->p_rtcp, &ot) != 1) continue;
      int32_t ms = 0;
      if (tmv_set(m->start_time) && tmv_sub_2msec_check(now, &m->start_time) == 1 &&
          tmv_sub_2msec(now, &m->start_time, &ms) == 1 && ms / 1000 >= cc.idle_time_sec &&
          m->snd.cond_sub[COND_SUB_RR] != COND_VERYBAD)
        rtcprecv_set_cond_flag(m, COND_SUB_RR, COND_VERYBAD);
      // The first link with a report settles it, even when the idle time is not over yet.
      break;
    }
  }
  // Reclassify only on a change, comparing with the value read on entry.
  if (m->snd.cond_sub[COND_SUB_RR] != r) rtcprecv_check_channel_condition(m);
}
