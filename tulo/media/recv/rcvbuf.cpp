/*
 * Orders received RTP packets for frame-wise reading. Bytes live in a packet store; a ring of
 * entries, indexed by the low bits of the sequence number, describes them, so reordered packets
 * fall into place without sorting. rcvbuf_put_entry checks a packet, rejects duplicates and
 * packets of frames already passed, stores the rest and moves the read and latest entries.
 * rcvbuf_next_frame frees the finished frame and moves the read entry to the next one. Mode 1
 * tells old from new by timestamp, mode 0 by FEC block number. The state goes from empty to
 * running, and to resynchronising once everything has been consumed.
 */
#include "tulo/media/recv/rcvbuf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo_common_lin.h"

namespace {

constexpr const char* TAG = "TU_BUF";
constexpr const char* TAG_R = "TU_BUFR";
constexpr const char* TAG_S = "TU_BUFS";
constexpr uint32_t FBID_WIN_SYNC = 1023;
constexpr uint32_t FBID_WIN_FULL = 0xFFFFFFFFu;
constexpr int32_t TS_DIFF_MAX = 1073741823;

#define RB_ID(rb) tulo_media_name((rb)->media_type), (rb)->media_id
#define RB_CS(rb) static_cast<unsigned>((rb)->connect_id), (rb)->stream

// Sync-format packets are filed under org_seq, so an entry's seq can differ from the RTP sequence
// number kept in rtp_seq.
uint16_t key_of(const rtprecv_pkt_t* p) { return p->sync == 1 ? p->org_seq : p->seq; }
// Works because rcvbuf_init accepts only powers of two: 256 entries give 255, and key 300 lands in
// entry 44.
uint32_t mask(const rcvbuf_t* rb) { return static_cast<uint32_t>(rb->entsize) - 1; }

// Frees one entry during rcvbuf_next_frame (its name prefixes the lines).
void free_entry(rcvbuf_t* rb, rcvbuf_ent_t* e, bool fec_mode) {
  // An entry that was never filled has no slot and is just cleared. fec_mode only selects the log
  // text.
  if (e->slot != nullptr) {
    if (rb->store == nullptr) {
      dblog_printf(TAG_S, DBLOG_ERR, "%c%c_%c: buf is NULL, alloc_pktsize:%d", 'r', 'c', 'e', e->size);
    } else if (buf_del_entry(rb->store, e->slot) != 1) {
      if (fec_mode)
        dblog_printf(TAG_S, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: fail buf_delete_packet() seq:%u ts:%u size:%d when sync is off",
                     'r', 'c', 'e', RB_ID(rb), rb->stream, e->seq, e->ts, e->size);
      else
        dblog_printf(TAG_S, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: fail buf_delete_packet() seq:%u ts:%u size:%d", 'r', 'c',
                     'e', RB_ID(rb), rb->stream, e->seq, e->ts, e->size);
    }
  }
  // The key outlives the clearing, so an empty entry still shows the last number that was stored
  // there.
  const uint16_t key = e->seq;
  memset(e, 0, sizeof *e);
  e->seq = key;
}

// Everything handed on: the buffer waits for a new frame (state 1).
void consume_all(rcvbuf_t* rb) {
  // Unlike rcvbuf_reset this keeps the entries' keys and the sequence counts, and it remembers the
  // last frame's timestamp.
  buf_reset(rb->store);
  for (uint32_t i = 0; i < rb->entsize; i++) {
    const uint16_t key = rb->ent[i].seq;
    memset(&rb->ent[i], 0, sizeof rb->ent[i]);
    rb->ent[i].seq = key;
  }
  rb->read_ent = rb->latest_ent = nullptr;
  // Must come before ts_dec is zeroed: in mode 1, put compares late packets with ts_dec_prev and
  // so still turns away those of the frame just consumed.
  rb->ts_dec_prev = rb->ts_dec;
  rb->ts_dec = 0;
  rb->unexpected = 0;
  rb->seq_cycle = 0;
  rb->errors = 0;
  rb->state = RCVBUF_ST_RESYNC;
}

bool in_array(const rcvbuf_t* rb, const rcvbuf_ent_t* e) {
  return e != nullptr && e >= rb->ent && e < rb->ent + rb->entsize;
}

// Counts and logs a packet that belongs to a frame already passed. Parity in mode 0 is not
// counted. At the limit the counter only starts over; the buffer is not reset here, unlike in
// rcvbuf_unexpected, which shares the counter.
int32_t older(rcvbuf_t* rb, const rtprecv_pkt_t* p, uint16_t key) {
  if (rb->mode == 1 || p->parity == 0) {
    rb->unexpected++;
    if (rb->unexpected == 1) {
      dblog_printf(TAG_R, DBLOG_DEBUG,
                   "%c%c_%c[%s:%d][c:%u s:%u]: older packet. ts %u seq %u ts_dec %u ts_dec_prev %u fecr %d fbid %u "
                   "fbid_dec %u cnt %u",
                   TULO_FN3, RB_ID(rb), RB_CS(rb), p->ts, key, rb->ts_dec, rb->ts_dec_prev, static_cast<int>(p->fec),
                   p->fec_bid, rb->fbid_dec, rb->unexpected);
    } else if (rb->unexpected >= RCVBUF_UNEXPECTED_MAX) {
      dblog_printf(TAG_R, rb->media_type == TULO_MEDIA_VIDEO ? DBLOG_WARNING : DBLOG_DEBUG,
                   "%c%c_%c[%s:%d][c:%u s:%u]: older packet. ts %u seq %u ts_dec %u ts_dec_prev %u fbid %u fbid_dec %u "
                   "over%d <- maybe sender error\n",
                   TULO_FN3, RB_ID(rb), RB_CS(rb), p->ts, key, rb->ts_dec, rb->ts_dec_prev, p->fec_bid, rb->fbid_dec,
                   static_cast<int>(RCVBUF_UNEXPECTED_MAX));
      rb->unexpected = 0;
    }
  }
  return p->parity != 0 ? RCVBUF_OLD_PAR : RCVBUF_OLD_ORG;
}

// The helpers' names keep put's first two and last letters, which the log
// lines' prefix carries.

// Store: the packet copied into the store and its entry filled; false when
// the store refused it.
[[nodiscard]] bool put_store_ent(rcvbuf_t* rb, const rtprecv_pkt_t* p, rcvbuf_ent_t* e, uint16_t key,
                                 const tmv* arrival, uint32_t recover, uint8_t disorder, ratedb_rcv_t* rdb) {
  // A packet that gets this far ends the run of rejected ones. Without this, scattered rejects
  // would add up over time and make rcvbuf_unexpected reset a working buffer.
  rb->unexpected = 0;
  rcvbuf_seqcnt_t* sc = &rb->seqcnt[p->seq & mask(rb)];
  bool counted = false;
  if (recover == 0) {
    // Numbers that are equal modulo entsize share a counter. With 256 entries, a count left by 44
    // must not make packet 300 look registered, so a counter of another number is cleared first.
    if (sc->seq != p->seq) *sc = rcvbuf_seqcnt_t{p->seq, 0};
    counted = sc->count > 0;
  }
  buf_entry_t* slot = nullptr;
  // The entry is touched only after the store has taken the bytes, so a refused packet leaves it
  // free.
  if (buf_save_packet(rb->store, p->data_buf, p->pktsize, p->pktsize, &slot) != 1 || slot == nullptr) {
    dblog_printf(TAG_S, DBLOG_ERR, "%c%c_%c[%s:%d][c:%u s:%u]: buf_save_packet: error1", TULO_FN3, RB_ID(rb), RB_CS(rb));
    return false;
  }
  if (slot->ptr == nullptr) {
    dblog_printf(TAG_S, DBLOG_ERR, "%c%c_%c[%s:%d][c:%u s:%u]: buf_save_packet: error2", TULO_FN3, RB_ID(rb), RB_CS(rb));
    (void)buf_del_entry(rb->store, slot);  // clean-up: the put fails either way
    return false;
  }
  memset(e, 0, sizeof *e);
  e->seq = key;
  // Recovered packets keep rtp_seq and direct at zero; only a packet received directly has its own
  // RTP number recorded.
  if (recover == 0) {
    e->rtp_seq = p->seq;
    e->direct = 1;
  }
  e->pt = p->pt;
  e->sync_off = p->sync_off;
  e->sync = p->sync;
  e->parity = static_cast<uint8_t>(p->parity != 0);
  if (p->sync == 1) e->fec_flag = p->fec_flag;
  e->slot = slot;
  e->data = slot->ptr;
  e->size = static_cast<uint16_t>(p->pktsize);
  // The bytes now live at a new address, so the payload is carried over as an offset. A 200-byte
  // packet with its payload at byte 12 gets payload = data + 12 and pl_len 188. rcvbuf_put_entry
  // has already made sure that the offset lies within the packet.
  const int32_t pl_off = static_cast<int32_t>(p->pl - p->data_buf);
  e->payload = e->data + pl_off;
  e->pl_len = static_cast<uint16_t>(p->pktsize - pl_off);
  e->arrival = *arrival;
  e->ts = p->ts;
  e->marker = p->marker;
  e->recover = static_cast<uint8_t>(recover);
  e->disorder = disorder;
  // A directly received packet whose number was registered through rcvbuf_count_seq is taken as an
  // ARQ recovery. Its bytes go to bytes_b only if it is an original.
  if (recover == 0 && counted) {
    if (e->recover != RCVBUF_RCV_FEC) e->recover = RCVBUF_RCV_ARQ;
    if (p->parity == 0 && rdb != nullptr) rdb->bytes_b += p->wire_size;
  }
  e->fec = static_cast<uint8_t>(p->fec != 0);
  if (p->fec != 0) e->fbid = p->fec_bid;
  e->exist = 1;
  return true;
}

// After the store: sequence tracking, the sync format, the ARQ notice and the
// latest entry.
int32_t put_track_latest(rcvbuf_t* rb, const rtprecv_pkt_t* p, rcvbuf_ent_t* e, uint16_t key, uint32_t recover,
                         uint32_t* notice) {
  // step is the distance from the highest key seen so far; it stays 0 for the first packet after a
  // reset or a full consume, which only starts the tracking.
  int32_t step = 0;
  if (rb->seq_cycle == 0) {
    rb->seq_cycle = 1;
    rb->last_seq = key;
  } else {
    step = rtp_seq_diff(key, rb->last_seq);
    // A late packet that fills a gap is stored, but neither becomes the latest entry nor raises a
    // notice.
    if (step < 1 && rb->latest_ent != nullptr) {
      rb->errors = 0;
      return RCVBUF_STORED;
    }
    if (step > 0) {
      // Counts a wrap of the 16-bit key, and only between the last 64 and the first 64 numbers:
      // from 65530 to 3 the step is 9 and the cycle goes up.
      if (key < 64 && rb->last_seq >= 65472) rb->seq_cycle++;
      rb->last_seq = key;
    }
  }
  // 9. Sync format.
  bool arq_notice = true;
  // sync_seq follows the RTP numbers of sync-format packets, parity included. An original whose
  // key is new but whose RTP number is not past sync_seq becomes the latest entry without a
  // notice. A recovered packet gives no notice either and leaves sync_seq alone.
  if (p->sync == 1) {
    if (recover != 0) {
      arq_notice = false;
    } else if (rb->latest_ent == nullptr || rtp_seq_diff(p->seq, rb->sync_seq) > 0) {
      rb->sync_seq = p->seq;
    } else {
      rb->latest_ent = e;
      rb->errors = 0;
      return RCVBUF_STORED;
    }
  }
  // 10. ARQ notice.
  if (arq_notice && rb->arq_flags != 0 && notice != nullptr) {
    // Has to run before latest_ent moves, since it compares with the previous latest packet. A
    // later timestamp gives 3; otherwise the marker decides between 6 and 2.
    if (rb->latest_ent == nullptr || rtp_ts_sub_signed(p->ts, rb->latest_ent->ts) > 0) {
      *notice = 3;
      // The frame distance is learnt only from neighbouring sequence numbers, because a gap could
      // hide a whole frame. From timestamp 90000 to 93000 with step 1, ts_diff becomes 3000, which
      // rcvbuf_get_next_ts adds to the latest timestamp. Without ARQ flags or a notice pointer
      // nothing is learnt.
      if (step == 1 && rb->latest_ent != nullptr) {
        int32_t d = rtp_ts_sub_signed(p->ts, rb->latest_ent->ts);
        if (d >= TS_DIFF_MAX)
          dblog_printf(TAG_R, DBLOG_WARNING,
                       "%c%c_%c[%s:%d]: Too large ts_diff %d. latest_ent->stamp %u -> not update. use prev ts_diff %d",
                       TULO_FN3, RB_ID(rb), d, rb->latest_ent->ts, static_cast<int32_t>(rb->ts_diff));
        else
          rb->ts_diff = static_cast<uint32_t>(d);
      }
    } else {
      *notice = p->marker != 0 ? 6 : 2;
    }
  }
  // 11.
  rb->latest_ent = e;
  rb->errors = 0;
  return RCVBUF_STORED;
}

[[nodiscard]] int32_t put(rcvbuf_t* rb, const rtprecv_pkt_t* p, const tmv* arrival, uint32_t recover, uint8_t disorder,
                          ratedb_rcv_t* rdb, uint32_t* notice) {
  // 1. Parity.
  if (p->parity != 0) {
    // All parity counts in bytes_a, including packets that are rejected further down.
    if (rdb != nullptr) rdb->bytes_a += p->wire_size;
    // Sync-format parity is never stored: it only advances sync_seq and may raise a notice. Other
    // parity goes on and takes an entry like an original.
    if (p->sync == 1) {
      if (rb->latest_ent != nullptr && recover == 0 && rtp_seq_diff(p->seq, rb->sync_seq) > 0) {
        rb->sync_seq = p->seq;
        if (rb->arq_flags != 0 && notice != nullptr) *notice = 2;
      }
      return RCVBUF_PARITY_SKIPPED;
    }
  }
  // 2. First packet.
  if (rb->state == RCVBUF_ST_EMPTY) {
    // Both timestamps and the block number are set so that this first packet passes the age check
    // below. One block less makes its own block newer by 1; for block 0 the wrap rule of
    // rcvbuf_fbid_diff_win gives 1 as well.
    rb->ts_dec_prev = rb->ts_dec = p->ts;
    rb->state = RCVBUF_ST_RUNNING;
    rb->fbid_dec = p->fec_bid - 1;
  }
  const uint16_t key = key_of(p);
  rcvbuf_ent_t* e = &rb->ent[key & mask(rb)];
  // 3. Occupied entry.
  if (e->exist != 0) {
    // The same timestamp means a duplicate. A different one means the ring has come round to a
    // packet not yet freed, because more than entsize numbers are in flight; repeated cases reset
    // the buffer, and the packet at hand is dropped either way.
    if (e->ts == p->ts) {
      dblog_printf(TAG_R, DBLOG_DEBUG, "%c%c_%c[%s:%d][c:%u s:%u]: duplicate packet. ts %u seq %u", TULO_FN3, RB_ID(rb),
                   RB_CS(rb), p->ts, key);
      if (rb->media_type == TULO_MEDIA_AUDIO && rdb != nullptr) rdb->bytes_b += p->wire_size;
      return RCVBUF_DUP;
    }
    return rcvbuf_unexpected(rb, p->ts, key, e);
  }
  // 4. Older packet.
  const int32_t fdiff = rcvbuf_fbid_diff(p->fec_bid, rb->fbid_dec, p->sync);
  // Mode 1 takes the current frame, anything later than the previous one, and newer blocks. So
  // with ts_dec_prev 3000 and ts_dec 9000, a late packet of frame 6000 still gets in. Mode 0 goes
  // by block number alone.
  if (rb->mode == 1) {
    bool current =
        p->ts == rb->ts_dec || rtp_ts_diff(p->ts, rb->ts_dec_prev) > 0 || p->sync == -1 || fdiff > 0;
    if (!current) return older(rb, p, key);
  } else if (p->sync != -1 && fdiff <= 0) {
    return older(rb, p, key);
  }
  // 5. Resynchronising.
  if (rb->state == RCVBUF_ST_RESYNC) {
    // After a full consume, only a packet that does not belong to ts_dec may start the buffer
    // again, and never one with recover 1. Rejects here are logged without raising the unexpected
    // counter.
    bool fresh = p->ts != rb->ts_dec || (rb->mode == 0 && (fdiff > 0 || p->sync == -1));
    if (fresh && recover != 1) {
      rb->ts_dec = p->ts;
      rb->state = RCVBUF_ST_RUNNING;
    } else {
      dblog_printf(TAG_R, DBLOG_DEBUG, "%c%c_%c[%s:%d][c:%u s:%u]: older packet. ts %u seq %u ts_dec %u fecr %d when underrun",
                   TULO_FN3, RB_ID(rb), RB_CS(rb), p->ts, key, rb->ts_dec, static_cast<int>(p->fec));
      return p->parity != 0 ? RCVBUF_OLD_PAR : RCVBUF_OLD_ORG;
    }
  }
  // 6. Store.
  if (!put_store_ent(rb, p, e, key, arrival, recover, disorder, rdb)) return RCVBUF_DUP;
  // 7. Read entry.
  if (rb->read_ent == nullptr) {
    rb->read_ent = e;
    rb->ts_dec = p->ts;
  } else if (rtp_ts_diff(p->ts, rb->read_ent->ts) <= 0) {
    rb->ts_dec = p->ts;
    if (rtp_seq_diff(key, rb->read_ent->seq) < 0) rb->read_ent = e;
  }
  // 8. Sequence tracking to 11. Latest entry.
  return put_track_latest(rb, p, e, key, recover, notice);
}

}  // namespace

rcvbuf_t* rcvbuf_init(uint32_t media_word, uint8_t connect_id, uint32_t stream, int32_t store_bytes, int32_t entsize,
                      uint32_t mode, uint32_t arq_mode) {
  const uint8_t type = tulo_media_type(static_cast<uint16_t>(media_word));
  const uint8_t id = tulo_media_index(static_cast<uint16_t>(media_word));
  // A power of two divides 65536, so keys stay adjacent across the wrap: with 256 entries 65535
  // falls in entry 255 and 0 in entry 0. Other sizes would break the masking and the neighbour
  // walks.
  if (entsize < 1 || entsize > RCVBUF_ENT_MAX || (entsize & (entsize - 1)) != 0) {
    dblog_printf(TAG_R, DBLOG_ERR, "%c%c_%c[%s:%d]: entsize must satisfy (65536 mod entsize == 0)\n", TULO_FN3,
                 tulo_media_name(type), id);
    return nullptr;
  }
  auto* rb = static_cast<rcvbuf_t*>(calloc(1, sizeof(rcvbuf_t)));
  if (rb == nullptr) {
    int e = errno;
    dblog_printf(TAG_R, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: malloc error[%d][%s]", TULO_FN3, tulo_media_name(type), id,
                 stream, e, tulo_strerror(e));
    return nullptr;
  }
  rb->media_type = type;
  rb->media_id = id;
  rb->connect_id = connect_id;
  rb->stream = stream;
  rb->entsize = static_cast<uint16_t>(entsize);
  // One slot more than entries: a store of n slots holds n - 1 blocks.
  rb->store = buf_init(store_bytes, entsize + 1);
  rb->ent = static_cast<rcvbuf_ent_t*>(calloc(static_cast<size_t>(entsize), sizeof(rcvbuf_ent_t)));
  rb->seqcnt = static_cast<rcvbuf_seqcnt_t*>(calloc(static_cast<size_t>(entsize), sizeof(rcvbuf_seqcnt_t)));
  if (rb->store == nullptr || rb->ent == nullptr || rb->seqcnt == nullptr) {
    int e = errno;
    dblog_printf(TAG_R, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: entry calloc error[%d][%s]", TULO_FN3, tulo_media_name(type),
                 id, stream, e, tulo_strerror(e));
    rcvbuf_fin(rb);
    return nullptr;
  }
  rb->mode = mode;
  // arq_mode is split: the two low bits enable the notices in put, the next two are only kept. A
  // value of 5 gives arq_flags 1 and arq_ver_flags 4.
  rb->arq_flags = arq_mode & 3;
  rb->arq_ver_flags = arq_mode & 12;
  rcvbuf_reset(rb);
  return rb;
}

// ts_diff, sync_seq, last_seq and fbid_dec keep their values. The last two are set anew by the
// next packet that starts the buffer, as seq_cycle 0 and the empty state show.
void rcvbuf_reset(rcvbuf_t* rb) {
  if (rb == nullptr) return;
  buf_reset(rb->store);
  memset(rb->ent, 0, static_cast<size_t>(rb->entsize) * sizeof(rcvbuf_ent_t));
  memset(rb->seqcnt, 0, static_cast<size_t>(rb->entsize) * sizeof(rcvbuf_seqcnt_t));
  rb->read_ent = rb->latest_ent = nullptr;
  rb->ts_dec_prev = rb->ts_dec = 0;
  rb->unexpected = 0;
  rb->seq_cycle = 0;
  rb->errors = 0;
  rb->state = RCVBUF_ST_EMPTY;
}

void rcvbuf_fin(rcvbuf_t* rb) {
  if (rb == nullptr) return;
  free(rb->ent);
  free(rb->seqcnt);
  buf_fin(rb->store);
  free(rb);
}

// errors counts failures since the last stored packet; skipped sync parity leaves it unchanged.
// recover is 0 for a packet received directly. notice is written only when one is due, so the
// caller has to preset it.
int32_t rcvbuf_put_entry(rcvbuf_t* rb, const rtprecv_pkt_t* pkt, const tmv* arrival, uint32_t recover,
                         uint8_t disorder, ratedb_rcv_t* rdb, uint32_t* notice) {
  if (rb == nullptr || pkt == nullptr || arrival == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: rcvb is NULL", TULO_FN3);
    return RCVBUF_DUP;
  }
  // The record's pointers are checked before anything changes.
  const rtprecv_pkt_t* p = pkt;
  if (p->data_buf == nullptr || p->pktsize < RTPPKT_MIN_SIZE || p->pktsize > RTPPKT_MAX_SIZE) {
    dblog_printf(TAG_S, DBLOG_ERR, "%c%c_%c[%s:%d][c:%u s:%u]: buf_save_packet: error1", TULO_FN3, RB_ID(rb), RB_CS(rb));
    rb->errors++;
    return RCVBUF_DUP;
  }
  if (p->pl == nullptr || p->pl < p->data_buf) {
    dblog_printf(TAG_S, DBLOG_ERR, "%c%c_%c[%s:%d][c:%u s:%u]: error2: rpkt->pl:%p < rpkt->data_buf:%p", TULO_FN3,
                 RB_ID(rb), RB_CS(rb), static_cast<const void*>(p->pl), static_cast<const void*>(p->data_buf));
    rb->errors++;
    return RCVBUF_DUP;
  }
  if (p->pl - p->data_buf > p->pktsize) {
    dblog_printf(TAG_S, DBLOG_ERR, "%c%c_%c[%s:%d][c:%u s:%u]: error3: rpkt->pl:%p - rpkt->data_buf:%p > rpkt->pktsize:%d",
                 TULO_FN3, RB_ID(rb), RB_CS(rb), static_cast<const void*>(p->pl),
                 static_cast<const void*>(p->data_buf), p->pktsize);
    rb->errors++;
    return RCVBUF_DUP;
  }
  int32_t r = put(rb, p, arrival, recover, disorder, rdb, notice);
  if (r != RCVBUF_STORED && r != RCVBUF_PARITY_SKIPPED) rb->errors++;
  return r;
}

// Tolerates a run of misplaced packets and resets the whole buffer when the counter reaches
// RCVBUF_UNEXPECTED_MAX. After RCVBUF_RESET every entry pointer the caller still holds refers to a
// cleared entry.
int32_t rcvbuf_unexpected(rcvbuf_t* rb, uint32_t ts, uint16_t key, const rcvbuf_ent_t* e) {
  rb->unexpected++;
  if (rb->unexpected == 1) {
    dblog_printf(TAG_R, DBLOG_DEBUG, "%c%c_%c[%s:%d][c:%u s:%u]: unexpected packet [%u][%d] ts_dec_prev [%u] (small buffer size...)",
                 TULO_FN3, RB_ID(rb), RB_CS(rb), ts, key, rb->ts_dec_prev);
    return RCVBUF_UNEXPECTED;
  }
  if (rb->unexpected < RCVBUF_UNEXPECTED_MAX) return RCVBUF_UNEXPECTED;
  dblog_printf(TAG_R, DBLOG_ERR,
               "%c%c_%c[%s:%d][c:%u s:%u]: unexpected packet [%u][%d] ts_dec_prev [%u] re [%u][%d][%ld.%06ld] -> reset buffer\n",
               TULO_FN3, RB_ID(rb), RB_CS(rb), ts, key, rb->ts_dec_prev, e != nullptr ? e->ts : 0,
               e != nullptr ? e->seq : 0, e != nullptr ? static_cast<long>(e->arrival.sec) : 0L,
               e != nullptr ? static_cast<long>(e->arrival.usec) : 0L);
  // The entries are logged before the reset because it wipes them.
  if (rb->read_ent != nullptr)
    dblog_printf(TAG_R, DBLOG_ERR, "%c%c_%c[%s:%d][c:%u s:%u]: reset buffer: read_ent [%u][%d][%ld.%06ld]\n", TULO_FN3,
                 RB_ID(rb), RB_CS(rb), rb->read_ent->ts, rb->read_ent->seq, static_cast<long>(rb->read_ent->arrival.sec),
                 static_cast<long>(rb->read_ent->arrival.usec));
  if (rb->latest_ent != nullptr)
    dblog_printf(TAG_R, DBLOG_ERR, "%c%c_%c[%s:%d][c:%u s:%u]: reset buffer: latest_ent [%u][%d][%ld.%06ld]\n", TULO_FN3,
                 RB_ID(rb), RB_CS(rb), rb->latest_ent->ts, rb->latest_ent->seq,
                 static_cast<long>(rb->latest_ent->arrival.sec), static_cast<long>(rb->latest_ent->arrival.usec));
  rcvbuf_reset(rb);
  return RCVBUF_RESET;
}

rcvbuf_ent_t* rcvbuf_next_ent(const rcvbuf_t* rb, const rcvbuf_ent_t* e) {
  return const_cast<rcvbuf_ent_t*>(e + 1 == rb->ent + rb->entsize ? rb->ent : e + 1);
}
rcvbuf_ent_t* rcvbuf_prev_ent(const rcvbuf_t* rb, const rcvbuf_ent_t* e) {
  return const_cast<rcvbuf_ent_t*>(e == rb->ent ? rb->ent + rb->entsize - 1 : e - 1);
}

// Returns 1 with the new frame's timestamp in ts_dec, 0 when there is no read or latest entry, and
// -4 (mode 1) or -1 (mode 0) when nothing newer is left and the buffer was emptied. Mode 0 reads
// fbid_dec but does not advance it, so it must already name the finished block.
int32_t rcvbuf_next_frame(rcvbuf_t* rb, uint32_t* ts_dec) {
  if (rb == nullptr || ts_dec == nullptr || rb->read_ent == nullptr || rb->latest_ent == nullptr) return 0;
  const uint32_t dec = *ts_dec;
  rcvbuf_ent_t* e = rb->read_ent;
  rcvbuf_ent_t* stop = nullptr;
  if (rb->mode == 1) {
    if (rtp_ts_diff(dec, rb->latest_ent->ts) >= 0) {
      consume_all(rb);
      return -4;
    }
    // Frees from the read entry up to the first packet later than dec; empty entries are passed
    // over. With dec 3000 and entries 3000, 3000, empty, 6000, the first three are cleared and
    // 6000 becomes the read entry.
    for (uint32_t i = 0; i < rb->entsize; i++, e = rcvbuf_next_ent(rb, e)) {
      if (e->exist != 0 && rtp_ts_diff(e->ts, dec) > 0) {
        stop = e;
        break;
      }
      free_entry(rb, e, false);
    }
    if (stop == nullptr) {
      consume_all(rb);
      return -4;
    }
  } else {
    const rcvbuf_ent_t* l = rb->latest_ent;
    if (l->sync != -1 && rcvbuf_fbid_diff(l->fbid, rb->fbid_dec, l->sync) <= 0) {
      consume_all(rb);
      return -1;
    }
    for (uint32_t i = 0; i < rb->entsize; i++, e = rcvbuf_next_ent(rb, e)) {
      // Entries with sync -1 have no block order and always end the walk.
      if (e->exist != 0 && (e->sync == -1 || rcvbuf_fbid_diff(e->fbid, rb->fbid_dec, e->sync) > 0)) {
        stop = e;
        break;
      }
      free_entry(rb, e, true);
    }
    if (stop == nullptr) {
      consume_all(rb);
      return -1;
    }
  }
  rb->ts_dec_prev = rb->ts_dec;
  rb->ts_dec = stop->ts;
  *ts_dec = stop->ts;
  rb->read_ent = stop;
  return 1;
}

// Steps back from the read entry over directly preceding entries with timestamp ts, and stops at
// the first gap. The read entry's own timestamp is not compared. The step limit ends the walk when
// one frame fills the whole ring.
rcvbuf_ent_t* rcvbuf_get_read_ent(rcvbuf_t* rb, uint32_t ts) {
  if (rb == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: rcvb is NULL", TULO_FN3);
    return nullptr;
  }
  rcvbuf_ent_t* e = rb->read_ent;
  if (e == nullptr || e->exist == 0) return nullptr;
  for (uint32_t i = 0; i + 1 < rb->entsize; i++) {
    rcvbuf_ent_t* p = rcvbuf_prev_ent(rb, e);
    if (p->exist == 0 || p->ts != ts) break;
    e = p;
  }
  return e;
}

namespace {
// Takes the number from the stored RTP header, not from the entry's key, which is org_seq in the
// sync format.
int32_t ent_info(const rcvbuf_ent_t* e, uint32_t* ts, uint16_t* seq, tmv* arrival) {
  uint32_t t = 0;
  uint16_t s = 0;
  (void)rtphdr_parse(e->data, e->size, &s, nullptr, &t, nullptr);  // entries were checked when they came in
  if (ts != nullptr) *ts = t;
  if (seq != nullptr) *seq = s;
  if (arrival != nullptr) *arrival = e->arrival;
  return 1;
}
}  // namespace

int32_t rcvbuf_get_read_info(rcvbuf_t* rb, uint32_t* ts, uint16_t* seq, tmv* arrival) {
  if (rb == nullptr || rb->read_ent == nullptr || rb->read_ent->exist == 0) {
    if (rb != nullptr)
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: read_ent doesn't exist", TULO_FN3, RB_ID(rb), rb->stream);
    return -1;
  }
  return ent_info(rb->read_ent, ts, seq, arrival);
}

int32_t rcvbuf_get_latest_info(rcvbuf_t* rb, uint32_t* ts, uint16_t* seq, tmv* arrival) {
  if (rb == nullptr || rb->latest_ent == nullptr) {
    if (rb != nullptr) dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: latest_info is NULL", TULO_FN3, RB_ID(rb));
    return -1;
  }
  if (rb->latest_ent->exist == 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: latest_info doesn't exist", TULO_FN3, RB_ID(rb));
    return -1;
  }
  return ent_info(rb->latest_ent, ts, seq, arrival);
}

// Tests only that latest_ent points into the array, not that the entry is filled.
int32_t rcvbuf_check_latest(const rcvbuf_t* rb) {
  if (rb == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: rcvbuf is NULL", TULO_FN3);
    return 0;
  }
  if (!in_array(rb, rb->latest_ent)) {
    dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d]: latest_ent is NULL or point to out of buffer:is_latest_ent_null %d",
                 TULO_FN3, RB_ID(rb), rb->latest_ent == nullptr ? 1 : 0);
    return 0;
  }
  return 1;
}

int32_t rcvbuf_is_full(rcvbuf_t* rb, int32_t n) { return rb == nullptr ? 0 : buf_is_full(rb->store, n); }

uint16_t rcvbuf_get_seq_count(const rcvbuf_t* rb, uint16_t seq) {
  return rb == nullptr ? 0 : rb->seqcnt[seq & mask(rb)].count;
}

// Signed distance between wrapping block numbers. Below half the window it is the plain
// difference; beyond that the numbers have wrapped and only the direction is returned. With window
// 1023, 2 against 1020 gives 1, and 1020 against 2 gives -1. The 64-bit arithmetic keeps the
// difference and its double from overflowing.
int32_t rcvbuf_fbid_diff_win(uint32_t bid, uint32_t ref, uint32_t window) {
  const int64_t d = static_cast<int64_t>(bid) - static_cast<int64_t>(ref);
  const int64_t a = d < 0 ? -d : d;
  if (2 * a < static_cast<int64_t>(window)) return static_cast<int32_t>(d);
  return bid < ref ? 1 : -1;
}

int32_t rcvbuf_fbid_diff(uint32_t bid, uint32_t ref, int32_t sync) {
  if (sync == -1) return 1;
  return rcvbuf_fbid_diff_win(bid, ref, sync == 1 ? FBID_WIN_SYNC : FBID_WIN_FULL);
}

int32_t rcvbuf_is_empty(const rcvbuf_t* rb) { return rb != nullptr && rb->state == RCVBUF_ST_EMPTY ? 1 : 0; }

// The entry is returned whether or not it is filled, so the caller checks exist and seq. In the
// sync format the number to pass is org_seq.
rcvbuf_ent_t* rcvbuf_get_ent(rcvbuf_t* rb, uint16_t seq) { return rb == nullptr ? nullptr : &rb->ent[seq & mask(rb)]; }

// Before any distance has been learnt ts_diff is 0, and the result is the latest timestamp itself.
uint32_t rcvbuf_get_next_ts(const rcvbuf_t* rb) {
  if (rb == nullptr || rb->latest_ent == nullptr) return 0;
  if (static_cast<int32_t>(rb->ts_diff) < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: Bad ts_diff %d < 0 latest_ent->stamp %u", TULO_FN3, RB_ID(rb),
                 static_cast<int32_t>(rb->ts_diff), rb->latest_ent->ts);
    return rb->latest_ent->ts;
  }
  return rtp_ts_add(rb->latest_ent->ts, rb->ts_diff);
}

// The count starts again at 1 when the counter last belonged to another number. put_store_ent
// later reads it to recognise an ARQ recovery.
int32_t rcvbuf_count_seq(rcvbuf_t* rb, uint16_t seq) {
  if (rb == nullptr) return -1;
  const uint32_t i = seq & mask(rb);
  rcvbuf_seqcnt_t* s = &rb->seqcnt[i];
  s->count = s->seq == seq ? static_cast<uint16_t>(s->count + 1) : 1;
  s->seq = seq;
  return static_cast<int32_t>(i);
}

int32_t rcvbuf_check_read_ts(rcvbuf_t* rb, uint32_t ts, tmv* arrival) {
  if (rb == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: rcvbuf is null", TULO_FN3);
    return -1;
  }
  rcvbuf_ent_t* e = rb->read_ent;
  if (e == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: read_ent is null", TULO_FN3, RB_ID(rb));
    return -1;
  }
  // Passes over entries of frame ts with the low bit of recover set, so the arrival time comes
  // from a packet without it. read_ent itself does not move; a frame with only such entries ends
  // in -1.
  for (uint32_t i = 0; i + 1 < rb->entsize && e->exist != 0 && (e->recover & 1) != 0 && e->ts == ts; i++)
    e = rcvbuf_next_ent(rb, e);
  if (e->exist == 0 || e->ts != ts) {
    dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d]: read_ent doesn't exist", TULO_FN3, RB_ID(rb));
    return -1;
  }
  if (arrival != nullptr) *arrival = e->arrival;
  return 1;
}

int32_t rcvbuf_check_skip(rcvbuf_t* rb, const rtprecv_pkt_t* pkt) {
  if (rb == nullptr || pkt == nullptr || rb->latest_ent == nullptr) return 1;
  const int32_t ds = rtp_seq_diff(key_of(pkt), rb->latest_ent->seq);
  const int32_t dt = rtp_ts_diff(pkt->ts, rb->latest_ent->ts);
  // Sequence number and timestamp must move in the same direction. Against a latest packet with
  // number 100 and timestamp 9000, number 99 with 12000 or number 101 with 6000 is unexpected, and
  // a run of these resets the buffer. Equality in either value passes.
  if ((ds < 0 && dt > 0) || (ds > 0 && dt < 0)) return rcvbuf_unexpected(rb, pkt->ts, key_of(pkt), rb->latest_ent);
  return 1;
}
