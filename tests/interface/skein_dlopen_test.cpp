// label: threads
// A host that loads libSkein.so at run time and calls it only through
// function pointers looked up by name, as a managed host does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "interface/libSkein.h"
#include "support/fds.h"
#include "support/temp_dir.h"

namespace {

// Keeps the dlopen handle but does not own it: there is no destructor, so the library stays loaded
// when the struct goes out of scope.
struct Lib {
  void* so = nullptr;
  // F is the exact function pointer type the caller expects; the cast checks nothing at run time.
  // A name that is not exported gives null, so a result must be tested before it is called.
  template <typename F>
  F fn(const char* name) {
    return reinterpret_cast<F>(dlsym(so, name));
  }
};

TEST(SkeinDlopen, EverySymbolResolvesAndTheLifecycleAnswers) {
  // Both baselines are taken before dlopen, so a thread or descriptor that loading itself creates
  // counts as a leftover too.
  const int threads_before = test_thread_count();
  const int fds_before = test_open_fd_count();
  Lib lib;
  // RTLD_NOW resolves every undefined function at load time, so a missing dependency fails here
  // and not at some later call. RTLD_LOCAL keeps the library's names out of the global scope,
  // which leaves dlsym on this handle as the way to them.
  lib.so = dlopen(SKEIN_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib.so, nullptr) << dlerror();
  const char* names[] = {"Skein_Initialize", "Skein_Shutdown", "RtpReceiver_Create", "RtpReceiver_Delete",
                         "RtpReceiver_Start", "RtpReceiver_Stop", "RtpReceiver_SetLogFolder",
                         "RtpTransmitter_Create", "RtpTransmitter_Delete", "RtpTransmitter_Start",
                         "RtpTransmitter_Stop", "RtpTransmitter_SetLogFolder",
                         "RtpTransmitter_PushEncodedVideoFrame", "RtpTransmitter_PushEncodedVideoFrameWithFormat",
                         "RtpTransmitter_PushEncodedAudioFrame", "RtpTransmitter_Update"};
  for (const char* n : names) EXPECT_NE(dlsym(lib.so, n), nullptr) << n;
  EXPECT_EQ(dlsym(lib.so, "tulo_lib_main_start"), nullptr) << "engine functions stay hidden";

  // decltype does not evaluate its operand, so each line takes the signature from the header
  // without creating a link-time reference to the function.
  auto init = lib.fn<decltype(&Skein_Initialize)>("Skein_Initialize");
  auto fin = lib.fn<decltype(&Skein_Shutdown)>("Skein_Shutdown");
  auto tx_create = lib.fn<decltype(&RtpTransmitter_Create)>("RtpTransmitter_Create");
  auto tx_delete = lib.fn<decltype(&RtpTransmitter_Delete)>("RtpTransmitter_Delete");
  auto tx_start = lib.fn<decltype(&RtpTransmitter_Start)>("RtpTransmitter_Start");
  auto tx_stop = lib.fn<decltype(&RtpTransmitter_Stop)>("RtpTransmitter_Stop");
  auto tx_folder = lib.fn<decltype(&RtpTransmitter_SetLogFolder)>("RtpTransmitter_SetLogFolder");
  auto tx_video = lib.fn<decltype(&RtpTransmitter_PushEncodedVideoFrame)>("RtpTransmitter_PushEncodedVideoFrame");
  auto tx_format = lib.fn<decltype(&RtpTransmitter_PushEncodedVideoFrameWithFormat)>(
      "RtpTransmitter_PushEncodedVideoFrameWithFormat");
  auto tx_audio = lib.fn<decltype(&RtpTransmitter_PushEncodedAudioFrame)>("RtpTransmitter_PushEncodedAudioFrame");
  auto tx_update = lib.fn<decltype(&RtpTransmitter_Update)>("RtpTransmitter_Update");
  auto rx_create = lib.fn<decltype(&RtpReceiver_Create)>("RtpReceiver_Create");
  auto rx_delete = lib.fn<decltype(&RtpReceiver_Delete)>("RtpReceiver_Delete");
  auto rx_start = lib.fn<decltype(&RtpReceiver_Start)>("RtpReceiver_Start");
  auto rx_stop = lib.fn<decltype(&RtpReceiver_Stop)>("RtpReceiver_Stop");
  auto rx_folder = lib.fn<decltype(&RtpReceiver_SetLogFolder)>("RtpReceiver_SetLogFolder");
  // Has to be fatal: every call below goes through one of these pointers, and calling a null one
  // would crash the whole test program.
  ASSERT_TRUE(init && fin && tx_create && tx_delete && tx_start && tx_stop && tx_folder && tx_video && tx_format &&
              tx_audio && tx_update && rx_create && rx_delete && rx_start && rx_stop && rx_folder);

  testsupport::temp_dir dir;
  EXPECT_TRUE(init());
  RtpCallbackTable cb{};
  void* tx = nullptr;
  ASSERT_TRUE(tx_create(&tx, &cb));
  EXPECT_TRUE(tx_folder(tx, dir.path().c_str()));
  RtpTransmitterParams p{};
  snprintf(p.address, sizeof p.address, "%s", "127.0.0.1");
  p.mode = 1;
  p.ports[0] = p.ports[1] = 9;
  p.video_bps = 1000000;
  p.test_mode = 0xFFFFFFFFu;  // no debug log
  // Preset 0 starts; frames of a media the mode has are taken, the audio
  // push of a video-only mode is refused.
  ASSERT_TRUE(tx_start(tx, &p));
  const uint8_t au[6] = {0, 0, 0, 1, 0x65, 0x88};
  EXPECT_TRUE(tx_video(tx, au, sizeof au, 0));
  // The plain push has just taken the same bytes, so the refusal turns on the extra last argument,
  // 9.
  EXPECT_FALSE(tx_format(tx, au, sizeof au, 0, 9));
  EXPECT_FALSE(tx_audio(tx, au, sizeof au, 0));
  EXPECT_TRUE(tx_update(tx, &p));
  EXPECT_TRUE(tx_stop(tx));
  // A second stop finds nothing running and answers false, yet the object must still be valid for
  // the delete that follows.
  EXPECT_FALSE(tx_stop(tx));
  EXPECT_TRUE(tx_delete(tx));

  void* rx = nullptr;
  ASSERT_TRUE(rx_create(&rx, &cb));
  EXPECT_TRUE(rx_folder(rx, dir.path().c_str()));
  RtpReceiverParams rp{};
  rp.mode = 1;
  rp.test_mode = 0xFFFFFFFFu;
  RtpReceiverStartInfo info{};
  // The start is expected to fail, but info began as zeros, so the two port checks prove that the
  // call fills in its ports even when it returns false. The expectations are not fatal, so the
  // receiver is still deleted if one of them fails.
  EXPECT_FALSE(rx_start(rx, &rp, &info));
  EXPECT_GE(info.ports[0], 10000u);
  EXPECT_GT(info.ports[1], info.ports[0]);
  EXPECT_FALSE(rx_stop(rx));
  EXPECT_TRUE(rx_delete(rx));
  EXPECT_TRUE(fin());
  // Not closed: a host keeps the library for the process's life, and the
  // library's process-wide records stay reachable only while it is mapped.
  EXPECT_EQ(test_wait_thread_count(threads_before), threads_before) << "no thread left behind";
  // The library is still loaded here, but a mapping needs no open descriptor, so the count can
  // match the baseline exactly.
  EXPECT_EQ(test_open_fd_count(), fds_before) << "no descriptor left behind";
}

}  // namespace
