/*
 * Takes received RTP packets from raw bytes to delivery, loss notices and logging.
 * rtprecv_parse_rtppkt builds a record, passes it through the reorder buffer, counts it for
 * acknowledgement and hands at most one released packet to rtprecv_proc_rtppkt. That function
 * checks the source, resynchronises when needed, updates counters and rates, and calls
 * rtprecv_deliver_pkt only when neither sync mode nor the FEC settings keep the packet from the
 * direct path. The steps share the state in m->rcv, where a dst_seq of -1 marks a destination
 * waiting for its first packet, so their order matters.
 */
#include "tulo/media/recv/rtprecv.h"

#include <cstdio>
#include <cstring>

#include "tulo/control/tulo_fo_snd.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_media_cb.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/control/tulo_mcu.h"
#include "tulo/control/tulo_media_stat.h"
#include "tulo/control/tulo_media_tick.h"
#include "tulo/rtp/rtcpsend.h"
#include "tulo/media/arc/rc_snd.h"
#include "tulo/media/fec/fec_hdr.h"
#include "tulo/media/recv/frame_asm.h"
#include "tulo/media/recv/rcvbuf.h"
#include "tulo/media/recv/reorderbuf.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/logpkt.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/recvdb.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo_common_lin.h"

namespace {

constexpr const char* TAG = "TU_DRCV";
constexpr uint32_t PKTINFO_SIZE = 512;

const tulo_msg_api_t* msg_api(const tulo_media_t* m) { return m->p_ctr != nullptr ? m->p_ctr->msg_api : nullptr; }
uint32_t n_dst(const tulo_media_t* m) { return m->rcv.n_dst < TULO_MEDIA_DST_NUM ? m->rcv.n_dst : TULO_MEDIA_DST_NUM; }
uint32_t pktlog_level(const tulo_media_t* m) { return m->p_ses_db != nullptr ? m->p_ses_db->testmode : 0; }
const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }

// Audio with ARC on counts a dropped duplicate as received bytes.
void count_dup_bytes(tulo_media_t* m, uint32_t bytes) {
  // A duplicate ends before step 6 of rtprecv_proc_rtppkt, so its bytes enter the rate figures
  // here, with a loss of 0.
  for (uint32_t d = 0; d < n_dst(m); d++) {
    ratedb_rcv_t* db = m->rcv.p_rtdb_rcv[d];
    ratedb_rcv_add_pkt(db, bytes, 0);
    media_rcv_stat_add_byte(m, d, static_cast<int32_t>(bytes));
    if (db != nullptr) db->bytes_b += bytes;
  }
}

uint16_t seq_count0(const tulo_media_t* m, uint16_t seq) {
  return m->rcv.p_rcvbuf[0] != nullptr ? rcvbuf_get_seq_count(m->rcv.p_rcvbuf[0], seq) : 0;
}

}  // namespace

// Returns 1 with *out filled, or -1. The record owns nothing: data_buf, ext and pl point into pkt,
// which must outlive it. For a sync format original the packet bytes are changed too.
int32_t rtprecv_build_pkt(tulo_media_t* m, uint8_t* pkt, int32_t size, rtprecv_pkt_t* out) {
  if (m == nullptr || out == nullptr) return -1;
  *out = rtprecv_pkt_t{};
  // -1 stays for media other than video and for video without an extension; 0 is video with
  // another extension, 1 the sync format.
  out->sync = -1;
  // Nothing of the header is read before its size is known to fit.
  uint8_t* ext = nullptr;
  uint8_t* pl = nullptr;
  int32_t pt = pkt != nullptr && size >= RTPPKT_MIN_SIZE && size <= RTPPKT_MAX_SIZE ? rtppkt_check(pkt, size, &ext, &pl)
                                                                                    : -1;
  if (pt < 0) {
    dblog_printf(TAG, DBLOG_ERR, "rtprecv_parse_rtppkt: rtppkt_checkerr: size %d ", size);
    return -1;
  }
  out->data_buf = pkt;
  out->pktsize = size;
  out->wire_size = static_cast<uint32_t>(size) + m->srtp_addlen;
  out->ext = ext;
  out->pl = pl;
  out->pt = static_cast<uint16_t>(pt);
  out->rtp_ts = tulo::get_be32(pkt + 4);
  uint32_t xlen = 0;
  if (m->media_type == TULO_MEDIA_VIDEO && ext != nullptr) {
    if (tulo::get_be16(ext) == FEC_XHDR_PROF_B) {
      // The length field of an RTP header extension counts 32-bit words and leaves out its own
      // 4-byte header, so 5 words are 20 bytes.
      xlen = tulo::get_be16(ext + 2);
      // Only the two layout-B forms: parity (2 words) and the renumbered
      // original (5 words, the embedded 12-byte header inside).
      if (xlen != FEC_XHDR_LEN_B_PARITY && xlen != FEC_XHDR_LEN_B_SYNC) {
        dblog_printf(TAG, DBLOG_ERR, "rtprecv[%s][%d]: bad sync format extension length %u size %d", mname(m),
                     m->media_id, xlen, size);
        return -1;
      }
      out->sync_off = static_cast<int32_t>(ext - pkt) + static_cast<int32_t>(RTP_XHDR_SIZE + FEC_HDR_SIZE);
      out->sync = 1;
      if (m->qos[Q_SYC] == 0)
        dblog_printf(TAG, DBLOG_ERR, "rtprecv[%s][%d]:rtprecv_check_fmt ERR SYNC OFF!! Please SYNC ON !!", mname(m),
                     m->media_id);
    } else {
      out->sync = 0;
    }
  }
  const uint8_t* inner = nullptr;
  if (out->sync == 1 && xlen == FEC_XHDR_LEN_B_SYNC) {
    // The embedded header and its CSRC list must lie inside the packet.
    inner = pkt + out->sync_off;
    // The length depends on the CSRC count: two CSRCs make the 12-byte header 20 bytes long, and
    // all of it must end within size.
    const int32_t inner_len = static_cast<int32_t>(rtphdr_get_len(inner));
    if (size < RTPRECV_SYNC_MIN_SIZE || out->sync_off + inner_len > size) {
      dblog_printf(TAG, DBLOG_ERR, "rtprecv[%s][%d]: sync format original too short: size %d header %d", mname(m),
                   m->media_id, size, out->sync_off + inner_len);
      return -1;
    }
  }
  (void)rtphdr_parse(pkt, size, &out->seq, &out->marker, &out->ts, &out->ssrc);  // the header was checked above
  if (fec_parity(m->qos[Q_FEC])) {
    uint32_t bid = 0, fs = 0;
    int32_t r = fec_hdr_parse_pkt(pkt, size, &bid, nullptr, nullptr, nullptr, &fs);
    // A negative result is no error here: the packet goes on with fec and parity 0.
    if (r >= 0) {
      out->fec = 1;
      out->parity = r == 1 ? 1 : 0;
      out->fec_bid = bid;
      out->fec_flag = fs;
    }
  }
  if (inner != nullptr) {
    // seq stays the outer number, which the reorder buffer and the loss count use; org_seq is the
    // number compared with the receive buffer's keys.
    out->org_seq = tulo::get_be16(inner + 2);
    if (out->parity == 0) {
      out->ts = tulo::get_be32(inner + 4);
      out->marker = rtphdr_get_field(inner, RTPHDR_M);
      // The outer header is rewritten in place, so code that reads the raw bytes sees the same
      // timestamp and marker as the record. rtp_ts was taken earlier and keeps the outer value.
      rtphdr_set_field(pkt, RTPHDR_TS, out->ts);
      rtphdr_set_field(pkt, RTPHDR_M, out->marker);
    }
  }
  return 1;
}

void rtprecv_parse_rtppkt(tulo_media_t* m, uint8_t* pkt, int32_t size) {
  if (m == nullptr || !tulo_media_is_rcv(m)) return;
  tmv now;
  tmv_get(&now);
  if (m->rcv.bl_stop_partner_aarc != 0) media_rcv_stop_aarc(m);
  rtprecv_pkt_t r;
  if (rtprecv_build_pkt(m, pkt, size, &r) != 1) return;
  // The acknowledgement below is about the packet that just arrived, which may differ from the one
  // the reorder buffer releases.
  const uint16_t ack_seq = r.seq;
  const uint32_t ack_ts = r.ts;
  const uint32_t ack_marker = r.marker;

  // The input entry lives here; its copy area is unused.
  static_assert(sizeof(reorderbuf_ent_t) < 4096, "reorder input on the stack");
  reorderbuf_ent_t in;
  in.pkt = r;
  in.arrival = now;
  in.disorder = 0;
  in.prev = in.next = nullptr;
  rtprecv_pkt_t* pass = nullptr;
  const tmv* pass_time = nullptr;
  uint32_t pass_disorder = 0;
  reorderbuf_t* rob = m->rcv.p_reorderbuf;
  if (rob == nullptr) {
    dblog_printf(TAG, DBLOG_ERR,
                 "rtprecv[%s][%d]: reorderbuf_init() should be called for disorder_check even if reorder_num = 0",
                 mname(m), m->media_id);
    pass = &in.pkt;
    pass_time = &in.arrival;
  } else {
    const uint64_t ms = m->rcv.reorder_timeout_ms;
    tmv wait{static_cast<int64_t>(ms / 1000), static_cast<int32_t>(ms % 1000) * 1000};
    tmv_add(&now, &wait, &in.deadline);
    reorderbuf_ent_t* out = nullptr;
    // A result of 1 with out null means the packet is held and nothing is processed now. Otherwise
    // out is either in itself, which ends with this call, or a ring entry, which the next
    // insertion may overwrite; so the packet has to be processed before returning.
    int32_t res = reorderbuf_put_get_entry(rob, &in, &out);
    if (res == 1) {
      if (out != nullptr) {
        pass = &out->pkt;
        pass_time = &out->arrival;
        pass_disorder = out->disorder;
      }
    } else if (res == -4) {
      const int32_t restore = seq_count0(m, r.seq);
      for (uint32_t d = 0; d < n_dst(m); d++)
        rtprecv_logpkt_write(m, d, &r, &now, restore, 0, in.disorder, RTPRECV_E_DUPRO);
      if (m->media_type == TULO_MEDIA_AUDIO && arc_on(m->qos[Q_ARC])) count_dup_bytes(m, r.wire_size);
    } else {
      dblog_printf(TAG, DBLOG_ERR, "rtprecv[%s][%d]:reorderbuf_put_get_entry() error, seq %u", mname(m), m->media_id,
                   r.seq);
    }
  }

  // Receive acknowledgement for the sender's CARC controller.
  m->rcv.ack_cnt++;
  // A released packet that came late skips the whole block, leaving ack_ts as it was while ack_cnt
  // keeps its increment.
  if (pass == nullptr || pass_disorder == 0) {
    // Only the CARC mode consumes the acknowledgements.
    const bool carc = arc_on(m->qos[Q_ARC]) && m->p_ses_db != nullptr && m->p_ses_db->arc_mode == ARC_MODE_CARC;
    // An acknowledgement is due at RTPRECV_ACK_MAX packets, or from RTPRECV_ACK_FRAME_MIN on at a
    // frame border, seen by the marker or by a timestamp that differs from the previous one. Small
    // frames are thus gathered until the minimum is reached.
    if (carc && (m->rcv.ack_cnt >= RTPRECV_ACK_MAX ||
                 (m->rcv.ack_cnt >= RTPRECV_ACK_FRAME_MIN && (ack_marker != 0 || ack_ts != m->rcv.ack_ts)))) {
      uint32_t data[2] = {ack_seq, m->rcv.ack_cnt};
      (void)rtcpsend_psfb_pkt(m, RTPRECV_PSFB_ACK, 0, data);  // refusals and send errors are logged there
      // Cleared even if the send was refused, so the next acknowledgement counts only later
      // packets.
      m->rcv.ack_cnt = 0;
    }
    m->rcv.ack_ts = ack_ts;
  }
  if (pass != nullptr) rtprecv_proc_rtppkt(m, pass, pass_time, pass_disorder);
}

void rtprecv_proc_rtppkt(tulo_media_t* m, rtprecv_pkt_t* pkt, const tmv* arrival, uint32_t disorder) {
  if (m == nullptr || pkt == nullptr || arrival == nullptr) return;
  const uint16_t mw = tulo_media_get_word(m);
  // 1. Source.
  bool reset = false;
  if (m->rcv.dst_seq[0] == -1) {
    m->rcv.ssrc = pkt->ssrc;
    m->rcv.bl_cname_changed = 0;
    // A packet has been received: from now on another SSRC is a change of
    // source, in direct mode too (where no resynchronisation clears it).
    for (uint32_t d = 0; d < n_dst(m); d++)
      if (m->rcv.dst_seq[d] == -1) m->rcv.dst_seq[d] = 0;
  } else if (pkt->ssrc != m->rcv.ssrc) {
    dblog_printf(TAG, DBLOG_INFO, "rtprecv[%s:%d][%d]: another SSRC packetssrc %u -> %u seq %u ts %u", mname(m),
                 m->media_id, m->connect_id, m->rcv.ssrc, pkt->ssrc, pkt->seq, pkt->ts);
    rcv_reset_all(m);
    m->rcv.ssrc = pkt->ssrc;
    // Keeps step 2 from resetting a second time when SSRC and CNAME change together.
    reset = true;
  }
  // 2. CNAME.
  if (m->rcv.bl_cname_changed != 0) {
    dblog_printf(TAG, DBLOG_INFO, "rtprecv[%s:%d][%d]: another cname received. ssrc %u", mname(m), m->media_id,
                 m->connect_id, pkt->ssrc);
    if (!reset) rcv_reset_all(m);
    // a refused send is logged there
    if (msg_api(m) != nullptr) (void)tulo_fo_snd_cname_changed(msg_api(m), mw, m->rcv.dec_id);
    m->rcv.bl_cname_changed = 0;
  }
  // 3. Stream checks per destination.
  for (uint32_t d = 0; d < n_dst(m); d++) {
    rcvbuf_t* rb = m->rcv.p_rcvbuf[d];
    if (rb == nullptr || rb->state != RCVBUF_ST_RUNNING) continue;
    // In the sync format latest_ent->seq is an original's number, so only originals are compared,
    // by org_seq, and parity packets are left out.
    if (pkt->sync == 1 && pkt->parity != 0) continue;
    const uint16_t seq_new = pkt->sync == 1 ? pkt->org_seq : pkt->seq;
    if (rb->latest_ent != nullptr)
      rtprecv_stream_skip_with_check(m, seq_new, rb->latest_ent->seq, pkt->ts, rb->latest_ent->ts, "latest_ent seq", d);
    else
      rtprecv_stream_skip_with_check(m, seq_new, rb->last_seq, pkt->ts, rb->ts_dec, "seq_rcv", d);
  }
  // 4. Counters.
  m->rtp_rcv_cnt++;
  tulo_media_kick(m);
  if (m->rcv.p_rcvbuf[0] == nullptr) m->rcv.direct_pkt_cnt++;
  // 5. Sequence step.
  const int32_t step = recvdb_check_seq(m->rcv.p_recvdb, pkt->seq, pkt->ts, pkt->marker, 0);
  // A step of 3, say from 10 to 13, means 2 lost; 1 or less means none.
  const int32_t lost = step >= 2 ? step - 1 : 0;
  // 6. Rates.
  for (uint32_t d = 0; d < n_dst(m); d++) {
    ratedb_rcv_add_pkt(m->rcv.p_rtdb_rcv[d], pkt->wire_size, lost);
    media_rcv_stat_add_byte(m, d, static_cast<int32_t>(pkt->wire_size));
  }
  // 7. Loss notices of the direct path.
  if (m->rcv.bl_rcvbuf == 0 && lost > 0) {
    // held back by the request limit: the next frame asks again
    if (m->media_type == TULO_MEDIA_VIDEO && m->rcv.bl_fir_req != 0)
      (void)rtcpsend_psfb_pkt(m, RTPRECV_PSFB_FIR, 0, nullptr);
    // a refused send is logged there
    if (msg_api(m) != nullptr) (void)tulo_fo_snd_pkt_loss(msg_api(m), mw, m->connect_id, static_cast<uint32_t>(lost));
  }
  // 8. Delivery gate: the buffered path serves sync mode and parity FEC.
  if (m->qos[Q_SYC] != 0) return;
  const bool arc = arc_on(m->qos[Q_ARC]);
  const uint32_t fec = m->qos[Q_FEC];
  // Without ARC a packet goes out directly unless parity FEC is on; with ARC any FEC mode keeps it
  // from here. Packets kept back have still been counted in the steps above.
  if ((!arc && !fec_parity(fec)) || (arc && !fec_on(fec))) {
    rtprecv_dlv_t dlv{pkt, arrival, disorder, step < 1 ? 1u : 0u, step, lost};
    rtprecv_deliver_pkt(m, &dlv);
  }
}

void rtprecv_stream_skip_with_check(tulo_media_t* m, uint16_t seq_new, uint16_t seq_ref, uint32_t ts_new,
                                    uint32_t ts_ref, const char* label, uint32_t dest) {
  if (m == nullptr || dest >= TULO_MEDIA_DST_NUM) return;
  const int32_t ds = rtp_seq_diff(seq_new, seq_ref);
  const int32_t dt = rtp_ts_diff(ts_new, ts_ref);
  // Number and timestamp moving in opposite directions is taken as a restarted stream: 100 to 90
  // with 5000 to 8000 gives ds = -10 and dt = 3000. A late packet has both negative and a repeat
  // has ds = 0, so neither triggers the reset.
  if (!((ds < 0 && dt > 0) || (ds > 0 && dt < 0))) return;
  dblog_printf(TAG, dest == 0 ? DBLOG_WARNING : DBLOG_DEBUG,
               "rtprecv[%s][%u][%u]: rtprecv_stream_skip_with_check recv packet with bad timestamp %.20s %u ts %u -> "
               "new seq %u ts %u",
               mname(m), m->media_id, dest, label != nullptr ? label : "", seq_ref, ts_ref, seq_new, ts_new);
  if (m->rcv.rcv_fec.ptr != nullptr && m->qos[Q_SYC] == 0) m->rcv.bl_fec_dec_bid = 0;
  recvdb_reset(m->rcv.p_recvdb);
  rcv_reset_rcvbuf(m, dest);
  // Without this the restarted numbers could be judged against the old highest and marked as
  // disorder. Held packets stay in the reorder buffer.
  reorderbuf_reset_seq(m->rcv.p_reorderbuf);
  // For destination 0 this makes the next packet count as the first one, so its SSRC is accepted
  // without a further reset.
  m->rcv.dst_seq[dest] = -1;
}

// Direct path, for destination 0 only: loss figures first, then forwarding of video, then the
// decoder ring. The caller must have set dlv->arrival.
void rtprecv_deliver_pkt(tulo_media_t* m, rtprecv_dlv_t* dlv) {
  if (m == nullptr || dlv == nullptr || dlv->pkt == nullptr) return;
  rtprecv_pkt_t* p = dlv->pkt;
  media_rcv_update_loss_stat(&m->dst_stat[0], tulo_media_get_word(m), m->connect_id, dlv->lost, m->rcv.p_recvdb,
                             dlv->disorder);
  if (m->media_type == TULO_MEDIA_VIDEO) {
    tulo_session_t* ses = m->p_ses_db != nullptr ? m->p_ses_db->p_self : nullptr;
    tmv at = *dlv->arrival;
    // a refused packet is logged and counted by the send path
    (void)mcu_rtpsend(ses,
                      {.pkt = p->data_buf,
                       .size = static_cast<uint32_t>(p->pktsize),
                       .stream = m->rcv.dec_id,
                       .media_id = m->media_id,
                       .srcid = m->connect_id,
                       .frm_time = &at},
                      dlv->old);
    // The range test has to come before media_id indexes the table. Where this is false, video has
    // been forwarded and is not written to the decoder ring.
    const bool local = m->p_ses_db != nullptr && m->connect_id == 0 && m->media_id < TULO_MEDIA_MAX &&
                       m->p_ses_db->ses_mcu_tbl[m->media_id][1] == TULO_MCU_LOCAL;
    if (!local) return;
  }
  // Packets with a FEC header have been counted and, for video, forwarded, but do not go to the
  // decoder.
  if (p->fec != 0) return;
  // a ring failure skips the packet (logged unless busy); a refused hand-off stays pending
  (void)rcv_write_decpkt(m, 0, p->data_buf, static_cast<uint32_t>(p->pktsize), 0, m->rcv.dec_handler, 0);
  if (pktlog_level(m) > 2) rtprecv_logpkt_write(m, 0, p, dlv->arrival, 0, dlv->lost, dlv->disorder, 0);
}

const char* rtprecv_err_label(int32_t code) {
  static constexpr const char* labels[] = {" E_DUP", " E_OLDN", " E_OLDR", " E_UKN", " E_RST", " E_FWD", " E_DUPRO"};
  // Code -1 maps to index 0 and -7 to index 6. The first five labels follow the order of the
  // negative rcvbuf_put_entry results, so both lists must change together.
  return code <= -1 && code >= -7 ? labels[-code - 1] : "";
}

char* rtprecv_logpkt_pktinfo(tulo_media_t* m, char* buf, uint32_t size, const rtprecv_pkt_t* pkt) {
  if (buf == nullptr || size == 0) return buf;
  buf[0] = '\0';
  if (m != nullptr && pkt != nullptr && m->bl_srtp != 0)
    snprintf(buf, size, "srtp:%4d ", pkt->pktsize + static_cast<int32_t>(m->srtp_addlen));
  return buf;
}

void rtprecv_logpkt_write(tulo_media_t* m, uint32_t dest, const rtprecv_pkt_t* pkt, const tmv* arrival,
                          int32_t restore, int32_t lost, uint32_t disorder, int32_t code) {
  if (m == nullptr || pkt == nullptr || arrival == nullptr || m->p_ses_db == nullptr) return;
  logpkt_t* lp = m->p_ses_db->p_logpkt;
  if (lp == nullptr || logpkt_rcv_getfile(lp, m->media_id, m->connect_id, dest) == nullptr) return;
  tmv now;
  tmv_get(&now);
  // The sign of restore picks the word, and disorder shows only when restore is 0. A restore of -1
  // gives restore_f and is printed as rb 0.
  const char* third = restore < 0 ? "restore_f" : restore > 0 ? "restore_a" : disorder != 0 ? "disorder" : "";
  char desc[PKTINFO_SIZE];
  rtprecv_logpkt_pktinfo(m, desc, sizeof desc, pkt);
  const int32_t rs = restore < 0 ? 0 : restore;
  const int32_t lo = lost < 0 ? 0 : lost;
  if (pkt->sync != 1) {
    logpkt_rcv_write(lp, m->media_id, m->connect_id, dest, "%ld.%06ld %ld.%06ld %9u %9u seq %5d/%d/%d rb:%4d lo:%d %s%s%s\n",
                     static_cast<long>(now.sec), static_cast<long>(now.usec), static_cast<long>(arrival->sec),
                     static_cast<long>(arrival->usec), pkt->ssrc, pkt->ts, pkt->seq, pkt->parity, rs, pkt->pktsize, lo,
                     desc, third, rtprecv_err_label(code));
    return;
  }
  // The dashes keep the columns aligned: a negative restore leaves the outer number dashed, a
  // parity packet the original's.
  char oseq[8] = "-----", iseq[8] = "-----";
  if (restore >= 0) snprintf(oseq, sizeof oseq, "%5d", pkt->seq);
  if (pkt->parity == 0) snprintf(iseq, sizeof iseq, "%5d", pkt->org_seq);
  logpkt_rcv_write(lp, m->media_id, m->connect_id, dest,
                   "%ld.%06ld %ld.%06ld %9u %9u/%9u seq %s/%s/%d/%d rb:%4d lo:%d %s%s%s\n", static_cast<long>(now.sec),
                   static_cast<long>(now.usec), static_cast<long>(arrival->sec), static_cast<long>(arrival->usec),
                   pkt->ssrc, pkt->rtp_ts, pkt->ts, oseq, iseq, pkt->parity, rs, pkt->pktsize, lo, desc, third,
                   rtprecv_err_label(code));
}

int32_t rtcprecv_rtp_ssrc_collision(tulo_media_t* m, uint32_t* new_ssrc) {
  if (m == nullptr || new_ssrc == nullptr) return -1;
  dblog_printf(TAG, DBLOG_INFO, "rtcprecv_rtp_ssrc_collision[%s]:new ssrc %u", mname(m), *new_ssrc);
  if (msg_api(m) == nullptr) return -1;
  return tulo_fo_set_ssrc(msg_api(m), tulo_media_get_word(m), m->stream_id, *new_ssrc);
}

int32_t rtprecv_rmt_addr_changed_callback(tulo_media_t* m, const sockaddr* addr) {
  if (m == nullptr || addr == nullptr || msg_api(m) == nullptr) return -1;
  return tulo_fo_snd_rmt_addr_changed(msg_api(m), tulo_media_get_word(m), m->connect_id, addr, 0);
}

// Acts on a notice from SRTP. The ROC request goes out whether or not the packet is a duplicate;
// only a duplicate is then counted and logged.
int32_t rtprecv_srtp_removed_callback(tulo_media_t* m, const rtprecv_srtp_notice_t* n) {
  if (m == nullptr || n == nullptr || !tulo_media_is_rcv(m)) return -1;
  // held back by the request limit: the next refusal asks again
  if (n->roc_req != 0) (void)rtcpsend_psfb_pkt(m, RTPRECV_PSFB_ROC, 0, nullptr);
  if (n->dup == 0) return 1;
  uint16_t seq = 0;
  uint32_t ts = 0, ssrc = 0;
  // SRTP leaves the RTP header unencrypted, so its fields can be read although the packet was
  // refused.
  if (n->pkt == nullptr || n->size < RTPPKT_MIN_SIZE || rtphdr_parse(n->pkt, n->size, &seq, nullptr, &ts, &ssrc) != 1)
    return -1;
  // Once a source is known, a duplicate from another SSRC is not counted; the result is still 1.
  if (m->rcv.dst_seq[0] != -1 && ssrc != m->rcv.ssrc) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%s:%u][%u]: ts %u, seq %u: Bad ssrc %u != prev ssrc %u",
                 "rtprecv_srtp_removed_callback", mname(m), m->media_id, m->connect_id, ts, seq, ssrc, m->rcv.ssrc);
    return 1;
  }
  // size still includes the SRTP bytes here, so nothing is added as for wire_size; the log below
  // subtracts srtp_addlen to get the plain size.
  const uint32_t len = static_cast<uint32_t>(n->size);
  if (m->media_type == TULO_MEDIA_AUDIO && arc_on(m->qos[Q_ARC])) count_dup_bytes(m, len);
  // A level above 2 implies that p_ses_db is set, since pktlog_level gives 0 without it.
  if (pktlog_level(m) > 2 && m->p_ses_db->p_logpkt != nullptr) {
    tmv now;
    tmv_get(&now);
    for (uint32_t d = 0; d < n_dst(m); d++) {
      if (logpkt_rcv_getfile(m->p_ses_db->p_logpkt, m->media_id, m->connect_id, d) == nullptr) continue;
      const uint16_t cnt = m->rcv.p_rcvbuf[d] != nullptr ? rcvbuf_get_seq_count(m->rcv.p_rcvbuf[d], seq) : 0;
      logpkt_rcv_write(m->p_ses_db->p_logpkt, m->media_id, m->connect_id, d,
                       "%ld.%06ld %ld.%06ld %9u %9u           seq %5u           rb:%4d lo:%d srtp:%4d E_DUPSRTP\n",
                       static_cast<long>(now.sec), static_cast<long>(now.usec), static_cast<long>(now.sec),
                       static_cast<long>(now.usec), ssrc, ts, seq, n->size - static_cast<int32_t>(m->srtp_addlen), cnt,
                       n->size);
    }
  }
  return 1;
}
