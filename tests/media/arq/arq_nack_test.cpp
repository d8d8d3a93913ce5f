/*
 * Checks how the ARQ sender parses NACKs made of separate 12-byte entries and hands those entries
 * out one by one. nack() composes a message, arq_parse_nack() validates its length and fills the
 * arq_snd_t, and arq_nack_get_ent() then steps through the entries recorded there. Its return
 * value is the number of entries still to come, so 0 still delivers one and -1 marks the end.
 */
#include "tulo/media/arq/arq_nack.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tulo/include/linux/tulo_common_lin.h"

namespace arq_nack_test {
namespace {

struct ArqDel {
  void operator()(arq_snd_t* as) const { arq_snd_fin(as); }
};
using ArqPtr = std::unique_ptr<arq_snd_t, ArqDel>;

ArqPtr make() { return ArqPtr(arq_snd_init(nullptr, nullptr, tulo_media_word(TULO_MEDIA_VIDEO, 0), 10000, 1000000)); }

// name "TULO", req_num, then entries {seq, nackcnt, rseq}.
struct Ent {
  // Initialisers follow the order seq, flag, cnt, rseq. On the wire flag is the top bit of the 16
  // bits it shares with cnt, so cnt ends at 32767.
  uint16_t seq;
  uint32_t flag, cnt;
  uint16_t rseq;
};
std::vector<uint8_t> nack(uint32_t req_num, const std::vector<Ent>& ents) {
  std::vector<uint8_t> b = {'T', 'U', 'L', 'O', 0, 0, 0, 0};
  // Independent of the number of entries: a test can announce 40 requests and carry three.
  b[4] = static_cast<uint8_t>(req_num >> 24), b[5] = static_cast<uint8_t>(req_num >> 16);
  b[6] = static_cast<uint8_t>(req_num >> 8), b[7] = static_cast<uint8_t>(req_num);
  for (const auto& e : ents) {
    // The first word holds marker bytes that the setters must leave alone; a test reads them back
    // as 0xAABBCCDD.
    uint8_t r[12] = {0xAA, 0xBB, 0xCC, 0xDD};
    arq_nack_set_field(r, ARQ_NACK_SEQ, e.seq);
    arq_nack_set_field(r, ARQ_NACK_FLAG, e.flag);
    arq_nack_set_field(r, ARQ_NACK_CNT, e.cnt);
    arq_nack_set_field(r, ARQ_NACK_RSEQ, e.rseq);
    b.insert(b.end(), r, r + 12);
  }
  return b;
}

TEST(ArqNack, ParseSizes) {
  struct Case {
    const char* what;
    // Accepted lengths are 8 + 12 * n with n up to 64, so 776 passes and 788 does not; 14 leaves 6
    // stray bytes.
    int32_t len;
    int32_t want;
  } cases[] = {{"header only: no request", 8, 0}, {"one entry", 20, 1}, {"64 entries", 776, 64},
               {"shorter than the header", 7, -1}, {"a partial entry", 14, -1}, {"65 entries", 788, -1}};
  for (const auto& c : cases) {
    auto as = make();
    std::vector<uint8_t> b(static_cast<size_t>(c.len), 0);  // exact size
    EXPECT_EQ(arq_parse_nack(as.get(), b.data(), c.len), c.want) << c.what;
  }
  auto as = make();
  EXPECT_EQ(arq_parse_nack(as.get(), nullptr, 20), -1);
}

TEST(ArqNack, EntriesInWireOrder) {
  auto as = make();
  // The first entry starts at byte 8: marker in 8 to 11, seq in 12 and 13, flag and count in 14
  // and 15, rseq in 16 and 17.
  auto b = nack(40, {{100, 1, 0, 95}, {65535, 0, 32767, 0}, {7, 0, 3, 1}});
  // The bit layout of the entry words on the wire.
  EXPECT_EQ(b[12], 0x00);
  EXPECT_EQ(b[13], 100);
  EXPECT_EQ(b[14], 0x80);  // flag, then nackcnt 0
  EXPECT_EQ(b[16], 0x00);
  EXPECT_EQ(b[17], 95);
  ASSERT_EQ(arq_parse_nack(as.get(), b.data(), static_cast<int32_t>(b.size())), 3);
  EXPECT_EQ(as->req_num, 40);
  EXPECT_EQ(as->mode, ARQ_MODE_ENTRIES);
  uint16_t seq = 0, rseq = 0;
  uint32_t flag = 0, cnt = 0;
  EXPECT_EQ(arq_nack_get_ent(as.get(), &seq, &flag, &cnt, &rseq), 2);
  EXPECT_EQ(seq, 100);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(cnt, 0u);
  EXPECT_EQ(rseq, 95);
  EXPECT_EQ(arq_nack_get_ent(as.get(), &seq, &flag, &cnt, &rseq), 1);
  EXPECT_EQ(seq, 65535);
  EXPECT_EQ(cnt, 32767u);
  EXPECT_EQ(arq_nack_get_ent(as.get(), &seq, &flag, &cnt, &rseq), 0);
  EXPECT_EQ(seq, 7);
  EXPECT_EQ(arq_nack_get_ent(as.get(), &seq, &flag, &cnt, &rseq), -1);
  EXPECT_EQ(arq_nack_get_field(b.data() + 8, ARQ_NACK_W0), 0xAABBCCDDu);
  // ARQ_NACK_FIELD_NUM is no field: reading it gives 0 and writing it fails.
  EXPECT_EQ(arq_nack_get_field(b.data() + 8, ARQ_NACK_FIELD_NUM), 0u);
  EXPECT_EQ(arq_nack_set_field(b.data() + 8, ARQ_NACK_FIELD_NUM, 1), -1);
}

TEST(ArqNack, MalformedKeepsTheState) {
  auto as = make();
  auto b = nack(5, {{9, 0, 1, 0}});
  ASSERT_EQ(arq_parse_nack(as.get(), b.data(), static_cast<int32_t>(b.size())), 1);
  // 19 bytes are the header and 11 of the 12 entry bytes. The refusal must leave the counts of the
  // earlier parse in place.
  EXPECT_EQ(arq_parse_nack(as.get(), b.data(), 19), -1);
  EXPECT_EQ(as->ent_num, 1);
  EXPECT_EQ(as->req_num, 5);
}

}  // namespace
}  // namespace arq_nack_test
