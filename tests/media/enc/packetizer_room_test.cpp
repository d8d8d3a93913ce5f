// label: threads
// A host that pushes access units of several batches faster than the
// session thread reads the packet ring: a reader thread drains the ring
// now and then, as tuCtrM does when it is behind. Each frame is either
// taken whole (every packet, the last with the marker) or refused with
// nothing of it in the ring, so a refused push never leaves a broken
// picture on the wire nor one the host, pushing it again, would send twice;
// only a reader held off for the whole bound of a frame's wait (a loaded
// machine) gets a frame cut after its whole batches already sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "support/pktz_rig.h"
#include "tulo/media/enc/packetizer.h"
#include "tulo/rtp/rtphdr.h"

namespace packetizer_room_test {
namespace {

using Bytes = std::vector<uint8_t>;

// One IDR slice of 150 packets: batches of 68, 68 and 14.
Bytes big_frame() {
  Bytes out{0, 0, 0, 1, 0x65};
  for (int i = 1; i < 150 * 1348 + 1; i++) out.push_back(static_cast<uint8_t>(1 + i % 200));
  return out;
}

struct Seen {
  uint32_t packets = 0;
  uint32_t markers = 0;
};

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
  std::vector<std::chrono::steady_clock::duration> took;  // each push
  testing::internal::CaptureStderr();
  for (uint32_t f = 0; f < 200; f++) {
    rig.rtp.ts = f;
    const auto t0 = std::chrono::steady_clock::now();
    result.push_back(packetize(rig.p, frame.data(), static_cast<uint32_t>(frame.size()), 0, nullptr));
    took.push_back(std::chrono::steady_clock::now() - t0);
  }
  done.store(true);
  reader.join();
  (void)testing::internal::GetCapturedStderr();
  take(rig.drain());

  uint32_t refused = 0, cut = 0;
  for (uint32_t f = 0; f < result.size(); f++) {
    const Seen s = seen.count(f) != 0 ? seen[f] : Seen{};
    if (result[f] == 1) {
      EXPECT_EQ(s.packets, 150u) << "frame " << f << " taken";
      EXPECT_EQ(s.markers, 1u) << "frame " << f << " taken";
    } else if (s.packets != 0 && took[f] >= std::chrono::milliseconds(PKTZ_ROOM_WAIT_MS)) {
      // Its later batch waited the whole bound: the batches before it
      // went, whole, without the marker.
      cut++;
      EXPECT_EQ(s.packets % 68, 0u) << "frame " << f << " cut";
      EXPECT_EQ(s.markers, 0u) << "frame " << f << " cut";
    } else {
      refused++;
      EXPECT_EQ(s.packets, 0u) << "frame " << f << " refused after "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(took[f]).count() << " ms";
    }
  }
  if (cut != 0) printf("[ room     ] %u frames cut after the whole wait (the reader held off)\n", cut);
  // The writer outpaced the reader: refusals happened (a machine that
  // kept up shows nothing).
  if (refused + cut == 0) GTEST_SKIP() << "the reader kept up with every frame";
}

}  // namespace
}  // namespace packetizer_room_test
