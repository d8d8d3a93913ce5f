#include "tulo/media/send/rtp_data_send.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "tulo/media/arc/rtpchannel_arc.h"
#include "tulo/media/arc/snd_total_rate.h"
#include "tulo/media/cond/rtcprecv_cond.h"
#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_fo_snd.h"
#include "tulo/control/tulo_media.h"
#include "tulo/media/fec/rtpchannel_fec.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/enc/enc_task.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/logpkt.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_codec_info.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/tulo_util.h"

namespace {

// A reaction for rtp_data_snd_tick; the media's 1 ms event runs it soon.
void pend(tulo_media_t* m, uint32_t bit) {
  if (m->snd.p_sender != nullptr) m->snd.p_sender->post_events(m->media_id, bit);
  tulo_media_kick(m);
}

constexpr const char* TAG = "TU_DSND";
constexpr uint32_t MARTEN_HDR_OFF = 24;  // original header of a renumbered packet
// Largest packet plus the largest SRTP trailer: the immediate path protects
// a copy here, never the caller's buffer.
constexpr uint32_t IMM_BUF_SIZE = RTP_DATA_IMM_BUF_SIZE;
static_assert(RTP_DATA_IMM_BUF_SIZE == static_cast<uint32_t>(RTPPKT_MAX_SIZE) + 64);
static_assert(RTP_DATA_DST_NUM == RTPSTK_MEDIA_MAX);

// Only throttles a log line; shared by every instance.
std::atomic<uint32_t> g_stopped_cnt{0};

#define DS(c) 'r', 't', (c)

const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }

logpkt_t* snd_log(const tulo_media_t* m) {
  if (m->p_ses_db == nullptr || m->p_ses_db->p_logpkt == nullptr) return nullptr;
  logpkt_t* lp = m->p_ses_db->p_logpkt;
  return logpkt_snd_getfile(lp, m->media_id, m->connect_id) != nullptr ? lp : nullptr;
}

// The media of a destination flag: this media or one of its links.
tulo_media_t* dst_media(tulo_media_t* m, uint32_t idx) {
  if (idx == m->media_id) return m;
  for (uint32_t i = 0; i < m->n_link && i < TULO_MEDIA_LINK_MAX; i++)
    if (m->p_link[i] != nullptr && m->p_link[i]->media_id == idx) return m->p_link[i];
  return nullptr;
}

bool marten(const tulo_media_t* m) { return renumbering_marten(m->snd.renumbering); }

uint32_t clock_rate(const tulo_media_t* m) {
  if (m->synccod_snd != nullptr) return enc_codec_clock_rate(m->synccod_snd->codec_id);
  return 0;
}

// Loss emulation: true drops the packet before the socket.
bool emulate_loss(tulo_media_t* m) {
  uint32_t v = m->p_ses_db != nullptr ? m->p_ses_db->test_loss_value : 0;
  if (v == 0) return false;
  double p = static_cast<double>(v) / 4294967295.0;
  if (static_cast<double>(random()) / 2147483647.0 > p) return false;
  if (logpkt_t* lp = snd_log(m)) logpkt_snd_write(lp, m->media_id, m->connect_id, "* ");
  return true;
}

void note_protected(tulo_media_t* m, uint16_t seq) TULO_REQUIRES(m->snd.p_sender) {
  media_snd_link_t& st = *media_snd_state(m);
  if (!st.bl_srtp_seq_hi || rtp_seq_diff(seq, st.srtp_seq_hi) > 0) {
    st.srtp_seq_hi = seq;
    st.bl_srtp_seq_hi = 1;
  }
}

void count_other(tulo_media_t* m, const uint32_t* sent_by, int32_t result, ringbuf_ent_t* e) {
  for (uint32_t i = 0; i < RTP_DATA_DST_NUM; i++) {
    if (!sent_by[i] || i == m->media_id) continue;
    tulo_media_t* d = dst_media(m, i);
    if (d != nullptr && tulo_media_is_snd(d)) {
      media_snd_assert_held(d);  // a link of m: m's sender
      if (ratedb_snd_t* db = media_snd_rates(d); db != nullptr)
        ratedb_snd_add_otherbyte(db, static_cast<uint32_t>(result));
    }
    if (e != nullptr) e->bl_other_link = 1;
  }
}

// The original header's fields of a MARTEN packet, as the log prints them.
void marten_fields(const ringbuf_ent_t* e, char* ts, size_t nts, char* seq, size_t nseq, char* mk, size_t nmk) {
  uint16_t s = 0;
  uint32_t t = 0, mark = 0;
  if (!e->bl_parity && e->pktsize >= MARTEN_HDR_OFF + RTPHDR_MIN_SIZE &&
      rtphdr_parse(e->pkt + MARTEN_HDR_OFF, e->pktsize - MARTEN_HDR_OFF, &s, &mark, &t, nullptr) == 1) {
    snprintf(ts, nts, "%10u", t);
    snprintf(seq, nseq, "%5d", s);
    snprintf(mk, nmk, "%s", mark ? "1" : "0");
  } else {
    snprintf(ts, nts, "----------");
    snprintf(seq, nseq, "-----");
    snprintf(mk, nmk, "-");
  }
}

long tv_s(const tmv& t) { return static_cast<long>(t.sec); }
long tv_u(const tmv& t) { return static_cast<long>(t.usec); }

}  // namespace

void rtp_data_set_renumber(tulo_media_t* m, int32_t seq, int32_t inner_seq) {
  media_snd_assert_held(m);
  media_snd_link_t& st = *media_snd_state(m);
  if (seq >= 0) {
    uint16_t s = static_cast<uint16_t>(seq);
    // A number that reached protect is never given to new bytes.
    if (m->bl_srtp && st.bl_srtp_seq_hi && rtp_seq_diff(s, st.srtp_seq_hi) <= 0) {
      dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: renumber from %u: %u reached SRTP protect", TULO_FN3, mname(m),
                   m->media_id, static_cast<uint16_t>(st.srtp_seq_hi + 1), s);
      s = static_cast<uint16_t>(st.srtp_seq_hi + 1);
    }
    st.bl_renumber = 1;
    st.renumber_outer_seq = s;
  }
  if (inner_seq >= 0) {
    st.bl_keep_renumber = 1;
    st.renumber_seq = static_cast<uint16_t>(inner_seq);
  }
}

char* rtp_data_log_str(tulo_media_t* m, char* buf, int32_t size, uint32_t pktsize, uint32_t bl_sent_any,
                       uint32_t bl_pad) {
  media_snd_assert_held(m);
  if (buf == nullptr || size <= 0) return buf;
  buf[0] = '\0';
  int32_t len = 0;
  auto put = [&](const char* fmt, uint32_t v, bool with_v) {
    int n = with_v ? snprintf(buf + len, static_cast<size_t>(size - len), fmt, v)
                   : snprintf(buf + len, static_cast<size_t>(size - len), "%s", fmt);
    if (n < 0 || n >= size - len) {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: len:%d exceeds log_str size", DS('g'), len + (n > 0 ? n : 0));
      buf[len] = '\0';
      return false;
    }
    len += n;
    return true;
  };
  if (m->bl_srtp && !put("srtp:%4d ", pktsize + m->srtp_addlen, true)) return buf;
  if (!bl_sent_any && !put("NOT SENT ", 0, false)) return buf;
  if (bl_pad) put("pad", 0, false);
  return buf;
}

namespace {

// What counting a sent packet reads of it: its number and, for a frame's
// last packet, the frame's timestamp. Taken before protect, which encrypts
// a renumbered packet's original header.
struct sent_frame_t {
  bool has_seq = false;
  uint16_t seq = 0;
  bool frame = false;
  uint32_t ts = 0;
};

sent_frame_t sent_frame_of(const tulo_media_t* m, const uint8_t* pkt, uint32_t size, uint32_t bl_parity) {
  sent_frame_t f;
  if (pkt == nullptr || size < RTPHDR_MIN_SIZE) return f;
  f.has_seq = true;
  f.seq = static_cast<uint16_t>(rtphdr_get_field(pkt, RTPHDR_SEQ));
  if (bl_parity) return f;
  const uint8_t* h = pkt;
  uint32_t n = size;
  if (marten(m)) {
    if (size < MARTEN_HDR_OFF + RTPHDR_MIN_SIZE) return f;
    h = pkt + MARTEN_HDR_OFF;
    n = size - MARTEN_HDR_OFF;
  }
  uint32_t marker = 0, ts = 0;
  if (rtphdr_parse(h, static_cast<int32_t>(n), nullptr, &marker, &ts, nullptr) != 1) return f;
  if (m->media_type == TULO_MEDIA_FECC) return f;
  if (m->media_type == TULO_MEDIA_VIDEO && !marker) return f;
  f.frame = true;
  f.ts = ts;
  return f;
}

void sent_frame_count(tulo_media_t* m, const sent_frame_t& f) TULO_REQUIRES(m->snd.p_sender) {
  if (!f.has_seq) return;
  m->snd.last_sent_seq = f.seq;
  if (!f.frame) return;
  tmv& first = media_snd_state(m)->snd_frame_first_time;
  if (first.sec == 0 && first.usec == 0) {
    tmv_get(&first);
  } else if (rtp_ts_diff(f.ts, media_snd_state(m)->snd_frame_ts) < 1) {
    return;
  }
  media_snd_state(m)->snd_frame_ts = f.ts;
  m->snd_frame_cnt++;
}

}  // namespace

void rtp_data_count_sent_frame(tulo_media_t* m, const uint8_t* pkt, uint32_t size, uint32_t bl_parity) {
  media_snd_assert_held(m);
  sent_frame_count(m, sent_frame_of(m, pkt, size, bl_parity));
}

void rtp_data_after_send(tulo_media_t* m, rtp_data_snd_t* s) {
  media_snd_assert_held(m);
  media_snd_link_t& st = *media_snd_state(m);
  if (s->result >= 1) {
    st.bl_err_noticed = 0;
  } else if (s->err != 0 && s->err != EAGAIN && s->err != EINTR && !st.bl_err_noticed && m->p_ctr != nullptr &&
             m->p_ctr->usr_cb != nullptr) {
    const tmv& last = st.err_notice_time;
    tmv since{0, 0};
    tmv_sub(&s->send_time, &last, &since);
    if ((last.sec == 0 && last.usec == 0) || since.sec >= 1) {
      st.bl_err_noticed = 1;
      st.err_notice_time = s->send_time;
      m->snd.send_errno.store(static_cast<uint32_t>(s->err));
      pend(m, RTP_DATA_EV_SEND_ERR);
    }
  }
  if (!st.bl_first_sent && s->result >= 1 && m->p_ctr != nullptr && m->p_ctr->usr_cb != nullptr) {
    st.bl_first_sent = 1;
    pend(m, RTP_DATA_EV_FIRST_SENT);
  }
  s->bl_sent_any = 0;
  for (uint32_t i = 0; i < RTP_DATA_DST_NUM; i++) {
    if (!s->sent_by[i]) continue;
    s->bl_sent_any = 1;
    if (!st.shp_boost) break;
    if (i == m->media_id || s->result <= 0) continue;
    if (tulo_media_t* d = dst_media(m, i); d != nullptr && tulo_media_is_snd(d)) {
      shaper_media_use_boost_byte(d, s->result);
    }
  }
}

namespace {

// Before an entry's send: the link hint, the destination flags, the time.
void entry_before_send(tulo_media_t* m, rtp_data_snd_t* s) TULO_REQUIRES(m->snd.p_sender) {
  const ringbuf_ent_t* e = s->ent;
  if (m->n_link == 0)
    s->hint = 0;
  else if (e->bl_resend)
    s->hint = e->resend_cnt >= 0 ? 1 : -1;
  else
    s->hint = m->snd.cond_state != 0 ? 2 : 0;
  memset(s->sent_by, 0, sizeof s->sent_by);
  int32_t link = media_snd_state(m)->shp_boost_link;
  if (link >= 0 && static_cast<uint32_t>(link) < RTP_DATA_DST_NUM) s->sent_by[link] = 1;
  tmv_get(&s->send_time);
  s->duration = tmv{0, 0};
}

// The room for protect: the stored copy has its block of sndsize rounded
// up to 16 bytes.
uint32_t entry_room(const ringbuf_ent_t* e) { return e->store_ent != nullptr ? e->store_ent->size : e->sndsize; }

void entry_after_send(tulo_media_t* m, rtp_data_snd_t* s) TULO_REQUIRES(m->snd.p_sender) {
  if (s->ent->bl_srtp_done) note_protected(m, s->ent->seq);
  rtp_data_after_send(m, s);
}

}  // namespace

rtp_data_pass_scope::rtp_data_pass_scope(tulo_media_t* m) {
  media_snd_assert_held(m);
  media_snd_link_t* st = media_snd_state(m);
  if (st->bl_pass != 0) return;
  st_ = st;
  // The budget refills with the time since it was last booked.
  tmv now{}, since{};
  tmv_get(&now);
  tmv_sub(&now, &st->pass_budget_at, &since);
  const int64_t gone_us = since.sec * 1000000 + since.usec;
  if (gone_us < 0) st->pass_budget_at = now;  // the clock went back: booked from now
  if (gone_us > 0) {
    const int64_t refill =
        std::min<int64_t>(gone_us, RTP_DATA_PASS_WINDOW_US) * RTP_DATA_PASS_WAIT_US / RTP_DATA_PASS_WINDOW_US;
    st->pass_wait_budget_us =
        static_cast<uint32_t>(std::min<int64_t>(RTP_DATA_PASS_WAIT_US, int64_t{st->pass_wait_budget_us} + refill));
    st->pass_budget_at = now;
  }
  // A wait shorter than half the bound is none: the socket's time-out
  // counts in the kernel's ticks (up to 10 ms), and a wait of each pass
  // that the budget gave only a little would run a tick every time.
  st->pass = rtpstack_pass_begin(st->pass_wait_budget_us >= RTP_DATA_PASS_WAIT_US / 2 ? st->pass_wait_budget_us : 0);
  st->bl_pass = 1;
}

rtp_data_pass_scope::~rtp_data_pass_scope() {
  if (st_ == nullptr) return;
  st_->bl_pass = 0;
  st_->pass_wait_budget_us -= std::min(st_->pass_wait_budget_us, st_->pass.waited_us);
}

rtpstack_pass_t* rtp_data_pass(tulo_media_t* m) {
  media_snd_assert_held(m);
  media_snd_link_t* st = media_snd_state(m);
  return st->bl_pass != 0 ? &st->pass : nullptr;
}

void rtp_data_send_entry(tulo_media_t* m, rtp_data_snd_t* s) {
  media_snd_assert_held(m);
  ringbuf_ent_t* e = s->ent;
  if (!e->bl_resend) rtp_data_count_sent_frame(m, e->pkt, e->pktsize, e->bl_parity);
  entry_before_send(m, s);
  const sockaddr* dst = e->dest_addrlen > 0 ? reinterpret_cast<const sockaddr*>(e->dest_addr) : nullptr;
  errno = 0;
  s->result = rtpstack_rtpsend(m->p_rtp, e->pkt, e->pktsize, entry_room(e), dst, static_cast<int32_t>(e->dest_addrlen),
                               e->bl_forward, &e->bl_srtp_done, s->bl_drop, static_cast<uint32_t>(s->hint), s->sent_by,
                               &s->duration, rtp_data_pass(m));
  s->err = s->result < 1 ? errno : 0;
  entry_after_send(m, s);
  errno = s->err;
}

namespace {

// A send the socket refused: a hard error drops the entry (-3); a full
// socket blames the link that is behind (-4).
int32_t rtp_data_send_sockerr(tulo_media_t* m, ringbuf_t* rb, ringbuf_ent_t* e, const rtp_data_snd_t& s, logpkt_t* lp,
                              const tmv& since_ready, int err, uint32_t* sent, uint32_t bl_pad)
    TULO_REQUIRES(m->snd.p_sender) {
  if (lp != nullptr)
    logpkt_snd_write(lp, m->media_id, m->connect_id, "%ld.%06ld %ld.%06ld %ld.%06ld %10u seq %5d/%d/%d sockerr %2d (%s)\n",
                     tv_s(s.send_time), tv_u(s.send_time), tv_s(since_ready), tv_u(since_ready), tv_s(s.duration),
                     tv_u(s.duration), e->ts, e->seq, e->bl_parity, e->bl_resend, err, tulo_strerror(err));
  if (err != EAGAIN && err != EINTR) {
    if (sent != nullptr) *sent = e->sndsize;
    if (!bl_pad) (void)ringbuf_set_sent(rb, &s.send_time, 0);  // e is curr: never refused
    return -3;
  }
  e->state = RINGBUF_ST_SOCKERR;
  if (m->n_link > 0) {
    tulo_media_t* blame = nullptr;
    const int32_t charged = media_snd_state(m)->shp_boost_link;
    if (charged >= 0) blame = dst_media(m, static_cast<uint32_t>(charged));
    if (blame == nullptr && m->media_type == TULO_MEDIA_VIDEO) {
      for (uint32_t i = 0; i < m->n_link && i < TULO_MEDIA_LINK_MAX; i++) {
        tulo_media_t* l = m->p_link[i];
        if (l != nullptr && tulo_media_is_snd(l) && l->snd.cond_state < m->snd.cond_state) blame = l;
      }
    }
    if (blame == nullptr) blame = m;
    if (blame != m) {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: sock err again with other media : mid:%u", DS('n'), mname(m),
                   m->media_id, blame->media_id);
    } else {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: sock err again: condition set to Very BAD. mid:%u", DS('n'),
                   mname(m), m->media_id, m->media_id);
      pend(m, RTP_DATA_EV_SOCK_VERYBAD);
    }
  }
  return -4;
}

// The bytes of a sent entry in the packet size average and the rate records.
void rtp_data_send_count(tulo_media_t* m, ringbuf_ent_t* e, const rtp_data_snd_t& s, ratedb_snd_t* db,
                         uint32_t bl_pad) {
  if (bl_pad) {
    if (db != nullptr) ratedb_snd_add_padbyte(db, e->sndsize);
  } else {
    m->snd.avg_pktsize.store(static_cast<uint32_t>(m->snd.avg_pktsize.load() * 0.99 + e->sndsize * 0.01));
    if (m->n_link > 0 && s.result >= 0) count_other(m, s.sent_by, s.result, e);
    if (m->media_id < RTP_DATA_DST_NUM && s.sent_by[m->media_id] && db != nullptr) {
      ratedb_snd_add_sndbyte(db, e->sndsize);
      if (e->bl_parity) ratedb_snd_add_paritybyte(db, e->sndsize);
      if (e->bl_resend) ratedb_snd_add_retrybyte(db, e->sndsize);
    }
  }
}

// The packet log's line of a sent entry.
void rtp_data_send_log(tulo_media_t* m, ringbuf_ent_t* e, const rtp_data_snd_t& s, logpkt_t* lp,
                       const tmv& since_ready, uint32_t bl_pad) {
  char suffix[RTP_DATA_LOG_STR_SIZE];
  suffix[0] = '\0';
  uint8_t* x = nullptr;
  uint8_t* pl = nullptr;
  if (rtppkt_check(e->pkt, e->pktsize, &x, &pl) < 0)
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: len: rtppkt_check err : not loged size:%d", DS('g'), e->pktsize);
  else
    rtp_data_log_str(m, suffix, sizeof suffix, e->pktsize, s.bl_sent_any, bl_pad);
  if (m->snd.p_fecenc.ptr != nullptr && marten(m)) {
    char ots[16], oseq[8], omk[4];
    marten_fields(e, ots, sizeof ots, oseq, sizeof oseq, omk, sizeof omk);
    logpkt_snd_write(lp, m->media_id, m->connect_id,
                     "%ld.%06ld %ld.%06ld %ld.%06ld %10u/%s seq %5d/%s/%d/%d m:%d/%s sb:%4d pr:%d %s\n",
                     tv_s(s.send_time), tv_u(s.send_time), tv_s(since_ready), tv_u(since_ready), tv_s(s.duration),
                     tv_u(s.duration), e->ts, ots, e->seq, oseq, e->bl_parity, e->bl_resend,
                     static_cast<int>(rtphdr_get_field(e->pkt, RTPHDR_M)), omk, e->pktsize, s.hint, suffix);
  } else {
    logpkt_snd_write(lp, m->media_id, m->connect_id, "%ld.%06ld %ld.%06ld %ld.%06ld %10u seq %5d/%d/%d m:%d sb:%4d pr:%d %s\n",
                     tv_s(s.send_time), tv_u(s.send_time), tv_s(since_ready), tv_u(since_ready), tv_s(s.duration),
                     tv_u(s.duration), e->ts, e->seq, e->bl_parity, e->bl_resend,
                     static_cast<int>(rtphdr_get_field(e->pkt, RTPHDR_M)), e->pktsize, s.hint, suffix);
  }
}

// The extra copies of a first send that audio duplication and the rate
// control's copies ask for.
void rtp_data_send_copies(tulo_media_t* m, ringbuf_ent_t* e, ratedb_snd_t* db) {
  uint32_t extra = (m->snd.adup_cur > 0 ? m->snd.adup_cur - 1 : 0) + m->snd.aarc_copies;
  for (uint32_t k = 0; k < extra; k++) {
    rtp_data_snd_t d{};
    d.ent = e;
    d.bl_drop = emulate_loss(m) ? 1 : 0;
    rtp_data_send_entry(m, &d);
    if (db != nullptr) ratedb_snd_add_sndbyte(db, e->sndsize);
    if (m->n_link > 0 && d.result >= 0) count_other(m, d.sent_by, d.result, e);
  }
}

// What a send of the ring's curr leaves behind once the socket had it (or
// refused it, err): the result rtp_data_send_from_ringbuf returns.
int32_t ringbuf_sent(tulo_media_t* m, ringbuf_t* rb, rtp_data_snd_t& s, int err, uint32_t* sent, uint32_t bl_pad)
    TULO_REQUIRES(m->snd.p_sender) {
  ringbuf_ent_t* e = s.ent;
  if (e->bl_fipic) media_snd_state(m)->last_fipic_time = s.send_time;
  logpkt_t* lp = snd_log(m);
  tmv since_ready{0, 0};
  tmv_sub(&s.send_time, &e->ready_time, &since_ready);

  if (err != 0 && s.result < 1) return rtp_data_send_sockerr(m, rb, e, s, lp, since_ready, err, sent, bl_pad);
  ratedb_snd_t* db = media_snd_rates(m);
  rtp_data_send_count(m, e, s, db, bl_pad);
  if (lp != nullptr) rtp_data_send_log(m, e, s, lp, since_ready, bl_pad);
  if (!e->bl_resend && (m->snd.adup_cur > 1 || m->snd.aarc_copies != 0)) rtp_data_send_copies(m, e, db);
  // Read before the booking: booking the spare's copy (a retransmission of
  // the packet just sent) clears it, and its bytes went uncharged.
  if (sent != nullptr) *sent = e->sndsize;
  if (!bl_pad)
    (void)ringbuf_set_sent(rb, &s.send_time, e->bl_other_link);  // e is curr: never refused
  else
    ringbuf_next_pad_entry(rb);

  if (m->media_type == TULO_MEDIA_VIDEO && m->n_link > 0 && m->snd.p_arc.ptr != nullptr) pend(m, RTP_DATA_EV_ARC_CHK);
  return 1;
}

// Whether the ring's sends of m may go in batches: every send of an entry
// one packet to the handler's peer, with no loss emulation (its draws
// stay in the order of the sends) and no copies.
bool ringbuf_batchable(const tulo_media_t* m) {
  if (m->p_rtp == nullptr) return false;
  if (m->p_ses_db != nullptr && m->p_ses_db->test_loss_value != 0) return false;
  return m->snd.adup_cur <= 1 && m->snd.aarc_copies == 0;
}

}  // namespace

int32_t rtp_data_send_from_ringbuf(tulo_media_t* m, uint32_t budget, uint32_t* need, uint32_t* sent,
                                   uint32_t bl_pad) {
  media_snd_assert_held(m);
  if (sent != nullptr) *sent = 0;
  ringbuf_t* rb = m != nullptr ? media_snd_ring(m) : nullptr;
  if (rb == nullptr) return -1;
  ringbuf_ent_t* e = bl_pad ? ringbuf_get_pad_entry(rb) : rb->curr;
  if (e == nullptr || e->exist != 1) return -1;
  if (e->sndsize > budget) {
    if (need == nullptr) return -3;
    *need = e->sndsize;
    return -2;
  }
  rtp_data_snd_t s{};
  s.ent = e;
  s.bl_drop = emulate_loss(m) ? 1 : 0;
  errno = 0;
  rtp_data_send_entry(m, &s);
  return ringbuf_sent(m, rb, s, errno, sent, bl_pad);
}

int32_t rtp_data_send_run_from_ringbuf(tulo_media_t* m, uint32_t budget, uint32_t* need, uint32_t* sent,
                                       uint32_t bl_pad) {
  media_snd_assert_held(m);
  if (sent != nullptr) *sent = 0;
  ringbuf_t* rb = m != nullptr ? media_snd_ring(m) : nullptr;
  if (rb == nullptr || bl_pad || !ringbuf_batchable(m))
    return rtp_data_send_from_ringbuf(m, budget, need, sent, bl_pad);
  // The entries the calls would send while each returns 1: curr and the
  // queue after it, as far as the budget goes. ringbuf_set_sent makes an
  // entry's next the curr; the run ends before an entry with a destination
  // of its own and after the spare copy or a packet linked twice in a row,
  // whose booking changes the queue.
  ringbuf_ent_t* ents[RTP_DATA_BATCH_MAX];
  uint32_t n = 0;
  uint64_t bytes = 0;
  for (ringbuf_ent_t* e = rb->curr; e != nullptr && e->exist == 1 && n < RTP_DATA_BATCH_MAX;) {
    if (e->dest_addrlen > 0 || bytes + e->sndsize > budget) break;
    ents[n++] = e;
    bytes += e->sndsize;
    ringbuf_ent_t* nx = e->next;
    if (e == rb->return_ent || (nx != nullptr && nx->seq == e->seq && nx->prev == e)) break;
    e = nx;
  }
  if (n < 2) return rtp_data_send_from_ringbuf(m, budget, need, sent, bl_pad);

  rtp_data_snd_t s[RTP_DATA_BATCH_MAX];
  sent_frame_t frame[RTP_DATA_BATCH_MAX];
  rtpstack_batch_pkt_t out[RTP_DATA_BATCH_MAX];
  for (uint32_t i = 0; i < n; i++) {
    ringbuf_ent_t* e = ents[i];
    s[i] = rtp_data_snd_t{};
    s[i].ent = e;
    frame[i] = e->bl_resend ? sent_frame_t{} : sent_frame_of(m, e->pkt, e->pktsize, e->bl_parity);
    entry_before_send(m, &s[i]);
    rtpstack_batch_pkt_t& o = out[i];
    o = rtpstack_batch_pkt_t{};
    o.pkt = e->pkt;
    o.len = e->pktsize;
    o.room = entry_room(e);
    o.skip_stats = e->bl_forward;
    o.p_protected = &e->bl_srtp_done;
    o.hint = static_cast<uint32_t>(s[i].hint);
    memcpy(o.sent_by, s[i].sent_by, sizeof o.sent_by);
  }
  tmv duration{0, 0};
  // each packet's result is in out[]
  (void)rtpstack_rtpsend_batch(m->p_rtp, std::span<rtpstack_batch_pkt_t>(out, n), &duration, 1, rtp_data_pass(m));
  // Each entry booked as its own call would have, up to the first whose
  // call would end the caller's loop; those after it were not tried (a
  // protected one keeps its protection for its send).
  int32_t r = 1;
  uint32_t total = 0;
  uint32_t i = 0;
  for (; i < n && r == 1 && !out[i].bl_untried; i++) {
    if (rb->curr != ents[i]) {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: send queue changed under a batch at seq %u", DS('b'), mname(m),
                   m->media_id, ents[i]->seq);
      break;
    }
    rtp_data_snd_t& si = s[i];
    si.result = out[i].result;
    si.err = out[i].result < 1 ? out[i].err : 0;
    memcpy(si.sent_by, out[i].sent_by, sizeof si.sent_by);
    si.duration = duration;
    sent_frame_count(m, frame[i]);
    entry_after_send(m, &si);
    uint32_t b = 0;
    r = ringbuf_sent(m, rb, si, si.err, &b, 0);
    total += b;
  }
  for (; i < n; i++)
    if (ents[i]->bl_srtp_done) note_protected(m, ents[i]->seq);
  if (sent != nullptr) *sent = total;
  return r;
}

int32_t rtp_data_send_too_big(tulo_media_t* m, uint32_t* need, uint32_t bktsize) {
  media_snd_assert_held(m);
  uint32_t sent = 0;
  int32_t r = rtp_data_send_from_ringbuf(m, RTP_DATA_NO_LIMIT, need, &sent, 0);
  dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: PKT_TOO_BIG but sent. pkt_size(%d) bigger than bucket size(%d) ret(%d)",
               DS('l'), mname(m), m->media_id, m->connect_id, static_cast<int>(sent), static_cast<int>(bktsize), r);
  // The packet left the queue outside the budget: it is no longer queued.
  if (sent > 0) shaper_del_byte(tulo_media_obj<shaper_t>(media_snd_shaper(m, false)), static_cast<int32_t>(sent));
  return r;
}

namespace {

// What an immediate send does once the socket had the packet: the counts,
// the host's notices and the packet-log line. hdr: the packet's clear header.
void imm_sent(tulo_media_t* m, imm_pkt_t& p, const uint8_t* hdr) TULO_REQUIRES(m->snd.p_sender) {
  rtp_data_snd_t& s = p.s;
  if (p.prot) note_protected(m, static_cast<uint16_t>(rtphdr_get_field(hdr, RTPHDR_SEQ)));
  rtp_data_after_send(m, &s);
  if (s.result > 0) {
    if (ratedb_snd_t* db = media_snd_rates(m)) {
      ratedb_snd_add_sndbyte(db, p.sndsize);
      if (p.bl_parity) ratedb_snd_add_paritybyte(db, p.sndsize);
    }
    if (m->n_link > 0) count_other(m, s.sent_by, s.result, nullptr);
  }
  if (logpkt_t* lp = snd_log(m)) {
    char suffix[RTP_DATA_LOG_STR_SIZE];
    rtp_data_log_str(m, suffix, sizeof suffix, p.pktsize, s.bl_sent_any, 0);
    logpkt_snd_write(lp, m->media_id, m->connect_id, "%ld.%06ld %ld.%06ld %10u seq %5d f:%d m:%d sb:%4d simple %s\n",
                     tv_s(s.send_time), tv_u(s.send_time), tv_s(s.duration), tv_u(s.duration),
                     rtphdr_get_field(hdr, RTPHDR_TS), static_cast<int>(rtphdr_get_field(hdr, RTPHDR_SEQ)),
                     p.bl_parity, static_cast<int>(rtphdr_get_field(hdr, RTPHDR_M)), p.pktsize, suffix);
  }
}

struct batch_staged_t {
  imm_pkt_t p;
  uint8_t buf[RTP_DATA_IMM_BUF_SIZE];
};

// The scope the calling thread has open and its held packets: one scope at
// a time per thread (tuCtrM, one per instance), so it never crosses
// instances.
struct batch_store_t {
  rtp_data_batch_scope* open = nullptr;
  std::vector<batch_staged_t> pkts;
};
thread_local batch_store_t t_batch;

}  // namespace

rtp_data_batch_scope::rtp_data_batch_scope(tulo_media_t* m) : m_(m), active_(t_batch.open == nullptr) {
  if (active_) t_batch.open = this;
}

rtp_data_batch_scope::~rtp_data_batch_scope() {
  if (!active_) return;
  flush();
  t_batch.open = nullptr;
}

rtp_data_batch_scope* rtp_data_batch_scope::open_for(const tulo_media_t* m) {
  rtp_data_batch_scope* b = t_batch.open;
  return b != nullptr && b->m_ == m ? b : nullptr;
}

void rtp_data_batch_scope::stage(const imm_pkt_t& p, const uint8_t* pkt, uint32_t size) {
  media_snd_assert_held(m_);
  if (n_ == RTP_DATA_BATCH_MAX) flush_held();
  std::vector<batch_staged_t>& store = t_batch.pkts;
  if (store.size() <= n_) store.resize(n_ + 1);
  batch_staged_t& st = store[n_++];
  st.p = p;
  memcpy(st.buf, pkt, size);
}

void rtp_data_batch_scope::flush() {
  if (n_ == 0) return;
  media_snd_lock lk(m_);
  flush_held();
}

void rtp_data_batch_scope::flush_held() {
  media_snd_assert_held(m_);
  const uint32_t n = n_;
  n_ = 0;
  if (n == 0) return;
  if (!tulo_media_is_snd(m_) || m_->p_rtp == nullptr) return;
  rtpstack_batch_pkt_t out[RTP_DATA_BATCH_MAX];
  for (uint32_t i = 0; i < n; i++) {
    batch_staged_t& st = t_batch.pkts[i];
    out[i] = rtpstack_batch_pkt_t{st.buf,
                                  st.p.pktsize,
                                  sizeof st.buf,
                                  st.p.bl_forward,
                                  &st.p.prot,
                                  st.p.s.bl_drop,
                                  static_cast<uint32_t>(st.p.s.hint),
                                  0,
                                  0,
                                  {},
                                  0};
  }
  tmv duration{0, 0};
  rtp_data_pass_scope pass(m_);
  // each packet's result is in out[]
  (void)rtpstack_rtpsend_batch(m_->p_rtp, std::span<rtpstack_batch_pkt_t>(out, n), &duration, 0, rtp_data_pass(m_));
  for (uint32_t i = 0; i < n; i++) {
    imm_pkt_t& p = t_batch.pkts[i].p;
    p.s.result = out[i].result;
    p.s.err = out[i].result < 1 ? out[i].err : 0;
    memcpy(p.s.sent_by, out[i].sent_by, sizeof p.s.sent_by);
    p.s.duration = duration;
    imm_sent(m_, p, t_batch.pkts[i].buf);
  }
}

int32_t rtp_data_send(tulo_media_t* m, const send_pkt_t& sp) {
  uint8_t* const pkt = sp.pkt;
  const uint32_t size = sp.size;
  const uint32_t srcid = sp.srcid;
  const tmv* const frm_time = sp.frm_time;
  const uint32_t bl_fipic = sp.bl_fipic;
  const uint32_t bl_srtp_done = sp.bl_srtp_done;
  if (m == nullptr || pkt == nullptr) return -1;
  media_snd_assert_held(m);
  if (m->snd.bl_drop_p) return 1;
  const uint32_t ovh = m->srtp_addlen;
  if (size < RTPHDR_MIN_SIZE + (bl_srtp_done ? ovh : 0) || size > static_cast<uint32_t>(RTPPKT_MAX_SIZE) + ovh) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s][%d]: invalid packet size %u", DS('d'), mname(m), m->connect_id, size);
    return -1;
  }
  if (media_snd_state(m)->bl_renumber) {
    if (bl_srtp_done) {
      // The header is authenticated: a new number would break the tag, the
      // old one may collide with the renumbered stream.
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s][%d]: protected packet seq %u cannot be renumbered, dropped", DS('d'),
                   mname(m), m->connect_id, rtphdr_get_field(pkt, RTPHDR_SEQ));
      return -1;
    }
    rtphdr_set_field(pkt, RTPHDR_SEQ, media_snd_state(m)->renumber_outer_seq);
    media_snd_state(m)->renumber_outer_seq++;
  }
  const uint32_t pktsize = bl_srtp_done ? size - ovh : size;
  const uint32_t sndsize = bl_srtp_done ? size : size + ovh;
  const uint32_t bl_forward = srcid != RTP_DATA_SRC_LOCAL ? 1 : 0;

  if (!tulo_media_is_snd(m)) {
    if (srcid == 0) {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s][%d]: sender is not active flg_sndrcv %d", DS('d'), mname(m),
                   m->connect_id, m->ch_flg_sndrcv.load());
    } else if (g_stopped_cnt.fetch_add(1) % 20 == 0) {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: channel has stopped before forwarding data of srcid %d", DS('d'), srcid);
    }
    return -1;
  }

  uint32_t bl_parity = 0;
  if (fec_parity(m->qos[Q_FEC])) {
    if (sp.parity == send_parity_t::unknown) {
      const int32_t r = rtpchannel_fec_parse_hdr({pkt, pktsize, nullptr, nullptr, nullptr, nullptr, nullptr});
      if (r >= 0) bl_parity = static_cast<uint32_t>(r);
    } else {
      bl_parity = sp.parity == send_parity_t::parity ? 1 : 0;
      assert(static_cast<uint32_t>(std::max(0, rtpchannel_fec_parse_hdr({pkt, pktsize, nullptr, nullptr, nullptr,
                                                                         nullptr, nullptr}))) == bl_parity);
    }
  }

  ringbuf_t* rb = m->snd.bl_ringbuf ? media_snd_ring(m) : nullptr;
  if (rb == nullptr) {
    imm_pkt_t p{};
    tmv_get(&p.s.send_time);
    p.s.bl_drop = emulate_loss(m) ? 1 : 0;
    if (bl_fipic) media_snd_state(m)->last_fipic_time = p.s.send_time;
    rtp_data_count_sent_frame(m, pkt, pktsize, bl_parity == 1);
    p.s.hint = m->snd.cond_state != 0 ? 2 : 0;
    p.prot = bl_srtp_done ? 1 : 0;
    p.pktsize = pktsize;
    p.sndsize = sndsize;
    p.bl_parity = bl_parity;
    p.bl_forward = bl_forward;
    if (rtp_data_batch_scope* b = rtp_data_batch_scope::open_for(m)) {
      if (size > IMM_BUF_SIZE || (!bl_srtp_done && m->bl_srtp && pktsize + ovh > IMM_BUF_SIZE)) return -1;
      b->stage(p, pkt, size);
      return 1;
    }
    uint8_t* out = pkt;
    uint32_t room = size;
    uint8_t copy[IMM_BUF_SIZE];
    if (!bl_srtp_done && m->bl_srtp) {
      if (pktsize + ovh > sizeof copy) return -1;
      memcpy(copy, pkt, pktsize);
      out = copy;
      room = sizeof copy;
    }
    errno = 0;
    p.s.result = rtpstack_rtpsend(m->p_rtp, out, pktsize, room, nullptr, 0, bl_forward, &p.prot, p.s.bl_drop,
                                  static_cast<uint32_t>(p.s.hint), p.s.sent_by, &p.s.duration);
    p.s.err = p.s.result < 1 ? errno : 0;
    imm_sent(m, p, pkt);
    return 1;
  }

  shp_pkt_info_t info{sndsize, 0};
  ringbuf_ent_t* e = ringbuf_add_entry(rb, pkt, pktsize, sndsize, static_cast<uint8_t>(bl_parity), bl_forward,
                                       &info.bl_ts_advanced, frm_time, bl_fipic, static_cast<int32_t>(bl_srtp_done));
  if (e == nullptr) {
    // Every packet of an oversized frame may be refused: one line a second.
    dblog_packet_scope per_packet(media_snd_log_sites(m));
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: add_entry error. seq:%u ts:%u size:%d", DS('k'), mname(m),
                 m->media_id, m->connect_id, rtphdr_get_field(pkt, RTPHDR_SEQ), rtphdr_get_field(pkt, RTPHDR_TS),
                 static_cast<int>(size));
    // A ring full of packets not yet sent refuses this one: its number goes
    // to the next packet, so the receiver sees no hole it would ask for in
    // vain. Not for FEC video, whose numbers belong to the encoder's blocks
    // (a refused original can still be rebuilt from its block's parity),
    // nor for a packet protected before it came.
    if (m->snd.p_fecenc.ptr == nullptr && !bl_srtp_done)
      rtp_data_set_renumber(m, static_cast<int32_t>(rtphdr_get_field(pkt, RTPHDR_SEQ)), -1);
    return -1;
  }
  if (bl_srtp_done) note_protected(m, e->seq);
  uint32_t del = 0;
  if (info.bl_ts_advanced) {
    uint32_t rate = clock_rate(m);
    if (rate != 0) (void)ringbuf_del_old_entry(rb, rb->last_ts, rate, &del);  // refuses only a rate of 0
  }
  shaper_t* shp = m->qos[Q_SHP] >= SHP_MODE_NORMAL && m->qos[Q_SHP] <= SHP_MODE_SEPARATE
                      ? tulo_media_obj<shaper_t>(media_snd_shaper(m, false))
                      : nullptr;
  if (!m->snd.bl_encode || shp == nullptr) {
    uint32_t need = 0;
    rtp_data_pass_scope pass(m);
    while (rtp_data_send_run_from_ringbuf(m, RTP_DATA_NO_LIMIT, &need, nullptr, 0) == 1) {
    }
    return 1;
  }
  rtpchannel_shp_add_packets(m, info);
  media_snd_state(m)->shp_new_bytes += info.sndsize;
  shaper_media_del_byte(m, del);
  return 1;
}

uint32_t rtp_data_snd_tick(tulo_media_t* m) {
  if (m == nullptr) return 0;
  uint32_t ev = m->snd.p_sender != nullptr ? m->snd.p_sender->take_events(m->media_id) : 0;
  if (ev == 0) return 0;
  if (ev & RTP_DATA_EV_FIRST_SENT) {
    if (m->p_ctr != nullptr && m->p_ctr->usr_cb != nullptr) {
      uint32_t code = RTP_DATA_FIRST_SENT_CODE;
      m->p_ctr->usr_cb(m->p_ctr->usr_cb_ctx, 7, &code, sizeof code, m->media_id);
    }
  }
  if (ev & RTP_DATA_EV_SEND_ERR) {
    if (m->p_ctr != nullptr && m->p_ctr->usr_cb != nullptr) {
      uint32_t code = RTP_DATA_SEND_ERR_CODE | (m->snd.send_errno.load() & 0xFFFu);
      m->p_ctr->usr_cb(m->p_ctr->usr_cb_ctx, 7, &code, sizeof code, m->media_id);
    }
  }
  if (ev & RTP_DATA_EV_SOCK_VERYBAD) {
    rtcprecv_set_cond_flags(m, COND_VERYBAD);
    rtcprecv_set_condition_aarc(m, COND_VERYBAD);
  }
  if (ev & RTP_DATA_EV_ARC_CHK) {
    tmv now;
    tmv_get(&now);
    rtpchannel_arc_chk_timeout(m, now);
  }
  if (ev & RTP_DATA_EV_IDR_REQ) {
    if (m->p_ctr != nullptr && m->p_ctr->msg_api != nullptr)
      // a refused send is logged there; the peer, still without its picture, asks again
      (void)tulo_fo_snd_iframe_req(m->p_ctr->msg_api, tulo_media_get_word(m), m->connect_id, 2, 0);
  }
  return ev;
}
