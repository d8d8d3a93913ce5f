/*
 * Expands 16-bit RTP sequence numbers into 48-bit packet indices and remembers in sliding windows
 * which indices were accepted. srtp_replay_estimate gives a signed distance from the current
 * index, which goes to srtp_replay_check and then srtp_replay_add; the index must not move in
 * between, or the distance names another packet. The SRTCP functions take a full index, so they
 * need no estimate. A sending SRTCP stream uses only window_start, as a counter.
 */
#include "tulo/srtp/srtp_replay.h"

namespace {

// T is newer than L when the forward distance (T - L) mod 2^32 lies in 1 to
// 0x7FFFFFFF; exactly half the range counts as newer only when T > L.
bool ts_newer(uint32_t t, uint32_t l) {
  // Unsigned subtraction carries the comparison across the timestamp wrap: t = 5 and l =
  // 0xFFFFFFFB give 10, so t is newer.
  uint32_t fwd = t - l;
  if (fwd == 0) return false;
  if (fwd < SRTP_TS_HALF_RANGE) return true;
  // At exactly half the range both directions give the same distance, so the plain comparison lets
  // only one of the two count as newer.
  return fwd == SRTP_TS_HALF_RANGE && t > l;
}

// A packet well behind the current index whose timestamp is newer belongs
// to the next rollover; a packet only a little behind is late, whatever
// its timestamp says.
void apply_ts_rule(uint32_t* roc, int32_t* delta, uint32_t last_ts, uint32_t ts) {
  // With the index at sequence number 40000, an arriving 30000 has delta -10000; a newer timestamp
  // turns that into 55536 in the next ROC.
  if (*delta < -SRTP_SEQ_REORDER_MAX && ts_newer(ts, last_ts)) {
    *roc += 1;
    *delta += static_cast<int32_t>(SRTP_SEQ_SPACE);
  }
}

// Moves the index forward to `to` without recording a packet there.
void move_forward(srtp_replay_db_t* db, srtp_packet_index_t to) {
  // The shift distance needs the old index, so it comes before the assignment. Callers ensure that
  // `to` is larger, since the unsigned difference would otherwise wrap. last_rtp_ts stays as it
  // was.
  replay_bitmask_shift(&db->bitmask, to - db->index);
  db->index = to;
}

// An index past 2^48 - 1 would wrap to one already used (its keystream and
// its replay state): the stream must be re-keyed before (RFC 3711 3.3.1).
bool index_wraps(const srtp_replay_db_t* db, int32_t delta) {
  // The sign test comes first because a negative delta larger than the index, such as -10 at index
  // 5, would become a huge unsigned sum and look like a wrap.
  return delta > 0 && db->index + static_cast<uint64_t>(delta) > SRTP_INDEX_MASK;
}

}  // namespace

srtp_status_t srtp_replay_init(srtp_replay_db_t* db, uint64_t window_size) {
  db->index = 0;
  db->last_rtp_ts = 0;
  if (window_size == 0) {
    db->bitmask = {};
    return SRTP_STATUS_BAD_ARG;
  }
  return replay_bitmask_alloc(&db->bitmask, window_size);
}

srtp_status_t srtp_replay_free(srtp_replay_db_t* db) {
  replay_bitmask_dealloc(&db->bitmask);
  return SRTP_STATUS_OK;
}

uint32_t srtp_replay_window_size(const srtp_replay_db_t* db) { return db->bitmask.length; }

srtp_packet_index_t srtp_replay_index(const srtp_replay_db_t* db) { return db->index; }

void pkt_index_init(srtp_packet_index_t* pi) { *pi = 0; }

srtp_status_t pkt_index_advance(srtp_packet_index_t* pi, uint16_t s) {
  // Testing the remaining room instead of the sum leaves the index untouched on refusal; the first
  // condition keeps the subtraction from underflowing.
  if (*pi > SRTP_INDEX_MASK || SRTP_INDEX_MASK - *pi < s) return SRTP_STATUS_KEY_EXPIRED;
  *pi += s;
  return SRTP_STATUS_OK;
}

// Picks the ROC that puts s within about half the sequence space of the current index, then lets
// the timestamp rule correct it. From 65530 to 10 the ROC goes up and delta is 16; from 10 to
// 65530 it goes down and delta is -16.
int32_t pkt_index_guess(const srtp_packet_index_t* local, srtp_packet_index_t* guess, uint16_t s, uint32_t last_ts,
                        uint32_t ts) {
  auto roc_l = static_cast<uint32_t>(*local >> 16);
  auto s_l = static_cast<int32_t>(*local & 0xFFFF);
  int32_t seq = s;
  uint32_t roc;
  int32_t delta;
  if (s_l < static_cast<int32_t>(SRTP_SEQ_MEDIAN)) {
    if (seq - s_l > static_cast<int32_t>(SRTP_SEQ_MEDIAN)) {
      // Cannot underflow for an index above 0x8000: with its low half below 0x8000, the ROC is at
      // least 1.
      roc = roc_l - 1;
      delta = seq - s_l - static_cast<int32_t>(SRTP_SEQ_SPACE);
    } else {
      roc = roc_l;
      delta = seq - s_l;
    }
  } else if (s_l - static_cast<int32_t>(SRTP_SEQ_MEDIAN) > seq) {
    // At ROC 0xFFFFFFFF this wraps to 0, but delta stays positive, so srtp_replay_check refuses
    // the packet as past the last index.
    roc = roc_l + 1;
    delta = seq - s_l + static_cast<int32_t>(SRTP_SEQ_SPACE);
  } else {
    roc = roc_l;
    delta = seq - s_l;
  }
  apply_ts_rule(&roc, &delta, last_ts, ts);
  *guess = static_cast<srtp_packet_index_t>(roc) << 16 | s;
  return delta;
}

int32_t srtp_replay_estimate(const srtp_replay_db_t* db, srtp_packet_index_t* guess, uint16_t seq, uint32_t ts) {
  // Below this point pkt_index_guess could step back to ROC -1: at index 5, sequence number 65530
  // must mean delta 65525 in ROC 0, not a late packet.
  if (db->index > SRTP_SEQ_MEDIAN) return pkt_index_guess(&db->index, guess, seq, db->last_rtp_ts, ts);
  // No rollover can have happened yet: ROC 0.
  uint32_t roc = 0;
  int32_t delta = static_cast<int32_t>(seq) - static_cast<int32_t>(db->index & 0xFFFF);
  apply_ts_rule(&roc, &delta, db->last_rtp_ts, ts);
  *guess = static_cast<srtp_packet_index_t>(roc) << 16 | seq;
  return delta;
}

srtp_status_t srtp_replay_check(const srtp_replay_db_t* db, int32_t delta) {
  if (index_wraps(db, delta)) return SRTP_STATUS_KEY_EXPIRED;
  if (delta > 0) return SRTP_STATUS_OK;
  // Delta 0 maps to the top bit. With a length of 128, delta -127 is bit 0 and delta -128 gives k
  // = -1, which is too old.
  int64_t k = static_cast<int64_t>(delta) + db->bitmask.length - 1;
  if (k < 0) return SRTP_STATUS_TOO_OLD;
  if (replay_bitmask_get(&db->bitmask, static_cast<uint32_t>(k))) return SRTP_STATUS_REPLAYED;
  return SRTP_STATUS_OK;
}

// Does not report duplicates, so srtp_replay_check must come first. A late packet only sets its
// bit; index and timestamp keep describing the newest packet.
srtp_status_t srtp_replay_add(srtp_replay_db_t* db, int32_t delta, uint32_t ts) {
  if (db->bitmask.length == 0) return SRTP_STATUS_BAD_ARG;
  if (index_wraps(db, delta)) return SRTP_STATUS_KEY_EXPIRED;
  if (delta > 0) {
    db->index += static_cast<uint64_t>(delta);
    // Shifting before setting moves the old entries down by delta and frees the top bit for the
    // new index.
    replay_bitmask_shift(&db->bitmask, static_cast<uint64_t>(delta));
    replay_bitmask_set(&db->bitmask, db->bitmask.length - 1);
    db->last_rtp_ts = ts;
  } else {
    int64_t k = static_cast<int64_t>(delta) + db->bitmask.length - 1;
    if (k < 0) return SRTP_STATUS_TOO_OLD;
    replay_bitmask_set(&db->bitmask, static_cast<uint32_t>(k));
  }
  return SRTP_STATUS_OK;
}

srtp_status_t srtp_replay_read_roc_seq(const srtp_replay_db_t* db, uint32_t* roc, uint16_t* seq) {
  *roc = static_cast<uint32_t>(db->index >> 16);
  *seq = static_cast<uint16_t>(db->index & 0xFFFF);
  return SRTP_STATUS_OK;
}

srtp_status_t srtp_replay_write_roc_seq(srtp_replay_db_t* db, uint32_t roc, uint16_t seq) {
  // Only the ROC is compared: at index 0x10005, ROC 1 with sequence number 3 passes, returns OK
  // and changes nothing.
  if (roc < static_cast<uint32_t>(db->index >> 16)) return SRTP_STATUS_TOO_OLD;
  srtp_packet_index_t to = static_cast<srtp_packet_index_t>(roc) << 16 | seq;
  // Indices already accepted stay refused: the window only moves forward.
  if (to > db->index) move_forward(db, to);
  return SRTP_STATUS_OK;
}

srtp_status_t srtp_replay_set_roc(srtp_replay_db_t* db, uint32_t roc) {
  if (roc < static_cast<uint32_t>(db->index >> 16)) return SRTP_STATUS_TOO_OLD;
  srtp_packet_index_t to = static_cast<srtp_packet_index_t>(roc) << 16 | (db->index & 0xFFFF);
  if (to > db->index) move_forward(db, to);
  return SRTP_STATUS_OK;
}

srtp_status_t srtcp_window_init(srtcp_replay_window_t* w) {
  w->window_start = 0;
  block128_clear(&w->bitmask);
  return SRTP_STATUS_OK;
}

srtp_status_t srtcp_window_check(const srtcp_replay_window_t* w, uint32_t index) {
  // The sum is taken in 64 bits so that a start near the 32-bit limit cannot wrap and make a new
  // index look old.
  if (static_cast<uint64_t>(index) >= static_cast<uint64_t>(w->window_start) + SRTCP_WINDOW_BITS)
    return SRTP_STATUS_OK;
  if (index < w->window_start) return SRTP_STATUS_TOO_OLD;
  if (block128_get_bit(&w->bitmask, index - w->window_start)) return SRTP_STATUS_REPLAYED;
  return SRTP_STATUS_OK;
}

// Returns OK for an index already recorded too; srtcp_window_check is what detects replays.
srtp_status_t srtcp_window_add(srtcp_replay_window_t* w, uint32_t index) {
  if (index < w->window_start) return SRTP_STATUS_TOO_OLD;
  uint32_t d = index - w->window_start;
  if (d < SRTCP_WINDOW_BITS) {
    block128_set_bit(&w->bitmask, d);
  } else {
    // Slide so that the new index is the top of the window.
    uint32_t shift = d - (SRTCP_WINDOW_BITS - 1);
    // From start 0, index 200 gives a shift of 73: the window then covers 73 to 200, and index 100
    // moves from bit 100 to bit 27.
    block128_shift_right(&w->bitmask, shift);
    block128_set_bit(&w->bitmask, SRTCP_WINDOW_BITS - 1);
    w->window_start += shift;
  }
  return SRTP_STATUS_OK;
}

// Leaves the bitmask alone and only raises the counter, which srtcp_window_value then returns.
// After srtcp_window_init the first index sent is 1.
srtp_status_t srtcp_window_next(srtcp_replay_window_t* w) {
  if (w->window_start >= SRTCP_INDEX_MAX) return SRTP_STATUS_KEY_EXPIRED;
  ++w->window_start;
  return SRTP_STATUS_OK;
}

uint32_t srtcp_window_value(const srtcp_replay_window_t* w) { return w->window_start; }
