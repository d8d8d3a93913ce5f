/*
 * Starts the send or the receive direction of one media channel on request and answers with an
 * acknowledgement. The message handler copies the record out of the message, finds the media and
 * hands both to startchannel_excute, which checks the record, fills the media, session and codec
 * records, and starts the media last. The steps depend on their order: the codec slot claimed
 * first is written by the side-specific setup, which also reads the SRTP overhead and the qos
 * modes set in between. A failure after the slot is claimed gives it back, and drops the SRTP
 * contexts if no direction is running.
 */
#include "tulo/control/tulo_trans_startchannel.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "tulo/control/startchannel.h"
#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_fo_snd.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_media_start.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/control/tulo_session.h"
#include "tulo/media/arc/rc_snd.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/fec/rtpchannel_fec.h"
#include "tulo/rtp/rtpstack_srtp.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/logpkt.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_codec_info.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo/runtime/tusock.h"

namespace {

constexpr const char* TAG = "TU_CNF";
// Exclusive bound: ids 0 to 4 pass, matching the five entries of VIDEO_DEF_INTVAL_US and the f < 5
// test before STARTCH_DEF_BUFTIME_MS is indexed.
constexpr uint32_t F_RANGE_MAX = 5;
constexpr uint32_t CODEC_MAX = 27;
constexpr uint32_t FIX_MFRM_MAX = 10;
constexpr uint32_t QOSV_KESTREL_NGN = 4;
// In bytes. REORDER_BITS_PER_PKT_MS has the same 1406 multiplied in, so the two must change
// together.
constexpr uint32_t AVG_PKTSIZE = 1406;
// The fixed RTP header without contributing sources or extensions.
constexpr uint32_t RTP_HDR = 12;
constexpr uint32_t PKTSIZE_MAX = 1500;
// Smallest payload a sender is set up with; set_snd enlarges the packet size rather than go below
// it.
constexpr uint32_t PLSIZE_MIN = 256;
constexpr uint32_t BUFTIME_MIN_MS = 50;
constexpr uint32_t BUFTIME_MAX_MS = 11000;
// Passed to the sender as a uint16_t, so this cap must stay below 65536.
constexpr uint32_t RINGBUF_TIME_MAX_MS = 11000;
constexpr uint32_t FECC_DEF_INTVAL_US = 10000;
constexpr uint32_t AUDIO_DEF_INTVAL_US = 10000;
// Microseconds per frame, indexed by f_range_id: about 60, 30, 10, 5 and 1 frames per second.
constexpr uint32_t VIDEO_DEF_INTVAL_US[5] = {16667, 33333, 100000, 200000, 1000000};
constexpr uint64_t REORDER_BITS_PER_PKT_MS = 11248000;  // 1406 bytes x 8 bits x 1000 ms/s
// Peer versions are compared as plain integers, so these thresholds have to keep their ascending
// order. The value 0 is handled apart from the old versions wherever they are tested.
constexpr uint32_t PEER_VER_ARQ1 = 0x01010000;
constexpr uint32_t PEER_VER_OLD_MAX = 0x0101FFFF;
constexpr uint32_t PEER_VER_ARQ_FULL = 0x01020000;
constexpr uint32_t PEER_VER_DEPTH = 0x02030000;
constexpr uint32_t PKT_RCV_CHECK_DEF = 3;
constexpr uint32_t NOPKT_NOTICE_DEF_S = 15;

const char* tname(uint8_t type) { return tulo_media_name(type); }
const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }
// Reads the switch as requested. After set_qos_modes the media's own qos entry can hold a
// different number, so the two are not interchangeable.
bool is_on(const startchannel_param_t* r, uint32_t q) { return r->qosconf[q] != 0; }

void now_parts(long* sec, long* usec) {
  tmv now{};
  tmv_get(&now);
  *sec = static_cast<long>(now.sec);
  *usec = static_cast<long>(now.usec);
}

logpkt_t* logpkt(const tulo_media_t* m) { return m->p_ses_db != nullptr ? m->p_ses_db->p_logpkt : nullptr; }

// One packet-log line: the send log of a send request, each destination's
// receive log of a receive request.
template <typename... A>
void logpkt_line(const tulo_media_t* m, uint32_t flg, const char* fmt, A... a) {
  // Without a session record or a packet log the line is dropped silently; logging never changes
  // the result of a start.
  logpkt_t* lp = logpkt(m);
  if (lp == nullptr) return;
  if ((flg & TULO_MEDIA_SND) != 0) {
    logpkt_snd_write(lp, m->media_id, m->connect_id, fmt, a...);
  } else {
    // The count is clamped because d is used as a destination number. A count of 0 writes no line.
    const uint32_t n = m->rcv.n_dst < TULO_MEDIA_DST_NUM ? m->rcv.n_dst : TULO_MEDIA_DST_NUM;
    for (uint32_t d = 0; d < n; d++) logpkt_rcv_write(lp, m->media_id, m->connect_id, d, fmt, a...);
  }
}

// Returns the result it was given, whether or not the acknowledgement could be sent, so callers
// can end with it directly. Refusals made before the media is known pass a null m, which skips the
// packet log but still sends the answer.
[[nodiscard]] int32_t send_ack(tulo_session_t* s, uint16_t mw, uint8_t cid, const startchannel_param_t* rec,
                               int32_t result, tulo_media_t* m) {
  tulo_ack_startchannel_msg_t ack{};
  tulo_msg_set_tulomsg_cmn(&ack.cmn, TUMSGID_TULOCNF_ACK_STARTCHANNEL, mw, cid, TULO_MSG_NONE);
  // Direction and start reason are echoed from the request, so the receiver of the answer can
  // match it to what it asked for.
  ack.flg_sndrcv = rec->flg_sndrcv;
  ack.result = result;
  ack.start_reason = rec->start_reason;
  dblog_printf(TAG, DBLOG_INFO, "    ACK_STARTCHANNEL[%s]    m:%d c:%u s:%u ACK_SENT ret %d",
               tname(tulo_media_type(mw)), tulo_media_index(mw), cid, rec->flg_sndrcv, result);
  if (m != nullptr) {
    long sec = 0, usec = 0;
    now_parts(&sec, &usec);
    logpkt_line(m, rec->flg_sndrcv, "%ld.%06ld      ACK_STARTCHANNEL       m:%d c:%u s:%u ACK_SENT ret %d\n", sec, usec,
                m->media_id, cid, rec->flg_sndrcv, result);
  }
  // a refused send is logged there
  if (s != nullptr && s->p_ctr != nullptr) (void)tulo_fo_snd_ack_startchannel(s->p_ctr->msg_api, &ack);
  return result;
}

// Step 2: the record and its switch combination.
[[nodiscard]] int32_t validate(const tulo_media_t* m, const startchannel_param_t* r) {
  // Only reads its arguments, so a refusal here leaves the media and the session untouched and
  // needs no cleanup.
  const char* t = mname(m);
  const int mi = r->hdr.media_index;
  const unsigned c = r->hdr.conn_id;
  const uint32_t s = r->flg_sndrcv;
  // Only the two lowest bits choose the direction; higher bits are ignored by this check. 0 means
  // no direction and 3 means both, and both values are refused.
  const uint32_t side = s & 3;
  if (side == 0) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s][%d]: flg_sndrcv:%u invalid flg_sndrcv", t, mi, s);
    return -1;
  }
  if (side == 3) {
    dblog_printf(TAG, DBLOG_ERR,
                 "CNFTULO_STARTCHANNEL[%s]:m:%d c:%u s:%u : starting both SND and RCV together is not permited", t, mi,
                 c, s);
    return -1;
  }
  if (r->f_range_id >= F_RANGE_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s][%d]: exceed max f_range_id %u", t, mi, r->f_range_id);
    return -1;
  }
  // Every codec id indexes the payload-type table, so none above it passes.
  if ((r->hdr.media_type == TULO_MEDIA_VIDEO && r->codec_type < 1) || r->codec_type > CODEC_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s][%d]: flg_sndrcv:%u invalid codec_type:%d", t, mi, s,
                 static_cast<int32_t>(r->codec_type));
    return -1;
  }
  // Together with the check above this leaves 1 to 27 as the accepted codec ids for video and
  // non-video alike.
  if (r->hdr.media_type != TULO_MEDIA_VIDEO && r->codec_type == 0) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s][%d]: flg_sndrcv:%u tsrate is not set. codec_type:%d", t, mi,
                 s, static_cast<int32_t>(r->codec_type));
    return -1;
  }
  if (m->media_type == TULO_MEDIA_VIDEO && r->hdr.stream_id != 0) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s][%d]: codec_id[%u] is invalid for video", t, mi,
                 r->hdr.stream_id);
    return -1;
  }
  if (r->fec_mode > FEC_MODE_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s][%d]: fec mode %d err. fec mode need <= %d", t, mi,
                 static_cast<int32_t>(r->fec_mode), static_cast<int32_t>(FEC_MODE_MAX));
    return -1;
  }
  // The limit is inclusive: 10 passes and 11 is refused.
  if (r->fix_mfrm_num > FIX_MFRM_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s][%d]: fix_mfrm_num %d err. fix_mfrm_num need <= %d", t, mi,
                 static_cast<int32_t>(r->fix_mfrm_num), static_cast<int32_t>(FIX_MFRM_MAX));
    return -1;
  }
  // A strict 0 or 1 is required because is_on takes any nonzero value as on, and set_qos_modes
  // copies the number into the media before it derives modes from it.
  for (uint32_t q = Q_ARQ; q <= Q_PPR; q++) {
    if (r->qosconf[q] > 1) {
      dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s]:m:%d c:%u s:%u: qosconf[%d]:%d is not 1 or 0", t, mi, c, s,
                   static_cast<int32_t>(q), static_cast<int32_t>(r->qosconf[q]));
      return -1;
    }
  }
  const bool arq = is_on(r, Q_ARQ), fec = is_on(r, Q_FEC), arc = is_on(r, Q_ARC), syc = is_on(r, Q_SYC),
             ppr = is_on(r, Q_PPR);
  if (r->qosv == QOSV_OTHER && (arq || fec || arc || syc || ppr)) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s]:m:%d c:%u s:%u: Q_ARC,Q_ARQ,Q_FEC,Q_SYC,Q_PPR should be OFF on QOSV_OTHER",
                 t, mi, c, s);
    return -1;
  }
  // Only a warning: the start goes on with the switches as requested.
  if (r->qosv == QOSV_KESTREL_NGN && (arq || fec || arc))
    dblog_printf(TAG, DBLOG_WARNING,
                 "CNFTULO_STARTCHANNEL[%s]:m:%d c:%u s:%u: Q_ARC & Q_ARQ & Q_FEC  may not be ON[KESTREL_NGN]", t, mi, c, s);
  // Q_ARQ depends on Q_SYC for every media type, so this is tested before the rules per type.
  if (!syc && arq) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s]:m:%d c:%u s:%u: Q_ARQ should be OFF when Q_SYC is OFF", t, mi,
                 c, s);
    return -1;
  }
  // What remains depends on the media. Video may use Q_PPR, but only together with Q_ARC; audio
  // may use neither.
  switch (m->media_type) {
    case TULO_MEDIA_VIDEO:
      if (ppr && !arc) {
        dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s]:m:%d c:%u s:%u: Q_PPR should be OFF when Q_ARC is off", t,
                     mi, c, s);
        return -1;
      }
      break;
    case TULO_MEDIA_AUDIO:
      if (ppr) {
        dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s][%d]: Q_PPR is available only for VIDEO/VIDEO2", t, mi);
        return -1;
      }
      if (arc) {
        dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s]:m:%d c:%u s:%u: Q_ARC, Q_PPR should be OFF for AUDIO", t,
                     mi, c, s);
        return -1;
      }
      break;
    default:
      if (ppr) {
        dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s][%d]: Q_PPR is available only for VIDEO/VIDEO2", t, mi);
        return -1;
      }
      // Q_PPR was already refused just above, so the four switches tested here complete the five
      // named in the message.
      if (m->media_type == TULO_MEDIA_FECC && (arc || arq || fec || syc)) {
        dblog_printf(TAG, DBLOG_ERR,
                     "CNFTULO_STARTCHANNEL[%s]:m:%d c:%u s:%u: Q_ARC,Q_ARQ,Q_FEC,Q_SYC,Q_PPR should be OFF for FECC", t,
                     mi, c, s);
        return -1;
      }
      break;
  }
  return 1;
}

// Both sizes are deduced from real arrays, so passing a pointer does not compile.
template <size_t N, size_t M>
void copy_text(char (&dst)[N], const char (&src)[M]) {
  // The destination is at least as large as the source, so no text is cut short.
  static_assert(N >= M);
  // An empty field clears the old text (the copy itself skips length 0):
  // a retried start must not keep what a failed one left.
  dst[0] = '\0';
  // The length is limited to M - 1, so the read stays inside src even when the field has no
  // terminator.
  tulo_strncpy_wnull(dst, static_cast<int32_t>(N), src, static_cast<int32_t>(strnlen(src, M - 1)));
}

// The family of a numeric address, AF_UNSPEC for a name or nothing.
int32_t numeric_family(const char* host) {
  // An empty host is answered here because getaddrinfo needs a host or a service, and no service
  // is given.
  if (host == nullptr || host[0] == '\0') return AF_UNSPEC;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Makes getaddrinfo fail on a host name instead of asking a name server, so the call cannot
  // block on the network.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return AF_UNSPEC;
  const int32_t f = res->ai_family;
  // The family is copied out first, since the result list is gone after this call.
  freeaddrinfo(res);
  return f;
}

// Null for a media id beyond the table as well as for an empty entry; set_common refuses the start
// in both cases.
tulo_codec_info_t* codec_info(tulo_session_t* s, const tulo_media_t* m) {
  return m->media_id < TULO_MEDIA_MAX ? s->p_codec_info[m->media_id] : nullptr;
}

// Step 4 (startchannel_param_set_common).
[[nodiscard]] int32_t set_common(tulo_session_t* s, tulo_media_t* m, const startchannel_param_t* r, bool snd) {
  static constexpr const char* FN = "startchannel_param_set_common";
  // The cname is shared by both directions. It is written only while ch_flg_sndrcv is 0, so
  // starting the second direction keeps the name the first one set.
  if (m->ch_flg_sndrcv.load() == 0) {
    if (r->cname[0] != '\0')
      tulo_strncpy_wnull(m->cname, sizeof m->cname, r->cname, static_cast<int32_t>(strnlen(r->cname, STARTCH_CNAME_SIZE - 1)));
    else
      m->cname[0] = '\0';
  }
  tulo_codec_info_t* ci = codec_info(s, m);
  if (ci == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%s:%d]: no codec information record", FN, mname(m), m->media_id);
    return -1;
  }
  // Claims the codec slot for this direction and keeps its id for release_codec_place. Nothing
  // after this block can fail, which is why startchannel_excute returns directly when this
  // function refuses. A new failing step below would have to release the slot itself.
  if (snd) {
    m->synccod_snd = &ci->snd;
    if (tulo_codec_info_add_snd_media(&ci->snd, m, &m->synccod_snd_id) != 1) return -1;
  } else {
    m->synccod_rcv = &ci->rcv;
    if (tulo_codec_info_add_rcv_media(&ci->rcv, m, &m->synccod_rcv_id) != 1) return -1;
  }

  // These settings belong to the session, not to the media, so every start that gets this far
  // replaces them for the other media of the session too.
  tulo_ses_db_t& db = s->ses_db;
  db.bl_disable_ssrc_check = r->bl_disable_ssrc_check;
  // The no-log mode is stored as 0, so readers of the session record cannot tell it from a request
  // with test mode 0.
  db.testmode = r->testmode == TULO_TESTMODE_NO_LOG ? 0 : r->testmode;
  db.log_intval_s = r->log_intval;
  db.arc_mode = r->arc_mode;
  db.test_loss_value = r->test_loss_ratio;
  db.test_loss_mode = r->bl_remote;
  copy_text(db.conf_dir, r->conf_dir);
  copy_text(db.conf_dir2, r->aux_dir);
  db.bl_burst = 0;
  db.burst_word = 0;
  // Taken from receive requests only; a send start leaves the session's value alone.
  if (!snd) db.syc_iso = r->syc_iso;
  // The ratio is a fraction of 4294967295, so 42949672 is logged as about 0.01, one packet in a
  // hundred.
  if (r->test_loss_ratio != 0)
    dblog_printf(TAG, DBLOG_WARNING, "TULO m:%d c:%u s:%u use TEST_LOSS_MODE!! test_loss_ratio:%lf bl_burst %u",
                 r->hdr.media_index, r->hdr.conn_id, r->flg_sndrcv, r->test_loss_ratio / 4294967295.0, db.bl_burst);

  m->mcu = r->bl_mcu_member;
  m->qosv = r->qosv;
  m->l_port = r->l_port;
  m->r_port = r->r_port;
  m->rtcp_l_port = static_cast<int32_t>(r->rtcp_l_port);
  m->rtcp_r_port = r->rtcp_r_port;
  m->udplite_cscov = r->udplite_cscov;
  m->sock_nonblock = r->sock_nonblock;
  m->bl_send_retry = r->bl_send_retry;
  m->send_timeout_us = r->send_timeout_us;
  m->peer_version = r->peer_version;
  m->bl_snd_tulo_ver = 1;
  m->pkt_rcv_check_mode = r->pkt_rcv_check_mode;
  m->nopkt_rcv_notice_time = r->nopkt_rcv_notice_time;
  // Unlike the checks in validate, an out-of-range mode or a zero notice time is replaced by its
  // default, and the start continues.
  if (m->pkt_rcv_check_mode < 1 || m->pkt_rcv_check_mode > 3) {
    m->pkt_rcv_check_mode = PKT_RCV_CHECK_DEF;
    dblog_printf(TAG, DBLOG_WARNING, "%s: pkt_rcv_check_mode > 0 && <= 3, set def rtp or rtcp mode ", FN);
  }
  if (m->nopkt_rcv_notice_time < 1) {
    m->nopkt_rcv_notice_time = NOPKT_NOTICE_DEF_S;
    dblog_printf(TAG, DBLOG_WARNING, "%s: set nopkt_rcv_notice_time to %u", FN, m->nopkt_rcv_notice_time);
  }
  copy_text(m->mcast_addr, r->mcast_addr);
  copy_text(m->mcast_if_addr, r->mcast_if_addr);
  copy_text(m->mcast_ifname, r->mcast_ifname);
  // The text must be longer than one character, so a single placeholder character does not turn
  // multicast on.
  m->bl_mcast = strnlen(m->mcast_addr, sizeof m->mcast_addr) > 1 ? 1 : 0;
  // A multicast sender uses the group as its remote address. A receiver keeps the remote address
  // from the request even when multicast is on.
  if (m->bl_mcast == 1 && snd)
    copy_text(m->rmt_addr, m->mcast_addr);
  else
    copy_text(m->rmt_addr, r->rmt_addr);
  // Numeric only (no lookup on tuCtrM); media start refuses a name.
  db.bl_ipv6 = numeric_family(m->rmt_addr) == AF_INET6 ? 1 : 0;
  m->bl_lowrate = r->bl_lowrate;
  // Derived from the send parameters alone: either a cipher or an authentication setting is
  // enough. It does not decide whether contexts are created; startchannel_excute looks at the
  // session's bl_srtp for that.
  m->bl_srtp = (r->srtp_snd.rtp_cipher != 0 || r->srtp_snd.rtp_auth != 0) ? 1 : 0;
  return 1;
}

// Step 5 (startchannel_param_create_srtp).
[[nodiscard]] int32_t create_srtp(tulo_session_t* s, tulo_media_t* m, const startchannel_param_t* r, bool snd) {
  static constexpr const char* FN = "startchannel_param_create_srtp";
  // Index 0 holds the context for sending and index 1 the one for receiving. Either direction
  // normally needs both, because RTCP flows against the media as well as with it.
  tulo_usr_cb_t cb = s->p_ctr != nullptr ? s->p_ctr->usr_cb : nullptr;
  void* user = s->p_ctr != nullptr ? s->p_ctr->usr_cb_ctx : nullptr;
  uint32_t rtcp_addlen = 0;
  // A context left by the other direction is reused, so keys in a later request do not replace
  // those of a context that already exists.
  if (m->p_srtp[1] == nullptr) {
    if (rtpstack_srtp_init(&m->p_srtp[1], cb, user) != 1) return -1;
    if (rtpstack_srtp_create(m->p_srtp[1], m->media_id, &r->srtp_rcv) != 1) return -1;
  }
  // srtp_addlen is taken from the context that matches the direction being started. For a sender
  // it later becomes part of hdr_size, so this step has to come before set_snd.
  if (!snd && rtpstack_srtp_get_addlen(m->p_srtp[1], m->media_id, 0, &m->srtp_addlen, &rtcp_addlen) != 1) return -1;
  // For these old peers a receiver creates no send context. Version 0 is outside the range and
  // goes on like a new peer.
  if (!snd && r->peer_version >= 1 && r->peer_version <= PEER_VER_OLD_MAX) {
    dblog_printf(TAG, DBLOG_INFO, "%s[%s:%d] remote ver 0x%08x. not used SRTCP for sending", FN, mname(m), m->media_id,
                 r->peer_version);
    return 1;
  }
  if (m->p_srtp[0] == nullptr) {
    if (rtpstack_srtp_init(&m->p_srtp[0], cb, user) != 1) return -1;
    if (rtpstack_srtp_create(m->p_srtp[0], m->media_id, &r->srtp_snd) != 1) return -1;
  }
  if (snd && rtpstack_srtp_get_addlen(m->p_srtp[0], m->media_id, 1, &m->srtp_addlen, &rtcp_addlen) != 1) return -1;
  m->snd.srtcp_trailer_len = rtcp_addlen;
  return 1;
}

void free_srtp_unless_running(tulo_media_t* m) {
  // Both directions share the contexts, so a failed start must not free them while the other
  // direction still uses them.
  if (m->ch_flg_sndrcv.load() != 0) return;
  // The loop variable is a reference to the array entry. Setting it to null clears the media's
  // pointer, and the next create_srtp then builds a new context.
  for (tulo_srtp_t*& w : m->p_srtp) {
    if (w != nullptr) rtpstack_srtp_fin(w);
    w = nullptr;
  }
}

// Step 6.
void set_qos_modes(tulo_media_t* m, const startchannel_param_t* r) {
  // Copies the raw switches first; the code below then replaces some of them by modes. An entry
  // that no branch touches keeps its requested value.
  for (uint32_t q = 0; q < QMODE_NUM; q++) m->qos[q] = r->qosconf[q];
  if (is_on(r, Q_ARC)) m->qos[Q_ARC] = ARC_QOS_ON;
  const bool v234 = r->qosv == 2 || r->qosv == 3 || r->qosv == 4;
  // Audio gets the duplicate mode. Video with qosv 2, 3 or 4 gets a mode chosen by MCU membership,
  // and with another nonzero qosv the duplicate mode. Any other combination keeps the 1 copied
  // above.
  if (!is_on(r, Q_FEC)) {
    m->qos[Q_FEC] = FEC_QOS_OFF;
  } else if (m->media_type == TULO_MEDIA_AUDIO) {
    m->qos[Q_FEC] = FEC_QOS_DUP;
  } else if (m->media_type == TULO_MEDIA_VIDEO) {
    if (v234)
      m->qos[Q_FEC] = r->bl_mcu_member != 0 ? FEC_QOS_VIDEO : FEC_QOS_VIDEO_MULTI;
    else if (r->qosv != 0)
      m->qos[Q_FEC] = FEC_QOS_DUP;
  }
  if (!is_on(r, Q_SYC)) {
    m->qos[Q_SYC] = 0;
  } else {
    // With Q_SYC on, the mode is 1, except for qosv 3 or 4 outside an MCU, where it is 2. The
    // buffering-time code only tests it for nonzero.
    m->qos[Q_SYC] = 1;
    if (r->qosv == 3 || r->qosv == 4) m->qos[Q_SYC] = r->bl_mcu_member != 0 ? 1 : 2;
    m->sync_value = r->bl_dummy;
  }
  // The value is tested as a signed number, so a negative one also counts as off. When on, the
  // mode is 2 for QOSV_KESTREL_NGN and 1 otherwise.
  if (static_cast<int32_t>(r->qosconf[Q_SHP]) <= 0)
    m->qos[Q_SHP] = 0;
  else
    m->qos[Q_SHP] = r->qosv == QOSV_KESTREL_NGN ? 2 : 1;
  m->rtcp_mode = r->qosv != QOSV_KESTREL_NGN ? 1 : 0;
}

// set_snd adds 1 before dividing by this, so a count of 0 is allowed.
uint32_t same_type_links(const tulo_media_t* m) { return m->n_link; }

// Step 7: the send side. 1, or -1 for a refusal.
[[nodiscard]] int32_t set_snd(tulo_media_t* m, const startchannel_param_t* r) {
  const char* t = mname(m);
  const int mi = m->media_id;
  // Points to the slot that set_common claimed, so it is not null here.
  tulo_codec_snd_t* cs = m->synccod_snd;
  cs->codec_id = static_cast<int32_t>(r->codec_type);
  cs->frame_intval = r->frame_intval;
  // Whole frames per second, rounded down: 33333 us gives 30, while 16667 us gives 59. The test
  // guards the division.
  cs->fps = r->frame_intval != 0 ? 1000000 / r->frame_intval : 0;
  cs->f_range_id = r->f_range_id;
  if (m->media_type == TULO_MEDIA_VIDEO) cs->hm = r->hm;
  if (r->frame_intval == 0 && m->media_type == TULO_MEDIA_FECC) {
    cs->frame_intval = FECC_DEF_INTVAL_US;
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s][%d][1]: or->frame_intval == 0, 2", t, mi);
    return -1;
  }
  // Reads the mode derived by set_qos_modes, not the requested switch. Without parity there is no
  // renumbering; with parity, fec_mode chooses between the two remaining values.
  m->snd.renumbering = !fec_parity(m->qos[Q_FEC])      ? SND_RENUM_NONE
                       : r->fec_mode == FEC_MODE_PLAIN ? SND_RENUM_OFF
                                                       : SND_RENUM_MARTEN;
  m->snd.bl_fec_mode_a = r->fec_mode == FEC_MODE_MARTEN_A ? 1 : 0;
  m->snd.bl_fec_mode_hi = 0;
  m->snd.fix_mfrm_num = r->fix_mfrm_num;

  // The request gives bits per second; the media keeps bytes per second.
  m->snd.max_rate = r->max_rate / 8;
  m->snd.min_rate = r->min_rate / 8;
  // Step mode starts at the minimum rate. Otherwise the start is half the maximum, shared among
  // the links plus one: 8000000 bit/s with one link gives 500000 / 2 = 250000 bytes/s.
  m->snd.init_rate =
      r->arc_mode == ARC_MODE_STEP ? m->snd.min_rate : (r->max_rate / 16) / (same_type_links(m) + 1);
  m->snd.avg_pktsize = AVG_PKTSIZE;
  m->snd.snd_notice_state = -1;
  m->snd.snd_opt = r->snd_opt;
  m->snd.rtp_pltype = static_cast<uint32_t>(r->rtp_pltype);
  m->snd.snd_value_a = r->snd_value_a;
  m->snd.snd_value_b = r->snd_value_b;
  if (m->media_type == TULO_MEDIA_AUDIO) {
    const uint32_t max_bytes = r->max_rate / 8;  // whole bytes per second, then scaled
    // 55 percent of the maximum byte rate: 128000 bit/s is 16000 bytes/s, which gives 8800.
    m->snd.aarc_max = static_cast<uint32_t>(max_bytes * 0.5 * 1.1);
  }
  // 0 and 1 are refused. The field is still set to its largest value first, so it does not keep an
  // older limit.
  if (r->max_pktsize < 2) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s][%d][1]: invalid max_pktsize:%u: -> set 0xffffffff", t, mi,
                 r->max_pktsize);
    m->snd.max_pktsize = 0xFFFFFFFF;
    return -1;
  }
  m->snd.max_pktsize = r->max_pktsize;
  m->snd.adup_num = r->adup_num;
  m->snd.shp_ref_del = r->shp_ref_del;
  m->snd.shp_turbo = r->shp_turbo;
  m->snd.srtp_roc_period = r->srtp_roc_req;
  if (m->media_type == TULO_MEDIA_VIDEO && r->shp_value > 0.0f) {
    m->snd.bl_shp_value = 1;
    m->snd.shp_value = r->shp_value;
  }
  // Needs the frame interval stored above and the Q_SYC mode from set_qos_modes, since both go
  // into the interval offset it computes.
  if (startchannel_param_set_buftime_snd(m, r->buftime) != 1) return -1;
  for (uint32_t i = 0; i < TULO_MEDIA_LOWRATE_PRM_NUM; i++) m->snd.lowrate_prm[i] = r->lowrate_prm[i];

  // Bytes of each packet that are not payload: SRTP overhead, RTP header and FEC header. It must
  // be complete before the packet size is split below.
  m->snd.hdr_size = m->srtp_addlen + RTP_HDR;
  m->snd.hdr_size += rtpchannel_fec_get_hdr_size(m);
  uint32_t size = r->rtp_pktsize;
  // Too large a size is reduced to 1500 and the start continues.
  if (size > PKTSIZE_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_SET_PKTSIZE[%s:%d][%d]: invalid rtp_pktsize(too big):%u -> %u (continue)", t, mi,
                 m->connect_id, size, PKTSIZE_MAX);
    size = PKTSIZE_MAX;
  }
  // Both branches keep rtp_pktsize equal to hdr_size plus plsize. With hdr_size 22, a size of 1400
  // leaves 1378 for payload, while 200 is raised to 278 with a payload of 256. Comparing before
  // subtracting also keeps the unsigned difference from wrapping.
  if (m->snd.hdr_size + PLSIZE_MIN < size) {
    m->snd.rtp_pktsize = size;
    m->snd.plsize = size - m->snd.hdr_size;
  } else {
    m->snd.plsize = PLSIZE_MIN;
    m->snd.rtp_pktsize = m->snd.hdr_size + PLSIZE_MIN;
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_SET_PKTSIZE[%s:%d][%d]: invalid rtp_pktsize(too small):%u -> %u (continue)", t,
                 mi, m->connect_id, size, m->snd.rtp_pktsize);
  }
  return 1;
}

// Step 8: the receive side.
[[nodiscard]] int32_t set_rcv(tulo_session_t* s, tulo_media_t* m, const startchannel_param_t* r) {
  const char* t = mname(m);
  const int mi = m->media_id;
  tulo_codec_rcv_t* cr = m->synccod_rcv;
  if (m->media_type == TULO_MEDIA_VIDEO) cr->hm = r->hm;
  cr->codec_id = static_cast<int32_t>(r->codec_type);
  cr->frame_intval = r->frame_intval;
  cr->fps = r->frame_intval != 0 ? 1000000 / r->frame_intval : 0;
  cr->f_range_id = r->f_range_id;
  if (r->frame_intval == 0 && m->media_type != TULO_MEDIA_FECC) {
    if (m->media_type == TULO_MEDIA_VIDEO) {
      cr->frame_intval = VIDEO_DEF_INTVAL_US[r->f_range_id <= 4 ? r->f_range_id : 0];
      dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s][%d][2]: or->frame_intval == 0, change1 ->intval:%d", t, mi,
                   static_cast<int32_t>(cr->frame_intval));
    } else {
      cr->frame_intval = AUDIO_DEF_INTVAL_US;
      dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s][%d][2]: or->frame_intval == 0, change2 ->intval:%d", t, mi,
                   static_cast<int32_t>(cr->frame_intval));
    }
    return -1;
  }
  // 64-bit: reorder_num x 11,248,000 overflows 32 bits from 382 packets.
  uint64_t delay_ms = 0;
  if (m->media_type == TULO_MEDIA_VIDEO) {
    // Checked here because the maximum rate is the divisor in the next step.
    if (r->max_rate == 0) {
      dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s][%d]: dont set init_maxrate", t, mi);
      return -1;
    }
    // Time that reorder_num average packets take at the maximum rate. 32 packets at 10000000 bit/s
    // give 359936000 / 10000000 = 35 ms, rounded down.
    delay_ms = static_cast<uint64_t>(r->reorder_num) * REORDER_BITS_PER_PKT_MS / r->max_rate;
  } else {
    // Only FECC can still have a zero interval at this point; the other types were refused above.
    if (r->frame_intval == 0) {
      dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s][%d]: dont set frame_intval", t, mi);
      return -1;
    }
    // Counts one packet per frame interval: 10000 us and 5 packets give 50 ms. The interval is cut
    // to whole milliseconds first, so anything below 1000 us counts as 0.
    delay_ms = static_cast<uint64_t>(r->frame_intval / 1000) * r->reorder_num;
  }
  // Waiting longer than the timeout would be pointless, so the timeout is the upper limit. The cap
  // is applied before the value is narrowed to 32 bits.
  if (delay_ms > r->reorder_timeout_ms) delay_ms = r->reorder_timeout_ms;
  m->rcv.reorder_num = r->reorder_num;
  m->rcv.reorder_timeout_ms = r->reorder_timeout_ms;
  m->rcv.reorder_delay_ms = static_cast<uint32_t>(delay_ms);

  uint32_t arq = 0;
  // The mode follows the peer version. Exactly 0x01010000 gives 1 and has to be tested before the
  // old range that contains it, where the rest give 0. Version 0 and versions from 0x01020000 give
  // 5, and from 0x02030000 the extra 0x10 makes it 0x15.
  if (m->qos[Q_ARQ] != 0) {
    const uint32_t v = r->peer_version;
    if (v == PEER_VER_ARQ1)
      arq = 1;
    else if (v >= 1 && v <= PEER_VER_OLD_MAX)
      arq = 0;
    else if (v == 0 || v >= PEER_VER_ARQ_FULL)
      arq = 5;
    if (v >= PEER_VER_DEPTH) arq += 0x10;
  }
  m->rcv.arq_mode = arq;
  // Tests bits 4 and 5 of the mode: 0x15 gives a depth of 10, while 0, 1 and 5 give 3.
  m->rcv.reorder_depth = (arq & 0x30) == 0x10 ? 10 : 3;
  dblog_printf(TAG, DBLOG_INFO,
               "CNFTULO_STARTCHANNEL[%s]    m:%d c:%u s:%u reorder_num:%u reorder_delay_ms:%u reorder_timeout_ms:%u "
               "arq_mode:0x%02x",
               t, mi, m->connect_id, r->flg_sndrcv, m->rcv.reorder_num, m->rcv.reorder_delay_ms,
               m->rcv.reorder_timeout_ms, m->rcv.arq_mode);
  // Limited to the number of destinations the media has room for, since the count bounds the loops
  // over them.
  m->rcv.n_dst = r->n_dst < TULO_MEDIA_DST_NUM ? r->n_dst : TULO_MEDIA_DST_NUM;
  // Comes after n_dst and reorder_delay_ms are stored: the first decides how many destinations get
  // a time, the second is added to the default time.
  if (startchannel_param_set_buftime_rcv(m, r->buftime, r->buftime_e) != 1) return -1;
  m->rcv.bl_fir_req = r->bl_fir_req;
  m->rcv.rtp_pltype_rcv = static_cast<uint32_t>(r->rtp_pltype);
  m->rcv.syn_rtpts_update_intval_ms = r->syn_rtpts_update_intval_ms;
  m->rcv.srtp_roc_req = r->srtp_roc_req;
  s->ses_db.syc_iso = r->syc_iso;
  m->rcv.dec_id = 0xFF;
  dblog_printf(TAG, DBLOG_INFO,
               "CNFTULO_STARTCHANNEL[%s]    m:%u c:%u fix_buftime_bo_ms:%u,%u psfb_intval_offset_us:%u "
               "syn_rtpts_update_intval_ms:%u srtp_roc_req:%d",
               t, static_cast<unsigned>(mi), m->connect_id, m->rcv.rcv_buftime_ms[0], m->rcv.rcv_buftime_ms[1],
               m->rcv.p_ireq_prm != nullptr ? m->rcv.p_ireq_prm->psfb_intval_offset_us : 0,
               m->rcv.syn_rtpts_update_intval_ms, static_cast<int32_t>(m->rcv.srtp_roc_req));
  return 1;
}

// Runs after the side-specific setup, so it can show derived values. The second line prints the
// switches as requested and the third the modes derived from them; comparing the two shows what
// set_qos_modes changed.
void log_summary(const tulo_session_t* s, const tulo_media_t* m, const startchannel_param_t* r, bool snd) {
  const char* t = mname(m);
  const int mi = m->media_id;
  const unsigned c = m->connect_id;
  const unsigned f = r->flg_sndrcv;
  dblog_printf(TAG, DBLOG_INFO,
               "CNFTULO_STARTCHANNEL1[%s]   m:%d c:%u s:%u ccid:%u lp:%u cn:%s ad:%s rp:%d cd:%u hm:%u fi:%u fr:%d ma:%u",
               t, mi, c, f, r->hdr.stream_id, r->l_port, m->cname, m->rmt_addr, static_cast<int32_t>(r->r_port),
               r->codec_type, r->hm, r->frame_intval, static_cast<int32_t>(r->f_range_id), r->max_rate);
  // Large enough for the ten digits of the largest 32-bit value and the terminator.
  char mp[16];
  if (r->max_pktsize == STARTCH_MAX_PKTSIZE_AUTO)
    snprintf(mp, sizeof mp, "auto");
  else
    snprintf(mp, sizeof mp, "%u", r->max_pktsize);
  dblog_printf(TAG, DBLOG_INFO,
               "CNFTULO_STARTCHANNEL2[%s]   m:%d c:%u s:%u mi:%u bf:%u bfe:%u mp:%s pr:%u rod:%u mcu:%u qosv:%u arq:%d "
               "fec:%d arc:%d shp:%d syc:%d ppr:%d syc_iso:%d",
               t, mi, c, f, r->min_rate, r->buftime, r->buftime_e, mp, r->snd_opt, r->reorder_num, r->bl_mcu_member,
               r->qosv, static_cast<int32_t>(r->qosconf[Q_ARQ]), static_cast<int32_t>(r->qosconf[Q_FEC]),
               static_cast<int32_t>(r->qosconf[Q_ARC]), static_cast<int32_t>(r->qosconf[Q_SHP]),
               static_cast<int32_t>(r->qosconf[Q_SYC]), static_cast<int32_t>(r->qosconf[Q_PPR]),
               static_cast<int32_t>(r->syc_iso));
  dblog_printf(TAG, DBLOG_INFO, "TULO m:%d c:%u s:%u testmode:%d bl_disable_ssrc_check:%d test_loss_value:%u", mi, c, f,
               static_cast<int32_t>(s->ses_db.testmode), static_cast<int32_t>(s->ses_db.bl_disable_ssrc_check),
               s->ses_db.test_loss_value);
  // synccod_snd is set by a send start, so these fields are read for that direction only.
  if (snd) {
    dblog_printf(TAG, DBLOG_INFO, "TULO m:%d c:%u s:%u ssrc:%u rtp_pltype:%d pktsize:%u plsize:%u", mi, c, f,
                 m->synccod_snd->ssrc, static_cast<int32_t>(m->snd.rtp_pltype), m->snd.rtp_pktsize, m->snd.plsize);
    dblog_printf(TAG, DBLOG_INFO, "TULO m:%d c:%u s:%u adup_num:%u shp_ref_del:%d shp_turbo:%.2f srtp_roc_period:%d", mi,
                 c, f, m->snd.adup_num, static_cast<int32_t>(m->snd.shp_ref_del), static_cast<double>(m->snd.shp_turbo),
                 static_cast<int32_t>(m->snd.srtp_roc_period));
  }
  dblog_printf(TAG, DBLOG_INFO,
               "CNFTULO_STARTCHANNEL3[%s]   m:%d c:%u s:%u qos_mode(dep_qosv) mcu:%u qosv:%u arq:%d fec:%d arc:%d shp:%d "
               "syc:%d ppr:%d rtcp_mode:%d",
               t, mi, c, f, m->mcu, m->qosv, static_cast<int32_t>(m->qos[Q_ARQ]), static_cast<int32_t>(m->qos[Q_FEC]),
               static_cast<int32_t>(m->qos[Q_ARC]), static_cast<int32_t>(m->qos[Q_SHP]),
               static_cast<int32_t>(m->qos[Q_SYC]), static_cast<int32_t>(m->qos[Q_PPR]),
               static_cast<int32_t>(m->rtcp_mode));
}

// A start that does not run leaves no codec-information place behind, so a
// later start of the side finds the slot free again.
void release_codec_place(tulo_media_t* m, bool snd) {
  // refused only for a slot already free
  if (snd && m->synccod_snd != nullptr) (void)tulo_codec_info_del_snd_media(m->synccod_snd, m->synccod_snd_id);
  // refused only for a slot already free
  if (!snd && m->synccod_rcv != nullptr) (void)tulo_codec_info_del_rcv_media(m->synccod_rcv, m->synccod_rcv_id);
}

}  // namespace

// Sets the sender's buffering time in milliseconds and derives the request interval offset from
// it. 0 selects the default for the codec slot's f_range_id; other values must be 50 to 11000 or
// the call is refused before anything is changed.
int32_t startchannel_param_set_buftime_snd(tulo_media_t* m, uint32_t buftime_ms) {
  static constexpr const char* FN = "startchannel_param_set_buftime_snd";
  if (m == nullptr) return -1;
  uint32_t ms = buftime_ms;
  if (ms == 0) {
    const uint32_t f = m->synccod_snd != nullptr ? m->synccod_snd->f_range_id : 0;
    ms = STARTCH_DEF_BUFTIME_MS[f < 5 ? f : 0];
  } else if (ms > BUFTIME_MAX_MS) {
    dblog_printf(TAG, DBLOG_ERR, "startchannel_param_set_buftime: exceed maximum buftime %u(ms)", ms);
    return -1;
  } else if (ms < BUFTIME_MIN_MS) {
    dblog_printf(TAG, DBLOG_ERR, "startchannel_param_set_buftime: too small buftime %u(ms)", ms);
    return -1;
  }
  // At most 11000 x 1000 for a requested time, which fits easily in 32 bits.
  m->snd.buftime_us = ms * 1000;
  tulo_media_send_configure(m);
  ireq_prm_t* ir = m->snd.p_ireq_prm;
  if (ir == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%s:%u]: p_media->snd.p_ireq_prm is NULL", FN, mname(m), m->media_id);
    return -1;
  }
  const uint32_t intval = m->synccod_snd != nullptr ? m->synccod_snd->frame_intval : 0;
  ir->multiplier = 2;
  // Two frame intervals, plus the buffering time when Q_SYC is on. With 500 ms and 16667 us that
  // is 533334 us, or 33334 us with Q_SYC off. The factor 2 is the multiplier stored just above, so
  // the two must change together.
  ir->psfb_intval_offset_us = (m->qos[Q_SYC] != 0 ? m->snd.buftime_us.load() : 0) + 2 * intval;
  // With no sender object yet, the stored time is enough. An existing one is given the new value
  // at once.
  if (m->snd.p_sender != nullptr) {
    // The ring buffer covers one second more than the buffering time, up to its cap: 500 ms gives
    // 1500, while 10500 ms gives 11000.
    const uint32_t rb_ms = m->snd.buftime_us / 1000 + 1000;
    m->snd.p_sender->set_buftime(m, m->snd.buftime_us,
                                 static_cast<uint16_t>(rb_ms < RINGBUF_TIME_MAX_MS ? rb_ms : RINGBUF_TIME_MAX_MS));
  }
  return 1;
}

// Sets the buffering time of destination 0 and, with several destinations, the shorter time of the
// others. Unlike the send variant, it also checks the range of a default time, because the reorder
// delay has been added to it.
int32_t startchannel_param_set_buftime_rcv(tulo_media_t* m, uint32_t buftime_ms, uint32_t buftime_e_ms) {
  static constexpr const char* FN = "startchannel_param_set_buftime_rcv";
  if (m == nullptr) return -1;
  uint32_t ms = buftime_ms;
  if (ms == 0) {
    const uint32_t f = m->synccod_rcv != nullptr ? m->synccod_rcv->f_range_id : 0;
    // The reorder delay comes on top of the default, so waiting for late packets does not eat into
    // the buffer. A time given in the request is used as it is.
    ms = STARTCH_DEF_BUFTIME_MS[f < 5 ? f : 0] + m->rcv.reorder_delay_ms;
  }
  if (ms > BUFTIME_MAX_MS) {
    dblog_printf(TAG, DBLOG_ERR, "startchannel_param_set_buftime: exceed maximum buftime %u(ms)", ms);
    // The nearest limit is stored, but the call still fails, and with it the start that made it.
    m->rcv.rcv_buftime_ms[0] = BUFTIME_MAX_MS;
    return -1;
  }
  if (ms < BUFTIME_MIN_MS) {
    dblog_printf(TAG, DBLOG_ERR, "startchannel_param_set_buftime: too small buftime %u(ms)", ms);
    m->rcv.rcv_buftime_ms[0] = BUFTIME_MIN_MS;
    return -1;
  }
  m->rcv.rcv_buftime_ms[0] = ms;
  const uint32_t n = m->rcv.n_dst < TULO_MEDIA_DST_NUM ? m->rcv.n_dst : TULO_MEDIA_DST_NUM;
  // Destinations from 1 on share buftime_e_ms, which must be strictly smaller. With three
  // destinations, 500 and 200 give 500, 200, 200. With a single destination the value is ignored.
  if (n >= 2) {
    if (buftime_e_ms >= ms) {
      dblog_printf(TAG, DBLOG_ERR,
                   "startchannel_param_set_buftime: extra fast receiver buffering time [%d] must be less than original "
                   "receiver buffering time [%d]",
                   static_cast<int32_t>(buftime_e_ms), static_cast<int32_t>(ms));
      return -1;
    }
    for (uint32_t d = 1; d < n; d++) m->rcv.rcv_buftime_ms[d] = buftime_e_ms;
  }
  ireq_prm_t* ir = m->rcv.p_ireq_prm;
  if (ir == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%s:%u]: p_media->rcv.p_ireq_prm is NULL", FN, mname(m), m->media_id);
    return -1;
  }
  const uint32_t intval = m->synccod_rcv != nullptr ? m->synccod_rcv->frame_intval : 0;
  // The offset uses destination 0's time. With 500 ms and 16667 us it is 500000 + 100002 = 600002
  // us with Q_SYC on, and 7 x 16667 = 116669 us with it off. Each factor equals the multiplier
  // stored beside it.
  if (m->qos[Q_SYC] != 0) {
    ir->multiplier = 6;
    ir->psfb_intval_offset_us = ms * 1000 + 6 * intval;
  } else {
    ir->multiplier = 7;
    ir->psfb_intval_offset_us = 7 * intval;
  }
  return 1;
}

// Runs the steps of a start in order and returns 1 or -1. It sends no acknowledgement itself;
// tulo_trans_startchannel turns the result into one.
int32_t startchannel_excute(tulo_session_t* s, tulo_media_t* m, startchannel_param_t* r) {
  if (s == nullptr || m == nullptr || r == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  // Changes the record in place, before its text fields are copied or logged as strings.
  startchannel_param_terminate_texts(r);
  if (validate(m, r) != 1) return -1;
  const char* t = mname(m);
  const uint32_t side = r->flg_sndrcv & 3;
  const bool snd = side == TULO_MEDIA_SND;
  dblog_printf(TAG, DBLOG_INFO, "CNFTULO_STARTCHANNEL[%s]    m:%d c:%u s:%u INITIATED", t, m->media_id, m->connect_id,
               r->flg_sndrcv);
  // A direction that is already running is refused before set_common, which would otherwise
  // overwrite the running channel's settings. The opposite direction may be running.
  if (snd && tulo_media_is_snd(m)) {
    dblog_printf(TAG, DBLOG_WARNING, "CNFTULO_STARTCHANNEL[%s][%d]: flg_sndrcv:%u sender already exists", t,
                 m->media_id, r->flg_sndrcv);
    return -1;
  }
  if (!snd && tulo_media_is_rcv(m)) {
    dblog_printf(TAG, DBLOG_WARNING, "CNFTULO_STARTCHANNEL[%s][%d]: flg_sndrcv:%u receiver already exists", t,
                 m->media_id, r->flg_sndrcv);
    return -1;
  }
  if (set_common(s, m, r, snd) != 1) return -1;
  // Common way out once the codec slot is held. Any step added below has to leave through it, or a
  // later start of this direction would find the slot taken.
  const auto failed = [&]() {
    release_codec_place(m, snd);
    free_srtp_unless_running(m);
    return -1;
  };
  if (s->ses_db.bl_srtp != 0 && create_srtp(s, m, r, snd) != 1) return failed();
  // Must come before the side-specific setup, which reads the derived modes for renumbering, the
  // ARQ mode and the buffering offset.
  set_qos_modes(m, r);
  // Each arm of the conditional is a failure test of its own, so only the setup for the requested
  // direction runs.
  if (snd ? set_snd(m, r) != 1 : set_rcv(s, m, r) != 1) return failed();
  log_summary(s, m, r, snd);
  long sec = 0, usec = 0;
  now_parts(&sec, &usec);
  logpkt_line(m, side, "%ld.%06ld  CNFTULO_STARTCHANNEL[%s]    m:%d c:%u s:%u INITIATED\n", sec, usec, t, m->media_id,
              m->connect_id, r->flg_sndrcv);
  // Last, because the channel's settings have to be in place before it runs. A failure here is
  // undone like one in the earlier steps.
  if (tulo_media_start(m, side, r->srtp_snd.ssrc, r->srtp_rcv.ssrc) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s] m:%d c:%u s:%u : rtpchannel_start:error", t, m->media_id,
                 m->connect_id, r->flg_sndrcv);
    return failed();
  }
  return 1;
}

// Entry point for the start message. A message that cannot be unpacked returns -1 without an
// answer, since there is no header to address one with.
int32_t tulo_trans_startchannel(tulo_obj_t* arg, tulo_obj_t* prms) {
  tulo_channel_msg_t cm;
  if (TULO_SESSION_CHANNEL_MSG(TAG, arg, prms, &cm) != 1) return -1;
  auto [s, in, hdr] = cm;
  // Any record that names a media gets its answer, also when refused here.
  startchannel_param_t rec = cm.record<startchannel_param_t>();
  // Built from the request's header, because the media is not known yet. The final answer uses the
  // media's own word and connection id instead.
  const uint16_t mw = tulo_media_word(hdr->media_type, hdr->media_index);
  if (tulo_msgid_check(TAG, in->msgid, in->src_task_id, in->dst_task_id, in->size) != 1)
    return send_ack(s, mw, hdr->conn_id, &rec, -1, nullptr);
  // Only connection id 0 is accepted; the refusal echoes the id that was sent.
  if (hdr->conn_id != 0) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s]  m:%d c:%u s:%u  invalid cid ", tname(hdr->media_type),
                 hdr->media_index, hdr->conn_id, rec.flg_sndrcv);
    return send_ack(s, mw, hdr->conn_id, &rec, -1, nullptr);
  }
  // Checked before the index is used to look up the media.
  if (hdr->media_index >= TULO_MEDIA_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "CNFTULO_STARTCHANNEL[%s] invalid channel  m:%d c:%u s:%u  invalid media_id: ",
                 tname(hdr->media_type), hdr->media_index, hdr->conn_id, rec.flg_sndrcv);
    return send_ack(s, mw, hdr->conn_id, &rec, -1, nullptr);
  }
  tulo_media_t* m = tulo_session_get_media(s, hdr->media_index);
  if (m == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return send_ack(s, mw, hdr->conn_id, &rec, -1, nullptr);
  }
  // Works on the local copy of the record, so terminating its texts does not alter the received
  // message.
  const int32_t result = startchannel_excute(s, m, &rec);
  // Passing the media here also puts the result in the packet log, for a failed start as well as a
  // successful one.
  return send_ack(s, tulo_media_get_word(m), m->connect_id, &rec, result, m);
}
