/*
 * Prepares both ends of a storm test and judges the peer's counters afterwards. Call attach before
 * Start, so that the seam can edit the configuration and put srtp_key_cb in front of the object's
 * own callback. end_storm waits through settled, reads the socket's drops, then stops and deletes
 * the transmitter, so tx is gone once it returns. Its result goes to one of the two expect
 * functions.
 */
#include "support/storm_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "interface/rtp_transmitter.h"
#include "support/host_params.h"
#include "support/udp_peer.h"
#include "tulo/rtp/tulo_srtp.h"

namespace testsupport {

namespace {

int32_t srtp_key_cb(void* user, uint32_t ev, void* data, uint32_t len, uint8_t media_index) {
  auto* s = static_cast<SrtpSeam*>(user);
  // Only a request of the exact struct size is answered here; anything else goes to the saved
  // callback with its own context, or returns 0 when there is none.
  if (ev == TULO_SRTP_EV_KEY_REQ && len == sizeof(tulo_srtp_key_req_t)) {
    tulo_srtp_key_req_t req;
    memcpy(&req, data, sizeof req);
    for (uint32_t i = 0; i < TULO_SRTP_KEY_BUF_SIZE; i++) req.key[i] = static_cast<uint8_t>(0x5A + i);
    s->keyed++;
    return 1;
  }
  return s->cb != nullptr ? s->cb(s->ctx, ev, data, len, media_index) : 0;
}

}  // namespace

PeerConfig storm_peer(bool audio, FecMode fec) {
  PeerConfig pc;
  pc.media_type = audio ? 0 : 1;
  pc.clock_rate = audio ? 48000 : 90000;
  pc.out_pt = audio ? 98 : 96;
  pc.rr_ms = 100;
  pc.nack = 10;
  pc.nack_wait_ms = 20;
  pc.playout_ms = 300;
  // A starved peer's socket may drop thousands in a row: still holes.
  pc.max_dropout = 32000;
  pc.fec = audio ? FecMode::none : fec;
  pc.run_ms = 120000;
  return pc;
}

RtpTransmitterParams storm_tx_params(const FbPeer& peer, bool audio, uint32_t video_bps, uint32_t qos_preset) {
  RtpTransmitterParams p = video_tx_params(peer.rtp_port(), peer.rtcp_port(), video_bps, qos_preset, 3);
  // For audio the peer's RTP and RTCP ports go into slots 2 and 3, and slots 0 and 1 no longer
  // name the peer.
  if (audio) {
    p.mode = RTP_MODE_AUDIO;
    p.ports[0] = 9;
    p.ports[1] = 9;
    p.ports[2] = peer.rtp_port();
    p.ports[3] = peer.rtcp_port();
  }
  return p;
}

void SrtpSeam::attach(void* tx) {
  // The seam points back at this object, which must therefore stay in place and alive while the
  // transmitter can call it.
  seam.user = this;
  seam.edit_cnf = [](void* user, tulo_cnf_t* cnf) {
    auto* k = static_cast<SrtpSeam*>(user);
    // Saved before the swap: read afterwards, it would be srtp_key_cb itself, which would then
    // call itself without end.
    k->cb = cnf->usr_cb;
    k->ctx = cnf->usr_cb_ctx;
    cnf->usr_cb = srtp_key_cb;
    cnf->usr_cb_ctx = k;
    const uint32_t snd[4] = {1, 2, 0, 0};
    for (auto& m : cnf->media) memcpy(m.srtp_rtp, snd, sizeof snd);
  };
  static_cast<RtpTransmitter*>(tx)->seam = &seam;
}

PeerStats settled(FbPeer& peer, const std::function<bool(const PeerStats&)>& arrived) {
  using clock = std::chrono::steady_clock;
  PeerStats last = peer.stats();
  // A sender slowed down (a sanitizer, a loaded machine) may pause for more
  // than a second before a burst: first what must come, unless a place
  // was given up.
  for (const auto until = clock::now() + std::chrono::seconds(20);
       arrived && !arrived(last) && last.lost == 0 && clock::now() < until; last = peer.stats())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto still_since = clock::now();
  // The guard starts after the first wait, so a call can last about 50 s: 20 s for arrived and 30
  // s here.
  const auto guard = still_since + std::chrono::seconds(30);
  while (clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const PeerStats s = peer.stats();
    // A change in one of these restarts the quiet second: if the last change is seen at 2.0 s, the
    // loop ends on the first unchanged poll later than 3.0 s.
    if (s.received != last.received || s.lost != last.lost || s.nack_sent != last.nack_sent ||
        s.frames_complete != last.frames_complete) {
      last = s;
      still_since = clock::now();
    } else if (clock::now() - still_since > std::chrono::seconds(1)) {
      break;
    }
  }
  return last;
}

StormEnd end_storm(FbPeer& peer, void* tx, const std::function<bool(const PeerStats&)>& arrived,
                   const std::function<bool()>& close) {
  using clock = std::chrono::steady_clock;
  StormEnd e;
  e.s = settled(peer, arrived);
  e.kernel_drops = udp_rx_drops(peer.rtp_port());
  if (e.kernel_drops > 0 && close) {
    // The ring the storm filled may still refuse for a moment.
    bool taken = false;
    for (const auto until = clock::now() + std::chrono::seconds(10); !taken && clock::now() < until;) {
      taken = close();
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const uint64_t before = e.s.received;
    for (const auto until = clock::now() + std::chrono::seconds(20);
         taken && peer.stats().received == before && clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // arrived is left out here, as the dropped datagrams may keep it from coming true.
    e.s = settled(peer);
    e.closed = taken && e.s.received > before;
    // Read again so that the drops match the new counters; the closing phase may have added some.
    e.kernel_drops = udp_rx_drops(peer.rtp_port());
  }
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  peer.stop();
  return e;
}

void expect_no_hole_but_the_drops(const StormEnd& e) {
  const PeerStats& s = e.s;
  if (e.kernel_drops <= 0) {
    expect_no_hole(s);
    return;
  }
  // Drops at the tail leave expected short without a later frame, so the sum below would not add
  // up; the assert leaves the function first.
  ASSERT_TRUE(e.closed) << "the closing frame reached the peer";
  const auto drops = static_cast<uint64_t>(e.kernel_drops);
  // With 1000 expected and 10 dropped, 990 received passes; 989 means a number is missing that the
  // socket did not drop. NACKs are not judged, as a drop is a hole the peer asks for.
  EXPECT_EQ(s.expected, s.received + drops)
      << "numbers skipped beyond the " << drops << " datagrams the peer's socket dropped";
  EXPECT_LE(s.lost, drops);
  EXPECT_EQ(s.duplicates, 0u);
}

void expect_no_hole(const PeerStats& s) {
  EXPECT_EQ(s.expected, s.received) << "holes in the sequence numbers";
  EXPECT_EQ(s.lost, 0u);
  EXPECT_EQ(s.nack_sent, 0u);
  EXPECT_EQ(s.duplicates, 0u);
}

}  // namespace testsupport
