/*
 * Tests a list of packet slots, numbered 0 to 399, that works in one of two modes. In pointer mode
 * a slot records the address and length of the caller's data; in copy mode header and payload are
 * joined in a buffer belonging to the slot. Reading a slot follows the mode in force at that
 * moment, so the mode has to be set before slots are filled. A call with a bad index, the wrong
 * mode or too much data returns -1, logs the reason and leaves the list unchanged.
 */
#include "tulo/runtime/pktbuflist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using ::testing::HasSubstr;

namespace {

// Lets the unique_ptr release the list through pktbuflist_fin even when an ASSERT leaves the test
// early. The pointer does not call it for null, which is why null is tested by hand below.
struct ListDeleter {
  void operator()(pktbuflist_t* l) const { pktbuflist_fin(l); }
};
using List = std::unique_ptr<pktbuflist_t, ListDeleter>;

TEST(PktBufList, CreatedInPointerModeWithAlignedZeroedBuffers) {
  List l(pktbuflist_init());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->mode, PKTBUFLIST_PTR_MODE);
  for (int i = 0; i < PKTBUFLIST_MAX; i++) {
    ASSERT_EQ(reinterpret_cast<uintptr_t>(l->buf[i]) % 16, 0u) << i;
    // Looks at each 101st byte only, so the check for zeroes is a sample and not a full scan.
    for (uint32_t j = 0; j < PKTBUFLIST_BUF_SIZE; j += 101) ASSERT_EQ(l->buf[i][j], 0) << i;
  }
  EXPECT_EQ(pktbuflist_fin(nullptr), 1);
}

TEST(PktBufList, ModesHandOutTheirArrays) {
  List l(pktbuflist_init());
  uint8_t** arr = nullptr;
  uint32_t* lens = nullptr;
  // Each mode hands out the array that belongs to it, buf for copying and ptr for pointers, so a
  // caller holding an array must fetch it again after a switch.
  ASSERT_EQ(pktbuflist_set_copy_mode(l.get(), &arr, &lens), 1);
  EXPECT_EQ(arr, l->buf);
  EXPECT_EQ(lens, l->len);
  ASSERT_EQ(pktbuflist_set_ptr_mode(l.get(), &arr, &lens), 1);
  EXPECT_EQ(arr, l->ptr);
  EXPECT_EQ(l->mode, PKTBUFLIST_PTR_MODE);

  uint8_t data[10] = {1, 2, 3};
  // 399 is the last valid index. The call returns the stored length, and reading the slot gives
  // back the very address of data, so nothing was copied and the caller's memory must outlive its
  // use.
  EXPECT_EQ(pktbuflist_set_ptr(l.get(), 399, data, 10), 10);
  uint8_t* got = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(pktbuflist_get_ptr(l.get(), 399, &got, &len), 1);
  EXPECT_EQ(got, data);
  EXPECT_EQ(len, 10u);

  // Both output arguments may be null when only the switch is wanted. The same slot then yields
  // its own buffer instead of the address stored in pointer mode.
  ASSERT_EQ(pktbuflist_set_copy_mode(l.get(), nullptr, nullptr), 1);
  ASSERT_EQ(pktbuflist_get_ptr(l.get(), 399, &got, &len), 1);
  EXPECT_EQ(got, l->buf[399]);
}

TEST(PktBufList, CopyFillsTheBufferExactly) {
  List l(pktbuflist_init());
  pktbuflist_set_copy_mode(l.get(), nullptr, nullptr);
  // 12 + 1504 is exactly the limit of 1516 bytes. The bytes at 11 and 12 check the seam between
  // header and payload, the one at 1515 the end.
  std::vector<uint8_t> hdr(12, 0xAA), pl(1504, 0x55);
  EXPECT_EQ(pktbuflist_copy_pkt(l.get(), 7, hdr.data(), 12, pl.data(), 1504), 1516);
  EXPECT_EQ(l->len[7], 1516u);
  EXPECT_EQ(l->buf[7][0], 0xAA);
  EXPECT_EQ(l->buf[7][11], 0xAA);
  EXPECT_EQ(l->buf[7][12], 0x55);
  EXPECT_EQ(l->buf[7][1515], 0x55);
  // A null header is accepted when its length is 0, and the slot then holds the payload alone.
  EXPECT_EQ(pktbuflist_copy_pkt(l.get(), 8, nullptr, 0, pl.data(), 3), 3);
}

TEST(PktBufList, RefusalsChangeNothing) {
  List l(pktbuflist_init());
  // The payload is one byte longer than fits behind a 12-byte header, since 12 + 1505 = 1517.
  std::vector<uint8_t> hdr(12, 0xAA), pl(1505, 0x55);
  uint8_t data[4] = {};
  // call is a plain function pointer, so the lambdas cannot capture anything and receive the list
  // and test data as arguments.
  struct Case {
    const char* what;
    bool copy_mode;
    int32_t (*call)(pktbuflist_t*, uint8_t*, std::vector<uint8_t>&, std::vector<uint8_t>&);
    const char* log;
  } cases[] = {
      {"set_ptr id 400", false,
       [](pktbuflist_t* l, uint8_t* d, auto&, auto&) { return pktbuflist_set_ptr(l, 400, d, 4); },
       "pktbuflist_set_ptr:invalid id:400"},
      {"set_ptr id -1", false,
       [](pktbuflist_t* l, uint8_t* d, auto&, auto&) { return pktbuflist_set_ptr(l, -1, d, 4); },
       "pktbuflist_set_ptr:invalid id:-1"},
      {"set_ptr in copy mode", true,
       [](pktbuflist_t* l, uint8_t* d, auto&, auto&) { return pktbuflist_set_ptr(l, 0, d, 4); },
       "pktbuflist_set_ptr:dont use this function before call pktbuflist_set_ptr_mode() mode:1"},
      {"get_ptr id 400", false,
       [](pktbuflist_t* l, uint8_t*, auto&, auto&) {
         uint8_t* p;
         uint32_t n;
         return pktbuflist_get_ptr(l, 400, &p, &n);
       },
       "pktbuflist_get_ptr:invalid id:400"},
      {"copy id 400", true,
       [](pktbuflist_t* l, uint8_t*, auto& h, auto& p) { return pktbuflist_copy_pkt(l, 400, h.data(), 12, p.data(), 4); },
       "pktbuflist_copy_pkt:invalid id:400"},
      {"copy id -5", true,
       [](pktbuflist_t* l, uint8_t*, auto& h, auto& p) { return pktbuflist_copy_pkt(l, -5, h.data(), 12, p.data(), 4); },
       "pktbuflist_copy_pkt:invalid id:-5"},
      {"copy in pointer mode", false,
       [](pktbuflist_t* l, uint8_t*, auto& h, auto& p) { return pktbuflist_copy_pkt(l, 0, h.data(), 12, p.data(), 4); },
       "pktbuflist_copy_pkt:dont use this function before call pktbuflist_set_copy_mode() mode:0"},
      {"copy 12 + 1505 bytes", true,
       [](pktbuflist_t* l, uint8_t*, auto& h, auto& p) {
         return pktbuflist_copy_pkt(l, 0, h.data(), 12, p.data(), 1505);
       },
       "pktbuflist_copy_pkt:size 12 + 1505 > 1516"},
      {"copy lengths that wrap 32 bits", true,
       [](pktbuflist_t* l, uint8_t*, auto& h, auto& p) {
         // The sum wraps in 32 bits: 0xFFFFFFF8 + 16 becomes 8, which would pass a simple
         // comparison with 1516. The size check must therefore not rely on a 32-bit sum, or the
         // copy would run far past both buffers.
         return pktbuflist_copy_pkt(l, 0, h.data(), 0xFFFFFFF8u, p.data(), 16);
       },
       "pktbuflist_copy_pkt:size"},
  };
  for (auto& c : cases) {
    // All cases share one list, so each sets the mode it needs instead of inheriting it from the
    // case before.
    if (c.copy_mode) {
      pktbuflist_set_copy_mode(l.get(), nullptr, nullptr);
    } else {
      pktbuflist_set_ptr_mode(l.get(), nullptr, nullptr);
    }
    // The snapshot is taken after the mode switch, so that only changes made by the refused call
    // count.
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(l.get()), reinterpret_cast<uint8_t*>(l.get() + 1));
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.call(l.get(), data, hdr, pl), -1) << c.what;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.log)) << c.what;
    EXPECT_EQ(memcmp(before.data(), l.get(), sizeof(pktbuflist_t)), 0) << c.what;
    // buf holds pointers, so comparing the bytes of the struct need not cover what they point to.
    // The first buffer is therefore checked on its own.
    EXPECT_EQ(l->buf[0][0], 0) << c.what;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(pktbuflist_set_ptr_mode(nullptr, nullptr, nullptr), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("obj is NULL"));
}

}  // namespace
