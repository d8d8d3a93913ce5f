// FEC encoder of one sending video media: groups the originals handed in by
// tuCtrM into blocks of at most 223, sends them with their FEC header and
// has its own thread tuFecE compute the Reed-Solomon parity of each closed
// block and send it. Every packet leaves through one send callback.
//
//   mode 0 plain: originals re-sent as form 2 when the block closes, parity
//          form 1; the closing call returns once the parity is out.
//   mode 1 MARTEN: originals sent at once as renumbered form 4, blocks over
//          up to n_mfrm frames, parity form 3 in bursts around a pause; only
//          the next hand-over waits, and only while the previous block is
//          still with the thread.
//   mode 2: as mode 1, with the hand-over of mode 0 and one frame a block.
//
// Threads: every function here runs on tuCtrM (the thread that created the
// encoder), the coding and the parity sends on tuFecE. Locks, in the
// engine's one order (tulo_media.h):
//   send_mtx (the FEC send lock: seq and every send) -> the media's
//   the send lock (taken by the send callback) -> cond_mutex.
// The hand-over lock ho.mtx is a leaf: nothing else is taken under it.
// A block belongs to tuCtrM until it is handed over and again once ho says
// it is no longer busy. Log tags TU_FEC_S (tuCtrM side), TU_FEC_C (coding).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "tulo/fec/rs/rs_encode.h"
#include "tulo/media/fec/fec_prty_ctl.h"
#include "tulo/media/send/send_pkt.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_lock.h"

struct dblog_handler_t;

constexpr uint32_t FECENC_ROW_NUM = 255;
constexpr uint32_t FECENC_PKT_BUF_SIZE = 1516;
constexpr int32_t FECENC_MAX_PKTSIZE = RS_MEM_COLUMN - 16;  // 2032: room for the 16-byte extension
// Longest row a parity packet can carry: maxlen + 24 within 1516 bytes.
constexpr uint32_t FECENC_MAX_PARITY_ROW = FECENC_PKT_BUF_SIZE - 24;  // 1492
// Largest original whose plain re-send still leaves room for parity.
constexpr uint32_t FECENC_MAX_ORG_WITH_PARITY = FECENC_MAX_PARITY_ROW - 16;  // 1476
constexpr uint32_t FECENC_LOW_RATE = 125000;  // bytes/s
constexpr uint32_t FECENC_WINDOW_MS = 200;

enum : uint32_t {
  FECENC_MODE_PLAIN = 0,
  FECENC_MODE_MARTEN = 1,
  FECENC_MODE_MARTEN2 = 2,
};

// The send callback, the sender's enqueue (media_sender_t::enqueue_fec,
// ctx the media's sender): packet memory stays the encoder's and is reused
// once the call returns; it may renumber the packet in place. Runs on
// tuCtrM and tuFecE, always under the encoder's send_mtx.
// The record names the encoder's stream and media, and whether the packet
// is parity.
using fec_enc_send_cb_t = int32_t (*)(void* ctx, const send_pkt_t& p);

// What the encoder keeps of an original beside its row.
struct fec_store_ent_t {
  uint32_t size;  // the original's size as handed in
  uint32_t hlen;  // its RTP header length
  uint32_t ts;
  uint32_t marker;
};

struct fec_block_t {
  uint32_t bid;
  uint32_t maxlen;  // longest row: plain size + 16, MARTEN size + 4
  uint16_t bseq;    // next position: originals, then parity
  uint16_t n_org;
  uint16_t n_par;
  uint32_t row_seq[FECENC_ROW_NUM];
  uint16_t row_len[FECENC_ROW_NUM];  // bytes written into each row; the rest up to the coded length is zeroed
  uint32_t ts;    // block timestamp (MARTEN)
  tmv deadline;   // a multi-frame block closes by then; zero none
  uint32_t enc_wait;  // with the thread (modes 1 and 2), tuCtrM's copy of ho.busy
  uint32_t count;     // originals added
  uint32_t frames;    // complete frames in the block (MARTEN)
  uint32_t frame_done;
  // Handed over with the block: what tuFecE needs besides the rows.
  uint8_t hdr[12];  // RTP header of the parity packets (first original's, X set)
  uint32_t n_mfrm;
  int32_t fps;
  uint8_t pkt[FECENC_PKT_BUF_SIZE];  // packets are built here before sending
  alignas(64) uint8_t rows[FECENC_ROW_NUM * RS_MEM_COLUMN];  // the rs_block
};

// Hand-over between tuCtrM and tuFecE: one mutex, three conditions over
// explicit predicates. busy[k]: block k is with the thread ("block busy");
// pending: the block the thread is to take next, -1 none; stop: fin began
// (never cleared); skip_il: the next block waits, stop pausing between
// parity bursts.
struct fec_enc_handover_t {
  tulo_mutex_t mtx;
  std::condition_variable cv_start;  // thread: pending >= 0 || stop
  std::condition_variable cv_end;    // tuCtrM: !busy[k] || stop
  std::condition_variable cv_il;     // thread in a pause: skip_il || stop
  int32_t pending TULO_GUARDED_BY(mtx) = -1;
  bool busy[2] TULO_GUARDED_BY(mtx) = {false, false};
  bool stop TULO_GUARDED_BY(mtx) = false;
  bool skip_il TULO_GUARDED_BY(mtx) = false;
  // Longest encode, written by the thread, read and cleared by tuCtrM.
  uint32_t enc_us TULO_GUARDED_BY(mtx) = 0;
  uint16_t enc_org TULO_GUARDED_BY(mtx) = 0;
  uint16_t enc_par TULO_GUARDED_BY(mtx) = 0;
};

// Who may touch a field, where its comment or the comment over its group
// says: [set at start] written by fec_enc_init (or before the first block)
// and read only after; [atomic] any thread; [send_mtx] under the FEC send
// lock; [tuCtrM] only the thread that created the encoder; [hand-over]
// block k and store[k] are tuCtrM's, and tuFecE's from fec_enc_start(k)
// until ho.busy[k] is clear again.
struct fec_enc_t {
  // [set at start]
  uint8_t media_id;
  uint8_t media_type;
  uint8_t stream;
  uint8_t pt;
  uint32_t clock_rate;  // kept, not used
  uint16_t seq TULO_GUARDED_BY(send_mtx);
  // [atomic] Sequence number of the last original, -1 none yet: written by
  // tuCtrM only (atomic for the discontinuity's log line).
  std::atomic<int32_t> last_seq;
  // [atomic] A discontinuity was signalled (by the send path holding
  // the send lock, on either thread): the next original starts over. Only tuCtrM
  // clears it.
  std::atomic<bool> discont;
  void* ctx;              // [set at start]
  fec_enc_send_cb_t cb;   // [set at start]
  std::atomic<int32_t> state;  // [atomic] 0 idle, 1 a block is with the thread, -1 stopping
  // [set at start] Called on the coding thread right after state goes back
  // to 0 (null: none); set before the first block is handed over.
  void (*on_idle)(void* arg);
  void* idle_arg;
  std::thread th;  // [set at start] tuFecE, joined by fec_enc_fin
  tulo_mutex_t send_mtx;  // the FEC send lock: first in the engine's lock order
  fec_enc_handover_t ho;  // its words under its own ho.mtx, on both threads
  fec_store_ent_t store[2][FECENC_ROW_NUM];  // [hand-over] with block[k]
  uint32_t stored;  // [tuCtrM] originals since the last frame-ending close (plain)
  uint32_t multi_fecblk;  // [tuCtrM]
  uint32_t window_ms;     // [tuCtrM]
  uint32_t queue_delay_us;  // [tuCtrM]
  dblog_sites_t seq_sites;  // [tuCtrM] the gap lines of the originals: one a second each
  fec_block_t block[2];  // [hand-over]
  // [tuCtrM] Block bookkeeping and the parity controller.
  uint32_t cur;
  uint32_t next_bid;
  uint32_t bid_mask;
  uint32_t last_ts;
  fec_prty_ctl_t* ctl;
  uint32_t mode;  // [set at start]
  // [tuCtrM] Block sizing (the frames per block go to tuFecE in the block).
  uint32_t n_fix_mfrm;
  uint32_t n_mfrm;
  uint32_t budget_us;
  uint32_t max_org;
  uint32_t interleave;  // [set at start]
  // [tuCtrM]
  uint32_t frame_pktnum;
  uint32_t force_close;
  uint32_t low_rate;
  uint32_t m_flag;  // [set at start] M bit of layout B, always 0
  uint16_t par_org;  // [tuCtrM] originals the parity of block[cur] was counted for at a frame end, 0 none
  // [tuCtrM] MARTEN statistics: originals over closed blocks, frames,
  // closed blocks, and their snapshot at the last log line.
  uint64_t st_org, st_frames, st_blocks;
  uint64_t sn_org, sn_frames, sn_blocks;
  uint32_t rate;  // [tuCtrM] media send rate, bytes/s
  dblog_handler_t* dblog;  // [set at start]
  uint32_t last_ssrc;  // [tuCtrM]
  int32_t to_ms;       // [tuCtrM]
  uint32_t users;  // [tuCtrM] media sharing the encoder (bonded links); freed by the last
};

// Null when fps is not above 0, for the MFF variants, or when an
// allocation or the thread fails (logged).
[[nodiscard]] fec_enc_t* fec_enc_init(void* ctx, uint8_t pt, uint32_t clock_rate, uint16_t media_word, uint8_t stream,
                                      fec_enc_send_cb_t cb, int32_t fps, uint32_t fix_num_par, uint32_t arq,
                                      uint32_t arc, uint8_t org, uint32_t* parity_rate, uint32_t multi_fecblk,
                                      uint32_t mff_variant, int32_t buftime_us, const char* dir, uint32_t interleave,
                                      uint32_t mode, uint32_t n_fix_mfrm, dblog_handler_t* dblog);
// Stops and joins tuFecE (never hangs: a thread in any wait sees the stop)
// and frees everything. Null-safe.
void fec_enc_fin(fec_enc_t* enc);
// One original of ssrc's stream; frm_time and bl_fipic go to the callback
// with every original sent in this call. 1, -1 refused, or the result of a
// close.
[[nodiscard]] int32_t fec_enc_add_pkt(fec_enc_t* enc, uint32_t ssrc, const uint8_t* pkt, int32_t size,
                                      const tmv* frm_time, uint32_t bl_fipic);
int32_t fec_enc_set_frame_pktnum(fec_enc_t* enc, uint32_t n);
int32_t fec_enc_update(fec_enc_t* enc, const fec_prty_prm_t* prm);
void fec_enc_set_discontinuity(fec_enc_t* enc);
[[nodiscard]] int32_t fec_enc_block_is_due(fec_enc_t* enc);
int32_t fec_enc_close_mfrm_blk(fec_enc_t* enc, uint32_t ssrc, uint32_t loss, uint32_t gap, int32_t k,
                               uint32_t par_known);
void fec_enc_start(fec_enc_t* enc, int32_t k);
// Frames per block from the controller's fps, buffer time and RTT; sets
// budget_us.
[[nodiscard]] uint32_t fec_enc_calc_mfrm(fec_enc_t* enc);
int32_t fec_enc_set_org_num(fec_enc_t* enc, int32_t k);
int32_t fec_enc_prepare_block(fec_enc_t* enc, uint16_t org, const uint8_t* hdr, int32_t k);
void fec_block_reset(fec_block_t* b, uint32_t bid);
// P of the encoder that codes n_par parity rows: 2, 4, 8, 12 .. 32; 0 for
// n_par outside 1..32.
[[nodiscard]] uint32_t fec_enc_code_p(uint32_t n_par);
