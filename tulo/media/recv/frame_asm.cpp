/*
 * Turns the receive buffers' stored packets into frames for the decoder. Each scheduler round
 * takes the destination whose decode deadline expired first, gathers the packets of its current
 * timestamp, writes them in batches to shared memory and tells the decoder by message where they
 * start and how many they are. The same walk counts lost, recovered and disordered packets, which
 * decide whether the frame is complete or lost. Then the buffer moves to its next frame, all under
 * the media's receive mutex where it has one. Packets whose message was refused stay pending in
 * dst_out and go out with a later hand-off.
 */
#include "tulo/media/recv/frame_asm.h"

#include <cstring>
#include <mutex>

#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_fo_snd.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/rtp/rtcpsend.h"
#include "tulo/media/enc/enc_task.h"
#include "tulo/media/fec/fec_hdr.h"
#include "tulo/media/recv/rcvbuf.h"
#include "tulo/media/recv/reorderbuf.h"
#include "tulo/media/recv/rtprecv.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/logpkt.h"
#include "tulo/runtime/pktbuflist.h"
#include "tulo/runtime/recvdb.h"
#include "tulo/runtime/shmbuf.h"
#include "tulo/runtime/tulo_codec_info.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/tulo_shm.h"
#include "tulo_common_lin.h"

namespace {

constexpr const char* TAG = "TU_DRCV";
constexpr const char* TAG_D = "TU_DSND";
constexpr uint32_t RTP_X_BIT = 0x10;
// Frames one tick may assemble: a guard against a buffer that stops
// moving; the rest waits for the next tick.
constexpr uint32_t SCHEDULE_MAX = 4096;

const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }
uint32_t n_dst(const tulo_media_t* m) { return m->rcv.n_dst < TULO_MEDIA_DST_NUM ? m->rcv.n_dst : TULO_MEDIA_DST_NUM; }
uint32_t pktlog_level(const tulo_media_t* m) { return m->p_ses_db != nullptr ? m->p_ses_db->testmode : 0; }
// Destination 0 logs at the given level and the others at debug level, so one event seen by
// several destinations stands out once.
int32_t lvl(uint32_t dest, int32_t level0) { return dest == 0 ? level0 : DBLOG_DEBUG; }

// Media with neither sync nor parity FEC are not assembled from the receive buffer, and the
// scheduler skips them.
bool buffered(const tulo_media_t* m) { return m->qos[Q_SYC] > 0 || fec_parity(m->qos[Q_FEC]); }

void put_u32(uint8_t* d, size_t off, uint32_t v) { memcpy(d + off, &v, sizeof v); }

// The FEC header fields of a stored packet; false without one.
struct blk_info_t {
  uint32_t bid = 0;
  uint8_t pos = 0, org = 0, par = 0;
};
// On false *out is left as it was, so a caller's default block with org and par at 0 stays valid.
// Originals and parity packets are both accepted.
[[nodiscard]] bool read_blk(const rcvbuf_ent_t* e, blk_info_t* out) {
  if (e->data == nullptr || e->fec == 0) return false;
  uint8_t pos = 0, org = 0, par = 0;
  uint32_t bid = 0;
  if (fec_hdr_parse_pkt(e->data, e->size, &bid, &pos, &org, &par, nullptr) < 0) return false;
  *out = blk_info_t{bid, pos, org, par};
  return true;
}

// Places one stored packet in the list slot: header (12 + 4 x CC bytes,
// X cleared since no extension follows in the copy) and payload; 1, or -1
// when the pieces do not lie inside the stored packet or exceed a slot.
[[nodiscard]] int32_t copy_pkt(pktbuflist_t* list, int32_t slot, const rcvbuf_ent_t* e, int32_t hdr_off) {
  // The fixed header must lie inside the packet before rtphdr_get_len may read it; the length it
  // returns is then checked again, since a CSRC count of 2 already makes the header 20 bytes.
  if (e->data == nullptr || hdr_off < 0 || hdr_off + RTPPKT_MIN_SIZE > e->size) return -1;
  const uint8_t* hdr = e->data + hdr_off;
  const int32_t hlen = static_cast<int32_t>(rtphdr_get_len(hdr));
  if (hdr_off + hlen > e->size) return -1;
  // The payload follows the header: for the sync format it may start
  // inside the embedded header's CSRC list, which is not copied twice.
  const uint8_t* pl = e->payload;
  if (pl < hdr + hlen) pl = hdr + hlen;
  const uint8_t* end = e->data + e->size;
  if (pl > end) return -1;
  const uint32_t plen = static_cast<uint32_t>(end - pl);
  if (static_cast<uint32_t>(hlen) + plen > PKTBUFLIST_BUF_SIZE) return -1;
  if (pktbuflist_copy_pkt(list, slot, hdr, static_cast<uint32_t>(hlen), pl, plen) < 0) return -1;
  uint8_t* b = nullptr;
  uint32_t blen = 0;
  if (pktbuflist_get_ptr(list, slot, &b, &blen) == 1 && b != nullptr && blen > 0) b[0] &= ~RTP_X_BIT;
  return 1;
}

// Collects up to FRAME_ASM_BATCH packets of one frame and hands them on. The list is in copy or
// pointer mode for the whole frame, and copy must match the mode that was set. n is both the count
// and the next free slot; checking for a full batch after each add keeps it below the batch size.
struct gather_t {
  tulo_media_t* m;
  uint32_t dest;
  pktbuflist_t* list;
  bool copy;
  uint8_t** arr = nullptr;
  uint32_t* lens = nullptr;
  int32_t n = 0;
  // Not reset by flush: once a packet sets it, this batch and the later ones of the frame carry
  // the mark, while batches already written went without it.
  uint32_t fec_mark = 0;

  void flush() {
    if (n == 0) return;
    // a ring failure skips the batch (logged unless busy); a refused hand-off stays pending
    (void)rcv_write_decpkt_list(m, dest, arr, lens, n, 0, 0, fec_mark);
    n = 0;
  }
  void full_check() {
    if (n >= FRAME_ASM_BATCH) flush();
  }
  // In pointer mode the list refers to the receive buffer's own memory, so the batch must be
  // flushed before the buffer moves on. In copy mode the whole packet is copied, and one that does
  // not fit is dropped without using up a slot.
  void add_ptr(rcvbuf_ent_t* e) {
    if (copy) {
      if (copy_whole(e) != 1) return;
    } else {
      // n stays below the list's size: the frame's packets were counted into it
      (void)pktbuflist_set_ptr(list, n, e->data, e->size);
    }
    n++;
    full_check();
  }
  int32_t copy_whole(rcvbuf_ent_t* e) {
    if (pktbuflist_copy_pkt(list, n, e->data, e->size, nullptr, 0) < 0) return -1;
    return 1;
  }
  void add_copy(rcvbuf_ent_t* e, int32_t hdr_off) {
    if (!copy || copy_pkt(list, n, e, hdr_off) != 1) return;
    n++;
    full_check();
  }
};

// force: the frame goes on without waiting for its block to be decoded.
// The phases of assemble, named so that the log lines' prefix stays the same.

// Loss across frames: the originals missing between the last frame and this
// one.
int32_t assemble_loss_before(tulo_media_t* m, uint32_t d, rcvbuf_ent_t* e0, uint32_t ts_dec, bool first_after_reset) {
  tulo_media_dst_out_t* out = &m->rcv.dst_out[d];
  tulo_media_dst_stat_t* qos = &m->dst_stat[d];
  const uint32_t fec_mode = m->qos[Q_FEC];
  const bool sync_on = m->qos[Q_SYC] > 0;
  int32_t num_loss = 0;
  // While the skip flag is set, the distance to last_org_seq is not judged. A frame that starts
  // with an existing original clears the flag below, and the check applies from the next frame.
  if (!first_after_reset) {
    if (e0->exist == 0) {
      dblog_printf(TAG, lvl(d, DBLOG_ERR),
                   "%c%c_%c[%s:%d][c:%u s:%u]: first_packet in frame not exist seq:%5u ts:%9u ts_dec:%9u exist:%u",
                   TULO_FN3, mname(m), m->media_id, m->connect_id, d, e0->seq, e0->ts, ts_dec, e0->exist);
    } else if (e0->ts != ts_dec && (!fec_on(fec_mode) || sync_on)) {
      dblog_printf(TAG, lvl(d, DBLOG_ERR),
                   "%c%c_%c[%s:%d][c:%u s:%u]: not updated rcv. ts_dec seq:%5u ts:%9u ts_dec:%9u exist:%u", TULO_FN3,
                   mname(m), m->media_id, m->connect_id, d, e0->seq, e0->ts, ts_dec, e0->exist);
    } else {
      // The gap is the sequence distance less one, never below 0, plus what was left pending: from
      // 100 to 104 the distance is 4 and 3 packets are missing. A sync-format parity packet at the
      // start counts as distance 1, so it opens no gap.
      const int32_t sd = (e0->sync == 1 && e0->parity != 0) ? 1 : rtp_seq_diff(e0->seq, qos->last_org_seq);
      num_loss = (sd - 1 > 0 ? sd - 1 : 0) + out->pending_loss;
      blk_info_t bi;
      // The first packet found stands at position pos of its block, so pos of the missing
      // originals belong to that same block and are not charged to the gap between frames: 3
      // missing with pos 2 leaves 1.
      if (fec_bonded(fec_mode) && e0->sync == 0 && read_blk(e0, &bi) && bi.pos <= num_loss) num_loss -= bi.pos;
      if (num_loss > 0) {
        dblog_printf(TAG, lvl(d, DBLOG_WARNING),
                     "%c%c_%c[%s:%d][c:%u s:%u]: packet loss over one frame ts_dec %u seq %u -> %u num_loss %d "
                     "seq_diff %d",
                     TULO_FN3, mname(m), m->media_id, m->connect_id, d, ts_dec, qos->last_org_seq, e0->seq, num_loss,
                     sd);
        if (pktlog_level(m) > 2 && m->p_ses_db->p_logpkt != nullptr) {
          tmv now;
          tmv_get(&now);
          logpkt_rcv_write(m->p_ses_db->p_logpkt, m->media_id, m->connect_id, d,
                           "%ld.%06ld #### packet loss over one frame. ts_dec %u seq %u -> %u num_loss %d: incomp ####\n",
                           static_cast<long>(now.sec), static_cast<long>(now.usec), ts_dec, qos->last_org_seq, e0->seq,
                           num_loss);
        }
      }
    }
    out->pending_loss = 0;
    qos->lost_pkts += static_cast<uint32_t>(num_loss);
  } else if (e0->exist != 0 && e0->parity == 0) {
    qos->bl_skip_loss_chk = 0;
  }

  return num_loss;
}

// The frame's packets gathered into the packet list and counted; false
// without a list.
bool assemble_walk_frame(tulo_media_t* m, uint32_t d, rcvbuf_t* rb, rcvbuf_ent_t* e0, uint32_t ts_dec,
                         rcv_frame_cnt_t* fp) {
  tulo_media_dst_stat_t* qos = &m->dst_stat[d];
  const uint32_t fec_mode = m->qos[Q_FEC];
  const bool sync_on = m->qos[Q_SYC] > 0;
  const bool fec_wait_mode = fec_parity(fec_mode) && !sync_on;
  // Packet list.
  pktbuflist_t* list = m->p_ses_db != nullptr ? m->p_ses_db->p_pktbuflist : nullptr;
  if (list == nullptr) return false;
  // Copy mode is for packets whose header and payload are taken from separate places in the stored
  // packet, which one pointer cannot describe. In the other modes the stored bytes go on as they
  // are.
  gather_t g{m, d, list, fec_unbonded_parity(fec_mode) || e0->sync == 1};
  if (g.copy)
    pktbuflist_set_copy_mode(list, &g.arr, &g.lens);
  else
    pktbuflist_set_ptr_mode(list, &g.arr, &g.lens);

  // Frame walk.
  rcv_frame_cnt_t& f = *fp;
  const bool fec_hdr_mode = fec_parity(fec_mode);
  const bool no_fec = !fec_parity(fec_mode);
  blk_info_t first_blk;
  const bool have_first_blk = read_blk(e0, &first_blk);
  blk_info_t blk = first_blk;
  bool blk_open = have_first_blk;
  int32_t blk_rcv_org = 0, blk_rcv_par = 0;
  uint16_t blk_first_seq = e0->seq;
  int32_t free_org = 0, free_par = 0;  // free entries not yet known to lie before an existing one
  bool ended_on_marker = false;
  // Block completion needs the block's original count, which only layout-A
  // headers carry on every packet (a sync-format original has its length
  // there): sync-format frames are counted entry by entry instead.
  auto close_block = [&]() {
    if (!fec_hdr_mode || !blk_open || e0->sync == 1) return;
    // Without bonding the originals must all be in the buffer. In the bonded modes packets of
    // either kind count: with org 10, 8 originals and 2 parity packets make the block complete
    // with 2 missing.
    const bool complete = fec_unbonded_parity(fec_mode) ? blk_rcv_org >= blk.org : blk_rcv_org + blk_rcv_par >= blk.org;
    // Last number of the block, parity included, worked out from the first packet seen: sequence
    // 500 at pos 2 with org 10 and par 3 gives 500 - 2 + 13 - 1 = 510, so the block spans 498 to
    // 510.
    const uint16_t blk_last = static_cast<uint16_t>(blk_first_seq - blk.pos + blk.org + blk.par - 1);
    if (complete) {
      const int32_t missing = blk.org - blk_rcv_org > 0 ? blk.org - blk_rcv_org : 0;
      // The missing originals of a complete block count as recovered by FEC. Setting loss_org to
      // the sum of both recovery counts makes the frame pass the short_org test, unless the walk
      // adds losses later: 2 missing and 1 from ARQ give a loss of 3, all recovered.
      f.fec_org = missing > f.fec_org ? missing : f.fec_org;
      f.loss_org = f.fec_org + f.arq_org;
      // The block's missing originals join those the walk counted: a frame
      // over several blocks keeps the originals of the blocks before.
      f.rcv_org += missing;
      qos->last_org_seq = blk_last;
    } else if (rtp_seq_diff(blk_last, qos->last_org_seq) > 0) {
      // The block's losses are counted in this frame: its parity numbers
      // are no gap before the next frame.
      qos->last_org_seq = blk_last;
    }
    blk_open = false;
  };
  rcvbuf_ent_t* e = e0;
  // Bounded by the number of entries, so a ring in which neither the timestamp nor the newest
  // entry stops the walk is passed through once at most.
  for (uint32_t step = 0; step < rb->entsize; step++) {
    const bool is_latest = e == rb->latest_ent;
    if (e->exist != 0) {
      if (e->ts != ts_dec) break;
      blk_info_t bi;
      const bool has_blk = read_blk(e, &bi);
      if (fec_hdr_mode && has_blk && blk_open && bi.bid != blk.bid) {
        if (e0->sync == 1) break;  // the sync format ends at another block
        close_block();
        // The frame runs on into another block. In wait mode the walk enters it if it is not newer
        // than the last decoded block; otherwise the frame ends with what has been gathered.
        if (fec_wait_mode && !(m->rcv.bl_fec_dec_bid != 0 && rcvbuf_fbid_diff(bi.bid, m->rcv.fec_dec_bid, e->sync) <= 0))
          break;
      }
      if (fec_hdr_mode && has_blk && !blk_open) {
        blk = bi;
        blk_open = true;
        blk_rcv_org = blk_rcv_par = 0;
        blk_first_seq = e->seq;
      }
      // Free entries before this one were lost.
      f.loss_org += free_org;
      // Free entries become losses when a packet of the same frame follows them: with 10 and 13
      // present, 11 and 12 are added at 13. Those after the frame's last packet are not added, as
      // the walk cannot tell here whose they were.
      f.loss_par += free_par;
      free_org = free_par = 0;
      if (e->sync == 1) {
        if (e->fec_flag != 0) g.fec_mark = 1;
        if (e->parity == 0 && (!no_fec || e->fec == 0)) {
          g.add_copy(e, e->sync_off);
          rb->fbid_dec = e->fbid;
        }
        // Sync-format packets have their gaps counted there from the sequence numbers, which is
        // why the free-entry branch below leaves this format out.
        rcv_count_frame_info(e, &f, m, d);
        if (no_fec && (e->marker != 0 || m->media_type == TULO_MEDIA_AUDIO)) ended_on_marker = true;
      } else if (no_fec && e->fec != 0) {
        f.loss_org++;  // an FEC packet where none is expected
      } else {
        if (e->disorder != 0 && e->recover == 0) f.disordered++;
        if (e->parity == 0) {
          f.rcv_org++;
          blk_rcv_org++;
          qos->last_org_seq = e->seq;
          // A recovered original goes into loss_org and into its recovery count, so the difference
          // is what stayed lost. One packet back by ARQ, one by FEC and one gone give 1 + 1
          // against 3, and the frame is short.
          if (e->recover == RCVBUF_RCV_ARQ) {
            f.loss_org++;
            f.arq_org++;
          } else if (e->recover == RCVBUF_RCV_FEC) {
            f.loss_org++;
            f.fec_org++;
          } else if (e->recover != 0) {
            dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%d][%s][%u]: unkown recover type [%d] of original pkt", TULO_FN3,
                         m->media_id, mname(m), d, e->recover);
          }
        } else {
          f.rcv_par++;
          blk_rcv_par++;
          f.par_bytes += e->size + m->srtp_addlen;
          if (e->recover == RCVBUF_RCV_ARQ || e->recover == RCVBUF_RCV_FEC) {
            f.loss_par++;
          } else if (e->recover != 0) {
            dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%d][%s][%u]: unkown recover type [%d] of parity pkt", TULO_FN3,
                         m->media_id, mname(m), d, e->recover);
          }
        }
        // Packets without an FEC header, and those of the bonded modes, go on whole. In the
        // unbonded parity modes originals are copied as header and payload alone, and parity
        // packets are counted but not passed on.
        if (e->fec == 0 || fec_bonded(fec_mode))
          g.add_ptr(e);
        else if (e->parity == 0)
          g.add_copy(e, 0);
        if (e->fec != 0) rb->fbid_dec = e->fbid;
        if (e->fec == 0 && e->marker != 0) ended_on_marker = true;
      }
    } else if (e0->sync != 1) {
      // Inside the parity part of an open block a gap is a lost parity
      // packet. A free entry keeps an old key: its own is counted here.
      const uint16_t key = static_cast<uint16_t>(e0->seq + step);
      // Position of the free entry in the open block: with blk_first_seq 500 at pos 2, key 509 is
      // position 11, which for org 10 lies in the parity part. The 16-bit cast keeps the distance
      // right when the numbers wrap from 65535 to 0.
      const int32_t pos = static_cast<int32_t>(static_cast<uint16_t>(key - blk_first_seq)) + blk.pos;
      if (blk_open && pos >= blk.org)
        free_par++;
      else
        free_org++;
    }
    if (ended_on_marker || is_latest) break;
    e = rcvbuf_next_ent(rb, e);
  }
  close_block();
  if (pktlog_level(m) > 0 &&
      ((no_fec && m->media_type == TULO_MEDIA_VIDEO && !ended_on_marker) || (fec_hdr_mode && f.rcv_org < blk.org)))
    dblog_printf(TAG, lvl(d, DBLOG_WARNING), "%c%c_%c[%s:%d][c:%u s:%u]: frame last packet doesn't arrive ts %u",
                 TULO_FN3, mname(m), m->media_id, m->connect_id, d, ts_dec);
  // Hands on the last, partly filled batch while the entries it may point to are still in place.
  g.flush();

  return true;
}

// Verdict: the frame complete or lost, and the counts of the destination.
void assemble_close_frame(tulo_media_t* m, uint32_t d, rcvbuf_t* rb, uint32_t ts_dec, const rcv_frame_cnt_t& f,
                          int32_t num_loss, bool first_after_reset) {
  tulo_media_dst_out_t* out = &m->rcv.dst_out[d];
  tulo_media_dst_stat_t* qos = &m->dst_stat[d];
  // Verdict.
  const bool short_org = f.arq_org + f.fec_org < f.loss_org;
  if (short_org && pktlog_level(m) > 0)
    dblog_printf(TAG, lvl(d, DBLOG_WARNING),
                 "%c%c_%c[%s:%d][c:%u s:%u]: incomplete frame ts %u rcv_org %d loss_org %d rcvr_org_arq %d "
                 "rcvr_org_fec %d rcv_par %d loss_par %d ",
                 TULO_FN3, mname(m), m->media_id, m->connect_id, d, ts_dec, f.rcv_org, f.loss_org, f.arq_org, f.fec_org,
                 f.rcv_par, f.loss_par);
  // A frame is lost if originals stayed missing, if there was a gap before it, or if it holds no
  // original at all.
  if (short_org || num_loss > 0 || f.rcv_org == 0) {
    // One timestamp is counted as lost once, even if it is assembled again. The key-frame request
    // and the loss message go out for destination 0 alone, so further destinations do not repeat
    // them.
    if (out->bl_incomplete == 0 || out->incomplete_ts != ts_dec) {
      qos->lost_frames++;
      out->bl_incomplete = 1;
      out->incomplete_ts = ts_dec;
      if (d == 0) {
        if (m->media_type == TULO_MEDIA_VIDEO && m->rcv.bl_fir_req != 0)
          // held back by the request limit: the next frame asks again
          (void)rtcpsend_psfb_pkt(m, RTPRECV_PSFB_FIR, 0, nullptr);
        if (m->p_ctr != nullptr && m->p_ctr->msg_api != nullptr)
          // a refused send is logged there
          (void)tulo_fo_snd_pkt_loss(m->p_ctr->msg_api, tulo_media_get_word(m), m->connect_id, 1);
      }
    }
  } else if (ts_dec != rb->ts_dec_prev || first_after_reset) {
    // Counted on a new decode timestamp or on the first frame after a reset, so a second pass over
    // the same timestamp does not raise the frame count.
    qos->rcv_frames++;
    out->bl_incomplete = 0;
  }
  qos->lost_pkts += static_cast<uint32_t>(f.loss_org);
  qos->arq_recovered += static_cast<uint32_t>(f.arq_org);
  qos->fec_recovered += static_cast<uint32_t>(f.fec_org);
  qos->decoded += static_cast<uint32_t>(f.rcv_org);
  qos->disordered += static_cast<uint32_t>(f.disordered);
}

void assemble(tulo_media_t* m, uint32_t d, rcvbuf_t* rb, bool* wait, bool force) {
  tulo_media_dst_out_t* out = &m->rcv.dst_out[d];
  tulo_media_dst_stat_t* qos = &m->dst_stat[d];
  const uint32_t fec_mode = m->qos[Q_FEC];
  const bool sync_on = m->qos[Q_SYC] > 0;
  const bool fec_wait_mode = fec_parity(fec_mode) && !sync_on;
  // The frame at the read entry carries the buffer's decode timestamp.
  out->ts_dec = rb->ts_dec;
  const uint32_t ts_dec = out->ts_dec;
  rcvbuf_ent_t* e0 = rcvbuf_get_read_ent(rb, ts_dec);
  if (e0 == nullptr) {
    dblog_printf(TAG, lvl(d, DBLOG_WARNING), "%c%c_%c[%d][%u]: no reading entry", TULO_FN3, m->media_id, d);
    qos->lost_frames++;
    return;
  }
  // FEC wait: nothing here decodes blocks, so the flag stays clear.
  if (fec_wait_mode && !force) {
    const uint32_t win = e0->sync == 1 ? 1023 : 65535;
    // Returns before any counter is touched, so the later forced pass over the same frame counts
    // its losses once. The comparison window is 1023 for sync-format block numbers and 65535 for
    // the others.
    if (!(m->rcv.bl_fec_dec_bid != 0 && rcvbuf_fbid_diff_win(e0->fbid, m->rcv.fec_dec_bid, win) <= 0)) {
      *wait = true;
      return;
    }
  }
  // Loss across frames.
  const bool first_after_reset = qos->bl_skip_loss_chk != 0;
  const int32_t num_loss = assemble_loss_before(m, d, e0, ts_dec, first_after_reset);

  rcv_frame_cnt_t f;
  if (!assemble_walk_frame(m, d, rb, e0, ts_dec, &f)) return;

  assemble_close_frame(m, d, rb, ts_dec, f, num_loss, first_after_reset);
}

// Moves destination d to its next frame; false when the scheduler must
// return (a waiting FEC frame with room left).
bool advance(tulo_media_t* m, uint32_t d, rcvbuf_t* rb, bool wait) {
  // Returning false leaves the read entry and the deadline as they are, so the same frame is due
  // again on the next tick. A buffer short of room does not wait.
  if (wait && m->qos[Q_SYC] == 0 && rcvbuf_is_full(rb, FRAME_ASM_WAIT_ROOM) == 0) return false;
  const rcvbuf_ent_t* before = rb->read_ent;
  int32_t r = rcvbuf_next_frame(rb, &m->rcv.dst_out[d].ts_dec);
  if (r == 1) {
    if (m->qos[Q_SYC] > 0) {
      uint32_t ts = 0;
      uint16_t seq = 0;
      tmv at{};
      (void)rcvbuf_get_read_info(rb, &ts, &seq, &at);  // logs a missing read entry; nothing reads the values
    }
    // A buffer that did not move would be assembled again at once: the
    // destination waits for its next deadline instead.
    if (rb->read_ent == before) m->rcv.dec_ts[d] = tmv{0, 0};
    return true;
  }
  // No next frame to time: a zero deadline takes the destination out of the schedule until a new
  // one is set.
  m->rcv.dst_seq[d] = 0;
  m->rcv.dec_ts[d] = tmv{0, 0};
  if (r == -4) {
    recvdb_reset(m->rcv.p_recvdb);
    reorderbuf_reset_seq(m->rcv.p_reorderbuf);
  }
  return true;
}

}  // namespace

void rcv_count_frame_info(const rcvbuf_ent_t* e, rcv_frame_cnt_t* f, tulo_media_t* m, uint32_t dest) {
  if (e == nullptr || f == nullptr || e->exist == 0) return;
  if (e->parity != 0) {
    f->rcv_par++;
    f->par_bytes += e->size + (m != nullptr ? m->srtp_addlen : 0);
    return;
  }
  // A gap is measured between two originals of the same frame: after 20, sequence 23 adds 2
  // losses. The first original has nothing to compare with here; gaps before it are the task of
  // assemble_loss_before.
  if (f->bl_org != 0) {
    const int32_t gap = rtp_seq_diff(e->seq, f->last_org_seq) - 1;
    if (gap > 0) f->loss_org += gap;
  }
  f->bl_org = 1;
  f->last_org_seq = e->seq;
  if (m != nullptr && dest < TULO_MEDIA_DST_NUM) m->dst_stat[dest].last_org_seq = e->seq;
  switch (e->recover) {
    case RCVBUF_RCV_DIRECT:
      f->rcv_org++;
      if (e->disorder != 0) f->disordered++;
      break;
    case RCVBUF_RCV_FEC:
      f->rcv_org++;
      f->fec_org++;
      f->loss_org++;
      break;
    case RCVBUF_RCV_ARQ:
      f->rcv_org++;
      f->arq_org++;
      f->loss_org++;
      break;
    default:
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][c:%u s:%u]: unkown recover type [%d] of original pkt", TULO_FN3,
                   m != nullptr ? mname(m) : "?", m != nullptr ? m->media_id : 0, m != nullptr ? m->connect_id : 0,
                   dest, e->recover);
      break;
  }
}

int32_t rcv_snd_dec_frame(tulo_media_t* m, uint32_t dest, uint32_t start_off, uint32_t count, uint64_t value,
                          uint32_t handler, uint32_t lock, uint32_t fec_mark) {
  if (m == nullptr || dest >= TULO_MEDIA_DST_NUM) return -1;
  // The decoder is fed through connection 0 alone; a call for another link is refused.
  if (m->connect_id != 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s][%u] invalid connect_id", TULO_FN3, mname(m), m->media_id);
    return -1;
  }
  const tulo_media_dst_out_t* out = &m->rcv.dst_out[dest];
  tulo_dec_handler_msg_t msg{};
  msg.cmn = tusumsg_cmn_t{m->media_id, m->media_type, 0,
                          m->media_type == TULO_MEDIA_VIDEO ? m->rcv.dec_id : static_cast<uint8_t>(TULO_MSG_NONE)};
  uint8_t* p = msg.data;
  // Nine 32-bit words in host byte order, in an order of their own and not that of the parameters.
  // value is split with its upper half first: 0x0000000100000002 puts 1 at offset 4 and 2 at
  // offset 8.
  put_u32(p, 0, count);
  put_u32(p, 4, static_cast<uint32_t>(value >> 32));
  put_u32(p, 8, static_cast<uint32_t>(value));
  put_u32(p, 12, handler);
  put_u32(p, 16, lock);
  put_u32(p, 20, start_off);
  put_u32(p, 24, out->bl_old_frame);
  put_u32(p, 28, fec_mark);
  put_u32(p, 32, dest);
  const tulo_msg_api_t* api = m->p_ctr != nullptr ? m->p_ctr->msg_api : nullptr;
  int32_t r = api != nullptr ? tulo_fo_set_dec_handler(api, &msg) : -1;
  if (out->bl_old_frame != 0) {
    tmv now;
    tmv_get(&now);
    if (m->p_ses_db != nullptr && m->p_ses_db->p_logpkt != nullptr)
      logpkt_rcv_write(m->p_ses_db->p_logpkt, m->media_id, m->connect_id, dest,
                       "%ld.%06ld #### old frame output. ts %u ####\n", static_cast<long>(now.sec),
                       static_cast<long>(now.usec), out->ts_dec);
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c[%s:%d][c:%u s:%u] old frame output. ts %u", TULO_FN3, mname(m),
                 m->media_id, m->connect_id, dest, out->ts_dec);
  }
  // Done whatever the send returned, so with sync on last_ts follows the decode timestamp even if
  // the message was refused.
  if (m->qos[Q_SYC] > 0) m->rcv.dst_out[dest].last_ts = out->ts_dec;
  return r;
}

int32_t rcv_write_decpkt(tulo_media_t* m, uint32_t dest, uint8_t* pkt, uint32_t len, uint64_t value,
                         uint32_t handler, uint32_t lock) {
  if (m == nullptr || pkt == nullptr || len < static_cast<uint32_t>(RTPPKT_MIN_SIZE) || dest >= TULO_MEDIA_DST_NUM ||
      m->p_ses_db == nullptr || m->p_ses_db->p_pktbuflist == nullptr)
    return -1;
  pktbuflist_t* list = m->p_ses_db->p_pktbuflist;
  uint8_t** ptrs = nullptr;
  uint32_t* lens = nullptr;
  pktbuflist_set_ptr_mode(list, &ptrs, &lens);
  // entry 0 of a list in pointer mode: cannot be refused
  (void)pktbuflist_set_ptr(list, 0, pkt, static_cast<int32_t>(len));
  const uint16_t seq = tulo::get_be16(pkt + 2);
  int32_t off = tulo_shm_write_pktlist(&m->p_ses_db->shm, 1, m->media_id, m->connect_id, dest, ptrs, lens, 1, lock, 0);
  if (off < 0) {
    if (off != SHMBUF_ERR_BUSY)
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: tulo_shm_write_pktlist failed(ret:%d) -> skip decoding seq %d", TULO_FN3,
                   off, seq);
    return -1;
  }
  tulo_media_dst_out_t* out = &m->rcv.dst_out[dest];
  if (m->media_type == TULO_MEDIA_VIDEO) rcv_measure_frame_interval(m, pkt);
  // Pending packets are described by one start offset and a count, so the offset is taken from the
  // first and kept while more join.
  if (out->pending_cnt == 0) out->start_off = off;
  out->pending_cnt++;
  const uint32_t ts = tulo::get_be32(pkt + 4);
  const uint32_t marker = rtphdr_get_field(pkt, RTPHDR_M);
  // A video packet that continues the last timestamp is held until the marker arrives. For three
  // packets of a new timestamp the first is sent at once with count 1, the second waits, and the
  // third with the marker goes out with count 2.
  if (m->media_type == TULO_MEDIA_VIDEO && ts == out->last_ts && marker == 0) return 1;
  if (rcv_snd_dec_frame(m, dest, static_cast<uint32_t>(out->start_off), static_cast<uint32_t>(out->pending_cnt), value,
                        handler, lock, 0) == 1) {
    // The count is cleared on success alone: after a refusal the packet stays in shared memory,
    // and the next message covers it together with what has followed.
    out->pending_cnt = 0;
    out->last_ts = ts;
    return 1;
  }
  dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: rcv_snd_dec_frame() was blocked. retry to send %d packets", TULO_FN3,
               out->pending_cnt);
  return -2;
}

int32_t rcv_write_decpkt_list(tulo_media_t* m, uint32_t dest, uint8_t** pkts, uint32_t* lens, int32_t n,
                              uint32_t lock, uint64_t value, uint32_t fec_mark) {
  if (m == nullptr || dest >= TULO_MEDIA_DST_NUM || m->p_ses_db == nullptr || n < 0 || n > FRAME_ASM_BATCH ||
      (n > 0 && (pkts == nullptr || lens == nullptr)))
    return -1;
  if (m->p_ses_db->bl_pktlist_write_off != 0) {
    // Each packet on its own, to the destination the frame belongs to.
    int32_t ret = 1;
    // A failing packet does not stop the rest; the result is that of the last failure, or 1 if
    // there was none.
    for (int32_t i = 0; i < n; i++) {
      const int32_t r = rcv_write_decpkt(m, dest, pkts[i], lens[i], value, m->rcv.dec_handler, lock);
      if (r == 1) continue;
      const uint32_t ts = pkts[i] != nullptr && lens[i] >= static_cast<uint32_t>(RTPPKT_MIN_SIZE)
                              ? tulo::get_be32(pkts[i] + 4)
                              : 0;
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][c:%d s:%d]: rcv_write_decpkt error ts %u", TULO_FN3, mname(m),
                   m->media_id, m->connect_id, dest, ts);
      ret = r;
    }
    return ret;
  }
  tulo_media_dst_out_t* out = &m->rcv.dst_out[dest];
  // An empty list is allowed: nothing is written, but packets still pending from a refused message
  // are offered again below.
  if (n > 0) {
    int32_t off = tulo_shm_write_pktlist(&m->p_ses_db->shm, 1, m->media_id, m->connect_id, dest, pkts, lens, n, lock, 0);
    if (off < 0) {
      if (off != SHMBUF_ERR_BUSY)
        dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: tulo_shm_write_pktlist failed(ret:%d)", TULO_FN3, mname(m),
                     m->media_id, off);
      return -1;
    }
    if (out->pending_cnt == 0) out->start_off = off;
    out->pending_cnt += n;
    if (m->media_type == TULO_MEDIA_VIDEO && lens[0] >= static_cast<uint32_t>(RTPPKT_MIN_SIZE))
      rcv_measure_frame_interval(m, pkts[0]);
  }
  if (out->pending_cnt <= 0) return 1;
  int32_t r = rcv_snd_dec_frame(m, dest, static_cast<uint32_t>(out->start_off), static_cast<uint32_t>(out->pending_cnt),
                                value, m->rcv.dec_handler, lock, fec_mark);
  if (r != 1) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: rcv_snd_dec_frame() was blocked. retry to send %d packets", TULO_FN3,
                 mname(m), m->media_id, out->pending_cnt);
    return -2;
  }
  out->pending_cnt = 0;
  return 1;
}

void rcv_measure_frame_interval(tulo_media_t* m, const uint8_t* pkt) {
  if (m == nullptr || pkt == nullptr) return;
  ireq_prm_t* ir = m->rcv.p_ireq_prm;
  if (ir == nullptr) {
    dblog_printf(TAG_D, DBLOG_ERR, "%c%c_%c[%s:%d]: p_ireq_prm is NULL", TULO_FN3, mname(m), m->media_id);
    return;
  }
  const uint32_t ts = tulo::get_be32(pkt + 4);
  // The first packet only sets the reference, since an interval needs two timestamps.
  if (ir->bl_init == 0) {
    ir->bl_init = 1;
    ir->prev_ts = ts;
    return;
  }
  if (ts == ir->prev_ts) return;
  const uint32_t d = rtp_ts_sub(ts, ir->prev_ts);
  // Read as signed, a timestamp that stepped back gives a negative difference. That marks the
  // stored minimum as invalid, and the next forward step replaces it whatever its size.
  if (static_cast<int32_t>(d) >= 0) {
    const uint32_t clock = enc_codec_clock_rate(m->synccod_rcv != nullptr ? m->synccod_rcv->codec_id : -1);
    if (clock != 0) {
      // Clock ticks to microseconds: 3000 ticks at a clock of 90000 give 33333 us. An unknown
      // codec with clock 0 is skipped above, which avoids a division by zero.
      const float us_f = static_cast<float>(d) / static_cast<float>(clock) * 1000000.0f;
      // Capped first, because converting a float beyond the range of uint32_t is undefined.
      const uint32_t us = us_f >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(us_f);
      if (ir->bl_intval_valid == 0 || us < ir->min_frame_intval_us) ir->min_frame_intval_us = us;
      ir->bl_intval_valid = 1;
    }
  } else {
    ir->bl_intval_valid = 0;
  }
  ir->prev_ts = ts;
}

void rcv_reset_rcvbuf(tulo_media_t* m, uint32_t dest) {
  if (m == nullptr || dest >= TULO_MEDIA_DST_NUM) return;
  // The deadline goes with the buffer's content: left in place, it would have the scheduler visit
  // a buffer that was just emptied.
  rcvbuf_reset(m->rcv.p_rcvbuf[dest]);
  m->rcv.dec_ts[dest] = tmv{0, 0};
}

int32_t rcv_dec_frame_schedule_at(tulo_connection_t* conn, const tmv* now) {
  if (conn == nullptr || now == nullptr) return -1;
  for (uint32_t round = 0; round < SCHEDULE_MAX; round++) {
    tulo_media_t* best_m = nullptr;
    uint32_t best_d = 0;
    for (uint32_t i = 0; i < TULO_MEDIA_MAX; i++) {
      tulo_media_t* m = conn->p_media[i];
      if (m == nullptr || !tulo_media_is_rcv(m) || m->rcv.bl_decode == 0 || m->media_type == TULO_MEDIA_FECC ||
          !buffered(m))
        continue;
      for (uint32_t d = 0; d < n_dst(m); d++) {
        const tmv& dl = m->rcv.dec_ts[d];
        // A zero deadline means nothing is scheduled, and a deadline equal to now is not yet due.
        // Of two equal deadlines the one found first is kept, since a later one must be strictly
        // earlier to replace it.
        if ((dl.sec == 0 && dl.usec == 0) || tmv_cmp(now, &dl) <= 0) continue;
        if (best_m == nullptr || tmv_cmp(&dl, &best_m->rcv.dec_ts[best_d]) < 0) {
          best_m = m;
          best_d = d;
        }
      }
    }
    if (best_m == nullptr) return 1;
    tulo_media_t* m = best_m;
    rcvbuf_t* rb = m->rcv.p_rcvbuf[best_d];
    if (rb == nullptr) {
      // Without a buffer the deadline can lead to nothing; left set, it would be picked again in
      // each round.
      m->rcv.dec_ts[best_d] = tmv{0, 0};
      continue;
    }
    std::unique_lock<std::mutex> lk;
    // Held over the assembly and the move to the next frame, because the packet list may point
    // into the buffer; it is released at the end of the round.
    if (m->rcv.rcv_mutex != nullptr) lk = std::unique_lock<std::mutex>(*m->rcv.rcv_mutex);
    bool wait = false;
    if (rcvbuf_check_latest(rb) == 1) assemble(m, best_d, rb, &wait, false);
    // No block decode will come: once the store runs short of room the
    // frame goes on as received, so that the buffer moves past its block
    // instead of holding it (and refusing every later packet) for good.
    if (wait && rcvbuf_is_full(rb, FRAME_ASM_WAIT_ROOM) != 0) {
      wait = false;
      assemble(m, best_d, rb, &wait, true);
    }
    // Ends the tick for the whole connection: the waiting destination keeps the earliest deadline,
    // so another round would pick it again.
    if (!advance(m, best_d, rb, wait)) return 1;
  }
  return 1;
}

int32_t rcv_dec_frame_schedule(tulo_connection_t* conn) {
  tmv now;
  // The time is taken once, so the rounds of one tick compare against the same instant and
  // deadlines that expire meanwhile wait for the next.
  tmv_get(&now);
  return rcv_dec_frame_schedule_at(conn, &now);
}
