/*
 * Drives a session from the test thread by calling its handlers directly and reading the answers
 * from the message queues. After construction a test checks ok(), starts media with rec() and
 * start(), feeds datagrams through rtp_in and rtcp_in, and moves time with step_ms. Results show
 * up in two places: host callbacks in events, and messages to the other tasks through drain(). The
 * clock stays frozen from constructor to destructor, so timers depend on the steps taken and not
 * on the machine.
 */
#include "support/rcv_session.h"

#include <poll.h>

#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "support/test_session.h"
#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/control/tulo_trans_startchannel.h"
#include "tulo/control/tulo_trans_stopchannel.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/rtp/tulo_srtp.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_codec_info.h"
#include "tulo/runtime/tulo_shm.h"

namespace testsupport {

namespace {

// Key requests are answered by chanrig::host_key and not recorded. For the others, word is the
// first four bytes in host order, or 0 when the data is null or shorter.
int32_t on_host(void* user, uint32_t ev, void* data, uint32_t len, uint8_t media) {
  if (ev == TULO_SRTP_EV_KEY_REQ) return chanrig::host_key(user, ev, data, len, media);
  uint32_t w = 0;
  if (data != nullptr && len >= 4) memcpy(&w, data, 4);
  const auto* b = static_cast<const uint8_t*>(data);
  static_cast<rcv_session*>(user)->events.push_back(
      {ev, media, w, b != nullptr ? std::vector<uint8_t>(b, b + len) : std::vector<uint8_t>{}});
  return 1;
}

void dispatch(tulo_evq_t* q, const tulo_evq_event_id_t& id) {
  // The index is checked before the slot is touched, and a slot not in use is passed over, so an
  // id that names no live event does nothing.
  if (id.unit != TUEVQ_UNIT_TIMED || id.event_id >= q->timed.entsize) return;
  tulo_evq_ent_t& e = q->timed.ent[id.event_id];
  // each event's own result: the step runs them all
  if ((e.flags & TUEVQ_FLAG_IN_USE) != 0) (void)tulo_ev_dispatch(&e.event);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Generous: the datagram is on loopback, the machine may be loaded.
  return poll(&p, 1, 5000) == 1;
}

// The receive handlers are given the address of the media's pointer field, not of the channel
// itself, hence the size of a pointer. The handler's result is dropped.
void wake(rtp_rtcp_cmn_t** pp, int32_t (*fn)(tulo_ev_obj_t*)) {
  tulo_ev_obj_t ev{};
  ev.module = {pp, sizeof(rtp_rtcp_cmn_t*)};
  fn(&ev);
}

}  // namespace

rcv_session::rcv_session(std::vector<tulo_media_pair_t> media, bool snd, uint32_t bonding)
    : rcv_session(std::move(media), prm{TULO_FLG_RCV | (snd ? TULO_FLG_SND : 0u), bonding, nullptr}) {}

rcv_session::rcv_session(std::vector<tulo_media_pair_t> media, const prm& sp) {
  tulo_clock_test_freeze();
  if (!c.ok()) return;
  c.ctx.channel_cb = sp.channel_cb;
  c.ctx.usr_cb = on_host;
  c.ctx.usr_cb_ctx = this;
  uint16_t words[TULO_MEDIA_NUM] = {};
  for (size_t i = 0; i < media.size() && i < TULO_MEDIA_NUM; i++)
    words[i] = tulo_media_word(media[i].type, media[i].index);
  if (tulo_shm_init(&shm, next_shmid(0x5200), words, static_cast<uint32_t>(media.size())) != 1) return;
  tulo_session_prm_t p{};
  p.n_media = static_cast<uint8_t>(media.size());
  for (size_t i = 0; i < media.size(); i++) p.media_id[i] = media[i];
  p.flg_snd_rcv = sp.flg;
  p.bonding = sp.bonding;
  p.log_dir = d.c_str();
  p.log_prefix = "";
  p.shm = shm;
  if (tulo_session_init(&s, &p, &c.ctx) != 1) {
    s = nullptr;
    return;
  }
  c.tasks.recv(kiv_cnf);  // ACK_INIT
}

rcv_session::~rcv_session() {
  // Channels are stopped while the session still exists, and the ring goes only after the session
  // that was given it.
  if (s != nullptr) {
    for (uint8_t i = 0; i < TULO_MEDIA_MAX; i++) {
      tulo_media_t* m = media(i);
      if (m != nullptr && tulo_media_is_rcv(m)) stop(i, m->media_type);
      if (m != nullptr && tulo_media_is_snd(m)) stop(i, m->media_type, TULO_FLG_SND);
    }
    tulo_session_fin(s);
  }
  if (shm.ptr != nullptr) tulo_shm_fin(&shm);
  tulo_clock_test_reset();
}

startchannel_param_t rcv_session::rec(uint8_t i, uint8_t type, uint32_t flg) const {
  return chanrig::start_record(i, type, flg, rtp, rtcp, "rcv");
}

// Calls the handler on this thread, then reads the kiv_cnf queue until the start acknowledgement
// comes; other messages met on the way are discarded. The result is the four bytes at offset 8, so
// a payload under 12 bytes gives 99.
int32_t rcv_session::start(const startchannel_param_t& r) {
  startchannel_param_t copy = r;
  tulo_msg_info_t info{TUMSGID_CNFTULO_STARTCHANNEL, kiv_cnf, tulo_base, reinterpret_cast<uint8_t*>(&copy),
                       sizeof copy};
  tulo_obj_t arg{s, sizeof(tulo_session_t)}, prms{&info, sizeof info};
  (void)tulo_trans_startchannel(&arg, &prms);  // its ack, read below, carries the result
  for (;;) {
    test_msg_tasks::msg a = c.tasks.recv(kiv_cnf);
    if (a.result != 1) return 99;
    if (a.msgid != TUMSGID_TULOCNF_ACK_STARTCHANNEL) continue;
    int32_t res = 0;
    if (a.payload.size() < 12) return 99;
    memcpy(&res, a.payload.data() + 8, 4);
    return res;
  }
}

// Waits for its acknowledgement as start() does, with the same discarding, offset and 99.
int32_t rcv_session::stop(uint8_t i, uint8_t type, uint32_t flg) {
  tulo_stopchannel_msg_t m{{i, type, 0, 0xFF}, flg, TULO_STOP_REASON_NORMAL};
  tulo_msg_info_t info{TUMSGID_CNFTULO_STOPCHANNEL, kiv_cnf, tulo_base, reinterpret_cast<uint8_t*>(&m), sizeof m};
  tulo_obj_t arg{s, sizeof(tulo_session_t)}, prms{&info, sizeof info};
  (void)tulo_trans_stopchannel(&arg, &prms);  // its ack, read below, carries the result
  for (;;) {
    test_msg_tasks::msg a = c.tasks.recv(kiv_cnf);
    if (a.result != 1) return 99;
    if (a.msgid != TUMSGID_TULOCNF_ACK_STOPCHANNEL) continue;
    int32_t res = 0;
    if (a.payload.size() < 12) return 99;
    memcpy(&res, a.payload.data() + 8, 4);
    return res;
  }
}

// True says that the receive event ran, not that the packet was accepted.
bool rcv_session::rtp_in(uint8_t i, const std::vector<uint8_t>& bytes) {
  tulo_media_t* m = media(i);
  if (m == nullptr || m->p_rtp == nullptr) return false;
  rtp.send_to(static_cast<uint16_t>(m->l_port), bytes);
  if (!readable(rtpstack_get_socket(m->p_rtp))) return false;
  wake(&m->p_rtp, rtpstack_rtprecv);
  return true;
}

bool rcv_session::rtcp_in(uint8_t i, const std::vector<uint8_t>& bytes) {
  tulo_media_t* m = media(i);
  if (m == nullptr || m->p_rtcp == nullptr) return false;
  rtcp.send_to(static_cast<uint16_t>(m->rtcp_l_port), bytes);
  return rtcp_wake(i);
}

bool rcv_session::rtcp_wake(uint8_t i) {
  tulo_media_t* m = media(i);
  if (m == nullptr || m->p_rtcp == nullptr || !readable(rtpstack_get_socket(m->p_rtcp))) return false;
  wake(&m->p_rtcp, rtpstack_rtcprecv);
  return true;
}

// Unlike rtcp_wake this does not wait for a datagram, so the handler may run with nothing queued.
void rcv_session::rtp_wake(uint8_t i) {
  tulo_media_t* m = media(i);
  if (m != nullptr && m->p_rtp != nullptr) wake(&m->p_rtp, rtpstack_rtprecv);
}

// Needs ok(), as s is used unchecked. ms_ carries over between calls: after step_ms(600) on a new
// rig, the 1 s events run at step 400 of the next call. In that millisecond each_ms runs before
// them.
void rcv_session::step_ms(uint32_t ms) {
  for (uint32_t k = 0; k < ms; k++) {
    tulo_clock_test_shift(1000);
    ms_++;
    for (uint8_t i = 0; i < TULO_MEDIA_MAX; i++)
      if (tulo_media_t* m = media(i)) dispatch(c.evq, m->ev_periodic);
    dispatch(c.evq, s->p_conn->ev_periodic);
    if (each_ms) each_ms();
    if (ms_ % 1000 == 0)
      for (uint8_t i = 0; i < TULO_MEDIA_MAX; i++) tick(i);
  }
}

void rcv_session::tick(uint8_t i) {
  if (tulo_media_t* m = media(i)) dispatch(c.evq, m->ev_slow);
}

void rcv_session::fast(uint8_t i) {
  if (tulo_media_t* m = media(i)) dispatch(c.evq, m->ev_periodic);
}

// A notice with under four bytes of data has word 0 and so counts for code 0.
int rcv_session::count_notice(uint32_t code) const {
  int n = 0;
  for (const host_ev& e : events) n += e.ev == 7 && e.word == code ? 1 : 0;
  return n;
}

// Key requests are not put into events, so their id is not counted here.
int rcv_session::count_event(uint32_t ev) const {
  int n = 0;
  for (const host_ev& e : events) n += e.ev == ev ? 1 : 0;
  return n;
}

// Reads up to its own marker, so the end of the queue is found without waiting for a receive to
// time out. If a receive fails, the ids read so far are returned; if the marker cannot be sent,
// the list is empty and nothing is taken.
std::vector<uint32_t> rcv_session::drain(uint32_t task) {
  // A marker behind whatever is queued: what comes before it was there.
  constexpr uint32_t marker = 0x7e57e57e;
  const uint8_t one = 1;
  std::vector<uint32_t> ids;
  if (tulo_msg_api_send(c.tasks.api[kiv_cnf], kiv_cnf, task, marker, &one, 1) != 1) return ids;
  for (;;) {
    test_msg_tasks::msg r = c.tasks.recv(task);
    if (r.result != 1 || r.msgid == marker) return ids;
    ids.push_back(r.msgid);
  }
}

// Empties the queue of task 9, so a second call counts only newer frames and other messages there
// are gone for later drains. A video frame, some other id and an audio frame give 2.
int rcv_session::frames_to_decoder() {
  int n = 0;
  for (uint32_t id : drain(9)) n += id == TUMSGID_TULOCOD_VIDEO_FRAME || id == TUMSGID_TULOCOD_AUDIO_FRAME ? 1 : 0;
  return n;
}

}  // namespace testsupport
