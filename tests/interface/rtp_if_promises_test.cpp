// label: threads
// The host-facing promises checked as an outside host sees them, through the
// exports with real threads and sockets: host callbacks run only on the
// controller (tuCtrM) or the main thread (tuMain) and never after Stop has
// returned; a call a callback may make (Update) ends in bounded time however
// often it is made; two instances in one process share nothing (their
// callbacks carry their own user, one's stop and start leave the other's
// stream alone) and leave no thread or descriptor behind.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "interface/rtp_transmitter.h"
#include "support/farend.h"
#include "support/fds.h"
#include "support/host_params.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/tools.h"
#include "support/udp_peer.h"
#include "support/test_h264.h"
#include "tulo/control/tulo_cnf.h"

namespace rtp_if_promises_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t FPS = 25;
constexpr uint32_t TS_STEP = 90000 / FPS;

std::string thread_name() {
  char name[32] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// What one object's callbacks saw: the threads they ran on, the user
// pointers they got, and how many started after the object's Stop returned.
struct Seen {
  std::mutex mtx;
  std::set<std::string> threads;
  std::set<const void*> users;
  std::atomic<int> calls{0};
  std::atomic<int> after_stop{0};
  std::atomic<bool> stopped{false};
  void note(void* user) {
    calls++;
    if (stopped.load()) after_stop++;
    std::lock_guard<std::mutex> lk(mtx);
    threads.insert(thread_name());
    users.insert(user);
  }
  RtpCallbackTable table() {
    RtpCallbackTable cb{};
    cb.on_encoder_rate = [](uint32_t, void* u) { static_cast<Seen*>(u)->note(u); };
    cb.on_intra_request = [](void* u) { static_cast<Seen*>(u)->note(u); };
    cb.on_receive_stats = [](const RtpReceiveStats*, void* u) { static_cast<Seen*>(u)->note(u); };
    cb.on_send_stats = [](const RtpSendStats*, void* u) { static_cast<Seen*>(u)->note(u); };
    cb.on_notice = [](uint32_t, void* u) { static_cast<Seen*>(u)->note(u); };
    cb.user = this;
    return cb;
  }
  std::string thread_list() {
    std::lock_guard<std::mutex> lk(mtx);
    std::string s;
    for (const auto& t : threads) s += (s.empty() ? "" : ", ") + t;
    return s;
  }
};

// Statistics every second, no debug log: the callbacks come often.
void quick_stats(void*, tulo_cnf_t* cnf) {
  cnf->testmode = -1;
  cnf->log_intval = 1;
}

struct PresetCase {
  const char* what;
  uint32_t preset;
};

class RtpIfCallbackThreads : public testsupport::host_fixture<::testing::TestWithParam<PresetCase>> {};

// A stream to a feedback peer behind a lossy relay (reports, NACKs, rate
// reports at preset 4, full intra requests): every callback runs on the
// instance's callback thread tuHost (never on a thread that sends), gets
// the table's user, and none starts after Stop returned.
TEST_P(RtpIfCallbackThreads, RunOnlyOnTheCallbackThread) {
  const PresetCase c = GetParam();
  testsupport::FarEndConfig fc;
  fc.relay.fwd.loss = 0.05;
  fc.relay.run_ms = 60000;
  fc.peer.fec = c.preset == 2 || c.preset >= 4 ? testsupport::FecMode::renumbered : testsupport::FecMode::none;
  fc.peer.nack = 10;
  fc.peer.arc = c.preset >= 4;
  fc.peer.rr_ms = 200;
  fc.peer.run_ms = fc.relay.run_ms;
  testsupport::FarEnd far(fc);
  ASSERT_EQ(far.start(), 1);

  Seen seen;
  const RtpCallbackTable cb = seen.table();
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  rtp_if_seam_t seam{};
  seam.edit_cnf = quick_stats;
  static_cast<RtpTransmitter*>(tx)->seam = &seam;
  const RtpTransmitterParams p = testsupport::video_tx_params(far.rtp_port(), far.rtcp_port(), 2000000, c.preset, 3);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  const auto idr = test_h264_access_unit(5, 6000);
  const auto slice = test_h264_access_unit(1, 4000);
  auto next = Clock::now();
  for (uint32_t i = 0; i < FPS * 4; i++) {
    if (i % FPS == FPS / 2) far.peer().request_fir();
    const auto& f = i % FPS == 0 ? idr : slice;
    RtpTransmitter_PushEncodedVideoFrame(tx, f.data(), static_cast<int32_t>(f.size()), i * TS_STEP);
    next += std::chrono::milliseconds(1000 / FPS);
    std::this_thread::sleep_until(next);
  }
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  seen.stopped = true;
  // Anything still on its way out of the library would show up here.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  far.stop();
  EXPECT_GT(seen.calls.load(), 0) << "callbacks ran";
  EXPECT_EQ(seen.after_stop.load(), 0) << "no callback after Stop returned";
  for (const auto& t : seen.threads) EXPECT_EQ(t, "tuHost") << "a callback ran on " << t;
  EXPECT_EQ(seen.users, std::set<const void*>{&seen});
  printf("[ figure ] preset %u: %d callbacks on %s\n", c.preset, seen.calls.load(), seen.thread_list().c_str());
}

INSTANTIATE_TEST_SUITE_P(Presets, RtpIfCallbackThreads,
                         ::testing::Values(PresetCase{"preset0", 0}, PresetCase{"preset1", 1}, PresetCase{"preset2", 2},
                                           PresetCase{"preset3", 3}, PresetCase{"preset4", 4}),
                         testsupport::name_by_what{});

using testsupport::run_bounded;

// A host that calls Update again and again from inside a callback (allowed:
// only Stop, Delete and the pushes are refused there). The controller runs
// that callback and cannot read its own queue meanwhile: each Update must
// still end (true, or false once the queue is full), the callback returns,
// and Stop ends.
TEST(RtpIfCallbackCalls, UpdatesFromACallbackEndAndStopEnds) {
  testsupport::temp_dir dir;
  const std::string folder = dir.dir();
  const int status = run_bounded(
      [folder] {
        Skein_Initialize();
        struct Host {
          void* tx = nullptr;
          std::atomic<int> ok{0}, refused{0};
          std::atomic<uint32_t> last_ok{0};
          std::atomic<bool> began{false}, done{false};
        } host;
        RtpCallbackTable cb{};
        cb.user = &host;
        cb.on_notice = [](uint32_t code, void* u) {
          auto* h = static_cast<Host*>(u);
          if (code != RTP_NOTICE_FIRST_SENT || h->began.exchange(true)) return;
          RtpTransmitterParams q = testsupport::loopback_tx_params(0);
          for (int i = 0; i < 4000; i++) {
            q.video_bps = 1000000 + static_cast<uint32_t>(i) * 100;
            if (RtpTransmitter_Update(h->tx, &q)) {
              h->ok++;
              h->last_ok = q.video_bps;
            } else {
              h->refused++;
            }
          }
          h->done = true;
        };
        if (!RtpTransmitter_Create(&host.tx, &cb) || !RtpTransmitter_SetLogFolder(host.tx, folder.c_str())) return 10;
        RtpTransmitterParams p = testsupport::video_tx_params(9, 9, 2000000, RTP_QOS_NONE, 3);
        if (!RtpTransmitter_Start(host.tx, &p)) return 11;
        const auto au = test_h264_access_unit(5, 3000);
        const auto until = Clock::now() + std::chrono::seconds(60);
        for (uint32_t i = 0; !host.done.load() && Clock::now() < until; i++) {
          RtpTransmitter_PushEncodedVideoFrame(host.tx, au.data(), static_cast<int32_t>(au.size()), i * TS_STEP);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!host.done.load()) {
          fprintf(stderr, "callback %s after %d Updates (%d true)\n", host.began.load() ? "still running" : "never came",
                  host.ok.load() + host.refused.load(), host.ok.load());
          return host.began.load() ? 15 : 12;
        }
        // The instance goes on: a refused Update changed nothing, the next
        // channel start keeps the last rate accepted, and frames go out.
        const uint32_t kept = static_cast<RtpTransmitter*>(host.tx)->handle.load()->p->startch[0].max_rate;
        bool pushed = false;
        for (uint32_t i = 0; i < 200 && !pushed; i++)
          pushed = RtpTransmitter_PushEncodedVideoFrame(host.tx, au.data(), static_cast<int32_t>(au.size()), i * TS_STEP);
        if (!RtpTransmitter_Stop(host.tx) || !RtpTransmitter_Delete(host.tx)) return 13;
        Skein_Shutdown();
        printf("[ figure ] 4000 Updates from one callback: %d true, %d false; rate kept %u (last accepted %u)\n",
               host.ok.load(), host.refused.load(), kept, host.last_ok.load());
        fflush(stdout);
        if (host.ok.load() == 0) return 14;
        if (kept != host.last_ok.load()) return 16;
        return pushed ? 0 : 17;
      },
      std::chrono::seconds(120));
  EXPECT_EQ(status, 0) << "-1: the Stop never ended; 15: the callback never ended; 16: a refused Update changed the "
                          "rate; 17: no frame went out after the callback; 10-14: a step failed";
}

// A host thread that calls Update as fast as it can, between two rates,
// while another pushes video. Every accepted Update makes tuCtrM answer
// tuMain, which hands the new encoder rate on to tuEncT, whose packet
// lists go back to tuCtrM: the host must not be able to fill a queue of
// that cycle, or each task ends up waiting for room in the next one's
// queue and the instance, Stop included, stands still for good.
TEST(RtpIfCallbackCalls, UpdatesAsFastAsAHostCanWithPushesKeepTheInstanceMoving) {
  testsupport::temp_dir dir;
  const std::string folder = dir.dir();
  const int status = run_bounded(
      [folder] {
        Skein_Initialize();
        void* tx = nullptr;
        RtpCallbackTable cb{};
        if (!RtpTransmitter_Create(&tx, &cb) || !RtpTransmitter_SetLogFolder(tx, folder.c_str())) return 10;
        const RtpTransmitterParams p = testsupport::video_tx_params(9, 9, 4000000, RTP_QOS_NONE, 3);
        if (!RtpTransmitter_Start(tx, &p)) return 11;
        std::atomic<bool> done{false};
        std::atomic<long> ok{0}, refused{0}, pushes{0};
        std::thread update([&] {
          RtpTransmitterParams q = p;
          for (uint32_t i = 0; !done.load(); i++) {
            q.video_bps = (i & 1) != 0 ? 3000000 : 2000000;
            (RtpTransmitter_Update(tx, &q) ? ok : refused)++;
          }
        });
        std::thread push([&] {
          const auto au = test_h264_access_unit(5, 3000);
          for (uint32_t i = 0; !done.load(); i++) {
            RtpTransmitter_PushEncodedVideoFrame(tx, au.data(), static_cast<int32_t>(au.size()), i * TS_STEP);
            pushes++;
          }
        });
        // Long enough for the cycle to close on an unbounded host (it did
        // within 5 s in every run seen).
        std::this_thread::sleep_for(std::chrono::seconds(8));
        done = true;
        update.join();
        push.join();
        // Still moving: Updates are taken and Stop ends.
        RtpTransmitterParams q = p;
        q.video_bps = 2500000;
        bool taken = false;
        for (int i = 0; i < 20 && !taken; i++) taken = RtpTransmitter_Update(tx, &q);
        if (!RtpTransmitter_Stop(tx) || !RtpTransmitter_Delete(tx)) return 13;
        Skein_Shutdown();
        printf("[ figure ] 8 s of Updates: %ld true, %ld false; %ld pushes meanwhile\n", ok.load(), refused.load(),
               pushes.load());
        fflush(stdout);
        return taken ? 0 : 14;
      },
      std::chrono::seconds(120));
  EXPECT_EQ(status, 0) << "-1: the instance stood still (the Updates, the pushes or Stop never ended); 14: no Update "
                          "was taken after the storm; 10-13: a step failed";
}

// Two transmitters whose callbacks run at once, each calling Update on the
// other again and again (a call a callback may make) until one is refused:
// neither controller reads its queue while its own callback runs, so each
// Update must end by itself (bounded), both callbacks return and both
// objects stop.
TEST(RtpIfCallbackCalls, UpdatesOfEachOtherFromTwoCallbacksEnd) {
  testsupport::temp_dir dir;
  const std::string folder = dir.dir();
  const int status = run_bounded(
      [folder] {
        Skein_Initialize();
        struct Host {
          void* tx = nullptr;
          Host* other = nullptr;
          std::atomic<int> ok{0}, refused{0};
          std::atomic<bool> began{false}, done{false};
        } a, b;
        a.other = &b;
        b.other = &a;
        RtpCallbackTable cb{};
        cb.on_notice = [](uint32_t code, void* u) {
          auto* h = static_cast<Host*>(u);
          if (code != RTP_NOTICE_FIRST_SENT || h->began.exchange(true)) return;
          const auto until = Clock::now() + std::chrono::seconds(20);
          while (!h->other->began.load() && Clock::now() < until) std::this_thread::yield();
          RtpTransmitterParams q = testsupport::loopback_tx_params(0);
          for (int i = 0; i < 4000; i++) {
            q.video_bps = 1000000 + static_cast<uint32_t>(i) * 100;
            if (!RtpTransmitter_Update(h->other->tx, &q)) {
              h->refused++;
              break;
            }
            h->ok++;
          }
          h->done = true;
        };
        for (Host* h : {&a, &b}) {
          cb.user = h;
          if (!RtpTransmitter_Create(&h->tx, &cb) || !RtpTransmitter_SetLogFolder(h->tx, folder.c_str())) return 10;
          RtpTransmitterParams p = testsupport::video_tx_params(9, 9, 2000000, RTP_QOS_NONE, 3);
          if (!RtpTransmitter_Start(h->tx, &p)) return 11;
        }
        const auto au = test_h264_access_unit(5, 3000);
        const auto until = Clock::now() + std::chrono::seconds(60);
        for (uint32_t i = 0; !(a.done.load() && b.done.load()) && Clock::now() < until; i++) {
          for (Host* h : {&a, &b})
            if (!h->began.load())
              RtpTransmitter_PushEncodedVideoFrame(h->tx, au.data(), static_cast<int32_t>(au.size()), i * TS_STEP);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!a.done.load() || !b.done.load()) {
          fprintf(stderr, "callbacks: a %s after %d Updates, b %s after %d\n", a.done.load() ? "done" : "running",
                  a.ok.load(), b.done.load() ? "done" : "running", b.ok.load());
          return 15;
        }
        for (Host* h : {&a, &b})
          if (!RtpTransmitter_Stop(h->tx) || !RtpTransmitter_Delete(h->tx)) return 13;
        Skein_Shutdown();
        printf("[ figure ] Updates of each other from two callbacks: %d and %d true, then %d and %d false\n",
               a.ok.load(), b.ok.load(), a.refused.load(), b.refused.load());
        fflush(stdout);
        return 0;
      },
      std::chrono::seconds(120));
  EXPECT_EQ(status, 0) << "-1: a Stop never ended; 15: a callback never ended; 10-13: a step failed";
}

class RtpIfTwoInstances : public testsupport::host_fixture<> {};

// One transmitter streams while a second one in the same process is started,
// fed and stopped again and again: the first one's pushes all go out, each
// object's callbacks get only its own user and stop with its Stop, and the
// process ends with the threads and descriptors it began with.
TEST_F(RtpIfTwoInstances, OnesStopsAndStartsLeaveTheOtherAloneAndNothingBehind) {
  testsupport::temp_dir dir;
  const uint16_t a_port = testsupport::free_port_pair();
  const uint16_t b_port = testsupport::free_port_pair();
  ASSERT_TRUE(a_port != 0 && b_port != 0);
  testsupport::leftover_check left;
  left.take();
  rtp_if_seam_t seam{};
  seam.edit_cnf = quick_stats;

  Seen seen_a;
  const RtpCallbackTable cb_a = seen_a.table();
  void* a = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&a, &cb_a));
  static_cast<RtpTransmitter*>(a)->seam = &seam;
  const RtpTransmitterParams pa = testsupport::video_tx_params(a_port, a_port + 1u, 2000000, RTP_QOS_FEC_ARQ, 3);
  ASSERT_TRUE(RtpTransmitter_Start(a, &pa));
  std::atomic<bool> streaming{true};
  std::atomic<int> a_ok{0}, a_refused{0};
  std::thread pusher([&] {
    const auto au = test_h264_access_unit(5, 4000);
    auto next = Clock::now();
    for (uint32_t i = 0; streaming.load(); i++) {
      (RtpTransmitter_PushEncodedVideoFrame(a, au.data(), static_cast<int32_t>(au.size()), i * TS_STEP) ? a_ok
                                                                                                           : a_refused)++;
      next += std::chrono::milliseconds(1000 / FPS);
      std::this_thread::sleep_until(next);
    }
  });

  const auto au = test_h264_access_unit(5, 4000);
  int b_cycles = 0;
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    Seen seen_b;
    const RtpCallbackTable cb_b = seen_b.table();
    void* b = nullptr;
    ASSERT_TRUE(RtpTransmitter_Create(&b, &cb_b));
    static_cast<RtpTransmitter*>(b)->seam = &seam;
    RtpTransmitterParams pb = testsupport::loopback_tx_params(1000000);
    pb.ports[0] = b_port;
    pb.ports[1] = b_port + 1u;
    pb.ports[2] = b_port;
    pb.ports[3] = b_port + 1u;
    pb.mode = RTP_MODE_VIDEO_AUDIO;
    pb.qos_preset = round % 5;
    ASSERT_TRUE(RtpTransmitter_Start(b, &pb));
    for (uint32_t i = 0; i < 30; i++)
      RtpTransmitter_PushEncodedVideoFrame(b, au.data(), static_cast<int32_t>(au.size()), i * TS_STEP);
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 150));
    EXPECT_TRUE(RtpTransmitter_Stop(b));
    seen_b.stopped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen_b.after_stop.load(), 0) << "no callback of the stopped object after its Stop";
    EXPECT_TRUE(RtpTransmitter_Delete(b));
    EXPECT_TRUE(seen_b.users.empty() || seen_b.users == std::set<const void*>{&seen_b});
    b_cycles++;
  }
  streaming = false;
  pusher.join();
  EXPECT_TRUE(RtpTransmitter_Stop(a));
  seen_a.stopped = true;
  EXPECT_TRUE(RtpTransmitter_Delete(a));
  EXPECT_EQ(b_cycles, 8);
  EXPECT_GT(a_ok.load(), 0);
  EXPECT_EQ(a_refused.load(), 0) << "the streaming object's pushes all went out";
  EXPECT_EQ(seen_a.after_stop.load(), 0);
  EXPECT_EQ(seen_a.users, std::set<const void*>{&seen_a});
  left.expect_none_left();
  printf("[ figure ] %d pushes of the streaming object, %d callbacks on %s\n", a_ok.load(), seen_a.calls.load(),
         seen_a.thread_list().c_str());
}

// Starts that fail after the library started its threads (an address the
// numeric lookup refuses, a multicast group it cannot read) return false
// and leave no thread or descriptor behind, again and again.
TEST_F(RtpIfTwoInstances, FailedStartsLeaveNothingBehind) {
  testsupport::temp_dir dir;
  testsupport::leftover_check left;
  left.take();
  void* tx = testsupport::new_tx(dir.path());
  ASSERT_NE(tx, nullptr);
  for (int i = 0; i < 10; i++) {
    SCOPED_TRACE("start " + std::to_string(i));
    RtpTransmitterParams p = testsupport::video_tx_params(9, 9, 2000000, i % 5, 3);
    if (i % 2 == 0) {
      snprintf(p.address, sizeof p.address, "%s", "no-such-host.invalid");
    } else {
      snprintf(p.address, sizeof p.address, "%s", "239.1.2.300");
      p.multicast = 1;
    }
    EXPECT_FALSE(RtpTransmitter_Start(tx, &p));
    EXPECT_FALSE(RtpTransmitter_Stop(tx)) << "nothing runs";
  }
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  left.expect_none_left();
}

}  // namespace
}  // namespace rtp_if_promises_test
