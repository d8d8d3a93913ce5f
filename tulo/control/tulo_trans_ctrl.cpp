/*
 * Carries out the control messages that change or query a running media: rate limits, MCU table,
 * TOS, packet size, buffer times, rate control, feedback requests and statistics. A handler first
 * has its message checked and its header copied, through ctrl_hdr or the stricter
 * tulo_session_handler_check, and then works on that copy and on the media found by index.
 * Settings go into the media object or the session's ses_db, followed by the calls that make the
 * sender or receiver take them over. The rate, MCU table and statistics handlers also answer
 * through the controller's message API, for refused requests too, while the others report by
 * return value alone.
 */
#include "tulo/control/tulo_trans_ctrl.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "tulo/media/arc/rtpchannel_arc.h"
#include "tulo/media/arc/snd_total_rate.h"
#include "tulo/media/cond/rtcprecv_cond.h"
#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_fo_snd.h"
#include "tulo/control/tulo_lowrate.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_media_cb.h"
#include "tulo/control/tulo_media_tick.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/control/tulo_session.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/control/tulo_trans_startchannel.h"
#include "tulo/media/fec/rtpchannel_fec.h"
#include "tulo/rtp/rtcpsend.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/logpkt.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_codec_info.h"

namespace {

constexpr const char* TAG = "TU_CTRL";
constexpr uint32_t PKTSIZE_LIMIT = 1500;
// Smallest payload a packet size may leave after the header; smaller requests are raised to header
// plus this.
constexpr uint32_t PLSIZE_MIN = 256;
constexpr uint32_t PSFB_PLI = 1;
constexpr uint32_t PSFB_FIR = 2;

const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }

// Gives null for a session without a controller. The session itself must not be null, which is why
// tulo_trans_fin tests it before calling.
const tulo_msg_api_t* api(const tulo_session_t* s) { return s->p_ctr != nullptr ? s->p_ctr->msg_api : nullptr; }

// The catalogue check and the header; *media is the valid media (connection
// 0, index below n_media, existing) or null.
[[nodiscard]] int32_t ctrl_hdr(tulo_obj_t* arg, tulo_obj_t* prms, tulo_session_t** ses, tulo_msg_info_t** info,
                               tusumsg_cmn_t* hdr, tulo_media_t** media) {
  if (tulo_session_handler_check_msg(TAG, arg, prms, ses, info) != 1) return -1;
  // The header is copied out below, so a message shorter than one has to be turned away first.
  if ((*info)->size < sizeof(tusumsg_cmn_t)) return -1;
  memcpy(hdr, (*info)->data, sizeof *hdr);
  *media = nullptr;
  // A header that names no valid media is not a failure here: the result is still 1, with *media
  // null. This lets handlers such as tulo_trans_setmaxminrate send a negative answer instead of
  // dropping the request. Callers must therefore test the media before using it.
  if (hdr->conn_id == 0 && hdr->media_index < (*ses)->ses_db.n_media)
    *media = tulo_session_get_media(*ses, hdr->media_index);
  return 1;
}

// What ctrl_hdr gives, for the messages that are their header alone.
struct ctrl_head_t {
  tulo_session_t* s = nullptr;
  tusumsg_cmn_t hdr{};
  tulo_media_t* m = nullptr;
};

// The header is returned by value, so it does not depend on the message buffer. The session and
// media pointers are borrowed, and the media may be null.
std::optional<ctrl_head_t> ctrl_head(tulo_obj_t* arg, tulo_obj_t* prms) {
  ctrl_head_t c;
  tulo_msg_info_t* in = nullptr;
  if (ctrl_hdr(arg, prms, &c.s, &in, &c.hdr, &c.m) != 1) return std::nullopt;
  return c;
}

// A control message read whole: what ctrl_hdr gives and the record.
template <typename T>
struct ctrl_msg_t {
  tulo_session_t* s = nullptr;
  tusumsg_cmn_t hdr{};
  tulo_media_t* m = nullptr;
  T msg{};
};

// by_media: the handler check (an existing media at connection 0) in place
// of ctrl_hdr's.
template <typename T>
std::optional<ctrl_msg_t<T>> ctrl_read(tulo_obj_t* arg, tulo_obj_t* prms, bool by_media = false) {
  ctrl_msg_t<T> c;
  tulo_msg_info_t* in = nullptr;
  // The two checks differ in what an unknown media means. With by_media the read fails and the
  // caller may use m untested; without it the read succeeds and m may be null.
  const int32_t r = by_media ? tulo_session_handler_check(TAG, arg, prms, &c.s, &in, &c.m)
                             : ctrl_hdr(arg, prms, &c.s, &in, &c.hdr, &c.m);
  if (r != 1) return std::nullopt;
  // tulo_session_handler_check hands back no header, so it is taken from the data here; ctrl_hdr
  // has already filled it on the other path.
  if (by_media) memcpy(&c.hdr, in->data, sizeof c.hdr);
  // T must be the record type of the message the handler serves: sizeof T bytes are copied with no
  // size comparison here, relying on the catalogue check made before.
  memcpy(&c.msg, in->data, sizeof c.msg);
  return c;
}

// The media a control message names, with its debug line; an unknown one
// is refused with the message's "invalid media" line.
tulo_media_t* ctrl_media(tulo_obj_t* arg, tulo_obj_t* prms, const char* name, tulo_session_t** ses,
                         tusumsg_cmn_t* hdr) {
  tulo_msg_info_t* in = nullptr;
  tulo_media_t* m = nullptr;
  if (ctrl_hdr(arg, prms, ses, &in, hdr, &m) != 1) return nullptr;
  if (m == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: m:%u c:%u: invalid media", name, hdr->media_index, hdr->conn_id);
    return nullptr;
  }
  dblog_printf(TAG, DBLOG_DEBUG, "%s: m:%u c:%u", name, hdr->media_index, hdr->conn_id);
  return m;
}

// The media of a header whose connection byte is not a connection.
tulo_media_t* media_of_index(tulo_session_t* s, uint8_t idx) {
  return idx < s->ses_db.n_media ? tulo_session_get_media(s, idx) : nullptr;
}

// The first letter of dir picks the log: "tx" writes one line to the send log, while "rx" writes
// the same line once for each receive destination. Nothing is written when the media has no
// session data or no packet log.
void snd_check_mcu_line(tulo_media_t* m, const tmv& now, const char* dir, uint32_t from, uint32_t to) {
  if (m->p_ses_db == nullptr || m->p_ses_db->p_logpkt == nullptr) return;
  logpkt_t* lp = m->p_ses_db->p_logpkt;
  const char* fmt = "%ld.%06ld  CHECK_MCU_TABLE: m:%d c:%d flg:%d %s [%x] -> [%x] \n";
  if (dir[0] == 't') {
    logpkt_snd_write(lp, m->media_id, 0, fmt, static_cast<long>(now.sec), static_cast<long>(now.usec), m->media_id, 0,
                     m->ch_flg_sndrcv.load(), dir, from, to);
  } else {
    for (uint32_t d = 0; d < m->rcv.n_dst && d < TULO_MEDIA_DST_NUM; d++)
      logpkt_rcv_write(lp, m->media_id, 0, d, fmt, static_cast<long>(now.sec), static_cast<long>(now.usec),
                       m->media_id, 0, m->ch_flg_sndrcv.load(), dir, from, to);
  }
}

// Logs the change from the stored row to the new values, so it must run before the row is
// overwritten. A direction is logged only if the media uses it, its codec record has stream_id 0
// and the value really differs.
void tulo_trans_check_mcu_table(tulo_session_t* s, tulo_media_t* m, uint8_t tx, uint8_t rx) {
  const uint8_t* row = s->ses_db.ses_mcu_tbl[m->media_id];
  tmv now{};
  tmv_get(&now);
  if (tulo_media_is_snd(m) && m->synccod_snd != nullptr && m->synccod_snd->stream_id == 0 && row[0] != tx)
    snd_check_mcu_line(m, now, "tx", row[0], tx);
  if (tulo_media_is_rcv(m) && m->synccod_rcv != nullptr && m->synccod_rcv->stream_id == 0 && row[1] != rx)
    snd_check_mcu_line(m, now, "rx", row[1], rx);
}

}  // namespace

// Builds the TOS byte from the fields of one of two layouts. Mode 1 uses precedence and four flag
// bits: ipprece 5 with ldelay 1 gives 160 + 16 = 176 (0xb0). Mode 2 uses the six-bit dfsv above
// two zero bits: 46 gives 184 (0xb8). Fields are masked to their width, so an oversized value
// cannot spill into its neighbours, and other modes give 0.
uint8_t tulo_trans_tos_value(uint8_t mode, uint8_t ipprece, uint8_t ldelay, uint8_t hthput, uint8_t hreli,
                             uint8_t mcost, uint8_t dfsv) {
  if (mode == 1)
    return static_cast<uint8_t>((ipprece & 7) << 5 | (ldelay & 1) << 4 | (hthput & 1) << 3 | (hreli & 1) << 2 |
                                (mcost & 1) << 1);
  if (mode == 2) return static_cast<uint8_t>((dfsv & 63) << 2);
  return 0;
}

int32_t tulo_trans_setmaxminrate(tulo_obj_t* arg, tulo_obj_t* prms) {
  auto c = ctrl_read<tulo_setmaxminrate_msg_t>(arg, prms);
  if (!c) return -1;
  auto& [s, hdr, m, msg] = *c;
  dblog_printf(TAG, DBLOG_INFO, "TUMSGID_CNFTULO_SETMAXMINRATE:m:%d cid: %u max:%u min:%u", hdr.media_index,
               hdr.conn_id, msg.max_bps, msg.min_bps);
  int32_t result = 1;
  // Equal limits are accepted and pin the rate to one value. A refused request changes nothing in
  // the media but still reaches the answer below with result -1.
  if (msg.max_bps < msg.min_bps) {
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CNFTULO_SETMAXMINRATE:m:%d cid: %u max_rate:%u < min_rate:%u",
                 hdr.media_index, hdr.conn_id, msg.max_bps, msg.min_bps);
    result = -1;
  } else if (m == nullptr || !tulo_media_is_snd(m)) {
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CNFTULO_SETMAXMINRATE:m:%d cid: %u is not active", hdr.media_index,
                 hdr.conn_id);
    result = -1;
  } else {
    // The message carries bits per second and the media keeps bytes per second: 1000000 becomes
    // 125000. The new limits must be stored before the calls below, which are given only the media
    // and not the limits.
    m->snd.max_rate = msg.max_bps / 8;
    m->snd.min_rate = msg.min_bps / 8;
    tulo_media_send_configure(m);
    // Audio gets a separate ceiling of 55 percent of the maximum: 125000 bytes per second gives
    // 68750.
    if (m->media_type == TULO_MEDIA_AUDIO) m->snd.aarc_max = static_cast<uint32_t>(m->snd.max_rate * 0.5 * 1.1);
    shaper_media_set_maxrate(m);
    rtpchannel_arc_set_maxminrate(m);
    // With ARC off the total rate is set straight to the new maximum. With ARC on, only the limits
    // are handed over and no total rate is set here.
    if (!arc_on(m->qos[Q_ARC])) {
      tmv now{};
      tmv_get(&now);
      // The host's own new rate is told at once. One its rate callback set
      // in answer to a report is told as the session's own changes are,
      // only for a step that matters: told at once too, each answer would
      // bring the next report and that its next answer, a loop of
      // thousands a second for a host that sets another rate every time.
      snd_set_total_rate(m, m->snd.max_rate, &now, msg.bl_answer != 0 ? 0 : 1);
    }
  }
  tulo_result_msg_t ack{hdr, result};
  // The answer echoes the request's header except for the stream, which is replaced by
  // TULO_MSG_NONE.
  ack.cmn.stream_id = TULO_MSG_NONE;
  (void)tulo_fo_snd_ack_setmaxminrate(api(s), &ack);  // a refused send is logged there
  return result;
}

int32_t tulo_trans_mcu_table(tulo_obj_t* arg, tulo_obj_t* prms) {
  auto c = ctrl_read<tulo_mcu_info_t>(arg, prms);
  if (!c) return -1;
  auto& [s, hdr, m, msg] = *c;
  char tx[8];
  char rx[8];
  snprintf(tx, sizeof tx, "[%2x]", msg.snd);
  snprintf(rx, sizeof rx, "[%2x]", msg.rcv);
  const char* name = m != nullptr ? mname(m) : "-";
  dblog_printf(TAG, DBLOG_INFO, "TUMSGID_CNFTULO_MCU_TABLE[%s]: tx:cid0:%s", name, tx);
  dblog_printf(TAG, DBLOG_INFO, "TUMSGID_CNFTULO_MCU_TABLE[%s]: rx:cid0:%s", name, rx);
  int32_t result = 1;
  // Each direction accepts just these two values. Both are tested before anything is stored, so a
  // table with one bad entry leaves the row and the media as they were.
  auto ok = [](uint8_t v) { return v == TULO_MCU_LOCAL || v == TULO_MCU_NONE; };
  if (m == nullptr || m->media_type != TULO_MEDIA_VIDEO || m->media_id >= TULO_MEDIA_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CNFTULO_MCU_TABLE[%s]:invalid media_id", name);
    result = -1;
  } else if (!ok(msg.snd) || !ok(msg.rcv)) {
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CNFTULO_MCU_TABLE[%s]: invalid TABLE: tx:cid0:%s", name, tx);
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CNFTULO_MCU_TABLE[%s]: invalid TABLE: rx:cid0:%s", name, rx);
    result = -1;
  } else {
    // The old row is still needed here and in the comparisons below, so each of its entries is
    // overwritten only after its last use.
    tulo_trans_check_mcu_table(s, m, msg.snd, msg.rcv);
    uint8_t* row = s->ses_db.ses_mcu_tbl[m->media_id];
    // Decoding is switched only on a real change, so repeating the same table does not reset a
    // running receiver. Turning it on also calls rcv_reset_all, while turning it off just clears
    // the flag. If the codec record is absent or has a nonzero stream_id, the flag stays and only
    // the row is updated.
    if (tulo_media_is_rcv(m) && m->synccod_rcv != nullptr && m->synccod_rcv->stream_id == 0 && row[1] != msg.rcv) {
      if (msg.rcv == TULO_MCU_NONE) {
        m->rcv.bl_decode = 0;
      } else {
        m->rcv.bl_decode = 1;
        rcv_reset_all(m);
      }
    }
    row[1] = msg.rcv;
    if (tulo_media_is_snd(m) && m->synccod_snd != nullptr && m->synccod_snd->stream_id == 0 && row[0] != msg.snd)
      m->snd.bl_encode = msg.snd == TULO_MCU_LOCAL ? 1 : 0;
    row[0] = msg.snd;
    // These two calls run for every accepted table, changed or not, and after the encode flag is
    // set. Sending a table again therefore still resets the send side.
    tulo_media_send_configure(m);
    snd_reset_all(m);
  }
  // a refused send is logged there
  (void)tulo_fo_snd_ack_mcu_table(api(s), tulo_media_word(hdr.media_type, hdr.media_index), result);
  return result;
}

// Answers a statistics request. State 2 with ret -1 means an unknown media or stream, state 1 with
// ret still 1 means the media is not active, and state 0 means the figures were filled in. The
// record starts zeroed, so figures that do not apply read as 0. Once the message has been read the
// handler returns 1, and the outcome travels in the answer.
int32_t tulo_reply_sndrcvinfo(tulo_obj_t* arg, tulo_obj_t* prms) {
  auto c = ctrl_read<tulo_req_sndrcvinfo_msg_t>(arg, prms);
  if (!c) return -1;
  auto& [s, hdr, m, req] = *c;
  dblog_printf(TAG, DBLOG_DEBUG, "TUMSGID_CNFTULO_REQ_SNDRCVINFO:m:%u c:%u", hdr.media_index, hdr.conn_id);
  tulo_ack_sndrcvinfo_msg_t r{};
  r.cmn = hdr;
  r.cmn.stream_id = TULO_MSG_NONE;
  r.ret = 1;
  const char* name = m != nullptr ? mname(m) : "-";
  const uint32_t st = req.stream_index;
  if (hdr.conn_id != 0 || m == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CNFTULO_REQ_SNDRCVINFO[%s]:invalid connect_id:%u", name, hdr.conn_id);
    r.ret = -1;
    // The stream number is checked only for a receiving media, because only the receive part below
    // uses it as an index.
    r.state = 2;
  } else if (tulo_media_is_rcv(m) && (st >= m->rcv.n_dst || st >= TULO_MEDIA_DST_NUM)) {
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CNFTULO_REQ_SNDRCVINFO[%s]:connect_id %u:invalid stream_id:%u", name,
                 hdr.conn_id, st);
    r.ret = -1;
    r.state = 2;
  } else if (m->ch_flg_sndrcv.load() == 0) {
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CNFTULO_REQ_SNDRCVINFO[%s]:connect_id:%u is not active", name, hdr.conn_id);
    r.state = 1;
  } else {
    if (tulo_media_is_snd(m)) {
      r.rtt = m->snd.rtt_us;
      if (const ratedb_snd_t* db = media_snd_rates_ctrl(m); db != nullptr) {
        // The stored rates are signed, so a negative sum is raised to 0 before the cast; -200
        // would otherwise turn into a huge unsigned rate. The factor 8 turns bytes into bits, so
        // 125000 is reported as 1000000.
        r.srate = static_cast<uint32_t>(std::max(0, db->rate_data + db->rate_other)) * 8;
        r.retx_rate = static_cast<uint32_t>(std::max(0, db->rate_retry)) * 8;
        r.parity_rate = static_cast<uint32_t>(std::max(0, db->rate_parity)) * 8;
        r.snd_loss_a = db->loss_smooth;
        r.snd_loss_b = db->loss2_smooth;
      }
      r.snd_fps = m->fps_snd;
    }
    if (tulo_media_is_rcv(m)) {
      // The index is in range: a receiving media with a stream at or beyond n_dst or
      // TULO_MEDIA_DST_NUM was answered with state 2 above.
      const tulo_media_dst_stat_t& ds = m->dst_stat[st];
      // For a media that both sends and receives, this replaces the round-trip time set by the
      // send part.
      r.rtt = m->rcv.rcv_rtt.srtt_us;
      r.lpkts = ds.lost_pkts;
      r.rpkts = ds.arq_recovered + ds.fec_recovered;
      r.pkts = ds.rcv_pkts;
      r.dpkts = ds.disordered;
      r.rrate = m->rcv.rcv_rate[st] * 8;
      r.rcv_fps = m->dst_fps[st].fps;
      if (m->p_rtcp_s != nullptr) {
        rtcp_last_rr_t rr{};
        rtcp_get_last_rr_info(m->p_rtcp_s, &rr);
        // Stops the build if the report record outgrows the answer's field, since the copy below
        // takes the whole record.
        static_assert(sizeof rr <= sizeof r.rr_info);
        memcpy(r.rr_info, &rr, sizeof rr);
      }
    }
  }
  (void)tulo_fo_snd_ack_sndrcvinfo(api(s), &r);  // a refused send is logged there
  dblog_printf(TAG, DBLOG_INFO,
               "tulo_reply_sndrcvinfo[%s]:cid:%u pkts:%u lpkts:%u rpkts:%u dpkts:%u rtt:%u srate:%d rrate:%d fps:%.2lf "
               "ret:%d",
               name, hdr.conn_id, r.pkts, r.lpkts, r.rpkts, r.dpkts, r.rtt, static_cast<int32_t>(r.srate),
               static_cast<int32_t>(r.rrate), r.snd_fps, r.ret);
  return 1;
}

int32_t tulo_trans_set_tos(tulo_obj_t* arg, tulo_obj_t* prms) {
  auto c = ctrl_read<tulo_mcu_table_t>(arg, prms, true);
  if (!c) return -1;
  auto& [s, hdr, m, t] = *c;
  const uint8_t tos = tulo_trans_tos_value(t.mode, t.ipprece, t.ldelay, t.hthput, t.hreli, t.mcost, t.dfsv);
  dblog_printf(TAG, DBLOG_INFO,
               "TUMSGID_CNFTULO_TOSINFO:m:%u tos:0x%02x ipprece:0x%02x ldelay:0x%02x hthput:0x%02x hreli:0x%02x "
               "mcost:0x%02x dfsv:0x%02x",
               m->media_id, t.mode, t.ipprece, t.ldelay, t.hthput, t.hreli, t.mcost, t.dfsv);
  dblog_printf(TAG, DBLOG_INFO, "tulo_msg_get_tosstr: tosstring = %d(0x%0x)\n", tos, tos);
  // Applied when the media next opens its sockets.
  s->ses_db.tos[m->media_id] = tos;
  return 1;
}

int32_t tulo_trans_priority_node(tulo_obj_t* arg, tulo_obj_t* prms) {
  auto c = ctrl_head(arg, prms);
  if (!c) return -1;
  // The media found by ctrl_head is left unused: it is null whenever the connection byte is not 0,
  // and here that byte holds a node value.
  auto& [s, hdr, ignored] = *c;
  // The header's connection byte carries the node value here.
  tulo_media_t* m = media_of_index(s, hdr.media_index);
  if (m == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CNFTULO_PRIORITY_NODE:m:%u: invalid media", hdr.media_index);
    return -1;
  }
  dblog_printf(TAG, DBLOG_INFO, "TUMSGID_CNFTULO_PRIORITY_NODE:m:%u node:%d", hdr.media_index, hdr.conn_id);
  // Node values 0 and 1 clear the flag; 2 and above set it.
  m->snd.bl_priority_node = hdr.conn_id >= 2 ? 1 : 0;
  return 1;
}

// Sends a picture feedback packet for a video media. Only the two message types defined above are
// passed on, and the result of the send becomes the handler's result.
int32_t tulo_trans_rtcp_psfb(tulo_obj_t* arg, tulo_obj_t* prms) {
  auto c = ctrl_read<tulo_rtcp_psfb_msg_t>(arg, prms);
  if (!c) return -1;
  auto& [s, hdr, m, msg] = *c;
  if (m == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CNFTULO_RTCP_PSFB_SND: m:%u c:%u: invalid media", hdr.media_index,
                 hdr.conn_id);
    return -1;
  }
  if (m->media_type != TULO_MEDIA_VIDEO) {
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CNFTULO_RTCP_PSFB_SND: m:%u c:%u: support only for VIDEO. fb_msg_type:%u",
                 hdr.media_index, hdr.conn_id, msg.fb_msg_type);
    return -1;
  }
  if (msg.fb_msg_type != PSFB_PLI && msg.fb_msg_type != PSFB_FIR) {
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CNFTULO_RTCP_PSFB_SND: m:%u c:%u: invalid fb_msg_type:%u", hdr.media_index,
                 hdr.conn_id, msg.fb_msg_type);
    return -1;
  }
  dblog_printf(TAG, DBLOG_DEBUG, "TUMSGID_CNFTULO_RTCP_PSFB_SND: m:%u c:%u: RECIVED_REQUEST fb_msg_type:%u",
               hdr.media_index, hdr.conn_id, msg.fb_msg_type);
  return rtcpsend_psfb_pkt(m, msg.fb_msg_type, 0, nullptr);
}

// Takes the session directly instead of a message. A null session gets the log line but no
// acknowledgement, and the result is 1 either way.
int32_t tulo_trans_fin(tulo_session_t* ses) {
  dblog_printf(TAG, DBLOG_INFO, "TUMSGID_CNFTULO_FIN");
  if (ses != nullptr) tulo_fo_snd_ack_fin(api(ses), 1);
  return 1;
}

int32_t tulo_trans_start_transrate_chk(tulo_obj_t* arg, tulo_obj_t* prms) {
  auto c = ctrl_head(arg, prms);
  if (!c) return -1;
  auto& [s, hdr, m] = *c;
  if (hdr.conn_id != 0 || hdr.media_index >= TULO_MEDIA_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CNFTULO_START_TRANSRATE_CHK: m:%u c:%u: invalid media", hdr.media_index,
                 hdr.conn_id);
    return -1;
  }
  // This tests the type claimed by the header; the media object's own type is tested further down,
  // so a header that disagrees with the object is refused as well.
  if (hdr.media_type != TULO_MEDIA_VIDEO) {
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CNFTULO_START_TRANSRATE_CHK: m:%u c:%u: support only for VIDEO",
                 hdr.media_index, hdr.conn_id);
    return -1;
  }
  dblog_printf(TAG, DBLOG_DEBUG, "TUMSGID_CNFTULO_START_TRANSRATE_CHK: m:%u c:%u", hdr.media_index, hdr.conn_id);
  if (m == nullptr || m->media_type != TULO_MEDIA_VIDEO) {
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CNFTULO_START_TRANSRATE_CHK: m:%u c:%u: media object is NULL",
                 hdr.media_index, hdr.conn_id);
    return -1;
  }
  if (m->p_partner_audio != nullptr) {
    const lowrate_ctrl_t* lr = m->snd.p_lowrate_ctrl;
    // The rate handed to the partner audio is the low-rate stop threshold plus its recovery
    // margin, turned from bits into bytes: 300000 + 100000 gives 50000. Without a low-rate control
    // the rate passed is 0.
    const uint32_t bps = lr != nullptr ? lr->stop_bps + lr->recovery_margin_bps : 0;
    tulo_media_start_aarc(m->p_partner_audio, bps / 8);
  } else {
    dblog_printf(TAG, DBLOG_INFO, "TUMSGID_CNFTULO_START_TRANSRATE_CHK: c:%u. Audio isn't used.", hdr.conn_id);
  }
  return 1;
}

// The media named in the message only has to exist. The stop then goes to each audio media of the
// connection, whichever media was named, unlike the start, which reaches only the partner audio of
// the named video.
int32_t tulo_trans_stop_transrate_chk(tulo_obj_t* arg, tulo_obj_t* prms) {
  tulo_session_t* s = nullptr;
  tusumsg_cmn_t hdr{};
  if (ctrl_media(arg, prms, "TUMSGID_CNFTULO_STOP_TRANSRATE_CHK", &s, &hdr) == nullptr) return -1;
  for (uint8_t i = 0; i < s->ses_db.n_media && i < TULO_MEDIA_MAX; i++) {
    tulo_media_t* a = s->p_conn != nullptr ? s->p_conn->p_media[i] : nullptr;
    if (a == nullptr || a->media_type != TULO_MEDIA_AUDIO) continue;
    dblog_printf(TAG, DBLOG_INFO,
                 "TUMSGID_CNFTULO_STOP_TRANSRATE_CHK: m:%u c:%u. set not to send duplicate packet for mesurement "
                 "transmission rate.",
                 a->media_id, hdr.conn_id);
    tulo_media_stop_aarc(a);
  }
  return 1;
}

// The result is that of tulo_media_arc_start, or -1 when the message or its media is refused.
int32_t tulo_trans_start_arc(tulo_obj_t* arg, tulo_obj_t* prms) {
  tulo_session_t* s = nullptr;
  tusumsg_cmn_t hdr{};
  tulo_media_t* m = ctrl_media(arg, prms, "TUMSGID_CNFTULO_START_ARC", &s, &hdr);
  return m != nullptr ? tulo_media_arc_start(m) : -1;
}

int32_t tulo_trans_stop_arc(tulo_obj_t* arg, tulo_obj_t* prms) {
  tulo_session_t* s = nullptr;
  tusumsg_cmn_t hdr{};
  tulo_media_t* m = ctrl_media(arg, prms, "TUMSGID_CNFTULO_STOP_ARC", &s, &hdr);
  return m != nullptr ? tulo_media_arc_stop(m) : -1;
}

int32_t tulo_trans_set_r_buftime(tulo_obj_t* arg, tulo_obj_t* prms) {
  auto c = ctrl_read<tulo_r_buftime_msg_t>(arg, prms, true);
  if (!c) return -1;
  auto& [s, hdr, m, msg] = *c;
  dblog_printf(TAG, DBLOG_INFO, "TUMSGID_CNFTULO_R_BUFTIME:m:%u c:%u r_buftime:%d r_buftime_extra_fast:%d",
               m->media_id, msg.cmn.conn_id, msg.r_buftime_ms, msg.r_buftime_extra_fast_ms);
  // A negative time means "keep the current one". The sender holds microseconds and the setter
  // takes milliseconds, so a stored 200000 is passed on as 200.
  if (tulo_media_is_snd(m)) {
    const uint32_t ms = msg.r_buftime_ms < 0 ? m->snd.buftime_us / 1000 : static_cast<uint32_t>(msg.r_buftime_ms);
    (void)startchannel_param_set_buftime_snd(m, ms);  // an out-of-range time is logged and the old one kept
  }
  if (tulo_media_is_rcv(m)) {
    // Each of the two receive times falls back on its own stored value, so a host can change one
    // and send -1 for the other. The FEC update afterwards covers the session, not just this
    // media, and must follow the setter to work from the new times.
    const uint32_t ms = msg.r_buftime_ms < 0 ? m->rcv.rcv_buftime_ms[0] : static_cast<uint32_t>(msg.r_buftime_ms);
    const uint32_t ef = msg.r_buftime_extra_fast_ms < 0 ? m->rcv.rcv_buftime_ms[1]
                                                        : static_cast<uint32_t>(msg.r_buftime_extra_fast_ms);
    (void)startchannel_param_set_buftime_rcv(m, ms, ef);  // an out-of-range time is logged and the old one kept
    (void)snd_fec_update_param(s);  // refuses only a null session
  }
  return 1;
}

// Sets packet and payload size together so that rtp_pktsize stays hdr_size + plsize with a payload
// of at least 256. With a 40-byte header, 1200 gives a payload of 1160, while 200 is raised to a
// packet of 296 with a payload of 256. Bad sizes are corrected with a warning, not refused.
void tulo_trans_apply_pktsize(tulo_media_t* m, uint32_t size) {
  constexpr const char* FMT_BIG = "CNFTULO_SET_PKTSIZE[%s:%d][%d]: invalid rtp_pktsize(too big):%u -> %u (continue)";
  constexpr const char* FMT_SMALL =
      "CNFTULO_SET_PKTSIZE[%s:%d][%d]: invalid rtp_pktsize(too small):%u -> %u (continue)";
  tulo_media_snd_t& sn = m->snd;
  // The upper limit is applied first, so the payload below is worked out from the reduced size.
  if (size > PKTSIZE_LIMIT) {
    dblog_printf(TAG, DBLOG_WARNING, FMT_BIG, mname(m), m->media_id, m->connect_id, size, PKTSIZE_LIMIT);
    size = PKTSIZE_LIMIT;
  }
  sn.rtp_pktsize = size;
  if (sn.hdr_size + PLSIZE_MIN >= size) {
    sn.plsize = PLSIZE_MIN;
    sn.rtp_pktsize = sn.hdr_size + PLSIZE_MIN;
    dblog_printf(TAG, DBLOG_WARNING, FMT_SMALL, mname(m), m->media_id, m->connect_id, size, sn.rtp_pktsize);
  } else {
    sn.plsize = size - sn.hdr_size;
  }
  tmv now{};
  tmv_get(&now);
  // The maximum rate is applied again once both sizes are final, so the call sees the new packet
  // size.
  snd_set_total_rate(m, sn.max_rate, &now, 1);
}

int32_t tulo_trans_set_pktsize(tulo_obj_t* arg, tulo_obj_t* prms) {
  auto c = ctrl_read<tulo_value_msg_t>(arg, prms, true);
  if (!c) return -1;
  auto& [s, hdr, m, msg] = *c;
  // A media that does not send is left unchanged, and the request still counts as handled.
  if (tulo_media_is_snd(m)) {
    tulo_trans_apply_pktsize(m, msg.value);
    dblog_printf(TAG, DBLOG_INFO, "TUMSGID_CNFTULO_PKTSIZE:m:%u pktsize:%d plsize:%d", m->media_id,
                 static_cast<int32_t>(m->snd.rtp_pktsize), static_cast<int32_t>(m->snd.plsize));
  }
  return 1;
}
