// label: threads
// A bonded pair of video links with FEC (preset 4 with a second video link
// and bonding edited into the configuration) streams to two feedback peers
// while the second link's RTP socket is forced busy: the send path on the
// FEC threads, the condition logic on tuCtrM (the busy link turns VeryBad
// and the host is told) and the rate reports of both links meet. Run under
// ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "interface/rtp_transmitter.h"
#include "support/dblog_capture.h"
#include "tools/skein_farend/fb_peer.h"
#include "support/host_params.h"
#include "support/msg_fixture.h"
#include "support/send_rig.h"
#include "support/temp_dir.h"
#include "support/test_h264.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/control/tulo_lib_entry.h"
#include "tulo/control/tulo_lib_main.h"
#include "tulo/media/cond/rtcprecv_cond.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_msg.h"
#include "tulo/runtime/tulo_util.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int FPS = 25;
constexpr uint32_t FRAME_BYTES = 2000000 / 8 / FPS;  // 2 Mbit/s per link

// The channels' send function: RTP of media 1 fails with EAGAIN while
// `busy` is set, everything else goes to the socket.
std::atomic<bool> g_busy{false};
std::atomic<uint64_t> g_refused{0};
int32_t busy_send(rtpstack_send_req_t* req) {
  if (req->rtcp == 0 && req->media_id == 1 && g_busy.load()) {
    g_refused.fetch_add(1);
    errno = EAGAIN;
    return -1;
  }
  return rtpstack_send_socklist(req);
}

struct Notices {
  std::mutex mu;
  std::vector<uint32_t> codes;
  static void on(uint32_t code, void* user) {
    auto* n = static_cast<Notices*>(user);
    std::lock_guard<std::mutex> lk(n->mu);
    n->codes.push_back(code);
  }
  bool has(uint32_t code) {
    std::lock_guard<std::mutex> lk(mu);
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
};

struct Ports {
  uint16_t rtp, rtcp;
};

// The condition word between the two threads that use it: data send of a
// media with a link (as the FEC thread sends, under the send mutex) reads
// it for the send hint while the condition logic (tuCtrM, under the
// condition lock only) changes it.
TEST(RtcprecvCondThreads, SendHintReadsTheConditionWhileItChanges) {
  DblogCapture quiet;
  testsupport::sendrig::Opts o;
  o.shp_mode = 0;
  o.max_rate = 50000000;
  o.init_rate = 50000000;
  testsupport::sendrig::Rig r(o);
  ASSERT_TRUE(r.ok());
  tulo_media_t* m = r.m();
  tulo_media_t other{};
  std::recursive_mutex cond_mtx;
  m->n_link = 1;
  m->p_link[0] = &other;
  m->snd.cond_mutex = &cond_mtx;
  std::atomic<bool> done{false}, changing{false};
  std::thread fec([&] {
    dblog_add_tid(quiet.handler(), tulo_gettid());
    // On a busy machine the sends could otherwise all be done before the
    // other thread first runs.
    while (!changing.load()) std::this_thread::yield();
    for (int i = 0; i < 2000; i++)
      EXPECT_EQ(r.send(static_cast<uint16_t>(i), 90u * static_cast<uint32_t>(i / 10 + 1), i % 10 == 9, 300), 1);
    done = true;
  });
  uint32_t changes = 0;
  while (!done.load()) {
    if (changes < 5000) rtcprecv_set_condition_aarc(m, changes++ % 2 == 0 ? COND_VERYBAD : COND_GOOD);
    changing = true;
    std::this_thread::yield();
  }
  fec.join();
  m->n_link = 0;
  m->p_link[0] = nullptr;
  EXPECT_GT(changes, 0u);
  EXPECT_EQ(r.wire.rtp_count(), 2000u);
}

TEST(RtcprecvCondThreads, BondedFecPairWithABusySocket) {
  std::vector<std::unique_ptr<testsupport::FbPeer>> peers;
  for (int i = 0; i < 2; i++) {
    testsupport::PeerConfig pc;
    pc.arc = true;
    pc.rr_ms = 100;
    pc.nack = 10;
    pc.fec = testsupport::FecMode::plain;
    pc.run_ms = 20000;
    peers.push_back(std::make_unique<testsupport::FbPeer>(pc));
    ASSERT_EQ(peers.back()->start(), 1);
  }
  static Ports second;
  second = Ports{peers[1]->rtp_port(), peers[1]->rtcp_port()};
  g_busy = false;
  g_refused = 0;

  Skein_Initialize();
  testsupport::temp_dir logs;
  Notices notices;
  RtpCallbackTable cb{};
  cb.on_notice = Notices::on;
  cb.user = &notices;
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, logs.path().string().c_str()));
  rtp_if_seam_t seam{};
  seam.edit_cnf = [](void*, tulo_cnf_t* cnf) {
    cnf->n_media = 2;
    rtp_if_set_media(cnf, 1, TULO_MEDIA_VIDEO, TULO_CODEC_H264, 0, second.rtp, 0, second.rtcp);
    cnf->bonding = 1;
    cnf->session_prm_b = reinterpret_cast<void*>(&busy_send);
  };
  static_cast<RtpTransmitter*>(tx)->seam = &seam;
  const RtpTransmitterParams p =
      testsupport::video_tx_params(peers[0]->rtp_port(), peers[0]->rtcp_port(), 4000000, 4, 5);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  tulo_app_main_handle_t* ctx =
      tulo_lib_main_check_handle(static_cast<RtpTransmitter*>(tx)->handle.load());
  ASSERT_NE(ctx, nullptr);

  const auto idr = test_h264_access_unit(5, 3 * FRAME_BYTES);
  const auto pf = test_h264_access_unit(1, FRAME_BYTES);
  // Both links get every frame, as a host feeds a bonded pair; media 1
  // through the library's own push entry.
  const auto t0 = Clock::now();
  uint32_t refused_push = 0;
  int i = 0;
  const auto push = [&] {
    const auto& f = i % FPS == 0 ? idr : pf;
    const uint32_t ts = static_cast<uint32_t>(i) * (90000 / FPS);
    if (!RtpTransmitter_PushEncodedVideoFrame(tx, f.data(), static_cast<int32_t>(f.size()), ts)) refused_push++;
    coded_data_t c{const_cast<uint8_t*>(f.data()), static_cast<uint32_t>(f.size()), ts};
    if (tulo_lib_main_push_enter(ctx) == 1) {
      if (tulo_lib_main_send_coded_data_ctx(ctx, 1, &c, -1) != 1) refused_push++;
      tulo_lib_main_push_leave(ctx);
    }
    i++;
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t{1000000} * i / FPS));
  };
  // A second of both links, then the second link's socket stays busy until
  // it has refused a send and the host hears the link is VeryBad (at most
  // 10 s), then a second more. The sends run on the FEC thread: on a busy
  // machine the notice can come before the first of them meets the socket.
  while (i < FPS) push();
  g_busy = true;
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while ((!notices.has(RTP_NOTICE_CHANNEL_VERYBAD) || g_refused.load() == 0) && Clock::now() < limit) push();
  const bool verybad = notices.has(RTP_NOTICE_CHANNEL_VERYBAD);
  const uint64_t first_received = peers[0]->stats().received;
  g_busy = false;
  const int end = i + FPS;
  while (i < end) push();
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  Skein_Shutdown();
  const testsupport::PeerStats a = peers[0]->stats();
  const testsupport::PeerStats b = peers[1]->stats();
  for (auto& pr : peers) pr->stop();
  printf("[bonded busy] frames %d per link, busy sends refused %llu, link 0 received %llu, link 1 received %llu, "
         "VeryBad notice %s\n",
         i, static_cast<unsigned long long>(g_refused.load()), static_cast<unsigned long long>(a.received),
         static_cast<unsigned long long>(b.received), verybad ? "yes" : "no");

  EXPECT_EQ(refused_push, 0u);
  EXPECT_GT(g_refused.load(), 0u);
  EXPECT_TRUE(verybad) << "the busy link was not reported VeryBad";
  // The good link carried its stream the whole time.
  EXPECT_GT(a.received, first_received);
  EXPECT_GT(a.received, static_cast<uint64_t>(2 * FPS * 4));
  EXPECT_GT(b.received, 0u);
}

}  // namespace
