/*
 * Puts the group's send lock around the work other modules ask of its send path. A typical door
 * takes the lock, tests that the media still names this sender, and then hands over to the ring,
 * the data send or the shaper code; the test comes under the lock where a stop may run on another
 * thread. New packets go through enqueue_held and shaper passes through pump_held, and both leave
 * the media's backlog in shared memory afterwards. start fills the record of a media index that
 * these paths read, and stop empties it before freeing what that start made.
 */
#include "tulo/media/send/sender.h"

#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/buf/rtcpbuf.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/media/send/shaper_send_loop.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_shm.h"

namespace {

// The FEC encoder's callback keeps the log tag and lines of the MCU send it
// replaces.
constexpr const char* FEC_TAG = "TU_MCU";

// Held: this, the sender of the door. m's ring, null when m has none or no
// longer sends through this sender (a stopped media names none).
ringbuf_t* ring_of(const media_sender_t* snd, const tulo_media_t* m) TULO_REQUIRES(snd) {
  // Tested before the ring is looked up: the held lock is this sender's, so it covers m's ring
  // only while m names this sender.
  if (m == nullptr || m->snd.p_sender != snd) return nullptr;
  media_snd_assert_held(m);
  return media_snd_ring(m);
}

// Held. What m's send path holds back, for the encoder task that weighs
// each pushed frame against it (tulo_shm_set_backlog): stored after each
// packet queued and each pass. Only a media that sends its encoder's
// stream has that task.
void publish_backlog(tulo_media_t* m) TULO_REQUIRES(m->snd.p_sender) {
  if (m->synccod_snd == nullptr || m->p_ses_db == nullptr) return;
  uint32_t held = 0, budget = 0;
  (void)shaper_media_backlog(m, &held, &budget);  // none: both 0, nothing bounds the media
  tulo_shm_set_backlog(&m->p_ses_db->shm, m->media_id, held, budget);
}

}  // namespace

bool media_sender_t::has_ring(const tulo_media_t* m) {
  media_snd_lock lk(this);
  return ring_of(this, m) != nullptr;
}

uint32_t media_sender_t::queue_delay(const tulo_media_t* m, uint32_t none) {
  media_snd_lock lk(this);
  const ringbuf_t* rb = ring_of(this, m);
  // The caller picks none, so it can tell a missing ring from a queue whose delay is 0.
  return rb != nullptr ? rb->queue_delay_us : none;
}

bool media_sender_t::sent_time(const tulo_media_t* m, uint16_t seq, tmv* t) {
  media_snd_lock lk(this);
  ringbuf_t* rb = ring_of(this, m);
  return rb != nullptr && ringbuf_get_sendtime(rb, seq, t, 1) != nullptr;
}

// The backlog is published even when rtp_data_send refuses the packet, since the send may still
// have changed what the ring holds. A media that no longer sends gives 1, the same value as a
// handled packet, so callers don't treat a stop as an error.
int32_t media_sender_t::enqueue_held(tulo_media_t* m, const send_pkt_t& p) {
  if (m == nullptr || m->snd.p_sender != this || !tulo_media_is_snd(m)) return 1;
  media_snd_assert_held(m);
  const int32_t r = rtp_data_send(m, p);
  publish_backlog(m);
  return r;
}

int32_t media_sender_t::enqueue(tulo_media_t* m, const send_pkt_t& p) {
  if (m == nullptr) return 1;
  media_snd_lock lk(this);
  return enqueue_held(m, p);
}

int32_t media_sender_t::enqueue_fec(void* ctx, const send_pkt_t& p) {
  auto* s = static_cast<media_sender_t*>(ctx);
  // The id may be a whole media word, of which only the low byte is the index: 0x0102 gives 2. The
  // range test below keeps it within the tables.
  const uint8_t id = static_cast<uint8_t>(p.media_id & 0xFF);
  if (p.pkt == nullptr) {
    dblog_printf(FEC_TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  // Without a sender (no connection) there is no media to send on.
  if (s == nullptr || id >= TULO_MEDIA_MAX) return 1;
  // Both values are set under the lock and judged after it, so the error lines below are written
  // without holding up the send path. r stays 1 when nothing is enqueued.
  bool video = true;
  int32_t r = 1;
  {
    media_snd_lock lk(s);
    tulo_media_t* m = s->link(id).media;
    // An index with no media in its record counts as video. A parity packet arriving after the
    // stop then returns 1, nothing done, and not the error for a wrong media type.
    video = m == nullptr || m->media_type == TULO_MEDIA_VIDEO;
    if (p.stream == 0 && video && s->live_[id].bl_own_stream != 0) {
      // p is const, so the source and protection marks are changed on a copy. The packet bytes are
      // not copied: own.pkt still points to the encoder's buffer, which may be renumbered in
      // place.
      send_pkt_t own = p;
      own.srcid = RTP_DATA_SRC_LOCAL;
      own.bl_srtp_done = 0;
      r = s->enqueue_held(m, own);
    }
    // A refused packet does not hold back the pass it ends.
    if (p.run_shaper != 0) s->pump_held(m, nullptr);
  }
  if (p.stream != 0) {
    dblog_printf(FEC_TAG, DBLOG_ERR, "mcu_rtpsend[%u]: unsupported codec_id:%u", id, p.stream);
    return -1;
  }
  if (!video) {
    dblog_printf(FEC_TAG, DBLOG_ERR, "mcu_rtpsend[%u]: mcu_rtpsend for video only", id);
    return -1;
  }
  return r;
}

int32_t media_sender_t::enqueue(find_media_fn find, void* ctx, const send_pkt_t& p) {
  media_snd_lock lk(this);
  // find runs as an argument here, after the lock is taken, and may return null, which
  // enqueue_held answers with 1.
  return enqueue_held(find(ctx), p);
}

int32_t media_sender_t::enqueue_rtcp(tulo_media_t* m, uint8_t* pkt, uint32_t size, uint32_t bl_protected) {
  if (m == nullptr) return 0;
  media_snd_lock lk(this);
  if (m->snd.p_sender != this) return 0;
  media_snd_assert_held(m);
  // 0 means the compound was not taken and is still the caller's to send. It must stay distinct
  // from the -1 of a full queue.
  if (media_snd_rtcp_queue(m) == nullptr) return 0;
  return shaper_media_add_rtcp_held(m, pkt, size, bl_protected);
}

int32_t media_sender_t::set_rate(tulo_media_t* m, uint32_t bytes_per_s, bool bl_rtp) {
  if (m == nullptr) return -1;
  media_snd_lock lk(this);
  // A stopped media's record names no sender (or, restarted, this one again).
  if (m->snd.p_sender != this) return -1;
  media_snd_assert_held(m);
  return shaper_media_apply_rate(m, bl_rtp ? 1 : 0, bytes_per_s);
}

// The order matters: the shaper first catches up to now, then the pass scope opens, so that the
// loop's sends share one bounded wait on a full socket, and the backlog is stored once the loop
// has drained what it could. With now null the catch-up is left out. A media without a shaper mode
// returns at the top, as nothing is waiting for a pass.
void media_sender_t::pump_held(tulo_media_t* m, const tmv* now) {
  if (m == nullptr || m->snd.p_sender != this || !tulo_media_is_snd(m) || m->qos[Q_SHP] < SHP_MODE_NORMAL) return;
  media_snd_assert_held(m);
  if (now != nullptr) shaper_media_timer_catch_up(m, now);
  rtp_data_pass_scope pass(m);
  shaper_media_send_loop_held(m);
  publish_backlog(m);
}

void media_sender_t::pump(tulo_media_t* m, const tmv* now) {
  if (m == nullptr) return;
  media_snd_lock lk(this);
  pump_held(m, now);
}

void media_sender_t::pump(find_media_fn find, void* ctx, const tmv* now) {
  media_snd_lock lk(this);
  pump_held(find(ctx), now);
}

bool media_sender_t::resend(tulo_media_t* m, const tulo_media_t* other, resend_fn walk, void* ctx) {
  if (m == nullptr || walk == nullptr) return false;
  media_snd_lock lk(this);
  ringbuf_t* rb = ring_of(this, m);
  if (rb == nullptr) return false;
  const media_snd_link_t& st = link(m->media_id);
  rtp_data_pass_scope pass(m);  // a walk without a shaper sends
  // The link's ring goes through ring_of too, so a link that is null or has left this sender gives
  // a null link_ring and not a stale pointer. The view's pointers are good only during the walk,
  // while the lock is held.
  walk(ctx, resend_view_t{rb, ring_of(this, other), st.shp_rtp.ptr != nullptr, st.shp_rate_rtp});
  return true;
}

int32_t media_sender_t::requeue(const tulo_media_t* m, ringbuf_ent_t* e, int32_t count, const tmv& now,
                                uint32_t bl_bitrun) {
  ringbuf_t* rb = ring_of(this, m);
  if (rb == nullptr || e == nullptr) return -1;
  return ringbuf_put_resend_entry(rb, e, count, &now, bl_bitrun);
}

bool media_sender_t::resend_paced(const tulo_media_t* m) {
  return m->qos[Q_SHP] >= SHP_MODE_NORMAL && m->qos[Q_SHP] <= SHP_MODE_SEPARATE;
}

int32_t media_sender_t::pace_resend(tulo_media_t* m, uint32_t* sent) {
  *sent = 0;
  if (resend_paced(m)) return 0;
  media_snd_assert_held(m);
  // Without a shaper there are no tokens to respect, so the budget is unlimited and no failed size
  // is asked for. What goes out is the ring's curr entry.
  return rtp_data_send_from_ringbuf(m, RTP_DATA_NO_LIMIT, nullptr, sent, 0);
}

tmv media_sender_t::fipic_time(const tulo_media_t* m) {
  if (m == nullptr) return tmv{};
  media_snd_lock lk(this);
  // Returned by value, copied while the lock is held, because a send on tuFecE may be writing the
  // same field.
  return m->snd.p_sender == this ? link(m->media_id).last_fipic_time : tmv{};
}

bool media_sender_t::ring_has_fipic(const tulo_media_t* m) {
  media_snd_lock lk(this);
  ringbuf_t* rb = ring_of(this, m);
  uint32_t has = 0;
  if (rb != nullptr) (void)ringbuf_check_fipic(rb, &has);  // refuses only a null ring or result
  return has != 0;
}

int32_t media_sender_t::report(const tulo_media_t* m, const rtcp_sr_src_t* src, uint8_t* buf, uint32_t size) {
  media_snd_lock lk(m);
  return rtpstack_rtcp_create_report(m->p_rtcp, src, buf, size);
}

void media_sender_t::set_arc(tulo_media_t* m, tulo_obj_t arc) {
  media_snd_lock lk(m->media_type == TULO_MEDIA_VIDEO ? m->snd.p_sender : nullptr);
  m->snd.p_arc = arc;
  // Follows the change of p_arc, within the same locked scope, because the live words include
  // whether a video has an ARC sender.
  tulo_media_send_configure(m);
}

// Works in two phases. New objects are first held in locals, where a failure can still free them;
// once all exist, they are put in the record and nothing after that can fail. A slot already
// filled is left alone and its local stays null.
int32_t media_sender_t::start(tulo_media_t* m, const send_config_t& c) {
  if (m == nullptr || m->snd.p_sender != this) return -1;
  const send_setup_t& u = c.setup;
  media_snd_lock lk(this);
  media_snd_link_t& st = link(m->media_id);
  st.shp_boost = 0;
  st.shp_boost_sent = 0;
  st.shp_boost_link = -1;
  ringbuf_t* ring = nullptr;
  rtcpbuf_t* rtcpbuf = nullptr;
  ratedb_snd_t* rates = nullptr;
  // Frees just what this call made: a null local means the slot was filled before or not wanted.
  // The argument is passed through so that each failure can free and return in one statement.
  const auto undo = [&](int32_t r) {
    if (ring != nullptr) ringbuf_fin(ring);
    if (rtcpbuf != nullptr) rtcpbuf_fin(rtcpbuf);
    if (rates != nullptr) ratedb_snd_fin(rates);
    return r;
  };
  if (st.rates == nullptr) {
    rates = ratedb_snd_init();
    if (rates == nullptr) return -1;
    // refused only for a null record, made above
    (void)ratedb_snd_set_r_buftime_us(rates, c.live.buftime_us);
    ratedb_snd_set_loss_timeout(rates, u.rates_loss_timeout_us);
  }
  // A sharing start never makes a ring. If the media that started first has none in the record,
  // the start fails with -2, and a rate record made just above is freed again.
  if (u.bl_share_ring != 0) {
    if (st.ring == nullptr) return undo(-2);
  } else if (u.ring_bytes != 0 && st.ring == nullptr) {
    ring = ringbuf_init(tulo_media_word(u.media_type, u.media_id), u.connect_id, u.ring_bytes, u.ring_ents, u.ring_ms,
                        static_cast<uint32_t>(u.renumbering), u.ring_parity, u.ring_frminfo, u.ring_frames,
                        u.ring_buftime_us, u.ring_log_ctx, u.ring_log);
    if (ring == nullptr) return undo(-2);
    // Set while the ring is still private to this call, so the ring already names its sender when
    // the record shows it.
    ring->snd_mtx = this;
  }
  if (u.rtcpbuf_bytes != 0 && st.rtcpbuf == nullptr) {
    rtcpbuf = rtcpbuf_init(u.rtcpbuf_bytes, u.rtcpbuf_ents);
    if (rtcpbuf == nullptr) return undo(-3);
  }
  made_t& made = made_[slot(m->media_id)];
  // Stores the object twice: in the record, for the send path, and in made_ with m as its maker,
  // for stop. A null object changes neither, which keeps the first maker's entry intact.
  const auto keep = [m](auto*& in_record, auto& made_obj, auto* obj) {
    if (obj == nullptr) return;
    in_record = obj;
    made_obj = {obj, m};
  };
  keep(st.rates, made.rates, rates);
  keep(st.ring, made.ring, ring);
  keep(st.rtcpbuf, made.rtcpbuf, rtcpbuf);
  if (st.media == nullptr) st.media = m;  // the media of the index that shares the record keeps it
  configure(m->media_id, c.live);
  return 1;
}

void media_sender_t::stop(tulo_media_t* m) {
  if (m == nullptr || m->snd.p_sender != this) return;
  ringbuf_t* ring = nullptr;
  rtcpbuf_t* rtcpbuf = nullptr;
  ratedb_snd_t* rates = nullptr;
  {
    media_snd_lock lk(this);
    media_snd_link_t& st = link(m->media_id);
    if (m->p_ses_db != nullptr) tulo_shm_set_backlog(&m->p_ses_db->shm, m->media_id, 0, 0);  // nothing held back
    st.ring = nullptr;
    st.rtcpbuf = nullptr;
    st.rates = nullptr;
    if (st.media == m) st.media = nullptr;
    st.shp_rtp = st.shp_rtcp = tulo_obj_t{nullptr, 0};
    m->snd.bl_ringbuf = 0;
    made_t& made = made_[slot(m->media_id)];
    // Hands over an object only to the media that made it. If two media share an index, the stop
    // of the one that made nothing leaves the other's entry in made_, to be freed by its maker's
    // stop.
    const auto take = [m](auto& made_obj, auto*& out) {
      if (made_obj.by != m) return;
      out = made_obj.obj;
      made_obj = {};
    };
    take(made.ring, ring);
    take(made.rtcpbuf, rtcpbuf);
    take(made.rates, rates);
  }
  // Out of the record: no door reaches them any more.
  if (ring != nullptr) ringbuf_fin(ring);
  if (rtcpbuf != nullptr) rtcpbuf_fin(rtcpbuf);
  if (rates != nullptr) ratedb_snd_fin(rates);
}

void media_sender_t::stop_send(tulo_media_t* m) {
  if (m == nullptr || tulo_media_group_sender(m) != this) return;
  media_snd_lock lk(this);
  // Clears the send bit alone, so a media that also receives keeps its receive flag. The live word
  // is cleared with it under the same lock.
  m->ch_flg_sndrcv.fetch_and(~TULO_MEDIA_SND);
  live_[slot(m->media_id)].bl_snd = 0;
}

void media_sender_t::end_send(tulo_media_t* m) {
  if (m == nullptr || tulo_media_group_sender(m) != this) return;
  media_snd_lock lk(this);
  m->ch_flg_sndrcv.fetch_and(~TULO_MEDIA_SND);
  live_[slot(m->media_id)].bl_snd = 0;
  // Comes after both send flags are cleared, and in the same locked scope, so a link's send path
  // sees the media either whole or stopped.
  tulo_media_snd_clear(m);
  m->synccod_snd = nullptr;
}

void media_sender_t::reset_media(tulo_media_t* m, void (*reset)(tulo_media_t* m)) {
  if (m == nullptr || reset == nullptr || tulo_media_group_sender(m) != this) return;
  media_snd_lock lk(this);
  reset(m);
}

void media_sender_t::set_buftime(const tulo_media_t* m, uint32_t buftime_us, uint16_t ring_ms) {
  if (m == nullptr || m->snd.p_sender != this) return;
  media_snd_lock lk(this);
  const media_snd_link_t& st = link(m->media_id);
  if (st.ring != nullptr) ringbuf_set_r_buftime(st.ring, static_cast<int32_t>(buftime_us), ring_ms);
  // refused only for a null record, checked here
  if (st.rates != nullptr) (void)ratedb_snd_set_r_buftime_us(st.rates, buftime_us);
}

void media_sender_t::clear_ring(const tulo_media_t* m) {
  media_snd_lock lk(this);
  if (ringbuf_t* rb = ring_of(this, m); rb != nullptr) ringbuf_clear(rb);
}

int32_t media_sender_t::sync_rtt(const tulo_media_t* m, bool rebase, uint32_t rtt_us, const tmv* now) {
  media_snd_lock lk(this);
  ringbuf_t* rb = ring_of(this, m);
  if (rb == nullptr) return 1;
  // rtt_us plays no part in a rebase, which restarts from now alone.
  return rebase ? ringbuf_set_sync_rtt_base(rb, now) : ringbuf_update_sync_rtt_offset(rb, rtt_us, now);
}

void media_sender_t::renumber(const tulo_media_t* m, uint8_t* pkt) {
  if (m == nullptr || m->snd.p_sender != this) return;
  media_snd_lock lk(this);
  media_snd_link_t& st = link(m->media_id);
  if (st.bl_keep_renumber == 0) return;
  // Writes the stored number, then steps it. After keep_renumber with 500 the next packets get
  // 500, 501 and so on; the 16-bit counter wraps from 65535 to 0 as RTP sequence numbers do.
  rtphdr_set_field(pkt, RTPHDR_SEQ, st.renumber_seq);
  st.renumber_seq++;
}

bool media_sender_t::keep_renumber(const tulo_media_t* m, uint16_t seq) {
  if (m == nullptr || m->snd.p_sender != this) return false;
  media_snd_lock lk(this);
  media_snd_link_t& st = link(m->media_id);
  // A renumbering already running keeps its own count: restarting it at seq could repeat numbers
  // or leave a gap. The caller learns of it by false.
  if (st.bl_keep_renumber != 0) return false;
  st.bl_keep_renumber = 1;
  st.renumber_seq = seq;
  return true;
}

bool media_sender_t::ring_room(const tulo_media_t* m, uint32_t* bytes, uint32_t* slots) {
  media_snd_lock lk(this);
  ringbuf_t* rb = ring_of(this, m);
  // bytes and slots are left unwritten here, so the caller may read them only after true.
  if (rb == nullptr) return false;
  ringbuf_room(rb, bytes, slots);
  return true;
}

uint32_t media_sender_t::unsent_frames(const tulo_media_t* m, uint32_t* last_ts) {
  media_snd_lock lk(this);
  ringbuf_t* rb = ring_of(this, m);
  // Without a ring *last_ts is not written; only the 0 tells the caller that nothing waits.
  return rb != nullptr ? ringbuf_count_unsent_frames(rb, last_ts) : 0;
}
