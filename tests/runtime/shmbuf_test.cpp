/*
 * Checks the shared packet ring: how records are sized and placed, when a write wraps or is
 * refused, what a read rejects, and how a set of rings is made and released with its semaphores.
 * Single rings in plain heap memory serve the offset tables, since their size and both offsets can
 * be chosen freely. Sets cover the calls that pick a ring by direction, media and sub-ring. A
 * write returns the next write offset, which is also where the next record starts, so many
 * expected values are simply sums of record lengths.
 */
#include "tulo/runtime/shmbuf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tulo_common_lin.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A standalone ring of a chosen size for the geometry tables.
struct Ring {
  // The block comes zeroed from calloc; the refusal check in the wrap table relies on that when it
  // expects a size word of 0.
  explicit Ring(uint32_t alloc) : mem(calloc(1, alloc)), ring(shmbuf_init_header(mem, alloc)) {}
  ~Ring() { free(mem); }
  // Must stay declared before ring: members are initialised in declaration order, and the
  // initialiser of ring uses mem.
  void* mem;
  shmbuf_t* ring;
  // Stores both offsets directly, past the checks of the set functions, so a table may use
  // positions such as 1533 that are no multiple of 16.
  void at(uint32_t w, uint32_t r) {
    ring->write_offset.store(w);
    ring->read_offset.store(r);
  }
};

// Ring sets are made through the set, as the packet-ring object does.
struct Set {
  explicit Set(std::vector<uint16_t> media, uint32_t shmid = 0x51) {
    // The set is cleared before the media words go in, so ring slots of unlisted media read as
    // null afterwards.
    memset(&set, 0, sizeof set);
    for (size_t i = 0; i < media.size(); i++) set.media_info[i] = media[i];
    set.media_num = static_cast<uint32_t>(media.size());
    result = shmbuf_init(&set, shmid);
  }
  // Runs after a failed init too, so shmbuf_fin has to cope with a set whose rings were already
  // released.
  ~Set() { shmbuf_fin(&set); }
  shmbuf_set_t set;
  int32_t result;
};

TEST(ShmBuf, RecordGeometry) {
  // The area is the size rounded up to 16 with at least one byte of padding, so 16 needs 32 and
  // 1503 needs 1504. The 16-byte record header comes on top, giving 48 and 1520.
  struct Case {
    uint32_t s, area, len;
  } cases[] = {{1, 16, 32}, {15, 16, 32}, {16, 32, 48}, {17, 32, 48}, {1503, 1504, 1520}};
  for (auto& c : cases) {
    EXPECT_EQ(shmbuf_data_area(c.s), c.area) << c.s;
    EXPECT_EQ(SHMBUF_REC_HDR_SIZE + shmbuf_data_area(c.s), c.len) << c.s;
  }
  Ring r(48 + 4096);
  ASSERT_NE(r.ring, nullptr);
  EXPECT_EQ(r.ring->data_offset, 48u);  // calloc gives 16-byte alignment
  EXPECT_EQ(r.ring->size, 4096u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(shmbuf_data(r.ring)) % 16, 0u);

  std::vector<uint8_t> big(1504, 1);
  testing::internal::CaptureStderr();
  // 1504 is a multiple of 16 and so takes a full extra block: 1520 of data area plus 16 of header
  // is 1536, over the limit of 1520. One byte less gives exactly 1520 and is accepted below.
  EXPECT_EQ(shmbuf_write_w_size_pad(r.ring, big.data(), 1504), -1);
  EXPECT_EQ(shmbuf_write_w_size_pad(r.ring, big.data(), 0), -1);
  EXPECT_EQ(shmbuf_write_w_size_pad(r.ring, big.data(), -5), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("shmbuf_write_w_size_pad: data+pad is larger than SHMBUF_MAX_DATA_SIZE 1520"));
  EXPECT_THAT(err, HasSubstr("shmbuf_write_w_size_pad: datasize is too small: 0"));
  EXPECT_THAT(err, HasSubstr("shmbuf_write_w_size_pad: datasize is too small: -5"));
  EXPECT_EQ(r.ring->write_offset.load(), 0u);
  EXPECT_EQ(shmbuf_write_w_size_pad(r.ring, big.data(), 1503), 1520);
}

TEST(ShmBuf, RoomAndWrapTable) {
  // Data area of 3200 bytes: the last record position is 3200 - 1532 = 1668.
  struct Case {
    const char* what;
    // A next offset beyond 1668 becomes 0. From 1600 a 32-byte record leads to 1632, which stays;
    // from 1632 a 128-byte record leads to 1760, which wraps. Wrapping onto a reader at 0 is
    // refused, because equal offsets mean an empty ring and the unread records would be lost.
    uint32_t w, r;
    int32_t s;
    int32_t want;  // new write offset, or -1
  } cases[] = {
      {"empty ring", 0, 0, 100, 128},
      {"last position before the wrap, reader at 0", 1600, 0, 1, 1632},
      {"wrap onto a reader at 0 is refused", 1632, 0, 100, -1},
      {"wrap with the reader past 0", 1632, 16, 100, 0},
      {"empty ring in the middle wraps", 800, 800, 1503, 0},
      {"writer behind the reader, room", 0, 1600, 1, 32},
      {"writer behind the reader, largest record no longer fits", 64, 1600, 16, -1},
      {"writer behind the reader, one byte short", 0, 1532, 1, -1},
      {"writer behind the reader, one byte to spare", 0, 1533, 1, 32},
  };
  for (auto& c : cases) {
    // A fresh ring for each row: the refusal log is limited to one line in 3 seconds per ring, so
    // a second refusal on a shared ring would stay silent and return another code.
    Ring ring(48 + 3200);
    ring.at(c.w, c.r);
    uint8_t data[1503];
    memset(data, 0x5A, sizeof data);
    testing::internal::CaptureStderr();
    int32_t got = shmbuf_write_w_size_pad(ring.ring, data, c.s);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want) << c.what;
    if (c.want < 0) {
      EXPECT_THAT(err, HasSubstr("shmbuf_write_w_size_pad: reader dont read data yet.")) << c.what;
      EXPECT_EQ(ring.ring->write_offset.load(), c.w) << c.what;
      uint32_t untouched;
      // The size word at the old write offset must still be 0: a refusal is decided before
      // anything is written.
      memcpy(&untouched, shmbuf_data(ring.ring) + c.w, 4);
      EXPECT_EQ(untouched, 0u) << c.what;
    } else {
      EXPECT_EQ(ring.ring->write_offset.load(), static_cast<uint32_t>(c.want)) << c.what;
      uint32_t s;
      // Read at the old offset even in the wrapping rows. The record stays contiguous at c.w and
      // just the next position moves to 0; for 1503 bytes at 800 it covers 800 to 2320. The stored
      // size is the caller's, without padding.
      memcpy(&s, shmbuf_data(ring.ring) + c.w, 4);
      EXPECT_EQ(s, static_cast<uint32_t>(c.s)) << c.what;
      EXPECT_EQ(shmbuf_data(ring.ring)[c.w + 16], 0x5A) << c.what;
    }
  }
}

TEST(ShmBuf, VideoRingWrapsAtItsEnd) {
  Set s({tulo_media_word(TULO_MEDIA_VIDEO, 0), tulo_media_word(TULO_MEDIA_AUDIO, 1)});
  ASSERT_EQ(s.result, 1);
  shmbuf_t* v = s.set.ring[0][0][0][0];
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->data_offset, 48u);
  EXPECT_EQ(v->size, 2051032u);
  EXPECT_EQ(s.set.ring[0][1][0][0]->size, 54232u);
  EXPECT_NE(s.set.ring[1][0][0][1], nullptr);  // direction 1 has two sub-rings
  EXPECT_EQ(s.set.ring[0][0][0][1], nullptr);  // direction 0 has one
  EXPECT_EQ(s.set.ring[0][2][0][0], nullptr);  // unlisted media

  uint8_t pkt[1] = {7};
  // Moves the reader off 0, since the second write below wraps to 0 and would be refused with the
  // reader there.
  ASSERT_EQ(shmbuf_set_read_offset(&s.set, 0, 0, 0, 0, 1024), 1);
  // Positions up to 2,051,032 - 1532 = 2,049,500 are used; the next after
  // 2,049,456 is 2,049,488.
  ASSERT_EQ(shmbuf_set_write_offset(&s.set, 0, 0, 0, 0, 2049456), 1);
  EXPECT_EQ(shmbuf_write_pkt_shm(&s.set, 0, 0, 0, 0, pkt, 1), 2049488);
  // 2,049,488 + 32 = 2,049,520 exceeds 2,049,500: the writer continues at 0.
  EXPECT_EQ(shmbuf_write_pkt_shm(&s.set, 0, 0, 0, 0, pkt, 1), 0);
}

TEST(ShmBuf, ReadBackAndReadRefusals) {
  Ring r(48 + 8192);
  std::vector<uint8_t> a(100, 0xA1), b(1503, 0xB2), c(16, 0xC3);
  // The three records start at 0, 128 and 1648: 100 bytes take 16 + 112 = 128, 1503 take 1520, and
  // 16 take 48, which leaves the write offset at 1696.
  ASSERT_EQ(shmbuf_write_w_size_pad(r.ring, a.data(), 100), 128);
  ASSERT_EQ(shmbuf_write_w_size_pad(r.ring, b.data(), 1503), 1648);
  ASSERT_EQ(shmbuf_write_w_size_pad(r.ring, c.data(), 16), 1696);

  std::vector<uint8_t> dst(1516);
  int32_t next = -7;
  EXPECT_EQ(shmbuf_read_w_size_pad(r.ring, 0, dst.data(), 1516, &next), 100);
  EXPECT_EQ(next, 128);
  EXPECT_EQ(r.ring->read_offset.load(), 128u);
  EXPECT_EQ(dst[99], 0xA1);
  EXPECT_EQ(shmbuf_read_w_size_pad(r.ring, 128, dst.data(), 1516, &next), 1503);
  EXPECT_EQ(dst[1502], 0xB2);
  // With a null destination the size and the next offset still come back and nothing is copied, so
  // the capacity of 0 is not held against the record.
  EXPECT_EQ(shmbuf_read_w_size_pad(r.ring, next, nullptr, 0, &next), 16);  // check only
  EXPECT_EQ(next, 1696);

  // Overwrites the size word of a record in place. The change stays for the rows after it, so rows
  // that depend on a size set it again.
  auto set_size = [&](uint32_t off, uint32_t s) { memcpy(shmbuf_data(r.ring) + off, &s, 4); };
  struct Case {
    const char* what;
    // The offset 8192 - 1520 = 6672 is a multiple of 16, so it is refused for lack of room alone.
    // Offset 8 has room and fails on alignment.
    int32_t offset;
    // Size 1600 at 128 would end at 128 + 16 + 1616 = 1760, past the write offset 1696. Size 1517
    // at 0 ends at 1536, still inside the written part, so it gets as far as the check against
    // 1516.
    uint32_t broken_size;  // 0xFFFFFFFF: leave the record alone
    int32_t capacity;
    bool with_dst;
    const char* log;
  } cases[] = {
      {"at the write offset", 1696, 0xFFFFFFFF, 1516, true, "not finished to write yet. read 1696 write 1696"},
      {"negative offset", -16, 0xFFFFFFFF, 1516, true, "wrong r_offset"},
      {"no room for a largest record", 8192 - 1520, 0xFFFFFFFF, 1516, true, "wrong r_offset"},
      {"misaligned offset", 8, 0xFFFFFFFF, 1516, true, "wrong r_offset"},
      {"size beyond the write offset", 128, 1600, 1516, true, "not finished to write yet"},
      {"size above the capacity", 0, 100, 50, true, "size > datasize 100 50"},
      {"size above the largest record", 0, 1517, 0, false, "size>SHMBUF_MAX_DATA_SIZE 1517 1516"},
      {"size 0", 0, 0, 1516, true, "size is too small 0"},
      {"destination without capacity", 0, 100, 0, true, "size > datasize 100 0"},
  };
  for (auto& c : cases) {
    if (c.broken_size != 0xFFFFFFFF) set_size(c.offset, c.broken_size);
    // A read offset that none of the rows would produce, so a refusal that still moved it would
    // show up below.
    r.ring->read_offset.store(4096);
    std::vector<uint8_t> out(1516, 0xEE);
    next = 12345;
    testing::internal::CaptureStderr();
    EXPECT_EQ(shmbuf_read_w_size_pad(r.ring, c.offset, c.with_dst ? out.data() : nullptr, c.capacity, &next), -1)
        << c.what;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.log)) << c.what;
    // On refusal the next offset is set to the one asked for. The 12345 stored before shows that
    // it is really written.
    EXPECT_EQ(next, c.offset) << c.what;
    EXPECT_EQ(r.ring->read_offset.load(), 4096u) << c.what;
    EXPECT_EQ(out[0], 0xEE) << c.what;
  }
}

TEST(ShmBuf, FullRingLogIsRateLimited) {
  Ring r(48 + 3200);
  // The refusing position from the wrap table: the reader is ahead at 1600 and the gap is too
  // small for a 48-byte record by the ring's reserve rule.
  r.at(64, 1600);
  uint8_t d[16] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(shmbuf_write_w_size_pad(r.ring, d, 16), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("reader dont read data yet. read 1600 write 64 size+pad 48 bufsize 3200 err_cnt 0. "
                             "restrict errlog intval 3(sec)"));
  testing::internal::CaptureStderr();
  // The same refusal within the 3 seconds logs nothing and returns a code of its own, by which a
  // caller can tell it from the logged -1.
  EXPECT_EQ(shmbuf_write_w_size_pad(r.ring, d, 16), SHMBUF_ERR_BUSY);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ((-SHMBUF_ERR_BUSY) & 0xFF, 2);
  // 3,000,000 microseconds is exactly the log interval, so the next refusal is logged again, with
  // err_cnt 1 for the silent one in between.
  tulo_clock_test_shift(3000000);
  testing::internal::CaptureStderr();
  EXPECT_EQ(shmbuf_write_w_size_pad(r.ring, d, 16), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("err_cnt 1."));
  tulo_clock_test_reset();
}

TEST(ShmBuf, OffsetsAndPointersAreChecked) {
  Set s({tulo_media_word(TULO_MEDIA_AUDIO, 0)});
  ASSERT_EQ(s.result, 1);
  uint32_t size = s.set.ring[0][0][0][0]->size;
  testing::internal::CaptureStderr();
  EXPECT_EQ(shmbuf_set_write_offset(&s.set, 0, 0, 0, 0, -16), -1);
  // 54232 - 16 = 54216 leaves no room for a record and is no multiple of 16 either. The 40 below
  // has room and fails on alignment alone.
  EXPECT_EQ(shmbuf_set_write_offset(&s.set, 0, 0, 0, 0, static_cast<int32_t>(size - 16)), -1);
  EXPECT_EQ(shmbuf_set_write_offset(&s.set, 0, 0, 0, 0, 40), -1);
  EXPECT_EQ(shmbuf_set_read_offset(&s.set, 0, 0, 0, 0, static_cast<int32_t>(size)), -1);
  // The payload starts 16 bytes after the record, so the offset in the log is 54216 + 16 = 54232,
  // equal to the ring size and therefore refused.
  EXPECT_EQ(shmbuf_get_ptr(&s.set, 0, 0, 0, 0, static_cast<int32_t>(size - 16)), nullptr);
  EXPECT_EQ(shmbuf_get_write_offset(&s.set, 0, 1, 0, 0), -1);  // no such media
  EXPECT_EQ(shmbuf_get_write_offset(&s.set, 2, 0, 0, 0), -1);  // no such direction
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("shmbuf_set_write_offset: offset:-16 > bufsize:54232 or under 0"));
  EXPECT_THAT(err, HasSubstr("shmbuf_set_read_offset: offset:54232 > bufsize:54232"));
  EXPECT_THAT(err, HasSubstr("shmbuf_get_ptr: offset:54232 > bufsize:54232"));
  EXPECT_EQ(shmbuf_get_write_offset(&s.set, 0, 0, 0, 0), 0);
  EXPECT_EQ(shmbuf_set_write_offset(&s.set, 0, 0, 0, 0, 1024), 1);
  // 1024 plus the 16-byte record header gives 1040, the start of the payload.
  EXPECT_EQ(shmbuf_get_ptr(&s.set, 0, 0, 0, 0, 1024), shmbuf_data(s.set.ring[0][0][0][0]) + 1040);
  EXPECT_EQ(shmbuf_inc_pktcnt(&s.set, 0, 0, 0, 0), 1);
  EXPECT_EQ(shmbuf_inc_pktcnt(&s.set, 0, 0, 0, 0), 2);
  EXPECT_EQ(shmbuf_clear_pktcnt(&s.set, 0, 0, 0, 0), 1);
  EXPECT_EQ(shmbuf_inc_pktcnt(&s.set, 0, 0, 0, 0), 1);
}

TEST(ShmBuf, SemaphoresAndSetLifecycle) {
  Set s({tulo_media_word(TULO_MEDIA_AUDIO, 0), tulo_media_word(TULO_MEDIA_VIDEO, 1)}, 0x77);
  ASSERT_EQ(s.result, 1);
  // The id shifted left by 4 leaves 16 keys between neighbouring ids. With 0x77 this lock key is
  // 1904 + 1 + 20992 = 22897; the sync key below adds 4 for direction 1 and comes to 22909.
  EXPECT_EQ(s.set.lock[0][1][0][0]->key, (0x77u << 4) + 1 + 20992);
  EXPECT_EQ(s.set.sync[1][1][0][0]->key, (0x77u << 4) + 4 + 1 + 21000);
  EXPECT_EQ(s.set.sync[1][1][0][1]->key, s.set.sync[1][1][0][0]->key);  // sub-ring 1 shares them
  EXPECT_EQ(shmbuf_init(&s.set, 0x77), 1);                             // already there
  EXPECT_EQ(shmbuf_sync_wait(&s.set, 0, 0, 0, 0, -2), 1);               // initial value 1
  testing::internal::CaptureStderr();
  EXPECT_EQ(shmbuf_sync_wait(&s.set, 0, 0, 0, 0, -2), -3);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("shmbuf_sync_wait: Connection timed out. timeout_ms -2"));
  // Puts back the count taken by the first wait, so the semaphore ends at its initial value of 1.
  EXPECT_EQ(shmbuf_sync_post(&s.set, 0, 0, 0, 0), 1);
  EXPECT_EQ(shmbuf_lock(&s.set, 0, 0, 0, 0), 1);
  EXPECT_EQ(shmbuf_unlock(&s.set, 0, 0, 0, 0), 1);

  // The first media word is valid and its rings are made before index 5 is rejected, so the
  // failure has to undo work already done.
  Set bad({tulo_media_word(TULO_MEDIA_AUDIO, 0), tulo_media_word(TULO_MEDIA_AUDIO, 5)}, 0x78);
  EXPECT_EQ(bad.result, -1);
  EXPECT_EQ(bad.set.initialised, 0u);
  EXPECT_EQ(bad.set.ring[0][0][0][0], nullptr);  // what was made is freed again
  // Both words carry index 2 and would claim the same ring slot; the differing media types do not
  // make them distinct.
  Set dup({tulo_media_word(TULO_MEDIA_AUDIO, 2), tulo_media_word(TULO_MEDIA_VIDEO, 2)}, 0x79);
  EXPECT_EQ(dup.result, -1);
}

TEST(ShmBuf, ClearDataZeroesTheWholeDataArea) {
  Set s({tulo_media_word(TULO_MEDIA_VIDEO, 0)}, 0x53);
  ASSERT_EQ(s.result, 1);
  shmbuf_t* ring = shmbuf_get_ring(&s.set, 0, 0, 0, 0);
  ASSERT_NE(ring, nullptr);
  std::vector<uint8_t> pkt(300, 0x5A);
  ASSERT_GT(shmbuf_write_w_size_pad(ring, pkt.data(), 300), 0);
  // The ring size 2,051,032 is 8 more than a multiple of 16, so a clear that rounds down to whole
  // 16-byte blocks would leave these bytes behind.
  memset(shmbuf_data(ring) + ring->size - 4, 0xEE, 4);  // the last bytes of the area too
  const uint32_t w = ring->write_offset.load();
  EXPECT_EQ(shmbuf_clear_data(&s.set, 0, 0, 0, 0), 1);
  const std::vector<uint8_t> zero(ring->size, 0);
  EXPECT_EQ(memcmp(shmbuf_data(ring), zero.data(), ring->size), 0);
  EXPECT_EQ(ring->write_offset.load(), w);  // the offsets are left alone
  EXPECT_EQ(shmbuf_clear_data(&s.set, 0, 3, 0, 0), -1);  // no such ring
}

}  // namespace
