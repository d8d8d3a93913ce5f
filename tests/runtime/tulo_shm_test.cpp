// label: threads
#include "tulo/runtime/tulo_shm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/enc_task_rig.h"
#include "support/fds.h"
#include "support/msg_fixture.h"
#include "support/test_h264.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/media/enc/avc_pktz.h"
#include "tulo/media/enc/enc_task.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/pktbuflist.h"
#include "tulo/runtime/tulo_msg_api.h"

using ::testing::HasSubstr;

namespace {

// A media word holds the type in its high byte and the index in its low byte, so video 0 is
// 0x0100.
constexpr uint16_t kVideo0 = tulo_media_word(TULO_MEDIA_VIDEO, 0);
constexpr uint16_t kAudio1 = tulo_media_word(TULO_MEDIA_AUDIO, 1);

// Creates the shared object for one test and keeps the result of init for the test to check. The
// destructor finishes the object only while obj.ptr is set, because a test may finish it itself
// and tulo_shm_fin then clears the pointer.
struct Shm {
  explicit Shm(uint32_t shmid, std::vector<uint16_t> media = {kVideo0, kAudio1}) {
    result = tulo_shm_init(&obj, shmid, media.data(), static_cast<uint32_t>(media.size()));
  }
  ~Shm() {
    if (obj.ptr != nullptr) tulo_shm_fin(&obj);
  }
  // Valid only while obj.ptr is set; after tulo_shm_fin this would dereference null.
  shmbuf_set_t* set() { return &static_cast<tulo_shm_t*>(obj.ptr)->set; }
  tulo_obj_t obj{nullptr, 0};
  int32_t result;
};

// Packets with contents that tell their list and index apart.
struct Packets {
  // Packet i is filled with the byte tag + i, so tag 1 with 100 packets gives the bytes 1 to 100.
  // The pointers in ptrs lead into data: resizing a packet or copying the whole struct would leave
  // them pointing at the wrong memory.
  Packets(int n, uint32_t size, uint8_t tag) {
    for (int i = 0; i < n; i++) data.emplace_back(size, static_cast<uint8_t>(tag + i));
    for (auto& d : data) {
      ptrs.push_back(d.data());
      sizes.push_back(static_cast<uint32_t>(d.size()));
    }
  }
  std::vector<std::vector<uint8_t>> data;
  std::vector<uint8_t*> ptrs;
  std::vector<uint32_t> sizes;
};

TEST(TuloShm, CreateConfirmAndFinish) {
  Shm shm(0x101);
  ASSERT_EQ(shm.result, 1);
  ASSERT_NE(shm.obj.ptr, nullptr);
  EXPECT_EQ(shm.obj.size, sizeof(tulo_shm_t));
  EXPECT_EQ(shm.set()->media_num, 2u);
  EXPECT_EQ(shm.set()->initialised, 1u);

  // An encoder task confirms the same object.
  void* before = shm.obj.ptr;
  // With the object already in the descriptor, init needs no media list: null and 0 are accepted
  // and the pointer stays the same.
  EXPECT_EQ(tulo_shm_init(&shm.obj, 0x101, nullptr, 0), 1);
  EXPECT_EQ(shm.obj.ptr, before);

  // Same pointer with a false size of 8. The size is compared before anything is released, which
  // the flag checked below confirms.
  tulo_obj_t wrong{shm.obj.ptr, 8};
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_shm_fin(&wrong), -1);
  EXPECT_EQ(tulo_shm_fin(nullptr), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("invalid obj size: obj->size 8 size"));
  EXPECT_THAT(err, HasSubstr("obj is NULL"));
  EXPECT_EQ(shm.set()->initialised, 1u);  // nothing freed

  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_shm_init(nullptr, 1, nullptr, 0), -1);
  // An empty descriptor asks for a new object, and that cannot be made without a media list. The
  // refusal must leave ptr null, or a caller would take the descriptor for a live object.
  tulo_obj_t fresh{nullptr, 0};
  EXPECT_EQ(tulo_shm_init(&fresh, 1, nullptr, 0), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("tulo_shm_init: object is NULL"));
  EXPECT_THAT(err, HasSubstr("tulo_shm_init: p_media_infos is NULL"));
  EXPECT_EQ(fresh.ptr, nullptr);

  // Finishes by hand to see the descriptor cleared; the cleared pointer also keeps the destructor
  // of Shm from finishing a second time.
  EXPECT_EQ(tulo_shm_fin(&shm.obj), 1);
  EXPECT_EQ(shm.obj.ptr, nullptr);
  EXPECT_EQ(shm.obj.size, 0u);
}

TEST(TuloShm, HundredPacketsWrittenAndReadBack) {
  Shm shm(0x102);
  Packets p(100, 1400, 1);
  // Of the four indices after the object, the second is the media index and the third the stream
  // id. The result is the offset of the list's first record, which the reader must be given to
  // find the list.
  int32_t off = tulo_shm_write_pktlist(&shm.obj, 0, 0, 0, 0, p.ptrs.data(), p.sizes.data(), 100, 0, -1);
  EXPECT_EQ(off, 0);
  int32_t w = shmbuf_get_write_offset(shm.set(), 0, 0, 0, 0);
  // Each record is a 16-byte header plus the packet padded to a multiple of 16: 1400 becomes 1408,
  // so a record takes 1424 bytes and the list 142400.
  EXPECT_EQ(w, 100 * (16 + 1408));

  pktbuflist_t* list = pktbuflist_init();
  uint8_t** bufs;
  uint32_t* lens;
  pktbuflist_set_copy_mode(list, &bufs, &lens);
  ASSERT_EQ(tulo_shm_read_pktlist(&shm.obj, 0, 0, 0, 0, off, bufs, lens, 100, PKTBUFLIST_BUF_SIZE, 0), 1);
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(lens[i], 1400u) << i;
    ASSERT_EQ(memcmp(bufs[i], p.data[i].data(), 1400), 0) << i;
  }
  // A successful read moves the read offset past the whole list, up to the writer, which frees the
  // room for new records.
  EXPECT_EQ(shmbuf_get_read_offset(shm.set(), 0, 0, 0, 0), w);

  // 101 packets: refused before anything is written.
  Packets q(101, 10, 50);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_shm_write_pktlist(&shm.obj, 0, 0, 0, 0, q.ptrs.data(), q.sizes.data(), 101, 0, -1), -1);
  EXPECT_EQ(tulo_shm_read_pktlist(&shm.obj, 0, 0, 0, 0, w, bufs, lens, 101, PKTBUFLIST_BUF_SIZE, 0), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("tulo_shm_write_pktlist[0][0][0]: pktnum:101 is larger than max:100"));
  EXPECT_THAT(err, HasSubstr("tulo_shm_read_pktlist[0][0][0]: pktnum:101 is larger than max:100"));
  EXPECT_EQ(shmbuf_get_write_offset(shm.set(), 0, 0, 0, 0), w);

  // No packets: the current offset, nothing written.
  EXPECT_EQ(tulo_shm_write_pktlist(&shm.obj, 0, 0, 0, 0, nullptr, nullptr, 0, 0, -1), w);
  EXPECT_EQ(shmbuf_get_write_offset(shm.set(), 0, 0, 0, 0), w);
  pktbuflist_fin(list);
}

TEST(TuloShm, ListRolledBackWhenAPacketDoesNotFit) {
  Shm shm(0x103);
  // Audio ring of media 1; the reader sits at 6016, the writer at 0 behind
  // it: four 1000-byte records fit, the fifth does not.
  ASSERT_EQ(shmbuf_set_read_offset(shm.set(), 0, 1, 0, 0, 6016), 1);
  Packets p(5, 1000, 9);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_shm_write_pktlist(&shm.obj, 0, 1, 0, 0, p.ptrs.data(), p.sizes.data(), 5, 0, -1), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("reader dont read data yet"));
  EXPECT_THAT(err, HasSubstr("tulo_shm_write_pktlist[0][1][0]: shmbuf_write error. offset_h 0 idx 4"));
  // The four records already written are taken back, so a reader never meets part of a list.
  EXPECT_EQ(shmbuf_get_write_offset(shm.set(), 0, 1, 0, 0), 0);

  // Again within 3 s: the quiet refusal, rolled back all the same.
  testing::internal::CaptureStderr();
  // A full ring has two results: -1 along with the log lines, and SHMBUF_ERR_BUSY while the log is
  // held back. A caller that retries has to accept both.
  EXPECT_EQ(tulo_shm_write_pktlist(&shm.obj, 0, 1, 0, 0, p.ptrs.data(), p.sizes.data(), 5, 0, -1), SHMBUF_ERR_BUSY);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(shmbuf_get_write_offset(shm.set(), 0, 1, 0, 0), 0);

  // Four fit.
  EXPECT_EQ(tulo_shm_write_pktlist(&shm.obj, 0, 1, 0, 0, p.ptrs.data(), p.sizes.data(), 4, 0, -1), 0);
  // The list that fits starts at 0, which shows that the two failed attempts left no trace in the
  // ring.
  EXPECT_EQ(shmbuf_get_write_offset(shm.set(), 0, 1, 0, 0), 4 * 1024);

  // A null packet is refused and rolled back the same way.
  Packets q(3, 10, 1);
  q.ptrs[2] = nullptr;
  // Puts the reader level with the writer, so the ring is empty and the refusal can come only from
  // the null third packet, not from lack of room.
  EXPECT_EQ(shmbuf_set_read_offset(shm.set(), 0, 1, 0, 0, 4096), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_shm_write_pktlist(&shm.obj, 0, 1, 0, 0, q.ptrs.data(), q.sizes.data(), 3, 0, -1), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(shmbuf_get_write_offset(shm.set(), 0, 1, 0, 0), 4096);
}

TEST(TuloShm, RoomForAListOfRecordsNowOnceReadOrNever) {
  Shm shm(0x104);
  // Audio ring of media 1 (54 kB): the reader at 6016, the writer at 0
  // behind it, as above: four 1000-byte records fit now, more once the
  // reader read them, but never sixty.
  ASSERT_EQ(shmbuf_set_read_offset(shm.set(), 0, 1, 0, 0, 6016), 1);
  // The result is 1 when the records fit now, 0 when they fit once the reader has caught up, and 2
  // when the ring is too small for them at any time.
  EXPECT_EQ(tulo_shm_write_room_for(&shm.obj, 0, 1, 0, 0, 1000, 4), 1);
  EXPECT_EQ(tulo_shm_write_room_for(&shm.obj, 0, 1, 0, 0, 1000, 5), 0);
  EXPECT_EQ(tulo_shm_write_room_for(&shm.obj, 0, 1, 0, 0, 1000, 40), 0);
  // Sixty records need 60 * 1024 = 61440 bytes, more than the whole ring. Forty need 40960 and
  // only have to wait for the reader.
  EXPECT_EQ(tulo_shm_write_room_for(&shm.obj, 0, 1, 0, 0, 1000, 60), 2);
  // A 100-byte packet takes 16 + 112 = 128 bytes, so thirty take 3840 and fit before the reader at
  // 6016.
  EXPECT_EQ(tulo_shm_write_room_for(&shm.obj, 0, 1, 0, 0, 100, 30), 1) << "smaller records";
  EXPECT_EQ(tulo_shm_write_room_for(&shm.obj, 0, 1, 0, 0, 1000, 0), 1);
  // Nothing was written.
  EXPECT_EQ(shmbuf_get_write_offset(shm.set(), 0, 1, 0, 0), 0);
  testing::internal::CaptureStderr();
  // Requests that can never be valid give -1, apart from the three answers about room: a size of
  // 0, a size above the maximum, and a ring that does not exist.
  EXPECT_EQ(tulo_shm_write_room_for(&shm.obj, 0, 1, 0, 0, 0, 1), -1);
  EXPECT_EQ(tulo_shm_write_room_for(&shm.obj, 0, 1, 0, 0, SHMBUF_MAX_PKT_SIZE + 1, 1), -1);
  EXPECT_EQ(tulo_shm_write_room_for(&shm.obj, 0, 3, 0, 0, 1000, 1), -1) << "no ring of media 3";
  (void)testing::internal::GetCapturedStderr();
}

TEST(TuloShm, BacklogCountsUnreadRecordsAndWhatTheReaderHolds) {
  Shm shm(0x10a);
  tulo_shm_backlog_t b;
  ASSERT_EQ(tulo_shm_backlog(&shm.obj, 0, &b), 1);
  EXPECT_EQ(b.unread + b.held + b.budget, 0u) << "a new ring, nothing said";
  Packets p(3, 1000, 7);
  ASSERT_EQ(tulo_shm_write_pktlist(&shm.obj, 0, 0, 0, 0, p.ptrs.data(), p.sizes.data(), 3, 0, -1), 0);
  // The reader's side reports what it holds and its budget. The writer's side gets both back from
  // tulo_shm_backlog, next to the unread bytes worked out from the ring offsets.
  tulo_shm_set_backlog(&shm.obj, 0, 5000, 90000);
  ASSERT_EQ(tulo_shm_backlog(&shm.obj, 0, &b), 1);
  // Unread bytes count whole records with header and padding: 3 * 1024, not 3 * 1000.
  EXPECT_EQ(b.unread, 3u * 1024);
  EXPECT_EQ(b.held, 5000u);
  EXPECT_EQ(b.budget, 90000u);
  // The reader read one; then the writer wrapped to 0 behind it.
  ASSERT_EQ(shmbuf_set_read_offset(shm.set(), 0, 0, 0, 0, 1024), 1);
  ASSERT_EQ(tulo_shm_backlog(&shm.obj, 0, &b), 1);
  EXPECT_EQ(b.unread, 2u * 1024);
  // With the writer at 0 and the reader at 1024, the distance runs from 1024 to the end of the
  // ring and on to 0, that is size - 1024. A plain difference of the offsets would be negative.
  ASSERT_EQ(shmbuf_set_write_offset(shm.set(), 0, 0, 0, 0, 0), 1);
  ASSERT_EQ(tulo_shm_backlog(&shm.obj, 0, &b), 1);
  const uint32_t size = shmbuf_get_ring(shm.set(), 0, 0, 0, 0)->size;
  EXPECT_EQ(b.unread, size - 1024);
  // Media 1 has its own words; no ring of media 3.
  ASSERT_EQ(tulo_shm_backlog(&shm.obj, 1, &b), 1);
  EXPECT_EQ(b.held + b.budget, 0u);
  // Reporting for a missing ring must do no harm; the query after it fails and hands out zeros, so
  // a caller that ignores the result sees no backlog.
  tulo_shm_set_backlog(&shm.obj, 3, 1, 1);
  EXPECT_EQ(tulo_shm_backlog(&shm.obj, 3, &b), -1);
  EXPECT_EQ(b.unread + b.held + b.budget, 0u);
  EXPECT_EQ(tulo_shm_backlog(nullptr, 0, &b), -1);
}

TEST(TuloShm, ReadOfABrokenRecordFailsTheList) {
  Shm shm(0x104);
  Packets p(3, 200, 1);
  int32_t off = tulo_shm_write_pktlist(&shm.obj, 0, 0, 0, 0, p.ptrs.data(), p.sizes.data(), 3, 0, -1);
  ASSERT_EQ(off, 0);
  uint32_t broken = 0;
  // Zeroes the first four bytes of the third record. A 200-byte packet takes 16 + 208 = 224 bytes,
  // so that record starts at 448, the offset named in the log lines below.
  memcpy(shmbuf_data(shm.set()->ring[0][0][0][0]) + 2 * 224, &broken, 4);
  std::vector<uint8_t> b0(1516), b1(1516), b2(1516);
  uint8_t* bufs[3] = {b0.data(), b1.data(), b2.data()};
  uint32_t sizes[3] = {};
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_shm_read_pktlist(&shm.obj, 0, 0, 0, 0, off, bufs, sizes, 3, 1516, 0), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sizes[0], 200u);
  EXPECT_EQ(sizes[1], 200u);
  // Sizes are unsigned, so the -1 for the bad packet arrives as 0xFFFFFFFF. The sizes of the
  // packets read before it stay filled in, but the list as a whole has failed.
  EXPECT_EQ(static_cast<int32_t>(sizes[2]), -1);
  EXPECT_THAT(err, HasSubstr("tulo_shm_read_pktlist[0][0][0]: shmbuf_read error. pkt 2 offset 448"));
  EXPECT_THAT(err, HasSubstr("tulo_shm_read_pktlist[0][0][0]: 0 size 200"));
  EXPECT_THAT(err, HasSubstr("tulo_shm_read_pktlist[0][0][0]: 1 size 200"));
  EXPECT_THAT(err, HasSubstr("shmbuf_read_pkt_shm[0][0][0]: error r_offset:448"));

  // A notice naming the wrong offset fails too; a later list is unaffected.
  testing::internal::CaptureStderr();
  // Offset 16 lies inside the first record, where no record starts.
  EXPECT_EQ(tulo_shm_read_pktlist(&shm.obj, 0, 0, 0, 0, 16, bufs, sizes, 1, 1516, 0), -1);
  testing::internal::GetCapturedStderr();
  int32_t off2 = tulo_shm_write_pktlist(&shm.obj, 0, 0, 0, 0, p.ptrs.data(), p.sizes.data(), 1, 0, -1);
  EXPECT_EQ(tulo_shm_read_pktlist(&shm.obj, 0, 0, 0, 0, off2, bufs, sizes, 1, 1516, 0), 1);
}

TEST(TuloShm, SyncFlagHoldsTheWriterUntilTheReaderPosts) {
  Shm shm(0x105);
  Packets p(2, 64, 1);
  // The argument after the count asks for the sync token, which allows one list in flight. With -2
  // as the last argument, a writer that finds the token taken gets -3.
  int32_t off = tulo_shm_write_pktlist(&shm.obj, 0, 0, 0, 0, p.ptrs.data(), p.sizes.data(), 2, 1, -2);
  EXPECT_EQ(off, 0);  // took the sync token
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_shm_write_pktlist(&shm.obj, 0, 0, 0, 0, p.ptrs.data(), p.sizes.data(), 2, 1, -2), -3);
  testing::internal::GetCapturedStderr();
  std::vector<uint8_t> b0(1516), b1(1516);
  uint8_t* bufs[2] = {b0.data(), b1.data()};
  uint32_t sizes[2];
  // The final 1 makes the reader hand the token back after reading; without it the next synced
  // write would get -3 again.
  EXPECT_EQ(tulo_shm_read_pktlist(&shm.obj, 0, 0, 0, 0, off, bufs, sizes, 2, 1516, 1), 1);  // posts
  // The list starts at 192, straight after the first one, so the refused write moved nothing. A
  // 64-byte packet takes 96 bytes: 16 of header and 80 for the data, as padding is added even to a
  // multiple of 16.
  EXPECT_EQ(tulo_shm_write_pktlist(&shm.obj, 0, 0, 0, 0, p.ptrs.data(), p.sizes.data(), 2, 1, -2), 2 * 96);

  // Rollback with the post flag returns the token.
  EXPECT_EQ(tulo_shm_delete_written_pkts(&shm.obj, 0, 0, 0, 0, 2 * 96, 1), 1);
  EXPECT_EQ(tulo_shm_write_pktlist(&shm.obj, 0, 0, 0, 0, p.ptrs.data(), p.sizes.data(), 1, 1, -2), 2 * 96);
}

TEST(TuloShm, ZeroCopyWriteAndRead) {
  Shm shm(0x106);
  const tulo_obj_t* o = &shm.obj;
  // Writing in place goes in order: lock, ask for a place per packet, fill it, unlock. The start
  // offset returned here is what the reader needs to find the list.
  int32_t start = tulo_shm_write_lock(o, 0, 0, 0, 0, 0, -1);
  ASSERT_EQ(start, 0);
  uint8_t* a = tulo_shm_write_get_packet_ptr(o, 0, 0, 0, 0, 100);
  ASSERT_NE(a, nullptr);
  memset(a, 0xAB, 100);
  // Gives a place before the size is known. The size has to follow through
  // tulo_shm_write_set_pktsize before the unlock, as the reader learns the packet's length from
  // the record.
  uint8_t* b = tulo_shm_write_get_packet_ptr_wo_pktsize(o, 0, 0, 0, 0);
  ASSERT_NE(b, nullptr);
  memset(b, 0xCD, 50);
  EXPECT_EQ(tulo_shm_write_set_pktsize(o, 0, 0, 0, 0, 50), 1);
  EXPECT_EQ(tulo_shm_write_unlock(o, 0, 0, 0, 0), 1);

  ASSERT_EQ(tulo_shm_read_lock(o, 0, 0, 0, 0, start), 1);
  int32_t size = 0, next = 0;
  uint8_t* ra = tulo_shm_read_get_packet_ptr(o, 0, 0, 0, 0, start, &size, &next);
  // The reader gets the very address the writer filled: no bytes are copied on either side.
  ASSERT_EQ(ra, a);
  EXPECT_EQ(size, 100);
  // next is passed by value as the offset to read and then overwritten with the one after it, so
  // repeating the call walks along the list.
  uint8_t* rb = tulo_shm_read_get_packet_ptr(o, 0, 0, 0, 0, next, &size, &next);
  ASSERT_EQ(rb, b);
  EXPECT_EQ(size, 50);
  EXPECT_EQ(rb[49], 0xCD);
  EXPECT_EQ(tulo_shm_read_get_packet_ptr(o, 0, 0, 0, 0, next, &size, &next), nullptr);  // nothing more
  testing::internal::CaptureStderr();
  // An offset behind the reader's position still yields the packet, with only a warning in the
  // log. The caller must not take the non-null pointer as proof that the notices arrived in order.
  EXPECT_NE(tulo_shm_read_get_packet_ptr(o, 0, 0, 0, 0, start, &size, &next), nullptr);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("maybe ipc messages have lost."));
  EXPECT_EQ(tulo_shm_read_unlock(o, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(tulo_shm_post(o, 0, 0, 0, 0, 0), 1);

  // The 101st packet of one write is refused.
  EXPECT_GE(tulo_shm_write_start(o, 0, 0, 0, 0, 0, -1), 0);
  for (int i = 0; i < 100; i++) ASSERT_NE(tulo_shm_write_get_packet_ptr(o, 0, 0, 0, 0, 8), nullptr) << i;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_shm_write_get_packet_ptr(o, 0, 0, 0, 0, 8), nullptr);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("tulo_shm_write_get_packet_ptr[0][0][0]:cnt:101 > SHMBUF_MAX_PKTNUM:100"));
}

TEST(TuloShm, InPlaceWriterGetsNoPlaceOverUnreadRecords) {
  Shm shm(0x107);
  const tulo_obj_t* o = &shm.obj;
  // Reader at 2000, writer at 0: the largest packet would reach it.
  ASSERT_EQ(shmbuf_set_read_offset(shm.set(), 0, 1, 0, 0, 2000), 1);
  EXPECT_GE(tulo_shm_write_start(o, 0, 1, 0, 0, 0, -1), 0);
  EXPECT_EQ(tulo_shm_write_get_packet_ptr_wo_pktsize(o, 0, 1, 0, 0), nullptr);
  ASSERT_EQ(shmbuf_set_read_offset(shm.set(), 0, 1, 0, 0, 3040), 1);
  EXPECT_NE(tulo_shm_write_get_packet_ptr_wo_pktsize(o, 0, 1, 0, 0), nullptr);
}

// Writer and reader on two threads, the reader reading each list when its
// notice arrives. The notices travel through relaxed atomics, which order
// nothing: a loopback datagram would not do, as the race detector treats
// every socket as one synchronisation object and would hide a missing
// fence. So only the ring offsets order the record bytes here.
TEST(TuloShm, TwoThreadStress) {
  Shm shm(0x108);
  ASSERT_EQ(shm.result, 1);
  // With fewer lists than slots, seq % kSlots is seq itself and every list has a slot of its own.
  constexpr int kLists = 3000;
  constexpr size_t kSlots = 4096;  // more than the ring can hold lists
  // Slot value: offset << 32 | pktnum << 16 | 1 (never 0 while full).
  std::vector<std::atomic<uint64_t>> mailbox(kSlots);
  std::atomic<bool> writer_failed{false};
  // Long lists carry small packets so that every list fits the 54 KB ring.
  auto pkt_size = [](int seq, int i) { return 1 + (seq * 7919 + i * 104729) % (seq % 10 == 0 ? 300 : 1503); };
  // Derived from list, packet and position alone, so the reader can work out the expected bytes
  // without sharing the writer's buffers, which are reused for the next list.
  auto pkt_byte = [](int seq, int i, int j) { return static_cast<uint8_t>(seq * 31 + i * 7 + j); };

  std::thread writer([&] {
    // The fixed seed gives the same list lengths on every run.
    std::mt19937 rng(42);
    std::vector<std::vector<uint8_t>> data(SHMBUF_MAX_PKTNUM);
    std::vector<uint8_t*> ptrs(SHMBUF_MAX_PKTNUM);
    std::vector<uint32_t> sizes(SHMBUF_MAX_PKTNUM);
    for (int seq = 0; seq < kLists; seq++) {
      // Every tenth list has up to 100 packets of at most 300 bytes, 100 * (16 + 304) = 32000
      // bytes in the ring. The others have up to 12 packets of at most 1503 bytes, 12 * (16 +
      // 1504) = 18240.
      int n = 1 + static_cast<int>(rng() % (seq % 10 == 0 ? 100 : 12));
      for (int i = 0; i < n; i++) {
        data[i].resize(pkt_size(seq, i));
        for (size_t j = 0; j < data[i].size(); j++) data[i][j] = pkt_byte(seq, i, static_cast<int>(j));
        ptrs[i] = data[i].data();
        sizes[i] = static_cast<uint32_t>(data[i].size());
      }
      int32_t off;
      while ((off = tulo_shm_write_pktlist(&shm.obj, 0, 1, 0, 0, ptrs.data(), sizes.data(), n, 0, -1)) < 0) {
        // Busy and -1 are both taken as a full ring and tried again. Another negative code ends
        // the writer, and the flag releases the reader from its wait for a list that will not
        // come.
        if (off != SHMBUF_ERR_BUSY && off != -1) {
          writer_failed = true;
          return;
        }
        std::this_thread::yield();  // full: the reader catches up
      }
      auto& slot = mailbox[seq % kSlots];
      while (slot.load(std::memory_order_relaxed) != 0) std::this_thread::yield();
      // For example, offset 1024 with 12 packets is stored as 0x400000C0001. The lowest bit keeps
      // the value from being 0 even for offset 0.
      slot.store(static_cast<uint64_t>(off) << 32 | static_cast<uint64_t>(n) << 16 | 1, std::memory_order_relaxed);
    }
  });

  pktbuflist_t* list = pktbuflist_init();
  uint8_t** bufs;
  uint32_t* lens;
  pktbuflist_set_copy_mode(list, &bufs, &lens);
  int failures = 0;
  for (int seq = 0; seq < kLists && !writer_failed; seq++) {
    auto& slot = mailbox[seq % kSlots];
    uint64_t v;
    while ((v = slot.load(std::memory_order_relaxed)) == 0 && !writer_failed) std::this_thread::yield();
    // Marks the slot as empty again; the list is described fully by v from here on.
    slot.store(0, std::memory_order_relaxed);
    struct {
      int32_t seq, offset, pktnum;
    } note{seq, static_cast<int32_t>(v >> 32), static_cast<int32_t>((v >> 16) & 0xFFFF)};
    if (tulo_shm_read_pktlist(&shm.obj, 0, 1, 0, 0, note.offset, bufs, lens, note.pktnum, PKTBUFLIST_BUF_SIZE,
                              0) != 1) {
      // A failed list is counted and skipped, so the reader goes on consuming notices and the
      // total is judged at the end.
      failures++;
      continue;
    }
    for (int i = 0; i < note.pktnum; i++) {
      ASSERT_EQ(lens[i], static_cast<uint32_t>(pkt_size(note.seq, i))) << note.seq << "/" << i;
      // Samples every 97th byte, at most 16 in a packet of 1503, which keeps the check cheap over
      // 3000 lists.
      for (uint32_t j = 0; j < lens[i]; j += 97) {
        ASSERT_EQ(bufs[i][j], pkt_byte(note.seq, i, static_cast<int>(j))) << note.seq << "/" << i << "/" << j;
      }
    }
  }
  // The writer works on shm, the mailbox and the flag by reference, so it must have ended before
  // they are judged and go out of scope.
  writer.join();
  EXPECT_FALSE(writer_failed.load());
  EXPECT_EQ(failures, 0);
  pktbuflist_fin(list);
}

// The encoder task's side of the packet path, end to end: the encoder task
// of video media 0 packetizes H.264 access units onto the ring.
class EncTaskPath : public EncTaskRig {
 protected:
  EncTaskPath() : EncTaskRig(0x200, 0x11223344) {}
};

TEST_F(EncTaskPath, InitAcknowledgedOnceStopAnsweredWithItsReason) {
  start();
  // Three different reasons, 0 among them, show that the answer carries the reason of this very
  // stop and not a constant or the one before. Each round starts the encoder again first.
  for (uint32_t reason : {2u, 0u, 1u}) {
    ctl(TUMSGID_CNFCOD_XXX_ENC_START);
    ctl(TUMSGID_CNFCOD_XXX_ENC_STOP, reason);
    test_rx_msg m;
    ASSERT_TRUE(recv(main_, &m));
    EXPECT_EQ(m.id, TUMSGID_CODCNF_ACK_ENC_STOP);
    // The reason fills the last four of the twelve payload bytes, from byte 8.
    ASSERT_EQ(m.pl.size(), 12u);
    uint32_t got;
    memcpy(&got, m.pl.data() + 8, 4);
    EXPECT_EQ(got, reason);
  }
  fin();
  EXPECT_TRUE(quiet(main_));  // no second init acknowledgement
  EXPECT_TRUE(quiet(base_));
}

TEST_F(EncTaskPath, FramesBecomeAnnouncedPacketListsOnTheRing) {
  start();
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  uint8_t** bufs;
  uint32_t* lens;
  pktbuflist_set_copy_mode(list_, &bufs, &lens);
  bool have_seq = false;
  uint16_t next_seq = 0;
  // The sizes sit on the limits. 1350 is the largest unit sent in one packet; 5000 gives 4
  // fragments; 100000 gives 75, announced as lists of 68 and 7; 91664 gives 68, one exactly full
  // list.
  const uint32_t sizes[] = {2, 1350, 5000, 100000, 91664};
  uint32_t ts = 90000;
  for (uint32_t size : sizes) {
    const std::vector<uint8_t> frame = test_h264_access_unit(AVC_NAL_IDR, size);
    push(frame, ts);
    // One packet for a unit that fits, else FU-A fragments of 1348 bytes.
    const uint32_t npkt = size <= 1350 ? 1 : (size - 1 + 1347) / 1348;
    std::vector<uint8_t> nal;  // the unit rebuilt from the payloads
    // One notice covers at most 68 packets, so a large frame arrives as several lists, each with
    // its own ring offset.
    for (uint32_t first = 0; first < npkt; first += 68) {
      test_rx_msg msg;
      ASSERT_TRUE(recv(base_, &msg)) << size;
      EXPECT_EQ(msg.id, TUMSGID_CODTULO_VIDEO_PKTLIST);
      EXPECT_EQ(msg.src, 5u);
      ASSERT_EQ(msg.pl.size(), sizeof(tulo_pktlist_msg_t));
      tulo_pktlist_msg_t note;
      memcpy(&note, msg.pl.data(), sizeof note);
      EXPECT_EQ(note.cmn.media_index, 0);
      EXPECT_EQ(note.cmn.media_type, TULO_MEDIA_VIDEO);
      EXPECT_EQ(note.cmn.conn_id, 0xFF);
      EXPECT_EQ(note.pktnum, std::min(68u, npkt - first));
      // Handed on as the last argument of the read below, where 1 would return the sync token;
      // this path runs without it.
      EXPECT_EQ(note.read_arg, 0u);
      EXPECT_EQ(note.idr, 1u);
      ASSERT_EQ(tulo_shm_read_pktlist(&shm_, 0, note.cmn.media_index, note.cmn.stream_id, 0, note.offset, bufs, lens,
                                      static_cast<int32_t>(note.pktnum), PKTBUFLIST_BUF_SIZE, note.read_arg),
                1);
      for (uint32_t i = 0; i < note.pktnum; i++) {
        uint8_t *ext, *payload;
        ASSERT_EQ(rtppkt_check(bufs[i], static_cast<int32_t>(lens[i]), &ext, &payload), 105);
        uint16_t seq;
        uint32_t m, t, ssrc;
        ASSERT_EQ(rtphdr_parse(bufs[i], static_cast<int32_t>(lens[i]), &seq, &m, &t, &ssrc), 1);
        // The first sequence number is taken as it comes. From then on each must be one higher,
        // with 65535 followed by 0 through the 16-bit cast.
        if (have_seq) {
          EXPECT_EQ(seq, next_seq);  // runs on across frames and the wrap
        }
        have_seq = true;
        next_seq = static_cast<uint16_t>(seq + 1);
        // The RTP marker bit belongs on the last packet of the frame only, not on the last packet
        // of each list.
        EXPECT_EQ(m, first + i == npkt - 1 ? 1u : 0u);
        EXPECT_EQ(t, ts);
        EXPECT_EQ(ssrc, cnf_.ssrc);
        uint8_t* end = bufs[i] + lens[i];
        if (npkt == 1) {
          nal.insert(nal.end(), payload, end);
        } else {
          // FU-A: indicator and header give back the unit's header byte.
          if (first + i == 0) nal.push_back(static_cast<uint8_t>((payload[0] & 0xE0) | (payload[1] & 0x1F)));
          // Skips the two FU-A bytes in front of each fragment. The unit's own header byte is not
          // sent with the data, which is why the packet count is worked out from size - 1.
          nal.insert(nal.end(), payload + 2, end);
        }
      }
    }
    // The first four bytes of the frame, ahead of the unit, are not sent.
    EXPECT_EQ(nal, std::vector<uint8_t>(frame.begin() + 4, frame.end())) << size;
    ASSERT_TRUE(released()) << size;
    // A second try that finds the semaphore empty proves a single post for the frame; an extra one
    // would let the frame's owner reuse its buffer too early.
    EXPECT_EQ(tusem_wait(sem_, TUSEM_TRY), -3) << "posted more than once";
    // 3000 ticks of the 90 kHz RTP video clock are one thirtieth of a second.
    ts += 3000;
  }
  fin();
  EXPECT_TRUE(quiet(base_));
  EXPECT_EQ(shmbuf_get_read_offset(set(), 0, 0, 0, 0), shmbuf_get_write_offset(set(), 0, 0, 0, 0));
}

TEST_F(EncTaskPath, FrameOutsideTheEncodingStateIsReleasedWithoutPackets) {
  start();
  const std::vector<uint8_t> frame = test_h264_access_unit(AVC_NAL_IDR, 3000);
  push(frame, 1);  // before ENC_START
  // The frame must be given back even though it is dropped, or its owner would wait for the
  // semaphore without end.
  ASSERT_TRUE(released());
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  ctl(TUMSGID_CNFCOD_XXX_ENC_STOP, 1);
  test_rx_msg m;
  // Taking the acknowledgement first makes sure the stop has been handled before the next frame is
  // pushed.
  ASSERT_TRUE(recv(main_, &m));
  EXPECT_EQ(m.id, TUMSGID_CODCNF_ACK_ENC_STOP);
  push(frame, 2);  // after ENC_STOP
  ASSERT_TRUE(released());
  fin();
  EXPECT_EQ(tusem_wait(sem_, TUSEM_TRY), -3);
  EXPECT_TRUE(quiet(base_));
  EXPECT_EQ(shmbuf_get_write_offset(set(), 0, 0, 0, 0), 0);
}

TEST_F(EncTaskPath, FrameFollowedByFinIsReleasedExactlyOnce) {
  start();
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  const std::vector<uint8_t> frame = test_h264_access_unit(AVC_NAL_IDR, 2500);
  push(frame, 5);
  ctl(TUMSGID_CNFCOD_XXX_ENC_FIN);  // without waiting for the release
  ASSERT_TRUE(released());
  // Joined before the last check, so a second post made while the task shuts down would be seen
  // too.
  join();
  EXPECT_EQ(tusem_wait(sem_, TUSEM_TRY), -3);
}

TEST_F(EncTaskPath, ListWhoseNoticeCannotBeSentIsRolledBack) {
  // The base task's queue replaced by a socket connected to nothing: every
  // notice send fails. Set before the task starts, restored after it ends.
  const int broken = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GT(broken, 0);
  const int32_t base_tx = cmn_->tx[tulo_base].exchange(broken);
  start();
  ctl(TUMSGID_CNFCOD_XXX_ENC_START);
  const std::vector<uint8_t> frame = test_h264_access_unit(AVC_NAL_IDR, 5000);
  testing::internal::CaptureStderr();
  // A unit of 5000 bytes makes four packets, the number the rollback line must name.
  push(frame, 7);
  ASSERT_TRUE(released());
  fin();
  // Restored before the socket is closed, so the table never names a closed descriptor.
  cmn_->tx[tulo_base].store(base_tx);
  close(broken);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("tulo_msg_snd(): sendto error"));
  EXPECT_THAT(log, HasSubstr("notice not sent->remove 4 pkts"));
  // Nothing unannounced stays in the ring.
  EXPECT_EQ(shmbuf_get_read_offset(set(), 0, 0, 0, 0), shmbuf_get_write_offset(set(), 0, 0, 0, 0));
  EXPECT_TRUE(quiet(base_));
  EXPECT_EQ(tusem_wait(sem_, TUSEM_TRY), -3) << "posted once only";
}

}  // namespace
