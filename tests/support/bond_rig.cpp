/*
 * Runs a four-media sending session whose datagrams all leave through bond_send, so that a test
 * can tell which link carried each one. A test starts the media, hands frames to the data send,
 * then compares wire, the record made at sending, with what far_rtp reads from the peer's socket.
 * The channel function reaches the rig through one file-level pointer, set by the constructor and
 * cleared by the destructor. Each millisecond step of the session also answers pending
 * sender-report requests, so reports go on without encoder tasks.
 */
#include "support/bond_rig.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tulo/control/tulo_msgid.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/control/tulo_trans_pktdata.h"
#include "tulo/rtp/rtcpsend.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/runtime/tulo_codec_info.h"

namespace testsupport {

namespace {

bond_rig* g_rig = nullptr;  // the channel function's rig

// Sends out of the socket of the first media the data send flagged (the
// link it charges), else out of the asking media's own; RTCP as asked.
int32_t bond_send(rtpstack_send_req_t* req) {
  int fd = req->fd;
  uint8_t link = static_cast<uint8_t>(req->media_id);
  if (req->rtcp == 0 && g_rig != nullptr) {
    // The lowest flagged index wins. A flagged media that is absent or has no RTP channel is
    // passed over, and with no match the asking media's own socket and index stay in force.
    for (uint8_t i = 0; i < RTPSTK_MEDIA_MAX; i++) {
      tulo_media_t* l = req->sent_by[i] != 0 ? g_rig->m(i) : nullptr;
      if (l != nullptr && l->p_rtp != nullptr) {
        fd = rtpstack_get_socket(l->p_rtp);
        link = i;
        break;
      }
    }
    // An injected failure returns before the wire entry is made, so far_rtp does not wait for a
    // datagram that was refused here.
    if (g_rig->fail_next > 0) {
      g_rig->fail_next--;
      errno = EAGAIN;
      return -1;
    }
    uint16_t seq = 0;
    EXPECT_EQ(rtphdr_parse(req->pkt, static_cast<int32_t>(req->len), &seq, nullptr, nullptr, nullptr), 1);
    g_rig->wire.push_back({static_cast<uint8_t>(req->media_id), link, seq});
  }
  if (req->rtcp != 0 && g_rig != nullptr && g_rig->fail_rtcp > 0 && req->media_id == g_rig->fail_rtcp_of) {
    g_rig->fail_rtcp--;
    errno = ENETUNREACH;
    return -1;
  }
  const ssize_t n = sendto(fd, req->pkt, req->len, 0, req->dst, req->dstlen);
  // The flags come in as the data send's choice and go back as the result: all cleared, then one
  // set for the link that carried the datagram. After a failed sendto they stay zero.
  for (uint32_t& f : req->sent_by) f = 0;
  if (n >= 0 && link < RTPSTK_MEDIA_MAX) req->sent_by[link] = 1;
  return static_cast<int32_t>(n);
}

}  // namespace

bond_rig::bond_rig()
    : s({{kV0, TULO_MEDIA_VIDEO}, {kA1, TULO_MEDIA_AUDIO}, {kV2, TULO_MEDIA_VIDEO}, {kA3, TULO_MEDIA_AUDIO}},
        rcv_session::prm{TULO_FLG_SND, 1, reinterpret_cast<void*>(bond_send)}) {
  g_rig = this;
  // The callback captures this, so the rig has to stay at one address for as long as the session
  // can step.
  s.each_ms = [this] { answer_sr(); };
  // Room at the far end for a refresh's burst of datagrams.
  const int rcvbuf = 4 << 20;
  setsockopt(s.rtp.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // The main task's MCU table: this connection encodes its own streams.
  if (s.ok())
    for (auto& row : s.s->ses_db.ses_mcu_tbl) row[0] = TULO_MCU_LOCAL;
}

// This body runs before member s is destroyed, so datagrams sent during the session's teardown
// find no rig and are neither recorded nor made to fail.
bond_rig::~bond_rig() { g_rig = nullptr; }

startchannel_param_t bond_rig::rec(uint8_t i) const {
  const uint8_t type = i == kA1 || i == kA3 ? TULO_MEDIA_AUDIO : TULO_MEDIA_VIDEO;
  startchannel_param_t r = chanrig::start_record(i, type, TULO_FLG_SND, s.rtp, s.rtcp, "bond");
  r.peer_version = 0x03010400;
  r.buftime = 500;
  r.qosconf[Q_SHP] = 1;
  r.shp_turbo = 1.5f;
  return r;
}

int32_t bond_rig::start(const startchannel_param_t& r) { return s.start(r); }

void bond_rig::answer_sr() {
  for (uint8_t i = 0; i < TULO_MEDIA_MAX; i++) {
    tulo_media_t* md = m(i);
    if (md == nullptr || !tulo_media_is_snd(md) || md->snd.p_sr == nullptr ||
        md->snd.p_sr->state != RTCPSEND_SR_REQUESTED || md->synccod_snd == nullptr)
      continue;
    s.drain(tulo_1e + i);  // the request
    ++sr_count_;
    // The counter is shared by all media, so no two answers are alike: the first carries count 1
    // and timestamp 3000, the next 2 and 6000, whichever media asked.
    tulo_enc_cnt_rtpts_msg_t a{{i, md->media_type, 0, md->synccod_snd->stream_id}, 0, sr_count_, 3000u * sr_count_, 1};
    tulo_msg_info_t info{TUMSGID_CODTULO_ACK_ENC_CNT_RTPTS, tulo_1e + i, tulo_base,
                         reinterpret_cast<uint8_t*>(&a), sizeof a};
    tulo_obj_t arg{s.s, sizeof(tulo_session_t)}, prms{&info, sizeof info};
    EXPECT_EQ(tulo_trans_enc_cnt_rtpts_ack(&arg, &prms), 1);
  }
}

void bond_rig::frame(uint8_t i, uint16_t seq, uint32_t ts, uint32_t n, uint32_t size, int64_t age_us) {
  tulo_media_t* md = m(i);
  // The SSRC the media's encoder task stamps.
  const uint32_t ssrc = md->synccod_snd != nullptr ? md->synccod_snd->ssrc : 0x0B0D0000u + i;
  tmv now{}, t{};
  tmv_get(&now);
  tmv_sub_usec(&now, static_cast<uint32_t>(age_us), &t);
  for (uint32_t k = 0; k < n; k++) {
    std::vector<uint8_t> p(size, 0);
    // The sequence number wraps at 16 bits: seq 65535 with n 2 gives 65535, then 0 with the
    // marker. size must cover the 12-byte header written here.
    rtphdr_set(p.data(), 0, 0, k + 1 == n ? 1 : 0, 105, static_cast<uint16_t>(seq + k), ts, ssrc);
    for (size_t b = 12; b < p.size(); b++) p[b] = static_cast<uint8_t>(seq + k + b);
    media_snd_lock g(md);
    (void)rtp_data_send(md, {.pkt = p.data(), .size = size, .frm_time = &t});
  }
}

void bond_rig::tokens(uint8_t i, int32_t n, int64_t since_us) {
  tulo_media_t* md = m(i);
  media_snd_lock g(md);
  // Both words change under one hold of the send lock, so code that takes the same lock sees the
  // new count and its refill time together.
  auto* shp = tulo_media_obj<shaper_t>(media_snd_shaper(md, false));
  shp->tokens = n;
  tmv now{};
  tmv_get(&now);
  tmv_sub_usec(&now, static_cast<uint32_t>(since_us), &shp->lastsnd);
}

uint32_t bond_rig::unsent(uint8_t i) {
  tulo_media_t* md = m(i);
  media_snd_lock g(md);
  return ringbuf_get_unsent_size(media_snd_ring(md));
}

void bond_rig::rtt(uint8_t i, uint32_t us) {
  m(i)->snd.rtt_max_us = us;
  m(i)->snd.rtt_us = us;
}

std::vector<bond_rig::got> bond_rig::far_rtp() {
  std::vector<got> out;
  // With 5 entries on wire and 2 taken earlier, want is 3: the first three receives wait up to 5 s
  // each, later ones not at all, so surplus datagrams are returned too. taken_ moves on even if
  // fewer arrive, and a late datagram then turns up in the next call.
  const size_t want = wire.size() - taken_;
  taken_ = wire.size();
  for (;;) {
    uint16_t from = 0;
    // Generous for what was sent (loopback, a loaded machine); none more.
    std::vector<uint8_t> d = s.rtp.recv(out.size() < want ? 5000 : 0, &from);
    if (d.empty()) return out;
    uint16_t seq = 0;
    EXPECT_EQ(rtphdr_parse(d.data(), static_cast<int32_t>(d.size()), &seq, nullptr, nullptr, nullptr), 1);
    out.push_back({from, seq});
  }
}

std::vector<uint16_t> bond_rig::on_link(uint8_t link) const {
  std::vector<uint16_t> v;
  for (const sent& x : wire)
    if (x.link == link) v.push_back(x.seq);
  return v;
}

}  // namespace testsupport
