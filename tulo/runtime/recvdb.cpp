/*
 * Remembers the sequence number, timestamp and marker of the last two accepted packets of a stream
 * and counts wraps of the 16-bit sequence number. Init and reset set cycles to -1, which makes the
 * next packet seed both the last and the previous values.
 */
#include "tulo/runtime/recvdb.h"

#include <cstdlib>

#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/dblog.h"

namespace {
constexpr const char* TAG = "TU_RECVDB";
}  // namespace

recvdb_t* recvdb_init() {
  auto* db = static_cast<recvdb_t*>(calloc(1, sizeof(recvdb_t)));
  if (db == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "recvdb_init: recvdb_t malloc error");
    return nullptr;
  }
  db->cycles = -1;
  return db;
}

void recvdb_fin(recvdb_t* db) { free(db); }

void recvdb_reset(recvdb_t* db) {
  if (db == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: rtdb handler is null", "recvdb_reset");
    return;
  }
  // The other fields stay stale here, because the first packet after a reset overwrites them all.
  db->cycles = -1;
}

int32_t recvdb_check_seq(recvdb_t* db, uint16_t seq, uint32_t ts, uint32_t marker, int32_t force) {
  if (db == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: rtdb handler is null", "recvdb_check_seq");
    return 0;
  }
  if (db->cycles == -1) {
    db->cycles = 0;
    db->prev_seq = db->last_seq = seq;
    db->prev_ts = db->last_ts = ts;
    db->prev_marker = db->last_marker = marker;
    dblog_printf(TAG, DBLOG_DEBUG, "recvdb_check_seq: recvdb first packet seq:%d ts:%u m:%u", seq, ts, marker);
    return 1;
  }
  int32_t d = rtp_seq_diff(seq, db->last_seq);
  if (force == 0 && d < 1) return d;
  // For example, 65530 followed by 3 counts one wrap.
  if (seq < 64 && db->last_seq >= 65472) db->cycles++;
  db->prev_seq = db->last_seq;
  db->last_seq = seq;
  db->prev_ts = db->last_ts;
  db->last_ts = ts;
  db->prev_marker = db->last_marker;
  db->last_marker = marker;
  return d;
}
