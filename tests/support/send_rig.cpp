/*
 * Drives the library's real send path from a hand-filled media and records what leaves it. The
 * constructor opens the channels, fills the media and hangs the rate record, ring, RTCP queue and
 * shapers on the sender's link for that media id. send and frame push packets through
 * rtp_data_send under the send mutex; they come out in Wire::send, which copies them under its own
 * mutex, while Host::cb collects the events. Check ok() first: after a failed channel open there
 * is no media to send with.
 */
#include "support/send_rig.h"

#include <cerrno>

#include "tulo/media/buf/rtcpbuf.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/enc/enc_task.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tmv.h"

namespace testsupport::sendrig {

int32_t Wire::send(rtpstack_send_req_t* req) {
  auto* w = static_cast<Wire*>(req->ctx);
  // With fail_after at 2 and fail_next at 1, two sends pass, the third returns -1 with fail_errno
  // and the fourth passes again. A refused send is neither recorded nor counted in sends.
  if (w->fail_after.load() > 0) {
    w->fail_after.fetch_sub(1);
  } else if (w->fail_next.load() > 0) {
    w->fail_next.fetch_sub(1);
    errno = w->fail_errno;
    return -1;
  }
  int32_t r = static_cast<int32_t>(req->len);
  if (w->real) {
    r = rtpstack_send_socklist(req);
    if (r < 0) return r;
  } else if (req->media_id < RTPSTK_MEDIA_MAX) {
    req->sent_by[req->media_id] = 1;
  }
  {
    std::lock_guard<std::mutex> g(w->mu);
    (req->rtcp ? w->rtcp : w->rtp).emplace_back(req->pkt, req->pkt + req->len);
  }
  w->sends.fetch_add(1);
  // Shifting after the datagram is recorded makes the time look spent inside the send call; RTCP
  // leaves the clock alone.
  if (!req->rtcp && w->shift_us.load() != 0) tulo_clock_test_shift(w->shift_us.load());
  return r;
}

std::vector<uint16_t> Wire::rtp_seqs() {
  std::lock_guard<std::mutex> g(mu);
  std::vector<uint16_t> v;
  for (auto& p : rtp) v.push_back(static_cast<uint16_t>(rtphdr_get_field(p.data(), RTPHDR_SEQ)));
  return v;
}

size_t Wire::rtp_count() {
  std::lock_guard<std::mutex> g(mu);
  return rtp.size();
}

int32_t Host::cb(void* user, uint32_t ev, void* data, uint32_t len, uint8_t) {
  auto* h = static_cast<Host*>(user);
  uint32_t code = 0;
  if (data != nullptr && len >= 4) memcpy(&code, data, 4);
  std::lock_guard<std::mutex> g(h->mu);
  h->events.emplace_back(ev, code);
  return 1;
}

size_t Host::count(uint32_t ev, uint32_t code) {
  std::lock_guard<std::mutex> g(mu);
  size_t n = 0;
  for (auto& e : events) n += e.first == ev && e.second == code ? 1 : 0;
  return n;
}

tmv ago_us(int64_t us) {
  tmv now;
  tmv_get(&now);
  tmv out = now;
  // One microsecond total does the borrow from the seconds: 10 s 200000 us less 500000 us is
  // 9700000 us, so 9 s 700000 us. us must not exceed the clock's reading, or the remainder turns
  // negative.
  int64_t total = now.sec * 1000000 + now.usec - us;
  out.sec = total / 1000000;
  out.usec = static_cast<int32_t>(total % 1000000);
  return out;
}

Rig::Rig(const Opts& o) {
  wire.real = o.real_wire != 0;
  testsupport::chanrig::Opts co;
  co.send_fn = o.socket_send != 0 ? nullptr : Wire::send;
  co.send_ctx = o.socket_send != 0 ? nullptr : &wire;
  for (int i = 0; i < 4; i++) co.srtp[i] = o.srtp[i];
  co.srtp_snd_ssrc = testsupport::chanrig::kOwnSsrc;
  co.srtp_rcv_ssrc = testsupport::chanrig::kPeerSsrc;
  if (!chan_.open(reinterpret_cast<const sockaddr*>(&peer_rtp.addr), sizeof peer_rtp.addr,
                  reinterpret_cast<const sockaddr*>(&peer_rtcp.addr), sizeof peer_rtcp.addr, co))
    return;
  m_ = new tulo_media_t{};
  tulo_media_t& m = *m_;
  m.ch_flg_sndrcv = TULO_MEDIA_SND;
  m.media_type = o.media_type;
  m.media_id = tulo_media_index(testsupport::chanrig::kMediaWord);
  m.connect_id = 0;
  m.p_rtp = chan_.rtp;
  m.p_rtcp = chan_.rtcp;
  m.p_rtcp_s = chan_.s;
  m.p_ses_db = &ses;
  m.p_ctr = &ctr;
  ctr.usr_cb = Host::cb;
  ctr.usr_cb_ctx = &host;
  cod.codec_id = o.media_type == TULO_MEDIA_AUDIO ? ENC_CODEC_AAC_NOHOOK : 19;  // AAC 48 kHz, H.264 90 kHz
  m.synccod_snd = &cod;
  m.qos[Q_SHP] = o.shp_mode;
  m.qos[Q_ARC] = o.arc;
  // Without channel SRTP (srtp[0] is 99) the overhead comes from the options, so a test can set
  // one while bl_srtp stays 0.
  m.srtp_addlen = o.srtp[0] != 99 ? chan_.rtp->srtp_addlen : o.srtp_overhead;
  m.bl_srtp = o.srtp[0] != 99 ? 1 : 0;
  tulo_media_snd_t& s = m.snd;
  s.p_sender = &mtx_;
  s.bl_encode = o.encode;
  s.max_rate = o.max_rate;
  s.init_rate = o.init_rate;
  s.cur_rate = o.max_rate;
  s.snd_value_a = o.rtpbktsize;
  s.snd_value_b = o.rtcpbktsize;
  s.shp_turbo = o.shp_turbo;
  s.shp_ref_del = o.shp_ref_del;
  s.shp_value = o.boost_ratio;
  s.bl_shp_value = o.boost_ratio > 0.0f ? 1 : 0;
  s.buftime_us = o.r_buftime_us;
  s.avg_pktsize = 1406;
  mtx_.link(m.media_id).rates = ratedb_snd_init();
  s.bl_ringbuf = o.ringbuf;
  if (o.marten) s.renumbering = 1;
  ringbuf_t* rb = nullptr;
  if (o.ringbuf)
    rb = ringbuf_init(tulo_media_get_word(&m), 0, 4 << 20, 2048, 1000, o.marten, o.marten, 1, 256,
                      static_cast<int32_t>(o.r_buftime_us), nullptr, nullptr);
  if (rb != nullptr) rb->snd_mtx = &mtx_;  // as media start does
  mtx_.link(m.media_id).ring = rb;
  if (o.rtcpbuf) {
    media_snd_lock lk(&mtx_);
    mtx_.link(m.media_id).rtcpbuf = rtcpbuf_init(RTCPBUF_SIZE, RTCPBUF_ENT_NUM);
  }
  media_qos_init_prm_t prm{};
  prm.media = &m;
  prm.status = 1;
  ok_ = rtpchannel_shp_init(prm) == 1 && media_snd_rates_ctrl(&m) != nullptr && (!o.ringbuf || rb != nullptr);
}

// The ring, queue and rate record are looked up through m_, so the media is deleted last, after
// the lock on it has ended with its block. Members go after the body in reverse order: chan_
// before the wire it sends to.
Rig::~Rig() {
  if (m_ == nullptr) return;
  shaper_media_fin({m_, nullptr, nullptr, nullptr, nullptr, 1});
  ringbuf_fin(ring());
  {
    media_snd_lock lk(m_);
    rtcpbuf_fin(media_snd_rtcp_queue(m_));
  }
  ratedb_snd_fin(media_snd_rates_ctrl(m_));
  delete m_;
}

uint32_t Rig::unsent() {
  media_snd_lock g(m_);
  return ringbuf_get_unsent_size(ring());
}

// Both rigs need a media, and no other thread may use this one, since its id and sender change
// after the locks are released. first must then outlive this rig, whose destructor finds its
// objects through first's sender.
void Rig::share_mutex_of(Rig& first, uint8_t media_id) {
  media_sender_t* mtx = first.m_->snd.p_sender;
  {
    // The media's ring, shapers, RTCP queue and rate record move to its
    // record in the group.
    media_snd_lock own(&mtx_);
    media_snd_lock grp(mtx);
    media_snd_link_t& from = mtx_.link(m_->media_id);
    media_snd_link_t& to = mtx->link(media_id);
    to.ring = from.ring;
    to.shp_rtp = from.shp_rtp;
    to.shp_rtcp = from.shp_rtcp;
    to.rtcpbuf = from.rtcpbuf;
    to.rates = from.rates;
    to.shp_rate_rtp = from.shp_rate_rtp;
    to.shp_rate_rtcp = from.shp_rate_rtcp;
    from = media_snd_link_t{};
  }
  // The old id had to stay until the move was done, as it picks the source record. ring() and
  // shp() below look in the group, so both fields change before they are called.
  m_->media_id = media_id;
  m_->snd.p_sender = mtx;
  if (ring() != nullptr) ring()->snd_mtx = mtx;
  for (shaper_t* s : {shp(), shp_rtcp()})
    if (s != nullptr) s->snd_mtx = mtx;
}

shaper_t* Rig::shp() { return tulo_media_obj<shaper_t>(media_snd_shaper(m_, false)); }
shaper_t* Rig::shp_rtcp() { return tulo_media_obj<shaper_t>(media_snd_shaper(m_, true)); }

std::vector<uint8_t> Rig::packet(uint16_t seq, uint32_t ts, uint32_t marker, uint32_t size) {
  std::vector<uint8_t> p(size < 12 ? 12 : size, 0);
  rtphdr_set(p.data(), 0, 0, marker, 105, seq, ts, testsupport::chanrig::kOwnSsrc);
  // Payload bytes follow the sequence number: seq 300 puts 312 mod 256 = 56 at offset 12, so
  // neighbouring packets differ in content.
  for (size_t i = 12; i < p.size(); i++) p[i] = static_cast<uint8_t>(seq + i);
  return p;
}

int32_t Rig::send(uint16_t seq, uint32_t ts, uint32_t marker, uint32_t size, const tmv* frm_time,
                  uint32_t bl_srtp_done) {
  auto p = packet(seq, ts, marker, size);
  tmv now;
  tmv_get(&now);
  media_snd_lock g(m_);
  return rtp_data_send(m_, {.pkt = p.data(),
                            .size = static_cast<uint32_t>(p.size()),
                            .frm_time = frm_time != nullptr ? frm_time : &now,
                            .bl_srtp_done = bl_srtp_done});
}

// Sequence numbers wrap at 16 bits: seq 65534 with n 3 sends 65534, 65535 and 0, the marker on 0.
// A null frm_time gives each packet its own time, and a refused packet does not stop the rest.
void Rig::frame(uint16_t seq, uint32_t ts, uint32_t n, uint32_t size, const tmv* frm_time) {
  for (uint32_t i = 0; i < n; i++) send(static_cast<uint16_t>(seq + i), ts, i + 1 == n ? 1 : 0, size, frm_time);
}

}  // namespace testsupport::sendrig
