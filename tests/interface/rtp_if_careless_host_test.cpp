// label: threads
// What a careless host does through the exports: test modes and rates the
// header does not allow, refused calls repeated at full speed, concurrent
// Start and Update on one object, tuning files planted in the folder it
// runs in.
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "interface/rtp_transmitter.h"
#include "tools/skein_farend/farend_sock.h"
#include "support/adts.h"
#include "support/host_params.h"
#include "support/log_files.h"
#include "support/param_name.h"
#include "support/temp_dir.h"
#include "support/test_h264.h"
#include "support/tools.h"
#include "tulo/media/enc/avc_pktz.h"
#include "tulo/runtime/tmv.h"

namespace {

using Fixture = testsupport::host_fixture<>;

using Sink = testsupport::udp_sink;

std::string log_text(const testsupport::log_dir& logs) {
  std::string all;
  for (const auto& n : logs.list()) all += testsupport::read_file(logs.file(n));
  return all;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// test_mode: the header names 0 and 0xFFFFFFFF; every other value is
// refused by Start, before anything runs, with a line that names it.
struct ModeCase {
  const char* what;
  uint32_t test_mode;
  bool starts;
};

class RtpIfTestMode : public Fixture, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(RtpIfTestMode, StartTakesOnlyTheDocumentedValues) {
  const ModeCase& c = GetParam();
  testsupport::log_dir logs;
  Sink sink;
  void* tx = testsupport::new_tx(logs.path());
  ASSERT_NE(tx, nullptr);
  RtpTransmitterParams p = sink.params(RTP_QOS_NONE);
  p.test_mode = c.test_mode;
  testing::internal::CaptureStderr();
  const bool started = RtpTransmitter_Start(tx, &p);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(started, c.starts);
  if (started) {
    EXPECT_TRUE(RtpTransmitter_Stop(tx));
  }
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  if (!c.starts) {
    EXPECT_NE(err.find("RtpTransmitter_Start: test_mode " + std::to_string(c.test_mode) + " is not 0 (normal) or "
                       "4294967295 (no debug log): refused"),
              std::string::npos)
        << err;
    EXPECT_TRUE(logs.list().empty()) << "nothing was started or written";
  }
}

INSTANTIATE_TEST_SUITE_P(Values, RtpIfTestMode,
                         ::testing::Values(ModeCase{"Normal", 0, true}, ModeCase{"NoDebugLog", 0xFFFFFFFFu, true},
                                           ModeCase{"One", 1, false}, ModeCase{"PlotFiles", 2, false},
                                           ModeCase{"PacketLogs", 3, false}, ModeCase{"Large", 0x7FFFFFFFu, false},
                                           ModeCase{"AllButOne", 0xFFFFFFFEu, false}),
                         testsupport::name_by_what{});

// Update: 64,000 bit/s (the minimum in force since Start) to 2^31 - 1;
// below it false, and the rate in force stays.
struct RateCase {
  const char* what;
  uint32_t bps;
  bool taken;
};

class RtpIfUpdateRate : public Fixture, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RtpIfUpdateRate, BelowTheMinimumIsRefused) {
  const RateCase& c = GetParam();
  testsupport::log_dir logs;
  Sink sink;
  void* tx = testsupport::new_tx(logs.path());
  ASSERT_NE(tx, nullptr);
  const RtpTransmitterParams p = sink.params(RTP_QOS_FEC);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  RtpTransmitterParams up = p;
  up.video_bps = c.bps;
  EXPECT_EQ(RtpTransmitter_Update(tx, &up), c.taken);
  auto* ctx = static_cast<RtpTransmitter*>(tx)->handle.load()->p;
  EXPECT_EQ(ctx->startch[0].max_rate, c.taken ? c.bps : p.video_bps);
  EXPECT_EQ(ctx->startch[0].min_rate, 64000u) << "the minimum stays";
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  if (!c.taken && c.bps != 0 && c.bps < 64000) {
    EXPECT_NE(log_text(logs).find("maxrate [" + std::to_string(c.bps) + "] is below the minimum rate [64000]: refused"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, RtpIfUpdateRate,
                         ::testing::Values(RateCase{"Zero", 0, false}, RateCase{"One", 1, false},
                                           RateCase{"JustBelowTheMinimum", 63999, false},
                                           RateCase{"TheMinimum", 64000, true},
                                           RateCase{"Largest", 0x7FFFFFFFu, true},
                                           RateCase{"PastI32", 0x80000000u, false}),
                         testsupport::name_by_what{});

// Refused calls repeated 100,000 times write a few lines, however fast:
// each line of a refusal goes out once a second of the library clock at
// most (frozen here: once in all), with the count of the others.
struct RepeatCase {
  const char* what;
  bool running;  // the repeated calls hit a running transmitter
  std::function<bool(void* tx, const RtpTransmitterParams& p)> call;
};

class RtpIfRepeatedRefusal : public Fixture, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RtpIfRepeatedRefusal, WritesAFewLines) {
  const RepeatCase& c = GetParam();
  testsupport::log_dir logs;
  Sink sink;
  void* tx = testsupport::new_tx(logs.path());
  ASSERT_NE(tx, nullptr);
  const RtpTransmitterParams p = sink.params(RTP_QOS_NONE);
  if (c.running) {
    ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  }
  const size_t before = log_text(logs).size();
  tulo_clock_test_freeze();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 100000; i++) ASSERT_FALSE(c.call(tx, p)) << i;
  const std::string err = testing::internal::GetCapturedStderr();
  tulo_clock_test_reset();
  if (c.running) {
    EXPECT_TRUE(RtpTransmitter_Stop(tx));
  }
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  const std::string log = log_text(logs);
  const size_t lines = count(err, "\n") + count(log.substr(std::min(before, log.size())), "refused") +
                       count(log.substr(std::min(before, log.size())), "not running");
  EXPECT_LE(lines, 8u) << err;
  EXPECT_EQ(err.find("can't find debug log handler"), std::string::npos) << "no line of the log's own";
  EXPECT_EQ(err.find("obj is NULL"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, RtpIfRepeatedRefusal,
    ::testing::Values(
        RepeatCase{"StopNotRunning", false, [](void* tx, const RtpTransmitterParams&) { return RtpTransmitter_Stop(tx); }},
        RepeatCase{"UpdateNotRunning", false,
                   [](void* tx, const RtpTransmitterParams& p) { return RtpTransmitter_Update(tx, &p); }},
        RepeatCase{"StartAlreadyStarted", true,
                   [](void* tx, const RtpTransmitterParams& p) { return RtpTransmitter_Start(tx, &p); }},
        RepeatCase{"UpdateBelowTheMinimum", true,
                   [](void* tx, const RtpTransmitterParams& p) {
                     RtpTransmitterParams up = p;
                     up.video_bps = 1000;
                     return RtpTransmitter_Update(tx, &up);
                   }},
        RepeatCase{"UpdateNotARate", true,
                   [](void* tx, const RtpTransmitterParams& p) {
                     RtpTransmitterParams up = p;
                     up.video_bps = 0;
                     return RtpTransmitter_Update(tx, &up);
                   }}),
    testsupport::name_by_what{});

// Calls from inside a callback that are refused (Stop, Delete, pushes) and
// Start of a running object, repeated from the callback of every send
// statistics event... too slow to wait for: the intra-request callback is
// driven by the test itself through the library's event entry.
TEST_F(Fixture, RefusalsInsideACallbackWriteAFewLines) {
  testsupport::log_dir logs;
  Sink sink;
  struct Host {
    void* tx = nullptr;
    RtpTransmitterParams p{};
    int refused = 0;
  } host;
  RtpCallbackTable cb{};
  cb.user = &host;
  cb.on_intra_request = [](void* u) {
    auto* h = static_cast<Host*>(u);
    const uint8_t au[6] = {0, 0, 0, 1, 0x65, 0x88};
    for (int i = 0; i < 25000; i++) {
      h->refused += !RtpTransmitter_Stop(h->tx);
      h->refused += !RtpTransmitter_Delete(h->tx);
      h->refused += !RtpTransmitter_PushEncodedVideoFrame(h->tx, au, sizeof au, 0);
      h->refused += !RtpTransmitter_Start(h->tx, &h->p);
    }
  };
  ASSERT_TRUE(RtpTransmitter_Create(&host.tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(host.tx, logs.path().c_str()));
  host.p = sink.params(RTP_QOS_NONE);
  ASSERT_TRUE(RtpTransmitter_Start(host.tx, &host.p));
  tulo_clock_test_freeze();
  testing::internal::CaptureStderr();
  {
    // The library's event entry on a thread that logs to the instance, as
    // tuMain does when it raises event 9.
    auto* ctx = static_cast<RtpTransmitter*>(host.tx)->handle.load()->p;
    std::thread([&] {
      dblog_scope log(ctx->p_dblog);
      RtpTransmitter_OnLibEvent(host.tx, 9, nullptr, 0, 0);
    }).join();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  tulo_clock_test_reset();
  EXPECT_EQ(host.refused, 100000);
  EXPECT_TRUE(RtpTransmitter_Stop(host.tx));
  EXPECT_TRUE(RtpTransmitter_Delete(host.tx));
  const std::string log = log_text(logs);
  EXPECT_LE(count(log, "called from a callback: refused") + count(log, "already started"), 8u);
  EXPECT_GE(count(log, "called from a callback: refused"), 1u);
  EXPECT_LE(count(err, "\n"), 2u) << err;
}

// Start and Update of one object from two threads at once (outside the
// contract): the calls take turns, so each Update either finds no instance
// (false) or changes the running one (true), and no data race (TSan).
TEST_F(Fixture, ConcurrentStartAndUpdateTakeTurns) {
  testsupport::log_dir logs;
  Sink sink;
  void* tx = testsupport::new_tx(logs.path());
  ASSERT_NE(tx, nullptr);
  const RtpTransmitterParams p = sink.params(RTP_QOS_NONE);
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::thread updater([&] {
    RtpTransmitterParams up = p;
    for (uint32_t i = 0; !done.load(); i++) {
      up.video_bps = 1000000 + i % 1000;
      if (RtpTransmitter_Update(tx, &up)) taken++;
    }
  });
  for (int round = 0; round < 5; round++) {
    ASSERT_TRUE(RtpTransmitter_Start(tx, &p)) << round;
    const int before = taken.load();
    for (int i = 0; i < 2000 && taken.load() == before; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(RtpTransmitter_Stop(tx)) << round;
  }
  done = true;
  updater.join();
  EXPECT_GE(taken.load(), 1) << "Updates reached a running instance";
  const uint32_t bps = static_cast<RtpTransmitter*>(tx)->params.video_bps;
  EXPECT_TRUE(bps == p.video_bps || (bps >= 1000000 && bps < 1001000)) << bps;
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
}

// A host that cancels a thread of its own (pthread_cancel) while that
// thread is inside a call, which waits and sends on the way: the call is no
// cancellation point, it runs to its end and the thread is cancelled at its
// next one. Nothing of the call stays inside the object: another thread's
// pushes are taken, and Stop and Delete end.
struct CancelCase {
  const char* what;
  void (*call)(void* tx, uint32_t i);
};

class RtpIfCancelledThread : public ::testing::TestWithParam<CancelCase> {};

TEST_P(RtpIfCancelledThread, LeavesNothingInside) {
  const CancelCase c = GetParam();
  testsupport::temp_dir dir;
  const std::string folder = dir.dir();
  const int status = testsupport::run_bounded(
      [folder, c] {
        Skein_Initialize();
        void* tx = nullptr;
        RtpCallbackTable cb{};
        if (!RtpTransmitter_Create(&tx, &cb) || !RtpTransmitter_SetLogFolder(tx, folder.c_str())) return 10;
        RtpTransmitterParams p = testsupport::video_tx_params(9, 9, 4000000, RTP_QOS_FEC_ARQ, 3);
        p.mode = RTP_MODE_VIDEO_AUDIO;
        p.ports[2] = p.ports[3] = 9;
        if (!RtpTransmitter_Start(tx, &p)) return 11;
        struct Victim {
          void* tx;
          void (*call)(void*, uint32_t);
          std::atomic<uint32_t> calls{0};
        } v{tx, c.call};
        pthread_t th;
        auto loop = [](void* a) -> void* {
          auto* w = static_cast<Victim*>(a);
          for (uint32_t i = 0;; i++) {
            w->call(w->tx, i);
            w->calls++;
            pthread_testcancel();
          }
          return nullptr;
        };
        if (pthread_create(&th, nullptr, loop, &v) != 0) return 12;
        while (v.calls.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pthread_cancel(th);
        void* res = nullptr;
        pthread_join(th, &res);
        if (res != PTHREAD_CANCELED) return 13;
        const auto au = test_h264_access_unit(AVC_NAL_IDR, 3000);
        bool pushed = false;
        for (uint32_t i = 0; i < 100 && !pushed; i++)
          pushed = RtpTransmitter_PushEncodedVideoFrame(tx, au.data(), static_cast<int32_t>(au.size()), i * 3000);
        if (!RtpTransmitter_Stop(tx) || !RtpTransmitter_Delete(tx)) return 14;
        Skein_Shutdown();
        return pushed ? 0 : 15;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(status, 0) << "-1: Stop or Delete never ended; 15: no push taken after the cancel; 10-14: a step failed";
}

INSTANTIATE_TEST_SUITE_P(Calls, RtpIfCancelledThread,
                         ::testing::Values(CancelCase{"video_push",
                                                      [](void* tx, uint32_t i) {
                                                        static const auto au =
                                                            test_h264_access_unit(AVC_NAL_IDR, 300000);
                                                        RtpTransmitter_PushEncodedVideoFrameWithFormat(
                                                            tx, au.data(), static_cast<int32_t>(au.size()), i * 3000,
                                                            RTP_FORMAT_ANNEXB);
                                                      }},
                                           CancelCase{"audio_push",
                                                      [](void* tx, uint32_t i) {
                                                        static const auto aac = testsupport::adts(400);
                                                        RtpTransmitter_PushEncodedAudioFrame(
                                                            tx, aac.data(), static_cast<int32_t>(aac.size()), i * 1024);
                                                      }},
                                           CancelCase{"update",
                                                      [](void* tx, uint32_t i) {
                                                        RtpTransmitterParams q =
                                                            testsupport::loopback_tx_params(2000000 + i % 2 * 1000000);
                                                        RtpTransmitter_Update(tx, &q);
                                                      }}),
                         testsupport::name_by_what{});

// Tuning files planted in the folder the host runs in are never opened:
// no folder can be named through the exports, so the transmitter runs on
// the built-in defaults (the planted parity table would double the video
// sent).
TEST_F(Fixture, TuningFilesInTheWorkingDirectoryAreNeverOpened) {
  testsupport::temp_dir work;
  testsupport::log_dir logs;
  std::string table(16 * 4 + 223, '\xFF');
  for (const char* name : {"condition.conf", "arc.conf"}) work.write(name, "COND_IDLE_TIME_SEC = 1\nCWND_GAIN = 1\n");
  work.write("prty_tbl_5e-6.dat", table);
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, work.path().c_str(), IN_OPEN | IN_ACCESS), 0);
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(work.path().c_str()), 0);
  Sink sink;
  void* tx = testsupport::new_tx(logs.path());
  bool started = false;
  if (tx != nullptr) {
    for (uint32_t preset : {RTP_QOS_FEC, RTP_QOS_FEC_ARQ, 4u}) {
      const RtpTransmitterParams p = sink.params(preset);
      started = RtpTransmitter_Start(tx, &p);
      if (!started) break;
      const auto idr = test_h264_access_unit(5, 20000);
      for (int i = 0; i < 5; i++)
        RtpTransmitter_PushEncodedVideoFrame(tx, idr.data(), static_cast<int32_t>(idr.size()), i * 3600u);
      RtpTransmitter_Stop(tx);
    }
    RtpTransmitter_Delete(tx);
  }
  ASSERT_EQ(chdir(here), 0);
  EXPECT_TRUE(started);
  // The files of the folder opened since the watch began.
  auto opened = [in] {
    std::vector<std::string> files;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
      for (char* at = buf; at < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        if (e->len > 0) files.push_back(e->name);
        at += sizeof(inotify_event) + e->len;
      }
    }
    return files;
  };
  const std::vector<std::string> files = opened();
  // The watch sees an open: the test's own.
  EXPECT_FALSE(testsupport::read_file(work.path().string() + "/condition.conf").empty());
  EXPECT_FALSE(opened().empty()) << "the watch reports opens";
  close(in);
  std::string names;
  for (const auto& n : files) names += n + " ";
  EXPECT_TRUE(files.empty()) << "opened: " << names;
}

}  // namespace
