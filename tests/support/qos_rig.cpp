/*
 * Sets up sending media by hand and records the host events they raise. add() builds a media with
 * its ring and rates and hangs it on conn; bond(), called after the adds, links those of one type.
 * Events come in through on_event, and of() picks them out by id in order of arrival.
 */
#include "support/qos_rig.h"

#include <cstring>

#include "tulo/media/arc/rtpchannel_arc.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/runtime/ratedb.h"

namespace testsupport {

namespace {
// Copies the bytes, so a recorded event does not depend on the caller's buffer. Null data gives an
// empty vector whatever len says.
int32_t on_event(void* user, uint32_t id, void* data, uint32_t len, uint8_t media) {
  auto* r = static_cast<qos_rig*>(user);
  const auto* p = static_cast<const uint8_t*>(data);
  r->events.push_back(host_event{id, std::vector<uint8_t>(p, p + (p != nullptr ? len : 0)), media});
  return 1;
}
}  // namespace

uint32_t host_event::u32() const {
  uint32_t v = 0;
  if (data.size() >= 4) memcpy(&v, data.data(), 4);
  return v;
}

qos_rig::qos_rig() : conn(std::make_unique<tulo_connection_t>()) {
  // Nothing here runs on its own thread: the clock moves only when a test
  // shifts it, so edge cases hold on a slow machine.
  tulo_clock_test_freeze();
  ctr.usr_cb = on_event;
  // The callback finds the rig through this pointer, so the rig must stay at its address.
  ctr.usr_cb_ctx = this;
  ctr.usr_cb_mask = 0xFFFFFFFFu;
  conn->p_ctr = &ctr;
  conn->p_ses_db = &ses;
}

qos_rig::~qos_rig() {
  // The rings point at snd_mtx_, so they are finished here, before the members are destroyed.
  for (auto& m : media_) {
    if (!m) continue;
    rtpchannel_arc_fin(media_qos_fin_prm_t{m.get(), nullptr, nullptr, &m->snd.p_arc, nullptr, 1});
    ringbuf_fin(media_snd_ring(m.get()));
    ratedb_snd_fin(media_snd_rates_ctrl(m.get()));
  }
  tulo_clock_test_reset();
}

// idx must be below TULO_MEDIA_MAX, as it indexes the arrays unchecked. The rig owns the media, so
// the returned pointer must not be freed or used after the rig is gone.
tulo_media_t* qos_rig::add(uint8_t idx, uint8_t type, const tmv& start) {
  auto m = std::make_unique<tulo_media_t>();
  m->media_type = type;
  m->media_id = idx;
  m->ch_flg_sndrcv = TULO_MEDIA_SND;
  m->p_ctr = &ctr;
  m->p_ses_db = &ses;
  m->p_conn = conn.get();
  m->start_time = start;
  m->rtcp_intval_us = 100000;
  m->snd.bl_encode = 1;
  m->snd.max_rate = 1000000;
  m->snd.min_rate = 8000;
  m->snd.init_rate = 100000;
  m->snd.buftime_us = 400000;
  m->snd.avg_pktsize = 1406;
  m->snd.rtp_pktsize = 1200;
  m->snd.max_pktsize = 0xFFFFFFFFu;
  m->snd.p_sender = &snd_mtx_;
  m->snd.cond_mutex = &cond_mtx_[idx];
  ringbuf_t* rb =
      ringbuf_init(tulo_media_word(type, idx), 0, 1 << 20, 128, 1000, 0, 0, 1, 16, 400000, nullptr, nullptr);
  if (rb != nullptr) rb->snd_mtx = &snd_mtx_;  // as media start does
  media_snd_state(m.get())->ring = rb;
  media_snd_state(m.get())->rates = ratedb_snd_init();
  conn->p_media[idx] = m.get();
  media_[idx] = std::move(m);
  return media_[idx].get();
}

void qos_rig::bond(uint8_t type) {
  for (auto& a : media_) {
    if (!a || a->media_type != type) continue;
    // Counting from zero lets bond() run again after another add(). With media 0, 1 and 2 of one
    // type, media 0 gets links 1 and 2 and n_link 2.
    a->n_link = 0;
    for (auto& b : media_)
      if (b && b != a && b->media_type == type) a->p_link[a->n_link++] = b.get();
  }
}

std::vector<host_event> qos_rig::of(uint32_t id) const {
  std::vector<host_event> out;
  for (const auto& e : events)
    if (e.id == id) out.push_back(e);
  return out;
}

}  // namespace testsupport
