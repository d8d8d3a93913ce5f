#include "tulo/media/arq/rtpchannel_arq.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstring>

#include "tulo/control/tulo_media.h"
#include "tulo/media/arq/arq_nack.h"
#include "tulo/media/arq/arq_nack_br.h"
#include "tulo/media/arq/arq_snd.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/rtp/rtcprecv.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/logpkt.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_CSND_";
constexpr const char* TAG_COMM = "TU_COMM";
constexpr uint8_t APP_ST_NACK_BR = 10;

logpkt_t* snd_log(const tulo_media_t* m) {
  if (m == nullptr || m->p_ses_db == nullptr || m->p_ses_db->p_logpkt == nullptr) return nullptr;
  logpkt_t* lp = m->p_ses_db->p_logpkt;
  return logpkt_snd_getfile(lp, m->media_id, m->connect_id) != nullptr ? lp : nullptr;
}

__attribute__((format(printf, 2, 3))) void plog(const tulo_media_t* m, const char* format, ...) {
  logpkt_t* lp = snd_log(m);
  if (lp == nullptr) return;
  va_list ap;
  va_start(ap, format);
  logpkt_snd_write_with_arg(lp, m->media_id, m->connect_id, format, ap);
  va_end(ap);
}

long tv_s(const tmv& t) { return static_cast<long>(t.sec); }
long tv_u(const tmv& t) { return static_cast<long>(t.usec); }
bool tmv_zero(const tmv& t) { return t.sec == 0 && t.usec == 0; }

// Total send rate of the media and of its sending links, the largest.
uint32_t link_rate(const tulo_media_t* m) {
  uint32_t r = m->snd.cur_rate;
  for (uint32_t i = 0; i < m->n_link && i < TULO_MEDIA_LINK_MAX; i++) {
    const tulo_media_t* l = m->p_link[i];
    if (l != nullptr && tulo_media_is_snd(l) && l->snd.cur_rate > r) r = l->snd.cur_rate;
  }
  return r;
}

uint32_t nonneg(int32_t v) { return v > 0 ? static_cast<uint32_t>(v) : 0u; }

// Bits set in the bitmap the parser accepted: the numbers the NACK names,
// whatever its request count says.
int32_t bitmap_count(const arq_snd_t* as) {
  int32_t n = 0;
  for (uint32_t w = 0; w < as->bitmap_words; w++) n += __builtin_popcount(tulo::get_be32(as->bitmap + 4 * w));
  return n;
}

// A bit-run NACK is new unless it repeats one that this media or one of
// its links (which share the ring) served already: bonded receivers send
// the same NACK over every link.
bool bitrun_is_new(tulo_media_t* m, arq_snd_t* as, int32_t app_seq) {
  if (m->n_link == 0) {
    as->app_seq = app_seq;
    return true;
  }
  auto seen = [app_seq](const arq_snd_t* a) {
    return a != nullptr && a->app_seq >= 0 && static_cast<uint32_t>(rtp_seq_diff(a->app_seq, app_seq)) <= 9;
  };
  bool fresh = !seen(as);
  for (uint32_t i = 0; fresh && i < m->n_link && i < TULO_MEDIA_LINK_MAX; i++)
    if (m->p_link[i] != nullptr) fresh = !seen(tulo_media_obj<arq_snd_t>(m->p_link[i]->snd.p_arq));
  if (fresh) {
    as->app_seq = app_seq;
    for (uint32_t i = 0; i < m->n_link && i < TULO_MEDIA_LINK_MAX; i++)
      if (m->p_link[i] != nullptr)
        if (arq_snd_t* a = tulo_media_obj<arq_snd_t>(m->p_link[i]->snd.p_arq)) a->app_seq = app_seq;
  }
  return fresh;
}

// The NACK's source as a unicast destination at the media's RTP port, when
// the media is multicast; false otherwise.
[[nodiscard]] bool mcast_dest(const tulo_media_t* m, const rtpchannel_fb_prm_t* fb, sockaddr_storage* out,
                              uint32_t* len) {
  if (m->bl_mcast == 0 || fb->src_addr == nullptr || fb->src_addrlen == 0 || m->r_port == 0 || m->r_port > 0xFFFF)
    return false;
  const auto* sa = static_cast<const sockaddr*>(fb->src_addr);
  const uint16_t port = htons(static_cast<uint16_t>(m->r_port));
  memset(out, 0, sizeof *out);
  if (fb->src_addrlen == sizeof(sockaddr_in) && sa->sa_family == AF_INET) {
    memcpy(out, sa, sizeof(sockaddr_in));
    reinterpret_cast<sockaddr_in*>(out)->sin_port = port;
    *len = sizeof(sockaddr_in);
    return true;
  }
  if (fb->src_addrlen == sizeof(sockaddr_in6) && sa->sa_family == AF_INET6) {
    memcpy(out, sa, sizeof(sockaddr_in6));
    reinterpret_cast<sockaddr_in6*>(out)->sin6_port = port;
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// The copy of the packet that waits in the queue: the entry itself, or the
// spare that carries a copy of the packet sent last.
ringbuf_ent_t* waiting_copy(ringbuf_t* rb, ringbuf_ent_t* e) {
  ringbuf_ent_t* s = rb->return_ent;
  if (!e->bl_resend && s != nullptr && s->exist == 1 && s->bl_resend && s->seq == e->seq && s->ts == e->ts) return s;
  return e;
}

// One destination per waiting packet: the first receiver that asks gets
// it; when another receiver asks too, the packet goes to the group.
void set_dest(ringbuf_t* rb, ringbuf_ent_t* e, const sockaddr_storage& a, uint32_t len) {
  ringbuf_ent_t* w = waiting_copy(rb, e);
  if (w->bl_resend) {
    if (w->dest_addrlen != len || memcmp(w->dest_addr, &a, len) != 0) ringbuf_set_dest_addr(w, nullptr, 0);
    return;
  }
  ringbuf_set_dest_addr(e, &a, len);
}

struct nack_t {
  bool bitrun;
  bool is_new;
  int32_t words;
  int32_t last_seq;  // RTT sample number of a bit-run NACK, -1 none
  uint16_t rseq;     // header reference of a bit-run NACK
  int32_t app_seq;
  int32_t count;  // numbers named
};

struct walk_t {
  tulo_media_t* m;
  arq_snd_t* as;
  ringbuf_t* rb;
  const rtpchannel_fb_prm_t* fb;
  const nack_t* n;
  tmv now;
  int32_t result;
  int32_t frame_end;  // -1 none yet
  int32_t looked;     // ring entries looked at
  int32_t queued;
  bool bounded;  // the walk bound was met
};

bool look(walk_t* w) {
  if (w->looked >= ARQ_NACK_WALK_MAX) {
    w->bounded = true;
    return false;
  }
  w->looked++;
  return true;
}

// Serves one requested number and, for a predicted request, the rest of
// its frame.
void serve(walk_t* w, uint16_t seq, uint32_t nackcnt, uint16_t rseq) {
  tulo_media_t* m = w->m;
  media_snd_assert_held(m);
  arq_snd_t* as = w->as;
  ringbuf_t* rb = w->rb;
  const nack_t& n = *w->n;
  const tmv& now = w->now;
  if (!look(w)) return;
  if (arq_check_arqlimit(as, &now, seq, 0, n.bitrun ? 0 : nackcnt) == TULO_LIMIT) return;
  bool predicted = rtp_seq_diff(seq, rseq) > 0;
  bool extend = predicted;
  bool named = true;  // seq is the number the NACK named, not a packet of its run
  ringbuf_ent_t* e = ringbuf_search_seq(rb, seq);
  if (e == nullptr) return;
  const char* pred = w->frame_end >= 0 ? " predict" : "";
  for (;;) {
    if (e->state != RINGBUF_ST_SENT) return;
    if (m->n_link > 0 && e->bl_other_link && predicted) {
      plog(m, "%ld.%06ld ########  predict rcv nack %u cnt %d prty %d app_seq %u bl_oth_link %d cond %u skip ######\n",
           tv_s(now), tv_u(now), seq, n.bitrun ? e->resend_cnt : static_cast<int32_t>(nackcnt), e->bl_parity,
           n.bitrun ? static_cast<uint32_t>(n.app_seq) : 0u, static_cast<int>(e->bl_other_link), m->snd.cond_state.load());
      return;
    }
    const bool sample = !predicted && ((!n.bitrun && nackcnt == 0) || (n.bitrun && n.last_seq == seq));
    if (sample) {
      tmv st{};
      if (ringbuf_get_sendtime(rb, rseq, &st, 0) == nullptr || tmv_zero(st)) {
        plog(m, "%ld.%06ld ########   rcv nack %u / rseq %u is not set ringbuf -> stop ######\n", tv_s(now), tv_u(now),
             seq, rseq);
        return;
      }
      int32_t d = 0;
      if (tmv_sub_2usec(&now, &st, &d) != 1) {
        dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: tmv_sub_2usec error", TULO_FN3);
        d = 0;
      }
      // Clamped as an RR's round trip is: an old reference must not stop
      // ARQ for good through the RTT/2 rule.
      if (d > 0) arq_set_rtt(as, d);
    } else if (m->n_link == 0 && (!n.bitrun || e->resend_cnt >= 0)) {
      tmv st{};
      if (ringbuf_get_sendtime(rb, seq, &st, 0) == nullptr || tmv_zero(st)) {
        plog(m, "%ld.%06ld ########   rcv nack %u is not set ringbuf -> stop ######\n", tv_s(now), tv_u(now), seq);
        return;
      }
      int32_t d = 0;
      if (tmv_sub_2usec(&now, &st, &d) != 1) {
        dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: tmv_sub_2usec error2", TULO_FN3);
        d = 0;
      }
      if (d < static_cast<int32_t>(as->rtt_us / 2)) {
        plog(m, "%ld.%06ld ########   rcv nack %u intval:%d < rtt / 2 %u -> stop ######\n", tv_s(now), tv_u(now), seq,
             d, as->rtt_us / 2);
        return;
      }
    }
    sockaddr_storage dst;
    uint32_t dstlen = 0;
    if (mcast_dest(m, w->fb, &dst, &dstlen)) set_dest(rb, e, dst, dstlen);
    if (predicted && w->frame_end < 0) {
      if (e->bl_parity) {
        seq = static_cast<uint16_t>(seq + 1);
        named = false;
        if (!look(w)) return;
        e = ringbuf_search_seq(rb, seq);
        if (e == nullptr) return;
        continue;
      }
      if (e->marker) {
        w->frame_end = e->seq;
        extend = false;
      } else {
        int32_t last = -1;
        if (ringbuf_search_frame_last_seq(rb, seq, e->media_ts, &last) == 1)
          w->frame_end = last;
        else
          extend = false;
      }
      if (w->frame_end >= 0) pred = " predict";
    }
    if ((n.bitrun && !n.is_new) || (!n.bitrun && static_cast<int32_t>(nackcnt) <= e->resend_cnt)) {
      plog(m, "%ld.%06ld ########   rcv nack %u cnt %d app_seq %u old app_seq skip ######\n", tv_s(now), tv_u(now), seq,
           n.bitrun ? e->resend_cnt : static_cast<int32_t>(nackcnt), n.bitrun ? static_cast<uint32_t>(n.app_seq) : 0u);
      return;
    }
    // Packets of a predicted run were not named: the limiter counts them
    // whatever the request's count.
    if (!named && arq_check_arqlimit_run(as, &now, seq) == TULO_LIMIT) return;
    if (arq_check_repair(as, &now, seq, e->sndsize) == TULO_LIMIT) return;
    const int32_t q =
        m->snd.p_sender->requeue(m, e, n.bitrun ? 0 : static_cast<int32_t>(nackcnt), now, n.bitrun ? 1 : 0);
    if (q == 1) {
      if (n.bitrun)
        plog(m, "%ld.%06ld ########   rcv nack %u cnt %d prty %d app_seq %u%s insert ######\n", tv_s(now), tv_u(now), seq,
             e->resend_cnt, e->bl_parity, static_cast<uint32_t>(n.app_seq), pred);
      else
        plog(m, "%ld.%06ld ########   rcv nack %u cnt %d prty %d%s insert ######\n", tv_s(now), tv_u(now), seq,
             static_cast<int32_t>(nackcnt), e->bl_parity, pred);
      as->num_arq++;
      arq_use_repair(as, e->sndsize);
      w->queued++;
      // What was queued counts towards the NACK's size.
      if (w->queued > as->req_num) as->req_num = w->queued;
      uint32_t sent = 0;
      const int32_t paced = m->snd.p_sender->pace_resend(m, &sent);
      if (paced == 0) {
        w->result += e->sndsize;  // the shaper sends it
      } else if (paced == -4) {
        dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: terminated sending for predict nack", TULO_FN3,
                     tulo_media_name(m->media_type), m->media_id);
        return;
      }
    } else if (n.bitrun) {
      plog(m, "%ld.%06ld ########   rcv nack %u cnt %d app_seq %u already in ringbuf skip ######\n", tv_s(now),
           tv_u(now), seq, e->resend_cnt, static_cast<uint32_t>(n.app_seq));
    } else {
      plog(m, "%ld.%06ld ########   rcv_nack %u stamp %u nackcnt %d already in ringbuf skip######\n", tv_s(now),
           tv_u(now), seq, e->ts, static_cast<int32_t>(nackcnt));
    }
    // The run ends at the frame end fixed for this NACK.
    if (!extend || w->frame_end < 0 || rtp_seq_diff(static_cast<uint16_t>(w->frame_end), seq) <= 0) return;
    seq = static_cast<uint16_t>(seq + 1);
    named = false;
    predicted = true;
    if (!look(w)) return;
    e = ringbuf_search_seq(rb, seq);
    if (e == nullptr) return;
  }
}

// The walk of one NACK over the ring (media_sender_t::resend, under the
// lock): each number it names in turn, until the walk bound.
void walk_nack(void* ctx, const media_sender_t::resend_view_t& v) {
  auto* w = static_cast<walk_t*>(ctx);
  const nack_t& n = *w->n;
  w->rb = v.ring;
  for (int32_t i = 0; i < n.count && !w->bounded; i++) {
    uint16_t seq = 0;
    uint32_t nackcnt = 0;
    uint16_t rseq = n.rseq;
    if (n.bitrun) {
      if (arq_nack_br_get_seqno(w->as, &seq, n.words) < 0) break;
    } else {
      uint32_t flag = 0;
      if (arq_nack_get_ent(w->as, &seq, &flag, &nackcnt, &rseq) < 0) break;
    }
    serve(w, seq, nackcnt, rseq);
  }
}

}  // namespace

void rtpchannel_arq_log_cb(void* media, const char* format, ...) {
  auto* m = static_cast<tulo_media_t*>(media);
  logpkt_t* lp = snd_log(m);
  if (lp == nullptr || format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  logpkt_snd_write_with_arg(lp, m->media_id, m->connect_id, format, ap);
  va_end(ap);
}

int32_t rtpchannel_arq_init(const media_qos_init_prm_t& prm) {
  tulo_media_t* m = prm.media;
  if (m == nullptr) return -1;
  if (m->qos[Q_ARQ] > 0) {
    arq_snd_t* as = arq_snd_init(m, rtpchannel_arq_log_cb, tulo_media_get_word(m), m->snd.min_rate, m->snd.buftime_us);
    if (as == nullptr) return -1;
    tulo_obj_set(&m->snd.p_arq, as, sizeof(arq_snd_t));
  }
  return 1;
}

void rtpchannel_arq_fin(const media_qos_fin_prm_t& prm) {
  tulo_obj_t* a = prm.arq;
  if (a == nullptr || a->ptr == nullptr) return;
  if (TULO_OBJ_CHECK(a, sizeof(arq_snd_t), TAG_COMM) != 1) return;
  arq_snd_fin(static_cast<arq_snd_t*>(a->ptr));
  *a = tulo_obj_t{nullptr, 0};
}

void rtpchannel_arq_set_rtt(tulo_media_t* m, uint32_t rtt_us) {
  if (m == nullptr || m->snd.p_arq.ptr == nullptr) return;
  if (TULO_OBJ_CHECK(&m->snd.p_arq, sizeof(arq_snd_t), TAG_COMM) != 1) return;
  const uint32_t rtt = rtt_us > static_cast<uint32_t>(ARQ_RTT_MAX_US) ? ARQ_RTT_MAX_US : rtt_us;
  arq_set_rtt(static_cast<arq_snd_t*>(m->snd.p_arq.ptr), static_cast<int32_t>(rtt));
}

int32_t rtpchannel_arq_rcv_nack(const rtpchannel_fb_prm_t& fb) {
  tulo_media_t* m = fb.media;
  if (m == nullptr || m->snd.p_arq.ptr == nullptr || fb.data == nullptr) return -1;
  if (TULO_OBJ_CHECK(&m->snd.p_arq, sizeof(arq_snd_t), TAG_COMM) != 1) return -1;
  auto* as = static_cast<arq_snd_t*>(m->snd.p_arq.ptr);
  if (m->snd.p_sender == nullptr || !m->snd.p_sender->has_ring(m)) return -1;

  // The APP data runs from the name field to the end of the APP packet.
  const int32_t len = 4 * static_cast<int32_t>(fb.rtcp_len) - 4;
  if (len < 0 || len > RTCP_PAYLOAD_MAX) return -1;
  nack_t n{};
  n.bitrun = fb.subtype == APP_ST_NACK_BR;
  n.last_seq = -1;
  n.app_seq = -1;
  if (n.bitrun) {
    if (arq_parse_nack_br(as, fb.data, len, &n.last_seq, &n.rseq, &n.app_seq, fb.rtcp_len, &n.words) == -1) return -1;
    n.count = bitmap_count(as);
  } else {
    if (arq_parse_nack(as, fb.data, len) == -1) return -1;
    n.count = as->ent_num;
  }
  // The limiter judges a NACK by what it names, not by the count it claims.
  if (n.count > as->req_num) as->req_num = n.count;

  walk_t w{};
  w.m = m;
  w.as = as;
  w.fb = &fb;
  w.n = &n;
  w.frame_end = -1;
  tmv_get(&w.now);

  const uint32_t rate = link_rate(m);
  uint32_t refresh = 0;
  if (arq_check_arqlimit_interval(as, &w.now, &refresh) == -1) return -1;
  if (refresh != 0) {
    const ratedb_snd_t* db = media_snd_rates_ctrl(m);
    // No measurement yet: the interval in force stays.
    const uint32_t intval = db != nullptr && db->last_intval_us > 0 ? db->last_intval_us : as->interval_us;
    if (arq_update_arqlimit(as, m->snd.avg_pktsize, rate, db != nullptr ? nonneg(db->rate_retry_bt) : 0,
                            db != nullptr ? nonneg(db->rate_parity_bt) : 0, intval, db != nullptr ? db->w_bt : 0.0) == -1)
      return -1;
  }
  {
    const ratedb_snd_t* db = media_snd_rates_ctrl(m);
    arq_repair_rates_t rr{rate, 0, 0, 0, m->snd.max_rate.load()};
    if (db != nullptr) {
      rr.retry = nonneg(db->rate_retry_bt);
      rr.parity = nonneg(db->rate_parity_bt);
      rr.sent = nonneg(db->rate_data_bt);
    }
    arq_refill_repair(as, &w.now, rr, m->snd.buftime_us);
  }
  if (n.bitrun) n.is_new = bitrun_is_new(m, as, n.app_seq);

  (void)m->snd.p_sender->resend(m, nullptr, walk_nack, &w);  // false: no ring, nothing served
  if (w.bounded)
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d]: nack walk stopped after %d packets", TULO_FN3,
                 tulo_media_name(m->media_type), m->media_id, w.looked);
  return w.result;
}
