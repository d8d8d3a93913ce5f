// label: threads
// The interface objects with running instances: the library's own start
// and stop (real sockets, sender reports on the wire), the receiver's
// start in the send-only library, and a transmitter over the test session,
// whose pushes reach the session's packet rings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "interface/rtp_receiver.h"
#include "interface/rtp_transmitter.h"
#include "support/adts.h"
#include "support/chan_rig.h"
#include "support/fds.h"
#include "support/host_params.h"
#include "support/log_files.h"
#include "support/msg_fixture.h"
#include "support/param_name.h"
#include "support/tshark.h"
#include "support/temp_dir.h"
#include "support/test_h264.h"
#include "support/test_session.h"
#include "tulo/control/tulo_codec_init.h"
#include "tulo/control/tulo_lib_main.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_ctr.h"

namespace {

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

RtpTransmitterParams tx_params(uint32_t mode, uint32_t preset = 0) {
  RtpTransmitterParams p = testsupport::loopback_tx_params(2000000);
  p.ports[0] = 9;  // discard: nothing listens
  p.ports[1] = 9;
  p.ports[2] = 9;
  p.ports[3] = 9;
  p.mode = mode;
  p.qos_preset = preset;
  p.log_level = 7;
  p.test_mode = 0;
  return p;
}

class RtpIfInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    Skein_Initialize();
    before_.take();
  }
  void TearDown() override {
    tulo_clock_test_reset();  // a test that froze the clock and failed
    for (uint32_t id : shmids_) test_session_remove(id);
    Skein_Shutdown();
    before_.expect_none_left();
  }
  // A transmitter whose Start runs over the test session `s`.
  void* seamed_transmitter(test_session_t* s, const RtpCallbackTable& cb = RtpCallbackTable{}) {
    void* tx = nullptr;
    EXPECT_TRUE(RtpTransmitter_Create(&tx, &cb));
    const uint32_t id = testsupport::next_shmid(0x40, 0x3F);
    test_session_add(id, s);
    shmids_.push_back(id);
    seam_ = std::make_unique<rtp_if_seam_t>();
    seam_->lib.session = test_session_comp();
    seam_->user = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
    seam_->edit_cnf = [](void* user, tulo_cnf_t* c) {
      c->shmid = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user));
      c->testmode = -1;  // no log file
    };
    static_cast<RtpTransmitter*>(tx)->seam = seam_.get();
    return tx;
  }
  testsupport::leftover_check before_;
  std::vector<uint32_t> shmids_;
  std::unique_ptr<rtp_if_seam_t> seam_;
};

// Preset 0 starts the library's own session for real: both media open
// their sockets and Stop closes them (the fixture sees no descriptor or
// thread left). Preset 4, every QoS switch on, starts and stops as well.
TEST_F(RtpIfInstance, TransmitterStartsWithPresetZeroAndWithEverySwitchOn) {
  testsupport::temp_dir dir;
  RtpCallbackTable cb{};
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, dir.path().c_str()));
  const int fds = test_open_fd_count();
  const RtpTransmitterParams p0 = tx_params(2, 0);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p0));
  EXPECT_GE(test_open_fd_count(), fds + 4) << "RTP and RTCP of video and audio";
  EXPECT_TRUE(RtpTransmitter_Stop(tx));

  const RtpTransmitterParams p2 = tx_params(2, 4);  // every switch on, ARC included
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p2));
  EXPECT_NE(static_cast<RtpTransmitter*>(tx)->handle.load(), nullptr);
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
}

tulo_ctr_thread_t* controller_of(void* tx) {
  tulo_lib_handle_t* h = static_cast<RtpTransmitter*>(tx)->handle.load();
  tulo_app_main_handle_t* ctx = h != nullptr ? tulo_lib_main_check_handle(h) : nullptr;
  return ctx != nullptr ? ctx->session_prm.ctr_thread : nullptr;
}

// A started transmitter with nothing pushed has only the 1 s ticks of its
// media and the session's 3 s event to do, all in one wake-up (no report
// leaves before the first frame): its controller loop passes about once a
// second, neither at the report times nor on every millisecond (counted by
// the loop, not timed). Also with every switch on.
TEST_F(RtpIfInstance, IdleStartedTransmitterWakesRarely) {
  testsupport::temp_dir dir;
  for (uint32_t preset : {0u, 4u}) {
    SCOPED_TRACE(preset);
    RtpCallbackTable cb{};
    void* tx = nullptr;
    ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
    ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, dir.path().c_str()));
    const RtpTransmitterParams p = tx_params(2, preset);
    ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
    tulo_ctr_thread_t* ctr = controller_of(tx);
    ASSERT_NE(ctr, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // start-up messages settle
    const uint64_t before = tulo_ctr_passes(ctr);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const uint64_t passes = tulo_ctr_passes(ctr) - before;
    EXPECT_GE(passes, 1u) << "the 1 s ticks still run";
    EXPECT_LE(passes, 8u) << "the report times of two media would make about 13 more, a 1 ms cadence about 2000";
    EXPECT_TRUE(RtpTransmitter_Stop(tx));
    EXPECT_TRUE(RtpTransmitter_Delete(tx));
  }
}

// A host that already holds more than 1024 descriptors starts a
// transmitter: its sockets lie above the old select() set and are waited on.
TEST_F(RtpIfInstance, StartWorksWithMoreThan1024DescriptorsHeld) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 2048) GTEST_SKIP() << "hard descriptor limit below 2048";
  rlimit raised = old;
  raised.rlim_cur = old.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(old.rlim_max, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  std::vector<int> held;
  while (held.empty() || held.back() < 1100) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  testsupport::temp_dir dir;
  RtpCallbackTable cb{};
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, dir.path().c_str()));
  const RtpTransmitterParams p = tx_params(2, 0);
  EXPECT_TRUE(RtpTransmitter_Start(tx, &p));
  EXPECT_NE(controller_of(tx), nullptr);
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
}

// Preset 0 toward a loopback peer, frames pushed at 30 per second (the
// encoder's counter answers, and with them the reports, start with the
// first frame): the RTCP socket sends a sender report about every 300 ms
// from the port it bound (its own ephemeral port, as the
// channel's open line logs it), tshark dissects them as SRs, and Stop
// leaves nothing behind.
TEST_F(RtpIfInstance, PresetZeroSendsSenderReportsEvery300Ms) {
  testsupport::temp_dir dir;
  testsupport::chanrig::Peer rtp, rtcp;
  RtpCallbackTable cb{};
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, dir.path().c_str()));
  RtpTransmitterParams p = tx_params(1, 0);
  p.ports[0] = rtp.port;
  p.ports[1] = rtcp.port;
  // The library's clock is frozen and moved by the test in 10 ms steps. When a
  // report is due by the library's time, the clock waits for it (a second of
  // real time at most, as the library checks its schedule on its own tick):
  // each report's NTP time is then where the library's schedule put it,
  // however late its threads run here.
  constexpr int64_t kStepMs = 10, kIntervalMs = 300;
  tulo_clock_test_freeze();
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  std::vector<std::vector<uint8_t>> got;
  std::vector<int64_t> when_ms;  // the sender's NTP time of each report
  uint16_t src = 0;
  const auto au = test_h264_access_unit(5, 1000);
  const auto lib_ntp_ms = [] {
    ntp64_t n{};
    ntp64_get_now(&n, nullptr);
    return static_cast<int64_t>(n.sec) * 1000 + static_cast<int64_t>((static_cast<uint64_t>(n.frac) * 1000) >> 32);
  };
  // Against a hang only: the schedule itself is on the frozen clock.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto held_until = std::chrono::steady_clock::time_point::max();
  size_t held_for = SIZE_MAX;  // reports in when the clock last held
  uint64_t ts = 0;
  int64_t lib_ms = 0;  // library time moved since the freeze
  while (std::chrono::steady_clock::now() < until && got.size() < 5) {
    uint16_t from = 0;
    std::vector<uint8_t> d = rtcp.recv(5, &from);
    if (!d.empty()) {
      got.push_back(d);
      if (d.size() >= 16 && d[1] == 200) {
        uint64_t ntp = 0;
        for (int i = 8; i < 16; i++) ntp = ntp << 8 | d[i];
        when_ms.push_back(static_cast<int64_t>((ntp >> 32) * 1000 + ((ntp & 0xFFFFFFFFu) * 1000 >> 32)));
      }
      if (src == 0) src = from;
      EXPECT_EQ(from, src) << "every report from one port";
      continue;
    }
    if (!when_ms.empty() && lib_ntp_ms() >= when_ms.back() + kIntervalMs && held_for != when_ms.size()) {
      held_for = when_ms.size();
      held_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    if (held_for == when_ms.size() && std::chrono::steady_clock::now() < held_until) continue;
    tulo_clock_test_shift(kStepMs * 1000);
    lib_ms += kStepMs;
    if (lib_ms % 40 == 0) {
      EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrame(tx, au.data(), static_cast<int32_t>(au.size()), ts));
      ts += 3600;
    }
  }
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  tulo_clock_test_reset();
  ASSERT_GE(got.size(), 5u) << "reports within 60 s, at " << lib_ms << " ms of library time";
  ASSERT_EQ(when_ms.size(), got.size()) << "each one a sender report";
  // By the sender's own clock, frozen: a late thread here or there does not count.
  for (size_t i = 1; i < when_ms.size(); i++) {
    EXPECT_GE(when_ms[i] - when_ms[i - 1], 150) << i;
    EXPECT_LE(when_ms[i] - when_ms[i - 1], 900) << i;
  }
  const std::string log = testsupport::debug_log_text(dir.path());
  const std::string open = "rtpstack_rtcpopen[V][0][0]: fd ";
  const size_t at = log.find(open);
  ASSERT_NE(at, std::string::npos);
  const size_t colon = log.find("local 0.0.0.0:", at);
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(std::stoi(log.substr(colon + 14)), src) << "the RTCP socket's own bound port";

  if (!testsupport::have_tools({"tshark"})) GTEST_SKIP() << "tshark is not installed";
  const std::string pcap = testsupport::temp_path("rtp_if_sr");
  ASSERT_TRUE(testsupport::write_udp_pcap(pcap, src, rtcp.port, got));
  int st = -1;
  const std::string fields = testsupport::tshark_run(
      pcap, "-d udp.port==" + std::to_string(rtcp.port) + ",rtcp -T fields -E separator=, -e udp.srcport -e rtcp.pt", &st);
  ASSERT_EQ(st, 0) << fields;
  const std::vector<std::string> rows = testsupport::tshark_rows(fields);
  ASSERT_EQ(rows.size(), got.size()) << fields;
  for (const std::string& r : rows) EXPECT_EQ(r.rfind(std::to_string(src) + ",200,", 0), 0u) << r;
  std::remove(pcap.c_str());
}

struct RxCase {
  const char* what;
  uint32_t mode;
  uint8_t multicast;
  bool ports[4];  // which info ports are filled
};

class RtpIfReceiver : public RtpIfInstance, public ::testing::WithParamInterface<RxCase> {};

// The send-only library refuses the receive direction in codec initiation:
// Start fails with the start information filled and nothing left behind.
TEST_P(RtpIfReceiver, StartFailsWithTheStartInformation) {
  const RxCase& c = GetParam();
  testsupport::temp_dir dir;
  RtpCallbackTable cb{};
  void* rx = nullptr;
  ASSERT_TRUE(RtpReceiver_Create(&rx, &cb));
  ASSERT_TRUE(RtpReceiver_SetLogFolder(rx, dir.path().c_str()));
  RtpReceiverParams p{};
  snprintf(p.address, sizeof p.address, "%s", "239.1.2.3");
  p.multicast = c.multicast;
  for (uint32_t i = 0; i < 4; i++) p.ports[i] = 30000 + i;
  p.mode = c.mode;
  p.qos_preset = 2;
  p.log_level = 7;
  RtpReceiverStartInfo info;
  memset(&info, 0xAB, sizeof info);
  EXPECT_FALSE(RtpReceiver_Start(rx, &p, &info));
  EXPECT_EQ(info.mode, c.mode);
  EXPECT_EQ(info.qos_preset, 2u);
  for (uint32_t i = 0; i < 4; i++) {
    if (!c.ports[i]) {
      EXPECT_EQ(info.ports[i], 0xABABABABu) << "port " << i << " untouched";
    } else if (c.multicast != 0) {
      EXPECT_EQ(info.ports[i], 30000 + i) << "the given port " << i;
    } else {
      EXPECT_GE(info.ports[i], RTP_IF_PORT_FIRST) << "a free port " << i;
      EXPECT_LT(info.ports[i], RTP_IF_PORT_END);
    }
  }
  if (c.mode <= 2) {
    EXPECT_NE(testsupport::debug_log_text(dir.path()).find("dec[0] task init error"), std::string::npos);
  }
  EXPECT_EQ(static_cast<RtpReceiver*>(rx)->handle.load(), nullptr);
  EXPECT_FALSE(RtpReceiver_Stop(rx));
  EXPECT_TRUE(RtpReceiver_Delete(rx));
}

const RxCase RX_CASES[] = {
    {"mode 1 free video ports", 1, 0, {true, true, false, false}},
    {"mode 0 free audio ports", 0, 0, {false, false, true, true}},
    {"mode 2 multicast uses the given ports", 2, 1, {true, true, true, true}},
    {"mode 5 writes only mode and preset", 5, 0, {false, false, false, false}},
};
INSTANTIATE_TEST_SUITE_P(Modes, RtpIfReceiver, ::testing::ValuesIn(RX_CASES), testsupport::name_by_what{});

// Receivers start one at a time, from the port search to the end of the
// library start, so that two never take the same free ports: a second
// receiver's Start on another thread waits while the first is inside
// (held in its last edit of the configuration, which runs under the
// receivers' start lock) and goes on once the first has returned.
TEST_F(RtpIfInstance, ASecondReceiverStartWaitsForTheFirst) {
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    std::atomic<bool> second_in{false};
  } hold;
  rtp_if_seam_t first{}, second{};
  first.user = second.user = &hold;
  first.edit_cnf = [](void* user, tulo_cnf_t*) {
    auto* h = static_cast<Hold*>(user);
    std::unique_lock<std::mutex> lk(h->m);
    h->inside = true;
    h->cv.notify_all();
    // A guard against a hang, not a time-out under test.
    h->cv.wait_for(lk, std::chrono::seconds(60), [h] { return h->release; });
  };
  second.edit_cnf = [](void* user, tulo_cnf_t*) { static_cast<Hold*>(user)->second_in.store(true); };
  RtpCallbackTable cb{};
  void* rx[2] = {nullptr, nullptr};
  for (void*& r : rx) ASSERT_TRUE(RtpReceiver_Create(&r, &cb));
  static_cast<RtpReceiver*>(rx[0])->seam = &first;
  static_cast<RtpReceiver*>(rx[1])->seam = &second;
  RtpReceiverParams p{};
  snprintf(p.address, sizeof p.address, "%s", "127.0.0.1");
  p.mode = 1;
  p.test_mode = 0xFFFFFFFFu;  // no log file
  RtpReceiverStartInfo info[2];
  memset(info, 0xAB, sizeof info);
  bool started[2] = {true, true};
  std::thread a([&] { started[0] = RtpReceiver_Start(rx[0], &p, &info[0]); });
  {
    std::unique_lock<std::mutex> lk(hold.m);
    ASSERT_TRUE(hold.cv.wait_for(lk, std::chrono::seconds(30), [&] { return hold.inside; }));
  }
  std::atomic<int> tid_b{0};
  std::thread b([&] {
    tid_b.store(static_cast<int>(tulo_gettid()));
    started[1] = RtpReceiver_Start(rx[1], &p, &info[1]);
  });
  while (tid_b.load() == 0) std::this_thread::yield();
  test_thread_sched sched;
  EXPECT_TRUE(test_thread_wait_blocked(tid_b.load(), &sched));
  EXPECT_FALSE(hold.second_in.load()) << "the second Start went on while the first was inside";
  {
    std::lock_guard<std::mutex> lk(hold.m);
    hold.release = true;
  }
  hold.cv.notify_all();
  a.join();
  b.join();
  EXPECT_TRUE(hold.second_in.load());
  for (int i = 0; i < 2; i++) {
    EXPECT_FALSE(started[i]) << i;
    EXPECT_EQ(info[i].mode, 1u) << i;
    EXPECT_GE(info[i].ports[0], RTP_IF_PORT_FIRST) << i;
    EXPECT_GT(info[i].ports[1], info[i].ports[0]) << i;
    EXPECT_TRUE(RtpReceiver_Delete(rx[i]));
  }
}

struct ParamCase {
  const char* what;
  void (*edit)(RtpTransmitterParams&);  // on tx_params(2)
  const char* reason;                    // start of the line's reason; null: valid, it starts
};

class RtpIfParams : public RtpIfInstance, public ::testing::WithParamInterface<ParamCase> {};

// Start refuses a record a valid host would not send, with the field on
// standard error (no log exists yet), and starts nothing; fields of a
// medium the mode leaves out are not looked at.
TEST_P(RtpIfParams, StartRefusesRecordsOutOfRange) {
  const ParamCase& c = GetParam();
  testsupport::temp_dir dir;
  RtpCallbackTable cb{};
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, dir.path().c_str()));
  RtpTransmitterParams p = tx_params(2);
  c.edit(p);
  ::testing::internal::CaptureStderr();
  const bool started = RtpTransmitter_Start(tx, &p);
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (c.reason == nullptr) {
    EXPECT_TRUE(started) << err;
    EXPECT_TRUE(RtpTransmitter_Stop(tx));
  } else {
    EXPECT_FALSE(started);
    const size_t at = err.find(std::string("RtpTransmitter_Start: ") + c.reason);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find(": refused", at), std::string::npos) << err;
    EXPECT_EQ(static_cast<RtpTransmitter*>(tx)->handle.load(), nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no instance, no log";
  }
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
}

const ParamCase PARAM_CASES[] = {
    {"mode_3", [](RtpTransmitterParams& p) { p.mode = 3; }, "mode 3 is not 0 (audio), 1 (video) or 2 (video and audio)"},
    {"mode_4", [](RtpTransmitterParams& p) { p.mode = 4; }, "mode 4 is not"},
    {"mode_255", [](RtpTransmitterParams& p) { p.mode = 255; }, "mode 255 is not"},
    {"video_rtp_port_0", [](RtpTransmitterParams& p) { p.ports[0] = 0; }, "ports[0] 0 is not a port (1 to 65535)"},
    {"video_rtcp_port_65536", [](RtpTransmitterParams& p) { p.ports[1] = 65536; }, "ports[1] 65536 is not a port"},
    {"audio_rtp_port_70001", [](RtpTransmitterParams& p) { p.ports[2] = 70001; }, "ports[2] 70001 is not a port"},
    {"audio_only_rtcp_port_0",
     [](RtpTransmitterParams& p) {
       p.mode = 0;
       p.ports[3] = 0;
     },
     "ports[3] 0 is not a port"},
    {"empty_address", [](RtpTransmitterParams& p) { p.address[0] = '\0'; }, "address is empty"},
    {"video_bps_0", [](RtpTransmitterParams& p) { p.video_bps = 0; },
     "video_bps 0 is not a rate (1 to 2147483647 bits/s)"},
    {"video_bps_2_pow_31", [](RtpTransmitterParams& p) { p.video_bps = 0x80000000u; }, "video_bps 2147483648 is not"},
    {"video_bps_max_u32", [](RtpTransmitterParams& p) { p.video_bps = 0xFFFFFFFFu; }, "video_bps 4294967295 is not"},
    {"audio_only_ignores_the_video_fields",
     [](RtpTransmitterParams& p) {
       p.mode = 0;
       p.ports[0] = p.ports[1] = 0;
       p.video_bps = 0;
     },
     nullptr},
    {"video_only_ignores_the_audio_ports",
     [](RtpTransmitterParams& p) {
       p.mode = 1;
       p.ports[2] = 0;
       p.ports[3] = 70000;
     },
     nullptr},
    {"highest_port_and_rate",
     [](RtpTransmitterParams& p) {
       for (uint32_t& port : p.ports) port = 65535;
       p.video_bps = 0x7FFFFFFFu;
     },
     nullptr},
};
INSTANTIATE_TEST_SUITE_P(Records, RtpIfParams, ::testing::ValuesIn(PARAM_CASES), testsupport::name_by_what{});

// Update refuses a rate of 0 or past i32 with a line in the instance's log
// and keeps the rate in force.
TEST_F(RtpIfInstance, UpdateRefusesRatesOutOfRange) {
  testsupport::temp_dir dir;
  RtpCallbackTable cb{};
  void* tx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &cb));
  ASSERT_TRUE(RtpTransmitter_SetLogFolder(tx, dir.path().c_str()));
  const RtpTransmitterParams p = tx_params(1);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  auto* ctx = static_cast<RtpTransmitter*>(tx)->handle.load()->p;
  RtpTransmitterParams up = p;
  for (uint32_t bad : {0u, 0x80000000u, 0xFFFFFFFFu, 1u}) {
    up.video_bps = bad;
    EXPECT_FALSE(RtpTransmitter_Update(tx, &up)) << bad;
    EXPECT_EQ(ctx->startch[0].max_rate, p.video_bps) << bad;
    EXPECT_EQ(static_cast<RtpTransmitter*>(tx)->params.video_bps, p.video_bps);
    // A refusal's line goes out once a second at most: each gets its own.
    tulo_clock_test_shift(2000000);
  }
  up.video_bps = 64000;  // the minimum in force
  EXPECT_TRUE(RtpTransmitter_Update(tx, &up));
  EXPECT_EQ(ctx->startch[0].max_rate, 64000u);
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  tulo_clock_test_reset();
  const std::string log = testsupport::debug_log_text(dir.path());
  EXPECT_NE(log.find("RtpTransmitter_Update: video_bps 0 is not a rate (1 to 2147483647 bits/s): refused"),
            std::string::npos);
  EXPECT_NE(log.find("RtpTransmitter_Update: video_bps 4294967295 is not a rate"), std::string::npos);
}

TEST_F(RtpIfInstance, PushesReachTheSessionAndUpdateKeepsTheMinimum) {
  test_session_t s;
  void* tx = seamed_transmitter(&s);
  const RtpTransmitterParams p = tx_params(2, 2);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  EXPECT_FALSE(RtpTransmitter_Start(tx, &p)) << "a second Start is refused";
  EXPECT_EQ(s.inits.load(), 1) << "and starts nothing";

  const auto sps = test_h264_access_unit(7, 10);
  const auto pps = test_h264_access_unit(8, 6);
  const auto idr = test_h264_access_unit(5, 4000);
  const auto ps = cat({sps, pps});
  EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, ps.data(), static_cast<int32_t>(ps.size()), 0, 2))
      << "parameter sets only: cached, not sent";
  EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, idr.data(), static_cast<int32_t>(idr.size()), 3000, 2));
  EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrame(tx, idr.data(), static_cast<int32_t>(idr.size()), 6000));
  // Formats 1 and 3 are the plain push.
  EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, idr.data(), static_cast<int32_t>(idr.size()), 9000,
                                                             RTP_FORMAT_PLAIN));
  EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, idr.data(), static_cast<int32_t>(idr.size()), 12000,
                                                             RTP_FORMAT_PLAIN_ALT));
  const auto aac = testsupport::adts(300);
  EXPECT_TRUE(RtpTransmitter_PushEncodedAudioFrame(tx, aac.data(), static_cast<int32_t>(aac.size()), 1024));
  for (int i = 0; i < 2000 && s.lists.load() < 5; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(s.lists.load(), 5) << "four video frames and one audio frame reached the rings";
  EXPECT_EQ(s.bad.load(), 0);

  auto* ctx = static_cast<RtpTransmitter*>(tx)->handle.load()->p;
  const uint32_t min_before = ctx->startch[0].min_rate;
  ASSERT_GT(min_before, 0u);
  RtpTransmitterParams up = p;
  up.video_bps = 1500000;
  up.mode = 0;  // ignored by Update
  EXPECT_TRUE(RtpTransmitter_Update(tx, &up));
  EXPECT_EQ(ctx->startch[0].max_rate, 1500000u);
  EXPECT_EQ(ctx->startch[0].min_rate, min_before) << "the minimum stays";
  up.video_bps = 0x80000000u;
  EXPECT_FALSE(RtpTransmitter_Update(tx, &up)) << "a rate past i32 is refused";
  EXPECT_EQ(ctx->startch[0].max_rate, 1500000u);

  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_FALSE(RtpTransmitter_Stop(tx)) << "Stop twice";
  EXPECT_FALSE(RtpTransmitter_PushEncodedAudioFrame(tx, aac.data(), static_cast<int32_t>(aac.size()), 2048))
      << "push after Stop";
  EXPECT_FALSE(RtpTransmitter_Update(tx, &up)) << "Update after Stop";
  EXPECT_EQ(s.fins.load(), 1);
  // Started again after a Stop.
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
}

TEST_F(RtpIfInstance, Mode0AudioPushAddressesTheAudioMedia) {
  test_session_t s;
  void* tx = seamed_transmitter(&s);
  const RtpTransmitterParams p = tx_params(0);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  const auto aac = testsupport::adts(200);
  EXPECT_TRUE(RtpTransmitter_PushEncodedAudioFrame(tx, aac.data(), static_cast<int32_t>(aac.size()), 0));
  const auto idr = test_h264_access_unit(5, 500);
  EXPECT_FALSE(RtpTransmitter_PushEncodedVideoFrame(tx, idr.data(), static_cast<int32_t>(idr.size()), 0))
      << "no video media: a video frame never reaches the AAC packetizer";
  EXPECT_FALSE(RtpTransmitter_Update(tx, &p)) << "no video rate to change";
  for (int i = 0; i < 2000 && s.lists.load() < 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(s.lists.load(), 1);
  EXPECT_TRUE(RtpTransmitter_Delete(tx)) << "Delete of a running transmitter stops it first";
  EXPECT_EQ(s.fins.load(), 1);
}

// A frame the encoder task cannot packetize fails its push.
TEST_F(RtpIfInstance, RefusedFramesFailTheirPush) {
  test_session_t s;
  void* tx = seamed_transmitter(&s);
  const RtpTransmitterParams p = tx_params(2);
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
  const std::vector<uint8_t> no_start_code(800, 0x42);
  EXPECT_FALSE(RtpTransmitter_PushEncodedVideoFrame(tx, no_start_code.data(), 800, 0)) << "no NAL unit";
  const std::vector<uint8_t> no_adts(300, 0x11);
  EXPECT_FALSE(RtpTransmitter_PushEncodedAudioFrame(tx, no_adts.data(), 300, 0)) << "no ADTS frame";
  EXPECT_FALSE(RtpTransmitter_PushEncodedAudioFrame(tx, nullptr, 300, 0));
  EXPECT_FALSE(RtpTransmitter_PushEncodedAudioFrame(tx, no_adts.data(), 0, 0));
  EXPECT_FALSE(RtpTransmitter_PushEncodedAudioFrame(tx, no_adts.data(), -5, 0));
  // The media still take good frames.
  const auto idr = test_h264_access_unit(5, 900);
  EXPECT_TRUE(RtpTransmitter_PushEncodedVideoFrame(tx, idr.data(), static_cast<int32_t>(idr.size()), 3000));
  const auto aac = testsupport::adts(64);
  EXPECT_TRUE(RtpTransmitter_PushEncodedAudioFrame(tx, aac.data(), static_cast<int32_t>(aac.size()), 1024));
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
}

// Video and audio pushed on two threads while a third stops the object:
// every push returns, the later ones false, and the stop frees everything.
TEST_F(RtpIfInstance, PushesRacingStopAllReturn) {
  for (int round = 0; round < 3; round++) {
    test_session_t s;
    void* tx = seamed_transmitter(&s);
    const RtpTransmitterParams p = tx_params(2);
    ASSERT_TRUE(RtpTransmitter_Start(tx, &p));
    std::atomic<bool> go{true};
    std::atomic<int> ok{0};
    auto pusher = [&](bool video) {
      const auto idr = test_h264_access_unit(5, 2000);
      const auto aac = testsupport::adts(200);
      for (uint32_t i = 0; go.load(); i++) {
        const bool r = video ? RtpTransmitter_PushEncodedVideoFrame(tx, idr.data(), static_cast<int32_t>(idr.size()),
                                                                    i * 3000)
                             : RtpTransmitter_PushEncodedAudioFrame(tx, aac.data(), static_cast<int32_t>(aac.size()),
                                                                    i * 1024);
        if (r) ok++;
        if (!r && static_cast<RtpTransmitter*>(tx)->handle.load() == nullptr) break;
      }
    };
    std::thread v(pusher, true), a(pusher, false);
    for (int i = 0; i < 5000 && ok.load() < 10; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(ok.load(), 10);
    EXPECT_TRUE(RtpTransmitter_Stop(tx));
    go = false;
    v.join();
    a.join();
    EXPECT_TRUE(RtpTransmitter_Delete(tx));
  }
}

}  // namespace
