/*
 * Adds Reed-Solomon parity to a stream of RTP packets. fec_enc_add_pkt collects originals in the
 * block that cur selects: plain mode holds them until the block closes and then sends them, while
 * the MARTEN modes send each at once and let a block span several frames. fec_enc_start hands a
 * closed block to the worker thread and moves cur to the other of the two blocks; the worker codes
 * the rows in place and sends the parity. ho.mtx guards that hand-over, and send_mtx keeps the
 * shared sequence number in step with the order of the send callbacks.
 */
#include "tulo/media/fec/fec_enc.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "tulo/media/fec/fec_hdr.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo_common_lin.h"

namespace {

using tulo::put_be16;
using tulo::put_be32;

constexpr const char* TAG = "TU_FEC_S";
constexpr const char* TAG_C = "TU_FEC_C";
constexpr uint32_t MULTI_MAX_ORG = FECENC_MAX_ORGPKTNUM;  // 223 with multi_fecblk
// MARTEN originals: sent only below these sizes (form 4 is size + 24 bytes).
constexpr int32_t MARTEN_MAX_SIZE = 1445;
// Interleaved parity of a multi-frame block leaves in at most
// FEC_BURST_MAX bursts: the first takes FEC_BURST_SHARE of the parity, each
// next one that share of what is left, with a pause of one frame interval
// (FEC_BURST_WAIT_MAX_MS at most) between bursts.
constexpr double FEC_BURST_SHARE = 0.7;
constexpr uint32_t FEC_BURST_MAX = 3;
constexpr uint32_t FEC_BURST_WAIT_MAX_MS = 33;
// Block deadline: one frame interval less 2 ms, within 1..FEC_TO_MAX_MS.
constexpr int32_t FEC_TO_SLACK_MS = 2;
constexpr int32_t FEC_TO_MAX_MS = 33;

const char* label(const fec_enc_t* e) { return tulo_media_name(e->media_type); }

uint32_t row_cap(const fec_enc_t* e) { return e->multi_fecblk != 0 ? MULTI_MAX_ORG : FECENC_ROW_NUM; }

// Rows lie back to back, originals first and parity from row n_org on; parity_pkt depends on this
// when it steps back into the row before.
uint8_t* row(fec_block_t* b, uint32_t i) { return b->rows + static_cast<size_t>(i) * RS_MEM_COLUMN; }

// Copies into a row. The bytes behind a row's header start off any vector
// boundary; a short head copy first lets the bulk copy write whole aligned
// cache lines (an inlined rep movs to a misaligned destination runs at a
// fraction of the speed).
void row_copy(uint8_t* dst, const uint8_t* src, size_t n) {
  // Bytes up to the next 64-byte boundary of dst, 0 when it is aligned already: a dst 28 bytes
  // into a line gets a head of 36. The min keeps a shorter copy within n.
  const size_t head = std::min(n, (64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63);
  memcpy(dst, src, head);
  memcpy(dst + head, src + head, n - head);
}

[[nodiscard]] int32_t rs_encode_by_p(uint32_t p, uint8_t* rows, int32_t col_len, uint32_t n) {
  switch (p) {
    case 2: return rs_encode_p2(rows, col_len, n);
    case 4: return rs_encode_p4(rows, col_len, n);
    case 8: return rs_encode_p8(rows, col_len, n);
    case 12: return rs_encode_p12(rows, col_len, n);
    case 16: return rs_encode_p16(rows, col_len, n);
    case 20: return rs_encode_p20(rows, col_len, n);
    case 24: return rs_encode_p24(rows, col_len, n);
    case 28: return rs_encode_p28(rows, col_len, n);
    case 32: return rs_encode_p32(rows, col_len, n);
    default: return -1;
  }
}

// Zeroes what the coding will read of rows 0 .. n_org-1 beyond the bytes
// written: a row's tail, and the rows of missing or skipped originals.
void zero_row_tails(fec_block_t* b, uint32_t col_len) {
  for (uint32_t i = 0; i < b->n_org && i < FECENC_ROW_NUM; i++) {
    // row_len is 0 for a row without an original, so such a row is cleared over the whole coded
    // width; a 1203-byte row in a 1208-byte column has 5 bytes cleared. Without this, data of an
    // earlier block would enter the parity.
    const uint32_t len = std::min<uint32_t>(b->row_len[i], col_len);
    memset(row(b, i) + len, 0, col_len - len);
  }
}

// --- tuFecE ---------------------------------------------------------------

void code_block(fec_enc_t* e, fec_block_t* b) {
  // The coder may make more rows than the block sends: n_par 6 is coded with p 8, and the last two
  // rows stay behind. Setting n_par to 0 on failure makes the send functions send no parity.
  const uint32_t p = fec_enc_code_p(b->n_par);
  if (p == 0) {
    dblog_printf(TAG_C, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: par size is invalid. size %d\n", TULO_FN3, label(e),
                 e->media_id, e->stream, static_cast<int32_t>((b->n_par + 3) / 4));
    b->n_par = 0;
    return;
  }
  // Rounded up to a multiple of 8: a maxlen of 1203 gives 1208. The padding is zeroed before the
  // coder reads it.
  const int32_t col_len = static_cast<int32_t>((b->maxlen + 7) & ~7u);
  zero_row_tails(b, static_cast<uint32_t>(col_len));
  if (rs_encode_by_p(p, b->rows, col_len, b->n_org + p) != 1) {
    b->n_par = 0;
    return;
  }
  for (uint32_t r = b->n_org + b->n_par; r < b->n_org + p; r++) memset(row(b, r), 0, RS_MEM_COLUMN);
}

// A parity packet is sent in place: its 24 header bytes go in front of its
// row, into the end of the row before it, which no coding, copy or send
// reads (a block with parity has rows of at most 1496 coded bytes).
constexpr uint32_t PARITY_HDR_SIZE = 24;
static_assert(((FECENC_MAX_PARITY_ROW + 7) & ~7u) + PARITY_HDR_SIZE <= RS_MEM_COLUMN);

// One packet to the send callback: the encoder wrote its FEC
// header and says what it is.
void send_pkt(fec_enc_t* e, uint8_t* pkt, uint32_t size, const tmv* frm_time, uint32_t bl_fipic, bool parity,
              uint32_t run_shaper) {
  // Callers hold send_mtx, so the callback sees packets in the order they were numbered. pkt
  // points into the encoder's own buffers, which are reused later.
  send_pkt_t p;
  p.pkt = pkt;
  p.size = size;
  p.stream = e->stream;
  p.media_id = e->media_id;
  p.frm_time = frm_time;
  p.bl_fipic = bl_fipic;
  p.parity = parity ? send_parity_t::parity : send_parity_t::original;
  p.run_shaper = run_shaper;
  e->cb(e->ctx, p);
}

// Needs n_org of at least 1: the header of parity packet 0 goes into the tail of the last
// original's row.
uint8_t* parity_pkt(fec_block_t* b, uint32_t i) { return row(b, b->n_org + i) - PARITY_HDR_SIZE; }

void send_parity_plain(fec_enc_t* e, fec_block_t* b) {
  if (b->n_org + b->n_par > FECENC_ROW_NUM) {
    dblog_printf(TAG_C, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: n_org(%u) + n_par(%u) > row(%u)", TULO_FN3, label(e),
                 e->media_id, e->stream, b->n_org, b->n_par, FECENC_ROW_NUM);
    return;
  }
  // One header built from the block's first original serves the whole run; the loop changes only
  // the sequence number and the FEC payload header. CC is cleared because only the fixed 12 header
  // bytes are copied, without a CSRC list.
  uint8_t* tpl = b->pkt;
  memcpy(tpl, b->hdr, RTPHDR_MIN_SIZE);
  rtphdr_set_field(tpl, RTPHDR_CC, 0);
  rtphdr_set_field(tpl, RTPHDR_M, 0);
  fec_xhdr_set_parity_a(tpl + RTPHDR_MIN_SIZE);
  // Held over the whole run, so the parity of a plain block gets consecutive sequence numbers.
  tulo_lock_t lk(e->send_mtx);
  for (uint32_t i = 0; i < b->n_par; i++) {
    uint8_t* pkt = parity_pkt(b, i);
    memcpy(pkt, tpl, 16);
    put_be16(pkt + 2, e->seq);
    fec_hdr_payload_set(pkt + 16, e->pt, b->bseq, b->n_org, b->n_par, b->bid);
    send_pkt(e, pkt, b->maxlen + PARITY_HDR_SIZE, nullptr, 0, true, i == b->n_par - 1u ? 1 : 0);
    e->seq++;
    b->bseq++;
  }
}

// The pause between parity bursts: wait_ms at most, ended early by the next
// hand-over (skip_il) or the stop. True when the thread is to stop.
bool il_pause(fec_enc_t* e, uint32_t wait_ms, bool* no_more) {
  tulo_lock_t lk(e->ho.mtx);
  if (e->ho.skip_il) {
    dblog_printf(TAG_C, DBLOG_INFO, "%c%c_%c: next fec_encode is needed, skip parity il", TULO_FN3);
    e->ho.skip_il = false;
    *no_more = true;
    return e->ho.stop;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!e->ho.skip_il && !e->ho.stop)
    if (lk.wait_until(e->ho.cv_il, until) == std::cv_status::timeout) break;
  if (e->ho.skip_il) {
    e->ho.skip_il = false;
    *no_more = true;
  }
  return e->ho.stop;
}

void send_parity_b(fec_enc_t* e, fec_block_t* b) {
  if (b->n_par == 0) return;
  if (b->n_org + b->n_par > FECENC_ROW_NUM) {
    dblog_printf(TAG_C, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: n_org(%u) + n_par(%u) > row(%u)", TULO_FN3, label(e),
                 e->media_id, e->stream, b->n_org, b->n_par, FECENC_ROW_NUM);
    return;
  }
  // pause is the packet count after which the next break comes. With 24 parity packets it starts
  // at 16; 8 remain, 5 of them make the second burst up to packet 21, and the last 3 follow after
  // another break. With 16 the bursts are 11 and 5, because a rest of 2 gets no break of its own.
  uint32_t pause = static_cast<uint32_t>(b->n_par * FEC_BURST_SHARE);
  uint32_t remaining = b->n_par;
  uint32_t bursts = 1;
  bool no_more = false;
  uint8_t* tpl = b->pkt;
  memset(tpl, 0, PARITY_HDR_SIZE);
  memcpy(tpl, b->hdr, RTPHDR_MIN_SIZE);
  rtphdr_set_field(tpl, RTPHDR_M, 0);
  rtphdr_set_field(tpl, RTPHDR_TS, b->ts);
  put_be16(tpl + 12, FEC_XHDR_PROF_B);
  put_be16(tpl + 14, FEC_XHDR_LEN_B_PARITY);
  fec_hdr_ext_set_field(tpl + 16, FEC_HDR_B_P, 1);
  fec_hdr_ext_set_field(tpl + 16, FEC_HDR_B_M, e->m_flag);
  fec_hdr_ext_set_field(tpl + 16, FEC_HDR_B_BID, b->bid);
  fec_hdr_ext_set_field(tpl + 16, FEC_HDR_B_ORG, b->n_org);
  fec_hdr_ext_set_field(tpl + 16, FEC_HDR_B_PAR, b->n_par);
  for (uint32_t i = 0; i < b->n_par; i++) {
    {
      // Locked per packet and free during the pauses, so the calling thread can send originals of
      // the next block between parity packets. Both draw from the same sequence counter.
      tulo_lock_t lk(e->send_mtx);
      uint8_t* pkt = parity_pkt(b, i);
      memcpy(pkt, tpl, PARITY_HDR_SIZE);
      put_be16(pkt + 2, e->seq);
      e->seq++;
      fec_hdr_ext_set_field(pkt + 16, FEC_HDR_B_BSEQ, b->bseq);
      send_pkt(e, pkt, b->maxlen + PARITY_HDR_SIZE, nullptr, 0, true, i == b->n_par - 1u ? 1 : 0);
      b->bseq++;
    }
    if (!no_more && i + 1 == pause && e->interleave != 0 && bursts < FEC_BURST_MAX && b->n_mfrm > 1) {
      remaining -= static_cast<uint32_t>(remaining * FEC_BURST_SHARE);
      pause += static_cast<uint32_t>(remaining * FEC_BURST_SHARE);
      bursts++;
      const int32_t fps = b->fps > 0 ? b->fps : 1;
      const uint32_t wait_ms =
          std::min<uint32_t>(static_cast<uint32_t>(1000.0f / static_cast<float>(fps)), FEC_BURST_WAIT_MAX_MS);
      if (remaining > 2 && il_pause(e, wait_ms, &no_more)) return;  // stopping: the rest is not sent
    }
  }
}

// Raises the worker one priority step within the range of its current policy. Under the default
// Linux time-sharing policy the maximum is 0 and nothing changes; a failure is only logged.
void sched_adjust(fec_enc_t* e, std::thread& th) {
  sched_param sp{};
  int policy = 0;
  pthread_t h = th.native_handle();
  int ret = pthread_getschedparam(h, &policy, &sp);
  if (ret == 0) {
    if (sp.sched_priority < sched_get_priority_max(policy)) sp.sched_priority++;
    ret = pthread_setschedparam(h, policy, &sp);
  }
  if (ret == 0) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: %s pthread_setschedparam: policy:%d priority:%d", TULO_FN3,
                 label(e), e->media_id, "encode", policy, sp.sched_priority);
  } else {
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d]: %s pthread_setschedparam failed. ret:%d policy:%d priority:%d",
                 TULO_FN3, label(e), e->media_id, "encode", ret, policy, sp.sched_priority);
  }
}

// Codes and sends one handed-over block per round. It works on the block without holding ho.mtx:
// busy[k] stays set until the parity is out, and fec_enc_start waits on it before the caller fills
// that block again.
void fec_enc_thread(fec_enc_t* e) {
  if (e->dblog != nullptr) dblog_add_tid(e->dblog, tulo_gettid());
  tulo_set_thread_name("tuFecE");
  dblog_printf(TAG_C, DBLOG_INFO, "%c%c_%c[%s:%d][%u] start. tid %d", TULO_FN3, label(e), e->media_id, e->stream,
               static_cast<int32_t>(tulo_gettid()));
  for (;;) {
    int32_t k = -1;
    {
      tulo_lock_t lk(e->ho.mtx);
      while (!e->ho.stop && e->ho.pending < 0) lk.wait(e->ho.cv_start);
      // Stop is tested before the pending block, so a block handed over just before the end is
      // dropped uncoded.
      if (e->ho.stop) break;
      k = e->ho.pending;
      e->ho.pending = -1;
    }
    fec_block_t* b = &e->block[k];
    int32_t d = -1;
    bool idle = false;
    if (b->n_org <= FECENC_MAX_ORGPKTNUM) {
      tmv t0, t1;
      tmv_get(&t0);
      if (b->n_par > 0) code_block(e, b);
      tmv_get(&t1);
      if (tmv_sub_2usec(&t1, &t0, &d) != 1) {
        dblog_printf(TAG_C, DBLOG_ERR, "%c%c_%c: tmv_sub_2msec error enc_dec_time too long -> dont change.",
                     TULO_FN3);
        d = -1;
      }
      if (e->mode == FECENC_MODE_PLAIN)
        send_parity_plain(e, b);
      else
        send_parity_b(e, b);
      b->bseq = 0;
    } else {
      dblog_printf(TAG_C, DBLOG_ERR, "%c%c_%c[%s:%d][%u]:exceed org num > max_pktnum. ts %u org_num %d par_num %d",
                   TULO_FN3, label(e), e->media_id, e->stream, e->store[k][0].ts, b->n_org, 0);
      b->n_par = 0;
    }
    {
      tulo_lock_t lk(e->ho.mtx);
      e->ho.busy[k] = false;
      e->ho.skip_il = false;
      // Keeps the longest coding time since fec_enc_update last cleared it; fec_enc_calc_mfrm
      // takes it off the latency budget.
      if (d > 0 && static_cast<uint32_t>(d) > e->ho.enc_us) {
        e->ho.enc_us = static_cast<uint32_t>(d);
        e->ho.enc_org = b->n_org;
        e->ho.enc_par = b->n_par;
      }
      idle = !e->ho.stop && !e->ho.busy[1 - k];
      if (idle) e->state.store(0);
    }
    e->ho.cv_end.notify_all();
    if (idle && e->on_idle != nullptr) e->on_idle(e->idle_arg);
  }
  dblog_printf(TAG_C, DBLOG_INFO, "%c%c_%c[%s:%d][%u] end", TULO_FN3, label(e), e->media_id, e->stream);
}

// --- tuCtrM: plain mode ---------------------------------------------------

// Copies an original into row `count` of block k, room left for the
// 16-byte extension behind its header.
void plain_store(fec_enc_t* e, uint32_t k, const uint8_t* pkt, int32_t size, uint32_t hlen, uint32_t m,
                 uint32_t ts) {
  fec_block_t* b = &e->block[k];
  const uint32_t i = b->count;
  uint8_t* r = row(b, i);
  memcpy(r, pkt, hlen);
  // A 1200-byte packet with a 12-byte header puts its 1188 payload bytes at offset 28, leaving
  // bytes 12 to 27 for fec_hdr_org_set.
  row_copy(r + hlen + FEC_HDR_ORG_XHDR_SIZE, pkt + hlen, static_cast<size_t>(size) - hlen);
  fec_store_ent_t& s = e->store[k][i];
  s.size = static_cast<uint32_t>(size);
  s.hlen = hlen;
  s.ts = ts;
  s.marker = m;
  b->count++;
  // Unlike count, this runs on over blocks closed in the middle of a frame; send_org_pkt clears it
  // when c is set.
  e->stored++;
}

// Closes plain block k. Each original's extension states n_org and n_par, so both are settled in a
// first pass before any packet is numbered and sent. c tells whether the close ends a frame; it
// goes to the callback as run_shaper and clears stored.
[[nodiscard]] int32_t send_org_pkt(fec_enc_t* e, uint32_t ssrc, uint32_t loss, uint32_t gap, uint32_t c, uint32_t k,
                                   const tmv* frm_time, uint32_t bl_fipic) {
  fec_block_t* b = &e->block[k];
  uint32_t fec_ok = 0;
  if (gap == 0) {
    if (e->multi_fecblk != 0) {
      fec_ok = b->count < FECENC_MAX_ORGPKTNUM + 1 ? 1 : 0;
      if (fec_ok == 0)
        dblog_printf(TAG, DBLOG_ERR,
                     "%c%c_%c[%s:%d][%u]: exceeds MAXPKTNUM in bl_multi_fecblk=on,dont set "
                     "FECENC_MAX_ORGPKTNUM_MULTI_FECBLK:%u > FECENC_MAX_ORGPKTNUM:%u",
                     TULO_FN3, label(e), e->media_id, e->stream, MULTI_MAX_ORG, FECENC_MAX_ORGPKTNUM);
    } else {
      fec_ok = e->stored < FECENC_MAX_ORGPKTNUM + 1 ? 1 : 0;
    }
  }
  b->bid = e->next_bid;
  e->next_bid = (e->next_bid + 1) & e->bid_mask;
  // Originals that can be sent, and the longest row they make: parity
  // only when its packet fits the 1516-byte buffer.
  uint32_t n_ok = 0;
  uint32_t maxlen = 0;
  for (uint32_t i = 0; i < b->count; i++) {
    const uint32_t s = e->store[k][i].size;
    if (s + FEC_HDR_ORG_XHDR_SIZE < FECENC_PKT_BUF_SIZE) {
      n_ok++;
      maxlen = std::max(maxlen, s + FEC_HDR_ORG_XHDR_SIZE);
    }
  }
  if (maxlen > FECENC_MAX_PARITY_ROW) fec_ok = 0;
  // Missing originals count too: a one-packet frame that reaches an empty block after 2 lost
  // packets gives n_org 3, and rows 1 and 2, with length 0, are coded as zeros.
  const uint32_t n_org = n_ok + loss;
  b->n_org = static_cast<uint16_t>(std::min<uint32_t>(n_org, 0xFFFF));
  b->frames = 0;
  b->maxlen = 0;
  b->bseq = 0;
  if (b->count > 0) {
    // Parity carries the stream's SSRC like the originals, so that a
    // changed SSRC does not split a block across two streams.
    memcpy(b->hdr, row(b, 0), RTPHDR_MIN_SIZE);
    rtphdr_set_field(b->hdr, RTPHDR_X, 1);
    rtphdr_set_ssrc(b->hdr, ssrc);
  }
  uint16_t n_par = 0;
  if (fec_ok != 0) fec_prty_ctl_set_org(e->ctl, static_cast<uint16_t>(std::min<uint32_t>(n_org, 0xFFFF)), &n_par);
  b->n_par = n_par;
  memset(b->row_len, 0, sizeof b->row_len);
  // Numbering and sending under the send lock, taken once for the block.
  tulo_lock_t send_lk(e->send_mtx);
  for (uint32_t i = 0; i < b->count; i++) {
    const fec_store_ent_t& st = e->store[k][i];
    const uint32_t s = st.size;
    uint8_t* src = row(b, i);
    // The number is used up even when the original is then skipped as too large, which leaves a
    // gap in the numbers sent.
    const uint16_t seq = e->seq++;
    // SSRC, sequence number and X of the stored header, written directly.
    put_be32(src + 8, ssrc);
    put_be16(src + 2, seq);
    if (s + FEC_HDR_ORG_XHDR_SIZE >= FECENC_PKT_BUF_SIZE) {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: totalsize[%u] exceeds RS_MEM_COLUMN[%u]", TULO_FN3, label(e),
                   e->media_id, e->stream, s + FEC_HDR_ORG_XHDR_SIZE, static_cast<uint32_t>(RS_MEM_COLUMN));
      continue;
    }
    const uint32_t total = s + FEC_HDR_ORG_XHDR_SIZE;
    b->maxlen = std::max(b->maxlen, total);
    src[0] |= 0x10;
    // Rows are filled in order and bseq <= i: moving row i down to bseq is
    // needed only after a skipped original.
    uint8_t* dst = row(b, b->bseq);
    if (dst != src) memmove(dst, src, total);
    fec_hdr_org_set(dst + st.hlen, e->pt, total, b->bseq, n_org, n_par, b->bid);
    b->row_len[b->bseq] = static_cast<uint16_t>(total);
    b->row_seq[b->bseq] = seq;
    send_pkt(e, dst, total, frm_time, bl_fipic, false, c);
    b->bseq++;
  }
  // Must be released before fec_enc_start: in plain mode that call waits for the worker, and the
  // worker needs send_mtx to send the parity. Holding it here would deadlock.
  send_lk.unlock();
  b->count = 0;
  if (c != 0) e->stored = 0;
  if (fec_ok != 0 && n_par > 0) fec_enc_start(e, static_cast<int32_t>(k));
  return 1;
}

// Decides whether the waiting packets go out before or together with the new one. After a gap, or
// when the timestamp changes with packets waiting, they are sent first and store_after leaves the
// new packet to fec_enc_add_pkt; otherwise it is stored here. A timestamp change therefore ends a
// frame whose marker never came. *result is written only when a block is sent.
void plain_add(fec_enc_t* e, uint32_t ssrc, const uint8_t* pkt, int32_t size, uint32_t hlen, uint32_t m, uint32_t ts,
               uint32_t loss, uint32_t gap, const tmv* frm_time, uint32_t bl_fipic, int32_t* result,
               bool* store_after) {
  fec_block_t* b = &e->block[e->cur];
  uint32_t c = 0;
  *store_after = false;
  if (gap != 0) {
    // gap is set only with count above 0, so the index is valid. The close ends a frame only if
    // the last stored packet had the marker.
    c = e->store[e->cur][b->count - 1].marker;
    *store_after = true;
  } else if (ts != e->last_ts) {
    c = (m != 0 || b->count > 0) ? 1 : 0;
    if (b->count > 0)
      *store_after = true;
    else
      plain_store(e, e->cur, pkt, size, hlen, m, ts);
  } else {
    c = m;
    plain_store(e, e->cur, pkt, size, hlen, m, ts);
  }
  if (c == 0 && gap == 0 && b->count < row_cap(e)) return;
  *result = send_org_pkt(e, ssrc, loss, gap, c, e->cur, frm_time, bl_fipic);
}

// --- tuCtrM: MARTEN modes -------------------------------------------------

// Row bseq: the original's size, then the original as it goes out: V 2,
// P 0, X 1, CC 0, payload type 109 (a CSRC list of the input is dropped
// with its header). Returns the packet in the row.
uint8_t* set_row_pkt(fec_block_t* b, const uint8_t* in, uint32_t size, uint32_t hlen, uint32_t m, uint32_t seq,
                     uint32_t ts, uint32_t ssrc) {
  uint8_t* r = row(b, b->bseq);
  const uint32_t s = size - hlen + RTPHDR_MIN_SIZE;
  // The length is part of the coded row, so a rebuilt row also tells the size of its packet. A
  // 1212-byte input with a 20-byte header gives s 1204 and a row_len of 1208.
  put_be32(r, s);
  rtphdr_set(r + 4, 0, 1, m, FEC_MARTEN_PT, seq, ts, ssrc);
  row_copy(r + 4 + RTPHDR_MIN_SIZE, in + hlen, size - hlen);
  b->row_len[b->bseq] = static_cast<uint16_t>(s + 4);
  b->row_seq[b->bseq] = seq & 0xFFFFu;
  return r + 4;
}

// Sends one original at once and adds its row to the current block. The order matters: a block too
// full for the coming frame is closed first, an empty block is set up next, then the close is
// decided with this packet counted in, and only after the packet is sent is the block handed to
// the worker.
[[nodiscard]] int32_t marten_add(fec_enc_t* e, uint32_t ssrc, const uint8_t* in, int32_t size, uint32_t hlen,
                                 uint32_t m, uint32_t ts, uint32_t seq, uint32_t loss, uint32_t gap,
                                 const tmv* frm_time, uint32_t bl_fipic) {
  // A frame starts when the timestamp changes or the block is empty. While force_close is set, the
  // block continues a split frame, so its empty start does not count; after a loss the flag stays
  // off as well.
  const uint32_t fs =
      (loss == 0 && e->force_close == 0 && (ts != e->last_ts || e->block[e->cur].count == 0)) ? 1 : 0;
  const uint32_t s = static_cast<uint32_t>(size) - hlen + RTPHDR_MIN_SIZE;

  int32_t result = 1;
  // At a frame boundary: with 150 originals in the block and 90 announced for the coming frame,
  // 240 exceeds 223, so the block closes now. That may move cur, which is why b is fetched only
  // afterwards.
  if (e->block[e->cur].frame_done != 0) {
    e->block[e->cur].frame_done = 0;
    if (e->frame_pktnum + e->block[e->cur].count > FECENC_MAX_ORGPKTNUM) {
      fec_enc_close_mfrm_blk(e, ssrc, loss, gap, static_cast<int32_t>(e->cur), 0);
      e->block[e->cur].frame_done = 0;
    }
  }
  fec_block_t* b = &e->block[e->cur];
  if (b->count == 0) {
    b->maxlen = 0;
    b->bseq = 0;
    memset(b->row_len, 0, sizeof b->row_len);
    b->bid = e->next_bid;
    e->next_bid = (e->next_bid + 1) & e->bid_mask;
    // Must be set before the call below, since fec_enc_calc_mfrm picks its upper limit by it. That
    // call also leaves the budget_us from which the deadline is made.
    e->low_rate = e->rate < FECENC_LOW_RATE ? 1 : 0;
    e->n_mfrm = fec_enc_calc_mfrm(e);
    e->par_org = 0;
    tmv now;
    tmv_get(&now);
    const uint32_t us = e->budget_us > 1000 ? e->budget_us - 1000 : 0;
    tmv_add_usec(&now, us, &b->deadline);
  }
  uint32_t close = 0;
  uint32_t par_known = 0;
  if (m != 0) {
    b->frames++;
    e->st_frames++;
    b->frame_done = 1;
    if (e->n_mfrm >= 2) {
      const uint32_t n_org = b->count + 1;
      uint16_t n_par = 0;
      // count + 1 takes in this packet, which is stored further down. par_org records the count
      // that n_par belongs to, so that the close can tell whether it still holds.
      const int32_t r = fec_prty_ctl_set_org(e->ctl, static_cast<uint16_t>(n_org), &n_par);
      b->n_par = n_par;
      e->par_org = static_cast<uint16_t>(n_org);
      close = fec_enc_block_is_due(e) != 0 ? 1 : 0;
      par_known = 1;
      if (r == -1) {
        const uint32_t next = e->n_mfrm > 1 ? e->n_mfrm - 1 : e->n_mfrm;
        dblog_printf(TAG, DBLOG_INFO,
                     "%c%c_%c: mframe_id %u/%u needed num_par exceeds %u (num_org %u). Start mff_encode and "
                     "fec->num_mff_frame %u -> %u",
                     TULO_FN3, b->frames, e->n_mfrm, FEC_PRTY_PAR_MAX, n_org, e->n_mfrm, next);
        close = 1;
        if (e->n_mfrm >= 2) e->n_mfrm--;
      }
    }
    // The end of a split frame: its last part closes with the marker and does not wait for n_mfrm
    // frames.
    if (e->force_close != 0) {
      e->force_close = 0;
      close = 1;
    }
  }
  if (b->frames < e->n_mfrm) {
    if (e->multi_fecblk != 0 && b->count + 1 >= MULTI_MAX_ORG) {
      dblog_printf(TAG, DBLOG_INFO, "%c%c_%c: over fec->num_mfrf_max_org %u, multi_fecblk mode %u ts %u org_seq %u",
                   TULO_FN3, MULTI_MAX_ORG, e->multi_fecblk, ts, seq);
      // A block that fills up in mid-frame closes without a marker; force_close carries the split
      // over to the next block.
      if (m == 0) e->force_close = 1;
      close = 1;
    }
  } else {
    close = 1;
  }
  fec_store_ent_t& st = e->store[e->cur][b->count];
  st.size = s;
  st.hlen = RTPHDR_MIN_SIZE;
  st.ts = ts;
  st.marker = m;

  // A packet too large for these limits is not sent, yet count grows and close applies, so its
  // marker still ends the frame.
  if (static_cast<int32_t>(s) >= MARTEN_MAX_SIZE || s + RTPHDR_MIN_SIZE + 12 >= FECENC_PKT_BUF_SIZE) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: totalsize[%u] exceeds column[%u]", TULO_FN3, label(e),
                 e->media_id, e->stream, s + RTPHDR_MIN_SIZE + 12, static_cast<uint32_t>(RS_MEM_COLUMN));
  } else if (b->bseq >= FECENC_ROW_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: fb[%d].seq(%u) >= row(%d)", TULO_FN3, label(e), e->media_id,
                 e->stream, static_cast<int32_t>(e->cur), b->bseq, static_cast<int32_t>(FECENC_ROW_NUM));
  } else {
    b->maxlen = std::max(b->maxlen, s + 4);
    const uint8_t* pkt = set_row_pkt(b, in, static_cast<uint32_t>(size), hlen, m, seq, ts, ssrc);
    if (b->bseq == 0) {
      b->ts = ts;
      memcpy(b->hdr, pkt, RTPHDR_MIN_SIZE);
    }
    // The packet sent is 12 bytes of outer RTP header, 4 of extension header, 4 of FEC fields,
    // then the row with its 4-byte length: s + 24 in all. The outer marker is cleared; the inner
    // header keeps it, and m reaches the callback as run_shaper.
    uint8_t* out = b->pkt;
    memcpy(out, pkt, RTPHDR_MIN_SIZE);
    rtphdr_set_field(out, RTPHDR_M, 0);
    rtphdr_set_field(out, RTPHDR_TS, b->ts);
    put_be16(out + 12, FEC_XHDR_PROF_B);
    put_be16(out + 14, FEC_XHDR_LEN_B_SYNC);
    memset(out + 16, 0, 4);
    fec_hdr_ext_set_field(out + 16, FEC_HDR_B_FRAME_START, fs);
    fec_hdr_ext_set_field(out + 16, FEC_HDR_B_M, e->m_flag);
    fec_hdr_ext_set_field(out + 16, FEC_HDR_B_BID, b->bid);
    fec_hdr_ext_set_field(out + 16, FEC_HDR_B_BSEQ, b->bseq);
    memcpy(out + 20, row(b, b->bseq), s + 4);
    {
      tulo_lock_t lk(e->send_mtx);
      rtphdr_set_field(out, RTPHDR_SEQ, e->seq);
      e->seq++;
      send_pkt(e, out, s + 24, frm_time, bl_fipic, false, m);
    }
    b->bseq++;
  }
  b->count++;
  if (close != 0) {
    b->frame_done = 0;
    result = fec_enc_close_mfrm_blk(e, ssrc, loss, gap, static_cast<int32_t>(e->cur), par_known);
  }
  return result;
}

}  // namespace

// The code size for n_par parity packets, 0 when the count is out of range. Up to 2 use the code
// for 2, the rest go to the next multiple of 4: 3 gives 4, 5 gives 8, 13 gives 16.
uint32_t fec_enc_code_p(uint32_t n_par) {
  if (n_par == 0 || n_par > FEC_PRTY_PAR_MAX) return 0;
  const uint32_t g = (n_par + 3) / 4;
  if (g == 1) return n_par <= 2 ? 2 : 4;
  return 4 * g;
}

// Empties a block. A row_seq of 0xFFFFFFFF cannot be a real sequence number, as those are 16 bits
// wide, and a zero deadline means that none is set.
void fec_block_reset(fec_block_t* b, uint32_t bid) {
  if (b == nullptr) return;
  b->bid = bid;
  b->maxlen = 0;
  b->bseq = 0;
  b->n_org = 127;
  b->n_par = 127;
  for (uint32_t& s : b->row_seq) s = 0xFFFFFFFFu;
  memset(b->row_len, 0, sizeof b->row_len);
  b->ts = 0;
  b->deadline = tmv{0, 0};
  b->enc_wait = 0;
  b->count = 0;
  b->frames = 0;
  b->frame_done = 0;
}

// Builds the encoder and starts its worker, or returns null. On success the encoder owns the
// parity controller, and fec_enc_fin frees both. The thread starts only after both blocks and the
// fields it reads are set.
fec_enc_t* fec_enc_init(void* ctx, uint8_t pt, uint32_t clock_rate, uint16_t media_word, uint8_t stream,
                        fec_enc_send_cb_t cb, int32_t fps, uint32_t fix_num_par, uint32_t arq, uint32_t arc,
                        uint8_t org, uint32_t* parity_rate, uint32_t multi_fecblk, uint32_t mff_variant,
                        int32_t buftime_us, const char* dir, uint32_t interleave, uint32_t mode, uint32_t n_fix_mfrm,
                        dblog_handler_t* dblog) {
  const uint8_t mi = tulo_media_index(media_word);
  const uint8_t mt = tulo_media_type(media_word);
  if (fps <= 0) {
    // to_ms and the frames per block divide by it.
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: invalid fps %d, no FEC", TULO_FN3, tulo_media_name(mt), mi,
                 stream, fps);
    return nullptr;
  }
  if (cb == nullptr) return nullptr;
  fec_prty_ctl_t* ctl = fec_prty_ctl_init(media_word, fps, static_cast<uint8_t>(std::min<uint32_t>(fix_num_par, 255)),
                                          arq, arc, org, parity_rate, buftime_us, dir);
  if (mff_variant != 0) {
    fec_prty_ctl_destroy(ctl);
    return nullptr;
  }
  if (ctl == nullptr) return nullptr;
  auto* e = new (std::nothrow) fec_enc_t{};
  if (e == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: malloc error.\n", TULO_FN3);
    fec_prty_ctl_destroy(ctl);
    return nullptr;
  }
  e->media_id = mi;
  e->media_type = mt;
  e->stream = stream;
  e->pt = pt;
  e->clock_rate = clock_rate;
  {
    tulo_lock_t lk(e->send_mtx);  // no other thread yet: for the check's sake
    e->seq = static_cast<uint16_t>(random() & 0xFFFF);
  }
  e->last_seq.store(-1);
  e->discont.store(false);
  e->ctx = ctx;
  e->cb = cb;
  e->on_idle = nullptr;
  e->idle_arg = nullptr;
  e->state.store(0);
  e->multi_fecblk = multi_fecblk;
  e->window_ms = FECENC_WINDOW_MS;
  e->bid_mask = mode == FECENC_MODE_MARTEN ? 1023u : 0xFFFFFFFFu;
  e->ctl = ctl;
  e->mode = mode;
  e->n_fix_mfrm = n_fix_mfrm;
  e->n_mfrm = static_cast<uint32_t>(n_fix_mfrm * 0.5 + 0.9);
  e->max_org = FECENC_MAX_ORGPKTNUM;
  e->interleave = interleave;
  e->dblog = dblog;
  // 60 fps gives 16 - 2 = 14 ms, 25 fps gives 38 cut to 33, and 1000 fps gives -1 raised to 1.
  e->to_ms = std::min(std::max(1000 / fps - FEC_TO_SLACK_MS, 1), FEC_TO_MAX_MS);
  e->users = 1;
  dblog_printf(TAG, DBLOG_INFO,
               "%c%c_%c[%s:%d][%u]: fps:%d fix_num_par:%u arq:%d arc:%u bl_multi_fecblk:%u bl_mff:%u n_mfrm:%u "
               "n_fix_mfrm:%u blk_mask:%u fps:%d to_ms:%d",
               TULO_FN3, label(e), mi, stream, fps, fix_num_par, static_cast<int32_t>(arq), arc, multi_fecblk,
               mode == FECENC_MODE_MARTEN ? 1u : 0u, e->n_mfrm, n_fix_mfrm, e->bid_mask, fps, e->to_ms);
  fec_block_reset(&e->block[0], 0);
  fec_block_reset(&e->block[1], 0);
  int err = 0;
  try {
    e->th = std::thread(fec_enc_thread, e);
  } catch (const std::system_error& ex) {
    err = ex.code().value();
  }
  if (err != 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: cannot create enc thread", TULO_FN3, label(e), mi, stream);
    fec_prty_ctl_destroy(ctl);
    delete e;
    return nullptr;
  }
  sched_adjust(e, e->th);
  return e;
}

// Stops the worker before freeing what it uses. stop is set under ho.mtx so that a thread between
// its check and its wait cannot miss it. No other call on enc may be running, because the delete
// also destroys the mutexes.
void fec_enc_fin(fec_enc_t* enc) {
  if (enc == nullptr) return;
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d][%u]", TULO_FN3, label(enc), enc->media_id, enc->stream);
  enc->state.store(-1);
  {
    tulo_lock_t lk(enc->ho.mtx);
    enc->ho.stop = true;
  }
  enc->ho.cv_start.notify_all();
  enc->ho.cv_end.notify_all();
  enc->ho.cv_il.notify_all();
  if (enc->th.joinable()) enc->th.join();
  fec_prty_ctl_destroy(enc->ctl);
  delete enc;
}

// Hands block k to the worker and moves the caller on to the other block. The MARTEN modes first
// wait until that other block is free; plain mode and MARTEN2 also wait until block k is done.
// Once stop is set the waits end, and the block may stay uncoded.
void fec_enc_start(fec_enc_t* enc, int32_t k) {
  if (enc == nullptr || (k != 0 && k != 1)) return;
  tulo_lock_t lk(enc->ho.mtx);
  if (enc->ho.stop) return;
  enc->state.store(1);
  const bool async = enc->mode == FECENC_MODE_MARTEN || enc->mode == FECENC_MODE_MARTEN2;
  if (async) {
    enc->block[k].enc_wait = 1;
    if (enc->ho.busy[1 - k]) {
      if (enc->interleave != 0) {
        // Makes il_pause cut the running pause and drop the later ones; otherwise the caller could
        // sit out up to 33 ms for each.
        enc->ho.skip_il = true;
        enc->ho.cv_il.notify_all();
      }
      while (!enc->ho.stop && enc->ho.busy[1 - k]) lk.wait(enc->ho.cv_end);
      if (enc->ho.stop) return;
    }
    enc->block[1 - k].enc_wait = 0;
  }
  enc->block[k].deadline = tmv{0, 0};
  enc->cur = 1 - static_cast<uint32_t>(k);
  enc->ho.busy[k] = true;
  enc->ho.pending = k;
  // Woken with the lock held, the thread would only block on it again
  // until the wait below releases it: a second wake-up per block.
  lk.unlock();
  enc->ho.cv_start.notify_one();
  if (enc->mode == FECENC_MODE_PLAIN || enc->mode == FECENC_MODE_MARTEN2) {
    lk.lock();
    while (!enc->ho.stop && enc->ho.busy[k]) lk.wait(enc->ho.cv_end);
    enc->block[k].enc_wait = 0;
  }
}

// Checks one RTP packet, works out how many were lost before it, passes it to the mode's add
// function and then moves the output numbering over the loss. A refused packet returns -1 without
// touching last_seq, so the next accepted one can count it as lost.
int32_t fec_enc_add_pkt(fec_enc_t* enc, uint32_t ssrc, const uint8_t* pkt, int32_t size, const tmv* frm_time,
                        uint32_t bl_fipic) {
  if (enc == nullptr || pkt == nullptr) return -1;
  fec_enc_t* e = enc;
  if (size > FECENC_MAX_PKTSIZE) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: pktsize[%d] exceeds column - xhsize = %u", TULO_FN3, label(e),
                 e->media_id, e->stream, size, static_cast<uint32_t>(FECENC_MAX_PKTSIZE));
    return -1;
  }
  // The header fields are read below: a packet shorter than its header is
  // refused like an oversized one.
  const uint32_t hlen = size >= RTPPKT_MIN_SIZE ? rtphdr_get_len(pkt) : 0;
  if (size < RTPPKT_MIN_SIZE || hlen > static_cast<uint32_t>(size)) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: rtppkt_size(%d) is too small", TULO_FN3, label(e), e->media_id,
                 e->stream, size);
    return -1;
  }
  // count indexes the rows and the store, so a full block has to refuse the packet before either
  // is written.
  if (e->block[e->cur].count > FECENC_ROW_NUM - 1) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]: pktnum in frame[%d] exceeds row[%u]\n", TULO_FN3, label(e),
                 e->media_id, e->stream, 0, FECENC_ROW_NUM);
    return -1;
  }
  const uint32_t m = rtphdr_get_field(pkt, RTPHDR_M);
  const uint32_t ts = rtphdr_get_field(pkt, RTPHDR_TS);
  const uint32_t seq = rtphdr_get_field(pkt, RTPHDR_SEQ);
  e->last_ssrc = ssrc;
  uint32_t loss = 0;
  int32_t last = e->last_seq.load(std::memory_order_relaxed);
  // A plain load first: the exchange, a locked instruction that waits for
  // the row copies before it to drain, only when one was signalled.
  if (e->discont.load(std::memory_order_acquire) && e->discont.exchange(false)) {
    fec_block_t* b = &e->block[e->cur];
    dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c: reset fec->fb[%d].seq %u to 0, rcvbuf_cnt %u to 0, mframe_id %u to 0",
                 TULO_FN3, static_cast<int32_t>(e->cur), b->bseq, b->count, b->frames);
    // The originals collected so far get no parity; in plain mode they have not been sent yet and
    // are dropped. Setting last to -1 keeps the jump in numbers from counting as loss.
    b->count = 0;
    b->bseq = 0;
    b->frames = 0;
    b->frame_done = 0;
    last = -1;
  } else if (last >= 0) {
    // A packet 4 after the last means 3 are missing; a repeated or older one counts no loss.
    const int32_t d = rtp_seq_diff(seq, static_cast<uint32_t>(last));
    loss = d > 1 ? static_cast<uint32_t>(d - 1) : 0;
  }
  const uint32_t gap = (loss >= 1 && e->block[e->cur].count > 0) ? 1 : 0;
  int32_t result = 1;
  bool store_after = false;
  if (e->mode == FECENC_MODE_PLAIN)
    plain_add(e, ssrc, pkt, size, hlen, m, ts, loss, gap, frm_time, bl_fipic, &result, &store_after);
  else
    result = marten_add(e, ssrc, pkt, size, hlen, m, ts, seq, loss, gap, frm_time, bl_fipic);
  if (loss >= 1) {
    uint16_t now_seq;
    {
      tulo_lock_t lk(e->send_mtx);
      // Carries the loss over to the outgoing numbers. After a gap in plain mode the waiting
      // originals were sent with numbers before the skip, and the new one, stored below, is
      // numbered after it.
      e->seq = static_cast<uint16_t>(e->seq + loss);
      now_seq = e->seq;
    }
    dblog_packet_scope per_packet(&e->seq_sites);
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]:DSPENC seq skip:num_loss:%d renum_seq %u -> %u", TULO_FN3,
                 label(e), e->media_id, e->stream, static_cast<int32_t>(loss), seq, now_seq);
  }
  if (store_after) {
    // cur is read again, as sending the earlier block may have switched it. A marker on this
    // packet closes the new block at once; loss is passed as 0 because the earlier block has
    // already counted it.
    plain_store(e, e->cur, pkt, size, hlen, m, ts);
    if (m != 0) result = send_org_pkt(e, ssrc, 0, 0, 1, e->cur, frm_time, bl_fipic);
  }
  // A discontinuity signalled from inside a send of this call stays in
  // discont for the next original.
  e->last_seq.store(static_cast<int32_t>(seq), std::memory_order_relaxed);
  e->last_ts = ts;
  return result;
}

// Settles n_org and n_par of block k and hands it to the worker, or empties it when it gets no
// parity. Its originals have been sent by then, so they are not affected. The return is 1 either
// way.
int32_t fec_enc_close_mfrm_blk(fec_enc_t* enc, uint32_t, uint32_t loss, uint32_t gap, int32_t k,
                               uint32_t par_known) {
  if (enc == nullptr || (k != 0 && k != 1)) return 1;
  fec_enc_t* e = enc;
  fec_block_t* b = &e->block[k];
  const uint32_t ok = b->count <= FECENC_MAX_ORGPKTNUM ? 1 : 0;
  if (ok == 0 && e->multi_fecblk != 0)
    dblog_printf(TAG, DBLOG_ERR,
                 "%c%c_%c[%s:%d][%u]: exceeds MAXPKTNUM in bl_multi_fecblk=on,dont set "
                 "FECENC_MAX_ORGPKTNUM_MULTI_FECBLK:%u > FECENC_MAX_ORGPKTNUM:%u",
                 TULO_FN3, label(e), e->media_id, e->stream, MULTI_MAX_ORG, FECENC_MAX_ORGPKTNUM);
  b->frames = 0;
  // Only the originals sent have rows; one that was too large to send
  // is not counted.
  const uint32_t n_org = static_cast<uint32_t>(b->bseq) + loss;
  b->n_org = static_cast<uint16_t>(std::min<uint32_t>(n_org, 0xFFFF));
  if (b->bseq > 0) rtphdr_set_field(b->hdr, RTPHDR_X, 1);
  e->st_org += n_org;
  e->st_blocks++;
  uint32_t failed = (gap != 0 || ok == 0 || b->bseq == 0) ? 1 : 0;
  // The n_par from marten_add is good only for the count it was asked for; a loss or an unsent
  // oversized packet changes n_org, and the controller is asked again.
  if (failed == 0 && (par_known == 0 || e->par_org != n_org)) {
    uint16_t n_par = 0;
    fec_prty_ctl_set_org(e->ctl, static_cast<uint16_t>(std::min<uint32_t>(n_org, 0xFFFF)), &n_par);
    b->n_par = n_par;
  }
  e->par_org = 0;
  b->count = 0;
  if (b->maxlen > FECENC_MAX_PARITY_ROW || n_org > FECENC_MAX_ORGPKTNUM) failed = 1;
  if (failed != 0 || b->n_par == 0) {
    // There is no hand-over, so cur stays and the same block is filled again from row 0.
    b->bseq = 0;
    b->enc_wait = 0;
    b->frames = 0;
    b->n_par = 0;
    return 1;
  }
  // Copied for the worker: e->n_mfrm can change with the next block while the parity of this one
  // is still going out.
  b->n_mfrm = e->n_mfrm;
  b->fps = e->ctl->fps;
  fec_enc_start(e, k);
  return 1;
}

// Returns 1 when the current block should close now. It must stand at a frame's end, with state 0
// and a deadline set; then passing the deadline is enough, as is holding more frames than n_mfrm,
// which a lowered plan can cause.
int32_t fec_enc_block_is_due(fec_enc_t* enc) {
  if (enc == nullptr) return 0;
  const fec_block_t* b = &enc->block[enc->cur];
  if (b->frame_done == 0 || enc->state.load() != 0) return 0;
  if (b->deadline.sec == 0 && b->deadline.usec == 0) return 0;
  tmv now;
  tmv_get(&now);
  return (tmv_cmp(&now, &b->deadline) > 0 || b->frames > enc->n_mfrm) ? 1 : 0;
}

// Plans how many frames a block may span from the receiver's buffer time less round trip, coding,
// burst pauses and queueing. With 200 ms of buffer, 40 ms RTT, 60 fps, interleaving on, and enc_us
// and queue delay 0, 180000 - 20000 - 10000 - 5000 - 33332 leaves 111668 us: 6.7 frames less one,
// so n_budget is 5. It also stores budget_us for the deadline.
uint32_t fec_enc_calc_mfrm(fec_enc_t* enc) {
  if (enc == nullptr || enc->ctl == nullptr) return 1;
  const fec_prty_ctl_t* c = enc->ctl;
  const int32_t fps = c->fps > 0 ? c->fps : 1;
  uint32_t interval_us = 0;
  if (enc->interleave != 0) interval_us = static_cast<uint32_t>((1.0f / static_cast<float>(fps)) * 1000000.0f);
  const uint32_t reserve = std::min<uint32_t>(2 * interval_us, 66000);
  uint32_t enc_us;
  {
    tulo_lock_t lk(enc->ho.mtx);
    enc_us = enc->ho.enc_us;
  }
  // The halves and quarters of the RTT are whole microseconds, as in the rest of the budget.
  // NOLINTNEXTLINE(bugprone-integer-division)
  const double b = c->buftime_us * 0.9 - static_cast<double>(c->rtt_us / 2) - static_cast<double>(c->rtt_us / 4) -
                   (5000.0 + enc_us) - reserve - static_cast<double>(enc->queue_delay_us);
  enc->budget_us = b > 0 ? static_cast<uint32_t>(b) : 0;
  // A budget of 0 gives -1 here; the clamp below brings it back to 1 frame.
  const int32_t n_budget = static_cast<int32_t>(static_cast<double>(enc->budget_us) * fps / 1000000.0 - 1);
  const int32_t n_window =
      static_cast<int32_t>(static_cast<float>(enc->window_ms) / 1000.0f * static_cast<float>(fps) + 0.99f);
  const int32_t n_half = static_cast<int32_t>(static_cast<float>(fps) * 0.5f + 0.99f);
  // The window is used when the budget covers it; otherwise the budget decides, limited to half a
  // second of frames. After the clamp to 1 to 10, a low rate lowers the limit to 6 and leaves
  // n_fix_mfrm aside.
  int32_t n = n_window <= n_budget ? n_window : std::min(n_budget, n_half);
  n = std::min(std::max(n, 1), 10);
  if (enc->low_rate != 0)
    n = std::min(n, 6);
  else if (enc->n_fix_mfrm != 0)
    n = std::min(n, static_cast<int32_t>(enc->n_fix_mfrm));
  return static_cast<uint32_t>(n);
}

// Announces the packet count of the coming frame. marten_add reads it at the first packet after a
// completed frame, so it has to be set before that packet is added.
int32_t fec_enc_set_frame_pktnum(fec_enc_t* enc, uint32_t n) {
  if (enc == nullptr) return -1;
  enc->frame_pktnum = n;
  return 1;
}

// Passes new parameters to the controller and, in MARTEN mode, plans the frames per block anew.
// That plan is made before enc_us is cleared, so it still reflects the longest coding time since
// the previous update.
int32_t fec_enc_update(fec_enc_t* enc, const fec_prty_prm_t* prm) {
  if (enc == nullptr || prm == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: handle is NULL", TULO_FN3);
    return -1;
  }
  fec_enc_t* e = enc;
  const int32_t r = fec_prty_ctl_execute(e->ctl, prm, &e->block[e->cur].n_par);
  if (e->mode == FECENC_MODE_MARTEN2) {
    e->n_mfrm = 1;
  } else if (e->mode == FECENC_MODE_MARTEN) {
    if (e->ctl->log_cnt == 9 && e->st_blocks != e->sn_blocks) {
      const double nb = static_cast<double>(e->st_blocks - e->sn_blocks);
      dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d][%u]: ave_mff_pkt %2.1f mff_frm %u ave_act_mff_frm %2.1f",
                   TULO_FN3, label(e), e->media_id, e->stream, static_cast<double>(e->st_org - e->sn_org) / nb,
                   e->n_mfrm, static_cast<double>(e->st_frames - e->sn_frames) / nb);
      e->sn_org = e->st_org;
      e->sn_frames = e->st_frames;
      e->sn_blocks = e->st_blocks;
    }
    e->low_rate = e->rate < FECENC_LOW_RATE ? 1 : 0;
    e->n_mfrm = fec_enc_calc_mfrm(e);
  }
  {
    tulo_lock_t lk(e->ho.mtx);
    e->ho.enc_us = 0;
    e->ho.enc_org = 0;
    e->ho.enc_par = 0;
  }
  e->ctl->log_cnt = e->ctl->log_cnt >= 9 ? 0 : e->ctl->log_cnt + 1;
  return r;
}

void fec_enc_set_discontinuity(fec_enc_t* enc) {
  if (enc == nullptr) return;
  // Only raises a flag, without a lock, so it works from another thread or from inside the send
  // callback; fec_enc_add_pkt acts on it with the next packet. The release pairs with the acquire
  // load there.
  enc->discont.store(true, std::memory_order_release);
  const int32_t last = enc->last_seq.load(std::memory_order_relaxed);
  dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d][%u]: last_org_seq_brenum_int32 %d -> discontinuity", TULO_FN3,
               label(enc), enc->media_id, enc->stream, last);
}

// Asks the controller again for the n_par of block k from the n_org it already holds. The return
// is 1 in every case, bad arguments included.
int32_t fec_enc_set_org_num(fec_enc_t* enc, int32_t k) {
  if (enc == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: handle is NULL", TULO_FN3);
    return 1;
  }
  if (k != 0 && k != 1) return 1;
  fec_prty_ctl_set_org(enc->ctl, enc->block[k].n_org, &enc->block[k].n_par);
  return 1;
}

// Presets block k with an original count and a header for its parity. Only plain mode clears
// maxlen and bseq, since marten_add builds these up while it sends. A null hdr keeps the header
// the block had; X is set because parity carries an extension.
int32_t fec_enc_prepare_block(fec_enc_t* enc, uint16_t org, const uint8_t* hdr, int32_t k) {
  if (enc == nullptr || (k != 0 && k != 1)) return -1;
  fec_block_t* b = &enc->block[k];
  if (enc->mode == FECENC_MODE_PLAIN) {
    b->maxlen = 0;
    b->bseq = 0;
  }
  b->frames = 0;
  b->n_org = org;
  if (hdr != nullptr) {
    memcpy(b->hdr, hdr, RTPHDR_MIN_SIZE);
    rtphdr_set_field(b->hdr, RTPHDR_X, 1);
  }
  return 1;
}
