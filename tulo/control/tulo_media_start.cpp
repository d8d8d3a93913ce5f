#include "tulo/control/tulo_media_start.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_fo_snd.h"
#include "tulo/control/tulo_lowrate.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_media_stat.h"
#include "tulo/control/tulo_media_tick.h"
#include "tulo/control/tulo_session.h"
#include "tulo/control/tulo_trans_pktdata.h"
#include "tulo/media/arc/rtpchannel_arc.h"
#include "tulo/media/arc/snd_total_rate.h"
#include "tulo/media/cond/rtcprecv_cond.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/arq/rtpchannel_arq.h"
#include "tulo/media/buf/rtcpbuf.h"
#include "tulo/media/fec/rtpchannel_fec.h"
#include "tulo/media/recv/fwbuf.h"
#include "tulo/media/recv/rcvbuf.h"
#include "tulo/media/recv/reorderbuf.h"
#include "tulo/media/recv/rtprecv.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtcprecv.h"
#include "tulo/rtp/rtcpsend.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/rtp/rtpstack_srtp.h"
#include "tulo/rtp/tulo_srtp.h"
#include "tulo/rtp/tulo_rtp_ts.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/recvdb.h"
#include "tulo/runtime/tulo_codec_info.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo/runtime/tusock.h"

namespace {

constexpr const char* TAG = "TU_MEDIA";
constexpr uint32_t CNAME_MAX = 100;
constexpr uint32_t RINGBUF_TIME_MAX_MS = 11000;
constexpr uint32_t ARC_LOSS_TIMEOUT_US = 33367;
constexpr uint8_t MCU_LOCAL = TULO_MCU_LOCAL;

struct codec_pt_t {
  uint8_t pt;
  uint32_t clock;
};
constexpr codec_pt_t CODEC_PT[28] = {
    {0, 0},      {8, 8000},   {0, 8000},   {9, 8000},    {4, 8000},   {15, 8000},  {121, 16000},
    {18, 8000},  {18, 8000},  {18, 8000},  {18, 8000},   {98, 48000}, {97, 32000}, {98, 96000},
    {98, 96000}, {98, 48000}, {98, 48000}, {31, 90000},  {34, 90000}, {105, 90000}, {96, 90000},
    {100, 8000}, {96, 90000}, {98, 96000}, {11, 90000},  {98, 48000}, {26, 90000}, {106, 90000},
};

const char* name(const tulo_media_t* m) { return tulo_media_name(m->media_type); }
bool is_video(const tulo_media_t* m) { return m->media_type == TULO_MEDIA_VIDEO; }
bool is_audio(const tulo_media_t* m) { return m->media_type == TULO_MEDIA_AUDIO; }
bool is_fecc(const tulo_media_t* m) { return m->media_type == TULO_MEDIA_FECC; }

tulo_ctr_ctx_t* ctr(const tulo_media_t* m) { return m->p_ctr; }
tulo_evq_t* evq(const tulo_media_t* m) { return m->p_ctr != nullptr ? m->p_ctr->evq : nullptr; }

// A FEC encoder runs for this media's codec slot (video bonding modes too).
bool counts_fec_snd(const tulo_media_t* m) {
  return m->snd.p_fecenc.ptr != nullptr || (is_video(m) && fec_bonded(m->qos[Q_FEC]));
}
bool counts_fec_rcv(const tulo_media_t* m) {
  return m->rcv.rcv_fec.ptr != nullptr || (is_video(m) && fec_bonded(m->qos[Q_FEC]));
}

// Numeric only: tuCtrM runs the 1 ms loop of every media, and a name
// lookup can stall for seconds. The host resolves names before the start.
[[nodiscard]] int32_t resolve(const tulo_media_t* m, uint32_t port, tulo_addrinfo_t* out) {
  char serv[16];
  snprintf(serv, sizeof serv, "%u", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int gai = getaddrinfo(m->rmt_addr, serv, &hints, &res);
  if (gai != 0 || res == nullptr) {
    dblog_printf(TAG, DBLOG_ERR,
                 "tulo_media_start: tulo_get_addrinfo failed: rmt_addr %s rmt_port %s (%s; only numeric addresses are "
                 "resolved here)",
                 m->rmt_addr, serv, gai_strerror(gai));
    if (res != nullptr) freeaddrinfo(res);
    return -1;
  }
  if (res->ai_next != nullptr) dblog_printf(TAG, DBLOG_WARNING, "tulo_media_start: tulo_get_addrinfo :get several results");
  memset(out, 0, sizeof *out);
  const size_t n = res->ai_addrlen < sizeof out->addr ? res->ai_addrlen : sizeof out->addr;
  memcpy(out->addr, res->ai_addr, n);
  out->family = res->ai_family;
  out->addrlen = n;
  freeaddrinfo(res);
  return 1;
}

// The channel's receive callbacks, fn(media, record), handed to the
// receive path.
int32_t cb_deliver(void* ctx, void* rec) {
  auto* d = static_cast<rtpstack_deliver_t*>(rec);
  if (ctx == nullptr || d == nullptr || d->slot == nullptr) return -1;
  const uint32_t len = d->len != nullptr ? *d->len : d->slot->len;
  if (len > sizeof d->slot->buf) return -1;
  rtprecv_parse_rtppkt(static_cast<tulo_media_t*>(ctx), d->slot->buf, static_cast<int32_t>(len));
  return 1;
}
int32_t cb_collision(void* ctx, void* rec) {
  auto* c = static_cast<rtpstack_ssrc_chg_t*>(rec);
  if (ctx == nullptr || c == nullptr) return -1;
  return rtcprecv_rtp_ssrc_collision(static_cast<tulo_media_t*>(ctx), &c->new_ssrc);
}
int32_t cb_addr_changed(void* ctx, void* rec) {
  if (ctx == nullptr || rec == nullptr) return -1;
  return rtprecv_rmt_addr_changed_callback(static_cast<tulo_media_t*>(ctx), static_cast<const sockaddr*>(rec));
}
int32_t cb_srtp_fail(void* ctx, void* rec) {
  auto* f = static_cast<rtpstack_srtp_fail_t*>(rec);
  if (ctx == nullptr || f == nullptr || f->slot == nullptr || f->slot->len > sizeof f->slot->buf) return -1;
  rtprecv_srtp_notice_t n{f->rejected, f->roc_req, f->slot->buf, static_cast<int32_t>(f->slot->len)};
  return rtprecv_srtp_removed_callback(static_cast<tulo_media_t*>(ctx), &n);
}

[[nodiscard]] int32_t register_fd(tulo_media_t* m, rtp_rtcp_cmn_t** pp, tulo_ev_cb_t cb) {
  tulo_ev_obj_t ev{};
  // The event's record is the socket's pointer slot itself.
  const tulo_obj_t module{pp, sizeof(rtp_rtcp_cmn_t*)};  // NOLINT(bugprone-sizeof-expression)
  const tulo_obj_t none{nullptr, 0};
  if (tulo_ev_set_event(&ev, cb, &module, &none) != 1) return -1;
  return tulo_evq_register_fd(evq(m), rtpstack_get_socket(*pp), 0, &ev, nullptr,
                              ctr(m) != nullptr ? ctr(m)->dblog : nullptr);
}

void unregister_fd(tulo_media_t* m, rtp_rtcp_cmn_t* h) {
  // refused only for a socket never registered
  if (h != nullptr && evq(m) != nullptr) (void)tulo_evq_unregister_fd(evq(m), rtpstack_get_socket(h));
}

[[nodiscard]] int32_t register_periodic(tulo_media_t* m, tulo_ev_cb_t cb, uint32_t period_us, tulo_evq_event_id_t* id) {
  tulo_ev_obj_t ev{};
  const tulo_obj_t module{m, sizeof(tulo_media_t)};
  const tulo_obj_t none{nullptr, 0};
  tulo_ev_set_event(&ev, cb, &module, &none);
  tulo_evq_time_info_t ti;
  tulo_evq_set_time_info(&ti, TUEVQ_TYPE_PERIODIC, nullptr, period_us);
  return tulo_evq_register_event(evq(m), &ti, &ev, nullptr, id);
}

// The slow events of one connection's media keep one phase, so that they
// share a wake-up: a media started after another has its first tick sooner
// than a period by the time between the starts.
void share_slow_phase(tulo_media_t* m) {
  if (m->p_conn == nullptr || m->ev_slow.unit == TUEVQ_UNIT_NONE) return;
  tmv now{}, due{};
  tmv_get(&now);
  for (tulo_media_t* o : m->p_conn->p_media) {
    if (o == nullptr || o == m || o->ev_slow.unit == TUEVQ_UNIT_NONE) continue;
    if (tulo_evq_get_due(evq(m), &o->ev_slow, &due) != 1) continue;
    while (tmv_cmp(&due, &now) <= 0) tmv_add_usec(&due, TULO_MEDIA_SLOW_EV_US, &due);
    (void)tulo_evq_set_due(evq(m), &m->ev_slow, &due);  // refused only for an event not registered: then nothing is due
    return;
  }
}

void unregister_events(tulo_media_t* m) {
  for (tulo_evq_event_id_t* id : {&m->ev_fd, &m->ev_periodic, &m->ev_slow, &m->ev_wake})
    // refused only for an id already gone
    if (id->unit != TUEVQ_UNIT_NONE && evq(m) != nullptr) (void)tulo_evq_unregister_event(evq(m), id);
}

// Leaves the group, closes both channels with their events and frees the
// RTCP session and the SRTP wrappers.
void close_network(tulo_media_t* m) {
  // a refused leave is logged; closing the socket ends the membership
  if (m->bl_mcast != 0 && m->p_rtp != nullptr)
    (void)rtpstack_mcast_sockopt_stop(m->p_rtp, m->p_rtcp, RTPSTK_MCAST_JOIN);
  if (m->p_rtcp != nullptr) {
    unregister_fd(m, m->p_rtcp);
    rtpstack_rtcpclose(&m->p_rtcp);
  }
  if (m->p_rtp != nullptr) {
    unregister_fd(m, m->p_rtp);
    rtpstack_rtpclose(&m->p_rtp);
  }
  if (m->p_rtcp_s != nullptr) rtcp_fin(m->p_rtcp_s);
  m->p_rtcp_s = nullptr;
  m->start_time = tmv{};
  for (tulo_srtp_t*& w : m->p_srtp) {
    if (w != nullptr) rtpstack_srtp_fin(w);
    w = nullptr;
  }
  unregister_events(m);
}

// Opens the RTCP session, both channels, their events, ToS, multicast and
// the periodic events. On failure whatever it opened is closed again.
[[nodiscard]] int32_t open_network(tulo_media_t* m, uint32_t flg, uint32_t own_ssrc, uint32_t rmt_ssrc) {
  tulo_ses_db_t* db = m->p_ses_db;
  if (m->cname[0] == '\0') {
    // The record always carries a CNAME; without a socket yet the builder
    // gives the prefix alone.
    snprintf(m->cname, CNAME_MAX, "kiv@");
  }
  ostack_params prm{};
  prm.media_word = tulo_media_get_word(m);
  prm.bl_disable_ssrc_check = db->bl_disable_ssrc_check;
  prm.nonblock = m->sock_nonblock;
  prm.snd_retry = m->bl_send_retry;
  prm.learn_addr = (m->r_port == TULO_MEDIA_PORT_LEARN || m->rtcp_r_port == TULO_MEDIA_PORT_LEARN) ? 1 : 0;
  prm.udplite_cscov = m->udplite_cscov;
  prm.snd_timeout_us = m->send_timeout_us;

  if (m->rtcp_r_port != 0) {
    uint32_t ssrc = 0;
    if ((flg & TULO_MEDIA_SND) != 0 && m->synccod_snd != nullptr)
      ssrc = m->synccod_snd->ssrc;
    else
      ssrc = own_ssrc != 0 ? own_ssrc : static_cast<uint32_t>(random() & 0x7FFFFFFF) + 1;
    m->p_rtcp_s = rtcp_init(ssrc, m->media_type, m->cname, db->bl_disable_ssrc_check, m->rtcp_intval_us);
    if (m->p_rtcp_s == nullptr) {
      dblog_printf(TAG, DBLOG_ERR, "tulo_media_start[%s][%u]: rtcp_init error", name(m), m->connect_id);
      return -1;
    }
  }

  const uint32_t sbuf = TULO_MEDIA_SND_SOCKBUF;
  const uint32_t rbuf = is_video(m) ? TULO_MEDIA_RCV_SOCKBUF_VIDEO : TULO_MEDIA_RCV_SOCKBUF_OTHER;
  if (m->r_port == TULO_MEDIA_PORT_LEARN) {
    m->r_port = 0;
    prm.learn_addr = 1;
  }
  tulo_addrinfo_t rmt{};
  const bool have_rmt = m->rmt_addr[0] != '\0';
  if (have_rmt && resolve(m, m->r_port, &rmt) != 1) return close_network(m), -1;
  const auto send_fn = reinterpret_cast<rtpstack_send_fn_t>(ctr(m) != nullptr ? ctr(m)->channel_cb : nullptr);
  const uint32_t loss = db->test_loss_value;
  const uint32_t loss_mode = db->test_loss_mode;
  uint16_t l_port = static_cast<uint16_t>(m->l_port);
  uint32_t fd = 0;
  if (rtpstack_rtpopen(&prm, &m->p_rtp, m->connect_id, &l_port, have_rmt ? reinterpret_cast<sockaddr*>(rmt.addr) : nullptr,
                       have_rmt ? rmt.addrlen : 0, cb_deliver, cb_collision, cb_addr_changed, cb_srtp_fail, m,
                       m->p_rtcp_s, sbuf, rbuf, &fd, m->p_srtp, loss, loss_mode, rmt_ssrc, send_fn, nullptr,
                       1) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_media_start[%s][%u]: rtpstack_rtpopen error", name(m), m->connect_id);
    return close_network(m), -1;
  }
  m->l_port = l_port;
  if (register_fd(m, &m->p_rtp, rtpstack_rtprecv) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_media_start[%s][%u]: rtp socket not registered", name(m), m->connect_id);
    rtpstack_rtpclose(&m->p_rtp);
    return close_network(m), -1;
  }

  if (m->p_rtcp_s != nullptr) {
    if (m->rtcp_r_port == TULO_MEDIA_RTCP_PORT_NEXT) {
      m->rtcp_r_port = m->r_port + 1;
      dblog_printf(TAG, DBLOG_INFO, "tulo_media_start[%s][%u]: rtcp remote port is set to r_port + 1: %u", name(m),
                   m->connect_id, m->rtcp_r_port);
    } else if (m->rtcp_r_port == TULO_MEDIA_RTCP_PORT_WAIT) {
      m->rtcp_r_port = 0;
      prm.learn_addr = 1;
      dblog_printf(TAG, DBLOG_INFO, "tulo_media_start[%s][%u]: disabled sending rtcp pkt until receiving rtcp pkt",
                   name(m), m->connect_id);
    }
    tulo_addrinfo_t rrmt{};
    if (have_rmt && resolve(m, m->rtcp_r_port, &rrmt) != 1) return close_network(m), -1;
    if (m->rtcp_l_port < 0) {
      m->rtcp_l_port = static_cast<int32_t>(m->l_port) + 1;
      dblog_printf(TAG, DBLOG_INFO, "tulo_media_start[%s][%u]: rtcp local port is set to l_port + 1: %d", name(m),
                   m->connect_id, m->rtcp_l_port);
    }
    // 0 binds an ephemeral port: our RTCP does not come from l_port + 1.
    uint16_t rl_port = static_cast<uint16_t>(m->rtcp_l_port);
    const rtcprecv_cb_tbl_t* tbl = rtcprecv_init_cond_conf(m, flg);
    uint32_t rfd = 0;
    if (rtpstack_rtcpopen(&prm, &m->p_rtcp, m->connect_id, &rl_port,
                          have_rmt ? reinterpret_cast<sockaddr*>(rrmt.addr) : nullptr, have_rmt ? rrmt.addrlen : 0, tbl,
                          m, m->p_rtcp_s, m->p_rtp, &rfd, m->p_srtp, loss, loss_mode, rmt_ssrc,
                          rtcprecv_get_sr_ntp_callback, send_fn, nullptr) != 1) {
      dblog_printf(TAG, DBLOG_ERR, "tulo_media_start[%s][%u]: rtpstack_rtcpopen error", name(m), m->connect_id);
      return close_network(m), -1;
    }
    m->rtcp_l_port = rl_port;
    if (register_fd(m, &m->p_rtcp, rtpstack_rtcprecv) != 1) {
      dblog_printf(TAG, DBLOG_ERR, "tulo_media_start[%s][%u]: rtcp socket not registered", name(m), m->connect_id);
      rtpstack_rtcpclose(&m->p_rtcp);
      return close_network(m), -1;
    }
  }

  // logged; the packets go out unmarked
  (void)rtpstack_set_tos(m->p_rtp, m->p_rtcp, m->media_id < TULO_MEDIA_MAX ? db->tos[m->media_id] : 0);
  if (m->bl_mcast != 0 && rtpstack_mcast_sockopt_start(m->p_rtp, m->p_rtcp, m->mcast_addr, m->mcast_ifname,
                                                       m->mcast_if_addr, flg) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_media_start[%s][%u]: multicast group %s not joined", name(m), m->connect_id,
                 m->mcast_addr);
    return close_network(m), -1;
  }

  if (!is_fecc(m)) {
    const bool fast = (is_video(m) && (flg & TULO_MEDIA_SND) != 0 && m->qos[Q_SHP] > 0) ||
                      ((flg & TULO_MEDIA_RCV) != 0 && m->qos[Q_SYC] != 0) || m->p_rtcp != nullptr;
    if (fast) {
      if (register_periodic(m, media_periodic_event, TULO_MEDIA_FAST_EV_US, &m->ev_periodic) != 1)
        return close_network(m), -1;
      // A kick makes it due at once: the 1 ms event runs only when it has
      // something to do.
      m->kick.store(0);
      tulo_ev_obj_t ev{};
      const tulo_obj_t module{m, sizeof(tulo_media_t)};
      const tulo_obj_t none{nullptr, 0};
      tulo_ev_set_event(&ev, media_wake_event, &module, &none);
      tulo_evq_time_info_t ti;
      tulo_evq_set_time_info(&ti, TUEVQ_TYPE_ON_WAKE, nullptr, 0);
      if (tulo_evq_register_event(evq(m), &ti, &ev, nullptr, &m->ev_wake) != 1) return close_network(m), -1;
      dblog_printf(TAG, DBLOG_INFO, "tulo_media_start[%s:%d]: registered event: media_periodic_event\n", name(m),
                   m->media_id);
    }
    if (register_periodic(m, media_periodic_slow_event, TULO_MEDIA_SLOW_EV_US, &m->ev_slow) != 1)
      return close_network(m), -1;
    share_slow_phase(m);
    dblog_printf(TAG, DBLOG_INFO, "tulo_media_start[%s:%d]: registered event: media_periodic_slow_event\n", name(m),
                 m->media_id);
  }
  tmv_get(&m->start_time);
  return 1;
}

// Steps 2 to 4 of stop for the given sides, without the network part.
void stop_sides(tulo_media_t* m, uint32_t sides) {
  if ((sides & TULO_MEDIA_SND) != 0 && m->synccod_snd != nullptr && m->synccod_snd->n_snd > 0) {
    if (--m->synccod_snd->n_snd == 0) m->synccod_snd->rate = 0;
  }
  if ((sides & TULO_MEDIA_RCV) != 0 && m->synccod_rcv != nullptr && m->synccod_rcv->n_rcv > 0) m->synccod_rcv->n_rcv--;

  if ((sides & TULO_MEDIA_SND) != 0) {
    tulo_obj_t* fec_slot = nullptr;
    if (counts_fec_snd(m) && m->synccod_snd != nullptr) {
      if (m->synccod_snd->n_fec_snd > 0) m->synccod_snd->n_fec_snd--;
      if (m->synccod_snd->n_fec_snd == 0) fec_slot = &m->synccod_snd->fec_enc;
    }
    media_qos_fin_prm_t rel{m, fec_slot, &m->snd.p_arq, &m->snd.p_arc, nullptr, 1};
    rtpchannel_arq_fin(rel);
    rtpchannel_arc_fin(rel);
    rtpchannel_fec_fin(rel);
    shaper_media_fin(rel);
    if (m->snd.p_sr != nullptr) rtcpsend_sr_fin(m->snd.p_sr);
    m->snd.p_sr = nullptr;
    if (fec_slot != nullptr) *fec_slot = tulo_obj_t{nullptr, 0};
    m->snd.p_fecenc = tulo_obj_t{nullptr, 0};
    m->snd.p_arq = tulo_obj_t{nullptr, 0};
    m->snd.p_arc = tulo_obj_t{nullptr, 0};
    // The ring, the RTCP queue and the rate record are the sender's: it
    // frees what this media's start made.
    if (m->snd.p_sender != nullptr)
      m->snd.p_sender->stop(m);
    else
      m->snd.bl_ringbuf = 0;
    delete m->snd.cond_mutex;
    m->snd.cond_mutex = nullptr;
  }

  if ((sides & TULO_MEDIA_RCV) != 0) {
    if (counts_fec_rcv(m) && m->synccod_rcv != nullptr && m->synccod_rcv->n_fec_rcv > 0) m->synccod_rcv->n_fec_rcv--;
    m->rcv.rcv_arc = tulo_obj_t{nullptr, 0};
    m->rcv.rcv_fec = tulo_obj_t{nullptr, 0};
    if (m->rcv.p_reorderbuf != nullptr) reorderbuf_fin(m->rcv.p_reorderbuf);
    m->rcv.p_reorderbuf = nullptr;
    if (m->rcv.p_recvdb != nullptr) recvdb_fin(m->rcv.p_recvdb);
    m->rcv.p_recvdb = nullptr;
    for (ratedb_rcv_t*& db : m->rcv.p_rtdb_rcv) {
      if (db != nullptr) ratedb_rcv_fin(db);
      db = nullptr;
    }
    if (m->rcv.bl_rcvbuf == 1) {
      for (rcvbuf_t*& rb : m->rcv.p_rcvbuf) {
        if (rb != nullptr) rcvbuf_fin(rb);
        rb = nullptr;
      }
      m->rcv.bl_rcvbuf = 0;
    }
    delete m->rcv.rcv_mutex;
    m->rcv.rcv_mutex = nullptr;
    if (m->rcv.p_fwbuf != nullptr) fwbuf_fin(m->rcv.p_fwbuf);
    m->rcv.p_fwbuf = nullptr;
    if (m->p_rtcp_s != nullptr) rtcp_set_tsrate(m->p_rtcp_s, 0);
    if (m->rcv.p_cntrtpts != nullptr) cntrtpts_fin(m->rcv.p_cntrtpts);
    m->rcv.p_cntrtpts = nullptr;
  }
}

// A failed start of one side: release what it made; the network part goes
// too when no other side keeps it.
int32_t fail_side(tulo_media_t* m, uint32_t side) {
  (void)tulo_media_stop(m, side);  // teardown: a side that fails to stop is logged and freed anyway
  return -1;
}

// The helpers' names keep the start's first two and last letters, which
// the log lines' prefix carries. Each returns 1, or -1 with the side
// released.

// The send side's objects, which the sender makes (start): the send-rate
// record, and with a ring mode the send ring, or the one shared with the
// multicast media of the same id, and the RTCP queue.
[[nodiscard]] int32_t start_objs_snd(tulo_media_t* m) {
  m->snd.bl_ringbuf = (m->qos[Q_SHP] >= 1 || m->qos[Q_ARQ] != 0 || m->qos[Q_ARC] != ARC_QOS_OFF) ? 1 : 0;
  send_config_t c = tulo_media_send_config(m);
  send_setup_t& u = c.setup;
  u.bl_share_ring = 0;  // this start decides it below
  if (m->snd.bl_ringbuf == 1 && !is_fecc(m)) {
    if (!is_audio(m) && !is_video(m)) {
      dblog_printf(TAG, DBLOG_ERR, "media type unkown :[%s]", name(m));
      return fail_side(m, TULO_MEDIA_SND);
    }
    const uint32_t buf_ms = m->snd.buftime_us / 1000 + 1000 < RINGBUF_TIME_MAX_MS ? m->snd.buftime_us / 1000 + 1000
                                                                                  : RINGBUF_TIME_MAX_MS;
    tulo_media_t* same = nullptr;
    if (m->p_conn != nullptr)
      for (tulo_media_t* o : m->p_conn->p_media)
        if (o != nullptr && o != m && o->media_id == m->media_id) same = o;
    m->snd.bl_share_ring = same != nullptr && tulo_media_is_snd(same) && same->bl_mcast != 0 ? 1 : 0;
    if (m->snd.bl_share_ring == 1 && m->bl_mcast != 0) {
      // The media of the same index share its sender (the connection's) and
      // their record there: same's ring and rate record.
      u.bl_share_ring = 1;
    } else {
      m->snd.bl_share_ring = 0;
      uint32_t bl_frm = 0;
      int32_t frm_num = 0;
      const uint32_t intval = m->synccod_snd != nullptr ? m->synccod_snd->frame_intval : 0;
      if (m->qos[Q_SHP] >= 1) {
        bl_frm = 1;
        if (is_video(m))
          frm_num = intval != 0 ? static_cast<int32_t>((buf_ms + 1000.0) * 1000.0 / intval) : 0;
        else
          frm_num = static_cast<int32_t>((buf_ms + 1000) / 20);
        dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: frm_num [%u] for ringbuf info. buftime[%d], frame_intval[%u]",
                     TULO_FN3, name(m), m->media_id, static_cast<uint32_t>(frm_num), static_cast<int32_t>(buf_ms),
                     intval);
      }
      u.ring_bytes = is_video(m) ? TULO_MEDIA_BUF_BYTES_VIDEO : TULO_MEDIA_BUF_BYTES_AUDIO;
      u.ring_ents = is_video(m) ? TULO_MEDIA_BUF_ENTS_VIDEO : TULO_MEDIA_BUF_ENTS_AUDIO;
      u.ring_ms = static_cast<uint16_t>(buf_ms);
      u.ring_parity = is_video(m) && fec_parity(m->qos[Q_FEC]) ? 1 : 0;
      u.ring_frminfo = bl_frm;
      u.ring_frames = frm_num;
      u.ring_buftime_us = static_cast<int32_t>(same != nullptr ? same->snd.buftime_us : m->snd.buftime_us);
      u.ring_log_ctx = m;
      u.ring_log = media_log_ringbuf_logpkt_write;
    }
    if (m->snd.p_sender == nullptr) {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: p_sender is NULL", TULO_FN3, name(m), m->media_id);
      m->media_status = -1;
      return fail_side(m, TULO_MEDIA_SND);
    }
    if (m->qosv == 4) {
      u.rtcpbuf_bytes = TULO_MEDIA_RTCPBUF_BYTES;
      u.rtcpbuf_ents = TULO_MEDIA_RTCPBUF_ENTS;
    }
  } else {
    m->snd.bl_ringbuf = 0;
  }
  u.bl_ringbuf = m->snd.bl_ringbuf;
  // Without a sender the media keeps no send objects.
  if (m->snd.p_sender == nullptr) return 1;
  u.rates_loss_timeout_us = m->qos[Q_ARC] == 1
                                ? ARC_LOSS_TIMEOUT_US
                                : (m->p_rtcp_s != nullptr ? rtcp_get_intval(m->p_rtcp_s) : m->rtcp_intval_us);
  switch (m->snd.p_sender->start(m, c)) {
    case 1:
      return 1;
    case -1:
      dblog_printf(TAG, DBLOG_ERR, "tulo_media_start[%s:%d]: ratedb_snd_init error", name(m), m->media_id);
      return fail_side(m, TULO_MEDIA_SND);
    case -2:
      m->media_status = -1;  // no ring
      return fail_side(m, TULO_MEDIA_SND);
    default:
      return fail_side(m, TULO_MEDIA_SND);
  }
}

// The QoS parts of the send side.
[[nodiscard]] int32_t start_qos_snd(tulo_media_t* m, tulo_ses_db_t* db) {
  // Shaper, ARQ, FEC, ARC in this order: each is skipped once one failed,
  // and a failure fails the start.
  media_qos_init_prm_t q{};
  q.media = m;
  q.conn_tbl = db->p_self;
  q.fec_obj = m->synccod_snd != nullptr ? &m->synccod_snd->fec_enc : nullptr;
  uint8_t pt = 0;
  uint32_t clock = 0;
  // an id outside the table leaves pt and clock 0, as they were
  (void)tulo_media_codec_pt(m->synccod_snd != nullptr ? static_cast<uint32_t>(m->synccod_snd->codec_id) : 0, &pt,
                            &clock);
  q.pt = pt;
  q.clock_rate = clock;
  q.arc_cmn = db->p_ratectl_cmn;
  q.arc_mode = db->arc_mode;
  q.arc_log_on = static_cast<int32_t>(db->testmode);
  q.conn_rec = m->p_conn_arrays;
  q.status = 1;
  // -1 only without a sender: the media then sends unshaped (logged)
  (void)rtpchannel_shp_init(q);
  if (q.status == 1) q.status = rtpchannel_arq_init(q);
  if (q.status == 1) q.status = rtpchannel_fec_init(q);
  if (q.status == 1) q.status = rtpchannel_arc_init(q);
  if (q.status != 1) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_media_start[%s:%d]: QoS set-up failed (shaper, ARQ, FEC, ARC)", name(m),
                 m->media_id);
    return fail_side(m, TULO_MEDIA_SND);
  }
  return 1;
}

// The FEC encoder's count, the link condition lock, the sender reports and
// the low-rate control.
[[nodiscard]] int32_t start_aux_snd(tulo_media_t* m, tulo_codec_snd_t* cs) {
  if (counts_fec_snd(m) && cs != nullptr) {
    cs->n_fec_snd++;
    if (cs->fec_enc.ptr == nullptr) cs->fec_enc = m->snd.p_fecenc;
  }
  if (m->n_link > 0) {
    m->snd.cond_mutex = new (std::nothrow) std::recursive_mutex();
    if (m->snd.cond_mutex == nullptr) {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%d]: pthread_mutexattr_settype error", TULO_FN3, name(m),
                   m->media_id, m->connect_id);
      return fail_side(m, TULO_MEDIA_SND);
    }
  }
  if (rtcpsend_sr_init(m, m->p_conn_arrays != nullptr ? m->p_conn_arrays->p_sr_cmn : nullptr) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_media_start[%s:%d]: rtcpsend_sr_init error", name(m), m->media_id);
    return fail_side(m, TULO_MEDIA_SND);
  }
  if (is_video(m) && m->bl_lowrate == 1 && m->snd.p_lowrate_ctrl == nullptr) {
    if (lowrate_ctrl_init(&m->snd.p_lowrate_ctrl, m->connect_id, tulo_media_get_word(m),
                          ctr(m) != nullptr ? ctr(m)->msg_api : nullptr, m->snd.lowrate_prm) != 1) {
      m->snd.p_lowrate_ctrl = nullptr;
      return fail_side(m, TULO_MEDIA_SND);
    }
  }
  return 1;
}

[[nodiscard]] int32_t start_snd(tulo_media_t* m) {
  tulo_ses_db_t* db = m->p_ses_db;
  if (m->bl_snd_log == 0) {
    media_log_open(m, TULO_MEDIA_SND);
    m->bl_snd_log = 1;
  }
  if (is_fecc(m)) m->snd.fecc_seq = static_cast<uint16_t>(random());
  m->snd.enc_rate = 0;

  // Every send of the media holds it, ring buffer or not; it keeps the
  // send side's objects.
  if (m->p_conn != nullptr && m->media_id < TULO_MEDIA_MAX) m->snd.p_sender = m->p_conn->p_sender[m->media_id];

  tulo_codec_snd_t* cs = m->synccod_snd;
  if (cs != nullptr && cs->n_snd == 1 && ctr(m) != nullptr)
    // a refused send is logged there
    (void)tulo_fo_set_ssrc(ctr(m)->msg_api, tulo_media_get_word(m), cs->stream_id, cs->ssrc);

  if (start_objs_snd(m) != 1) return -1;
  if (start_qos_snd(m, db) != 1) return -1;
  if (start_aux_snd(m, cs) != 1) return -1;
  // Keyed here on tuCtrM, before the first frame: a packet tuFecE sends
  // before its stream has a key cannot ask the host and is lost. A host
  // without a key yet is asked again by the first packet.
  if (tulo_srtp_t* w = m->p_srtp[TULO_SRTP_SND]; w != nullptr)
    (void)tulo_srtp_update_key(w, m->media_id, 1);  // a refusal is logged
  m->ch_flg_sndrcv.fetch_or(TULO_MEDIA_SND);
  tulo_media_send_configure(m);
  return 1;
}

[[nodiscard]] int32_t start_rcv(tulo_media_t* m) {
  if (m->bl_rcv_log == 0) {
    media_log_open(m, TULO_MEDIA_RCV);
    m->bl_rcv_log = 1;
  }
  const uint32_t n_dst = m->rcv.n_dst < TULO_MEDIA_DST_NUM ? m->rcv.n_dst : TULO_MEDIA_DST_NUM;
  for (uint32_t d = 0; d < TULO_MEDIA_DST_NUM; d++) {
    m->rcv.dst_seq[d] = -1;
    if (d < n_dst) m->dst_stat[d].active = 1;
  }
  m->rcv.bl_sync_update = 1;
  m->rcv.sync_off_sec = 2;
  uint8_t pt = 0;
  uint32_t clock = 0;
  // an id outside the table leaves pt and clock 0, as they were
  (void)tulo_media_codec_pt(m->synccod_rcv != nullptr ? static_cast<uint32_t>(m->synccod_rcv->codec_id) : 0, &pt,
                            &clock);
  if (m->p_rtcp_s != nullptr) rtcp_set_tsrate(m->p_rtcp_s, clock);

  for (uint32_t d = 0; d < n_dst; d++) {
    m->rcv.p_rtdb_rcv[d] = ratedb_rcv_init();
    if (m->rcv.p_rtdb_rcv[d] == nullptr) return fail_side(m, TULO_MEDIA_RCV);
  }
  m->rcv.p_recvdb = recvdb_init();
  if (m->rcv.p_recvdb == nullptr) return fail_side(m, TULO_MEDIA_RCV);
  m->rcv.p_reorderbuf = reorderbuf_init(tulo_media_get_word(m), m->connect_id, static_cast<uint16_t>(m->rcv.reorder_num));
  if (m->rcv.p_reorderbuf == nullptr)
    dblog_printf(TAG, DBLOG_ERR, "media_start_rcv[%s][%d]: reorderbuf_init error", name(m), m->media_id);

  if (m->qos[Q_SYC] >= 1 || fec_parity(m->qos[Q_FEC])) {
    if (is_fecc(m)) {
      // nothing to buffer
    } else if (is_audio(m) || is_video(m)) {
      m->rcv.bl_rcvbuf = 1;
      const int32_t bytes = is_video(m) ? TULO_MEDIA_BUF_BYTES_VIDEO : TULO_MEDIA_BUF_BYTES_AUDIO;
      const int32_t ents = is_video(m) ? TULO_MEDIA_BUF_ENTS_VIDEO : TULO_MEDIA_BUF_ENTS_AUDIO;
      if (is_video(m)) m->rcv.p_fwbuf = fwbuf_init(TULO_MEDIA_BUF_BYTES_VIDEO, TULO_MEDIA_BUF_ENTS_VIDEO);
      bool failed = false;
      for (uint32_t d = 0; d < n_dst; d++) {
        m->rcv.p_rcvbuf[d] = rcvbuf_init(tulo_media_get_word(m), m->connect_id, d, bytes, ents,
                                         m->qos[Q_SYC] != 0 ? 1 : 0, m->rcv.arq_mode);
        if (m->rcv.p_rcvbuf[d] == nullptr && m->rcv.bl_decode == 1) failed = true;
      }
      if (failed) {
        m->media_status = -1;
        return fail_side(m, TULO_MEDIA_RCV);
      }
      m->rcv.rcv_mutex = new (std::nothrow) std::mutex();
      if (m->rcv.rcv_mutex == nullptr) return fail_side(m, TULO_MEDIA_RCV);
    } else {
      dblog_printf(TAG, DBLOG_ERR, "media type unkown :[%s]", name(m));
      return fail_side(m, TULO_MEDIA_RCV);
    }
  }
  if (counts_fec_rcv(m) && m->synccod_rcv != nullptr) m->synccod_rcv->n_fec_rcv++;
  m->ch_flg_sndrcv.fetch_or(TULO_MEDIA_RCV);
  return 1;
}

}  // namespace

int32_t tulo_media_codec_pt(uint32_t codec_id, uint8_t* pt, uint32_t* clock_rate) {
  const bool ok = codec_id < sizeof CODEC_PT / sizeof CODEC_PT[0];
  if (pt != nullptr) *pt = ok ? CODEC_PT[codec_id].pt : 0;
  if (clock_rate != nullptr) *clock_rate = ok ? CODEC_PT[codec_id].clock : 0;
  return ok ? 1 : -1;
}

int32_t tulo_media_start(tulo_media_t* m, uint32_t flg_sndrcv, uint32_t own_ssrc, uint32_t rmt_ssrc) {
  if (m == nullptr || m->p_ses_db == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  const uint32_t side = flg_sndrcv & (TULO_MEDIA_SND | TULO_MEDIA_RCV);
  if (side != TULO_MEDIA_SND && side != TULO_MEDIA_RCV) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_media_start[%s][%u]: invalid flg_sndrcv %u", name(m), m->connect_id,
                 flg_sndrcv);
    return -1;
  }
  const uint32_t before = m->ch_flg_sndrcv.load();
  tulo_ses_db_t* db = m->p_ses_db;
  const uint8_t id = m->media_id < TULO_MEDIA_MAX ? m->media_id : 0;
  if (side == TULO_MEDIA_SND) {
    db->tick[id].sec = 0;
    db->tick[id].nopkt_sec = 0;
    db->tick[id].nortp_sec = 0;
    if (m->synccod_snd != nullptr) {
      m->synccod_snd->n_snd++;
      m->synccod_snd->start = 0;
    }
  } else {
    db->tick[id].rcv_word = 0;
    if (m->synccod_rcv != nullptr) m->synccod_rcv->n_rcv++;
  }
  if (is_video(m)) {
    m->snd.bl_encode = db->ses_mcu_tbl[id][0] == MCU_LOCAL ? 1 : 0;
    m->rcv.bl_decode = db->ses_mcu_tbl[id][1] == MCU_LOCAL ? 1 : 0;
  } else {
    m->snd.bl_encode = 1;
    m->rcv.bl_decode = 1;
  }
  m->rtcp_rcv_cnt = 1;
  m->rtcp_intval_us = db->bl_bonding != 0 ? TULO_MEDIA_RTCP_INTVAL_BONDING_US : TULO_MEDIA_RTCP_INTVAL_US;
  m->rtcp_intval_half_us = m->rtcp_intval_us / 2;

  if (before == 0 && open_network(m, side, own_ssrc, rmt_ssrc) != 1) {
    // Only the counts of this start are undone: nothing of the side exists.
    if (side == TULO_MEDIA_SND && m->synccod_snd != nullptr && m->synccod_snd->n_snd > 0) m->synccod_snd->n_snd--;
    if (side == TULO_MEDIA_RCV && m->synccod_rcv != nullptr && m->synccod_rcv->n_rcv > 0) m->synccod_rcv->n_rcv--;
    return -1;
  }
  if (side == TULO_MEDIA_SND && start_snd(m) != 1) return -1;
  if (side == TULO_MEDIA_RCV && start_rcv(m) != 1) return -1;

  tulo_media_set_qos_stat(m);
  if (m->p_rtp != nullptr) {
    uint32_t pt = 0;
    if (tulo_media_is_rcv(m))
      pt = m->rcv.rtp_pltype_rcv;
    else if (tulo_media_is_snd(m))
      pt = m->snd.rtp_pltype;
    // pt is a table value: only a null handler is refused
    (void)rtpstack_rtp_pltype_set(&m->p_rtp, pt, RTPSTK_PLTYPE_RCV);
  }
  // The first sender report's counter request goes to the encoder task now,
  // ahead of any frame (the host pushes only once this start is
  // acknowledged): the task answers it with its first frame, before that
  // frame's packets, so the report reaches the receiver first.
  // without the encoder's answer the SR uses the last count
  if (side == TULO_MEDIA_SND && m->p_rtcp != nullptr && !is_fecc(m)) (void)rtcpsend_sr_req_ecnt(m);
  return 1;
}

int32_t tulo_media_stop(tulo_media_t* m, uint32_t flg_sndrcv) {
  if (m == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  // A start that failed stops its own side, whose bit is not set yet.
  const uint32_t active = m->ch_flg_sndrcv.load();
  const uint32_t sides = flg_sndrcv & (TULO_MEDIA_SND | TULO_MEDIA_RCV);
  dblog_printf(TAG, DBLOG_INFO, "tulo_media_stop[%s][%u][%u]:", name(m), m->connect_id, sides);
  if ((sides & TULO_MEDIA_SND) != 0) {
    // A link's send path on tuFecE reaches this media while it sends: the
    // flag goes first. The release below joins tuFecE without the lock.
    if (media_sender_t* grp = tulo_media_group_sender(m); grp != nullptr)
      grp->stop_send(m);
    else
      m->ch_flg_sndrcv.fetch_and(~TULO_MEDIA_SND);
    tulo_trans_drop_held_lists(m);
  }
  stop_sides(m, sides);
  // The network part goes only with the last side: a receive stop must not
  // close the sockets a running sender uses, nor the reverse.
  if ((active & ~sides) == 0) close_network(m);
  return 1;
}
