// label: threads
// A host that pushes access units of several batches faster than the
// session thread reads the packet ring: a reader thread drains the ring
// now and then, as tuCtrM does when it is behind, or not at all, as when
// the link holds tuCtrM back (a full socket, a full send ring). Each frame
// is either taken whole (every packet, the last with the marker) or
// refused with nothing of it in the ring, so a refused push never leaves a
// broken picture on the wire nor one the host, pushing it again, would
// send twice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/pktz_rig.h"
#include "tulo/media/enc/packetizer.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_shm.h"

namespace packetizer_room_test {
namespace {

using Bytes = std::vector<uint8_t>;

// One IDR slice of `packets` packets (FU-A fragments of the default
// packet size): 150 are batches of 68, 68 and 14.
Bytes big_frame(int packets = 150) {
  Bytes out{0, 0, 0, 1, 0x65};
  for (int i = 1; i < packets * 1348 + 1; i++) out.push_back(static_cast<uint8_t>(1 + i % 200));
  return out;
}

struct Seen {
  uint32_t packets = 0;
  uint32_t markers = 0;
};

// What the ring holds, by RTP timestamp.
std::map<uint32_t, Seen> seen_in(const std::vector<pktz_batch_t>& batches) {
  std::map<uint32_t, Seen> seen;
  for (const auto& b : batches) {
    for (const auto& pkt : b.pkts) {
      uint16_t seq = 0;
      uint32_t marker = 0, ts = 0, ssrc = 0;
      if (rtphdr_parse(pkt.data(), static_cast<int32_t>(pkt.size()), &seq, &marker, &ts, &ssrc) != 1) continue;
      seen[ts].packets++;
      seen[ts].markers += marker;
    }
  }
  return seen;
}

TEST(PacketizerRoom, AFrameIsTakenWholeOrRefusedWithNothingSent) {
  PktzRig rig;
  ASSERT_TRUE(rig.ok());
  const Bytes frame = big_frame();
  std::map<uint32_t, Seen> seen;  // by RTP timestamp, the frame number
  std::atomic<bool> done{false};
  auto take = [&](const std::vector<pktz_batch_t>& batches) {
    for (const auto& b : batches) {
      for (const auto& pkt : b.pkts) {
        uint16_t seq = 0;
        uint32_t marker = 0, ts = 0, ssrc = 0;
        ASSERT_EQ(rtphdr_parse(pkt.data(), static_cast<int32_t>(pkt.size()), &seq, &marker, &ts, &ssrc), 1);
        seen[ts].packets++;
        seen[ts].markers += marker;
      }
    }
  };
  // Behind the writer: a read of what is queued every few milliseconds.
  std::thread reader([&] {
    while (!done.load()) {
      take(rig.drain());
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::vector<int32_t> result;
  testing::internal::CaptureStderr();
  for (uint32_t f = 0; f < 200; f++) {
    rig.rtp.ts = f;
    result.push_back(packetize(rig.p, frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr));
  }
  done.store(true);
  reader.join();
  (void)testing::internal::GetCapturedStderr();
  take(rig.drain());

  uint32_t refused = 0;
  for (uint32_t f = 0; f < result.size(); f++) {
    const Seen s = seen.count(f) != 0 ? seen[f] : Seen{};
    if (result[f] == 1) {
      EXPECT_EQ(s.packets, 150u) << "frame " << f << " taken";
      EXPECT_EQ(s.markers, 1u) << "frame " << f << " taken";
    } else {
      refused++;
      EXPECT_EQ(s.packets, 0u) << "frame " << f << " refused";
    }
  }
  // The writer outpaced the reader: refusals happened (a machine that
  // kept up shows nothing).
  if (refused == 0) GTEST_SKIP() << "the reader kept up with every frame";
}

// The reader reads nothing, as when the link holds the session thread
// back: frames go in until the ring has no room for the next one. That
// frame is refused at once with nothing of it in the ring, though its
// first batch would fit (a frame begun there would wait in vain for room
// for its rest and be cut). Once the reader caught up it goes whole.
TEST(PacketizerRoom, AFrameTheRingHasNoRoomForIsRefusedAtOnceWhole) {
  PktzRig rig;
  ASSERT_TRUE(rig.ok());
  const Bytes frame = big_frame();
  testing::internal::CaptureStderr();
  uint32_t f = 0;
  int32_t r = 1;
  for (; f < 30 && r == 1; f++) {
    rig.rtp.ts = f;
    r = packetize(rig.p, frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r, -1) << "the ring (2 MB) took 30 frames of 150 packets";
  const uint32_t refused = f - 1;
  // At once: the whole-frame check refused it before any write or wait for
  // room (that check's line, once, for this frame alone), not a wait that
  // ran out (a scheduler's delay would not tell the two apart).
  const std::string line = "no room for its 150 packets";
  const size_t at = err.find(line);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "refused once only: " << err;
  std::map<uint32_t, Seen> seen = seen_in(rig.drain());
  for (uint32_t k = 0; k < refused; k++) {
    EXPECT_EQ(seen[k].packets, 150u) << "frame " << k << " taken";
    EXPECT_EQ(seen[k].markers, 1u) << "frame " << k << " taken";
  }
  EXPECT_EQ(seen[refused].packets, 0u) << "frame " << refused << " refused";

  rig.rtp.ts = refused;
  ASSERT_EQ(packetize(rig.p, frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr), 1);
  seen = seen_in(rig.drain());
  EXPECT_EQ(seen[refused].packets, 150u);
  EXPECT_EQ(seen[refused].markers, 1u);
}

// Every packet of big_frame() is an FU-A fragment of the default packet
// size: 12 + 2 + 1348 bytes.
constexpr uint32_t BIG_FRAME_PKT = 1362;

// The ring has no room for another whole batch of big_frame()'s packets:
// a writer with one to write waits.
bool no_room_for_a_batch(const PktzRig& rig) {
  return tulo_shm_write_room_for(&rig.shm, 0, 0, 0, 0, BIG_FRAME_PKT, PKTZ_BATCH_MAX) == 0;
}

void add_seen(std::map<uint32_t, Seen>* to, const std::vector<pktz_batch_t>& batches) {
  for (const auto& [ts, s] : seen_in(batches)) {
    (*to)[ts].packets += s.packets;
    (*to)[ts].markers += s.markers;
  }
}

// A frame of more packets than the ring holds at all goes in batch by
// batch as the reader makes room, whole. The engine's clock stands still,
// so no wait for room can run out, and the reader drains only once the
// ring has no room for another batch: the writer waits for it each time.
TEST(PacketizerRoom, AFrameLargerThanTheRingWaitsForTheReaderAndGoesInWhole) {
  PktzRig rig;
  ASSERT_TRUE(rig.ok());
  const Bytes frame = big_frame(2000);  // 2.7 MB
  tulo_clock_test_freeze();
  rig.rtp.ts = 7;
  std::atomic<bool> done{false};
  int32_t r = 0;
  std::thread writer([&] {
    r = packetize(rig.p, frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr);
    done.store(true);
  });
  std::map<uint32_t, Seen> seen;
  int drains = 0;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // against a hang
  while (!done.load() && std::chrono::steady_clock::now() < guard) {
    if (no_room_for_a_batch(rig)) {
      drains++;
      add_seen(&seen, rig.drain());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  writer.join();
  tulo_clock_test_reset();
  add_seen(&seen, rig.drain());
  ASSERT_EQ(r, 1);
  EXPECT_GE(drains, 1) << "the ring filled and the writer waited for the reader";
  EXPECT_EQ(seen[7].packets, 2000u);
  EXPECT_EQ(seen[7].markers, 1u);
  printf("[ figure ] the frame waited for the reader %d times\n", drains);
}

// The reader reads nothing (the link holds the session thread back): the
// frame's first batches fill the ring and the next one waits for room.
// Once the engine's clock has passed the frame's bound the push gives up:
// the ring holds the frame's first batches, without the marker, and the
// next frame's numbers follow them with no gap (the cut batch gives its
// numbers back).
TEST(PacketizerRoom, AFrameLargerThanTheRingIsCutOnceItsWaitRunsOut) {
  PktzRig rig;
  ASSERT_TRUE(rig.ok());
  const Bytes frame = big_frame(2000);
  tulo_clock_test_freeze();
  rig.rtp.ts = 7;
  const uint16_t seq0 = rig.rtp.seq;
  std::atomic<bool> done{false};
  int32_t r = 0;
  testing::internal::CaptureStderr();
  std::thread writer([&] {
    r = packetize(rig.p, frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr);
    done.store(true);
  });
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // against a hang
  while (!no_room_for_a_batch(rig) && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(done.load()) << "the frame is not through while the ring is full";
  // The bound counts from the writer's first wait, which may come after a
  // step: the clock moves by the bound at a time until the writer gives up.
  int steps = 0;
  while (!done.load() && std::chrono::steady_clock::now() < guard) {
    tulo_clock_test_shift(int64_t{PKTZ_ROOM_WAIT_MS} * 1000);
    steps++;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.join();
  tulo_clock_test_reset();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, -1) << "the push is refused";
  EXPECT_GE(steps, 1);
  EXPECT_NE(err.find("tulo_shm_write_pktlist failed->remove 68 pkts"), std::string::npos) << err;
  std::map<uint32_t, Seen> seen = seen_in(rig.drain());
  const uint32_t sent = seen[7].packets;
  EXPECT_GT(sent, 0u) << "the first batches are in the ring";
  EXPECT_LT(sent, 2000u);
  EXPECT_EQ(sent % PKTZ_BATCH_MAX, 0u) << "whole batches only";
  EXPECT_EQ(seen[7].markers, 0u) << "the frame's end never went in";
  printf("[ figure ] %u of 2000 packets went in, %d steps of the clock\n", sent, steps);

  rig.rtp.ts = 8;
  const Bytes next = big_frame(3);
  ASSERT_EQ(packetize(rig.p, next.data(), static_cast<uint32_t>(next.size()), 0, nullptr), 1);
  const std::vector<pktz_batch_t> batches = rig.drain();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_FALSE(batches[0].pkts.empty());
  uint16_t seq = 0;
  uint32_t marker = 0, ts = 0, ssrc = 0;
  const auto& first = batches[0].pkts[0];
  ASSERT_EQ(rtphdr_parse(first.data(), static_cast<int32_t>(first.size()), &seq, &marker, &ts, &ssrc), 1);
  EXPECT_EQ(ts, 8u);
  EXPECT_EQ(seq, static_cast<uint16_t>(seq0 + sent)) << "the next frame follows the batches sent";
}

}  // namespace
}  // namespace packetizer_room_test
