/*
 * Builds bit-run NACK messages in memory and checks how the ARQ sender's parser, iterator and
 * request-bit writer treat them. Most tests take one path: br() lays out a message,
 * arq_parse_nack_br() checks it and records the result in the arq_snd_t, and walk() drains that
 * state through arq_nack_br_get_seqno(). Parsing has to come first, since the iterator works from
 * what the parse left behind. The RTCP length travels as a separate argument, so a test can make
 * it agree or disagree with the buffer.
 */
#include "tulo/media/arq/arq_nack_br.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tulo/include/linux/tulo_common_lin.h"

namespace {

struct ArqDel {
  void operator()(arq_snd_t* as) const { arq_snd_fin(as); }
};
using ArqPtr = std::unique_ptr<arq_snd_t, ArqDel>;

ArqPtr make() { return ArqPtr(arq_snd_init(nullptr, nullptr, tulo_media_word(TULO_MEDIA_VIDEO, 0), 10000, 1000000)); }

// A bit-run NACK from the name field on, with the bitmap built by the
// module's own writer of requested bits (host-order words, sent big-endian).
std::vector<uint8_t> br(uint16_t app_seq, uint32_t flag, uint16_t seq_base, uint16_t rseq, uint32_t words,
                        const std::vector<uint16_t>& seqs, uint32_t req_num = 0) {
  // 12 header bytes and 4 for each bitmap word. The field setters get the address 4 bytes in, just
  // past the name.
  std::vector<uint8_t> b(12 + 4 * words, 0);
  b[0] = 'T', b[1] = 'U', b[2] = 'L', b[3] = 'O';
  arq_nack_br_set_field(b.data() + 4, ARQ_NACK_BR_APP_SEQ, app_seq);
  arq_nack_br_set_field(b.data() + 4, ARQ_NACK_BR_FLAG, flag);
  // A req_num of 0 means "count the list", so a test that needs a non-zero count with an empty
  // list passes it itself.
  arq_nack_br_set_field(b.data() + 4, ARQ_NACK_BR_REQ_NUM, req_num ? req_num : static_cast<uint32_t>(seqs.size()));
  arq_nack_br_set_field(b.data() + 4, ARQ_NACK_BR_SEQ_BASE, seq_base);
  arq_nack_br_set_field(b.data() + 4, ARQ_NACK_BR_RSEQ, rseq);
  // The writer is told no length, so the scratch bitmap has full size whatever words is. Bits past
  // the first words entries are not copied into the message.
  std::vector<uint32_t> bm(ARQ_NACK_BR_COMP_MAX / 32, 0);
  for (uint16_t s : seqs) arq_nack_br_set_reqbit(bm.data(), s, seq_base);
  // Most significant byte first, by shifts of 24, 16, 8 and 0: a request for seq_base + 3 sets
  // 0x10000000, so b[12] becomes 0x10.
  for (uint32_t w = 0; w < words; w++)
    for (int k = 0; k < 4; k++) b[12 + 4 * w + k] = static_cast<uint8_t>(bm[w] >> (24 - 8 * k));
  return b;
}

std::vector<uint16_t> walk(arq_snd_t* as, int32_t words) {
  std::vector<uint16_t> v;
  uint16_t s = 0;
  // Ends the loop even if the iterator never reports the end. 2000 is above the 1024 numbers that
  // 32 words can name, so a full bitmap is not cut short.
  while (v.size() < 2000) {
    int32_t left = arq_nack_br_get_seqno(as, &s, words);
    if (left < 0) break;
    v.push_back(s);
  }
  return v;
}

TEST(ArqNackBitRun, ParseSizes) {
  struct Case {
    const char* what;
    int32_t len;
    // In 32-bit words less one, as RTCP counts them, which gives 4 plus the bitmap words: 16 bytes
    // carry one word and go with 5, 140 bytes carry 32 and go with 36.
    uint16_t rtcp_len;
    int32_t want;
  } cases[] = {
      {"one bitmap word", 16, 5, 0},
      {"32 words", 140, 36, 0},
      {"shorter than the header", 11, 5, -1},
      {"above 140 bytes", 144, 37, -1},
      {"RTCP length gives no bitmap word", 16, 4, -1},
      {"RTCP length below the header", 16, 2, -1},
      {"RTCP length claims more than the bytes given", 16, 6, -1},
      {"RTCP length claims 1000 words", 140, 1004, -1},
  };
  for (const auto& c : cases) {
    auto as = make();
    std::vector<uint8_t> b(static_cast<size_t>(c.len), 0);  // exact size
    int32_t last = -1, app = -1, words = 0;
    uint16_t rseq = 0;
    EXPECT_EQ(arq_parse_nack_br(as.get(), b.data(), c.len, &last, &rseq, &app, c.rtcp_len, &words), c.want) << c.what;
  }
}

TEST(ArqNackBitRun, BitPositionsAcrossWords) {
  auto as = make();
  // 1037 is 37 past the base, so it lands in word 1, bit 5 from the top.
  auto b = br(77, 0, 1000, 990, 2, {1003, 1000 + 32 + 5});
  // Bit 3 of word 0 counts from the top.
  EXPECT_EQ(b[12], 0x10);
  int32_t last = -1, app = -1, words = 0;
  uint16_t rseq = 0;
  ASSERT_EQ(arq_parse_nack_br(as.get(), b.data(), static_cast<int32_t>(b.size()), &last, &rseq, &app, 6, &words), 2);
  EXPECT_EQ(words, 2);
  EXPECT_EQ(app, 77);
  EXPECT_EQ(rseq, 990);
  EXPECT_EQ(last, 1037) << "last set bit of the last word";
  EXPECT_EQ(as->mode, ARQ_MODE_BITRUN);
  EXPECT_EQ(walk(as.get(), words), (std::vector<uint16_t>{1003, 1037}));
}

TEST(ArqNackBitRun, WrapsModulo65536) {
  auto as = make();
  // Offsets are taken modulo 65536: 65530, 65535, 0 and 4 lie 0, 5, 6 and 10 past the base. The
  // walk follows that order, and 4 counts as the last number although 65535 is larger.
  auto b = br(1, 1, 65530, 0, 1, {65530, 65535, 0, 4});
  int32_t last = -1, words = 0;
  ASSERT_EQ(arq_parse_nack_br(as.get(), b.data(), 16, &last, nullptr, nullptr, 5, &words), 4);
  EXPECT_EQ(last, -1) << "flag 1: no RTT sample";
  EXPECT_EQ(as->last_seq, 4);
  EXPECT_EQ(walk(as.get(), words), (std::vector<uint16_t>{65530, 65535, 0, 4}));
}

// The RTT sample is anchored at the highest requested number, wherever in
// the bitmap it lies.
TEST(ArqNackBitRun, LastSequenceIsTheHighestRequested) {
  struct Case {
    const char* what;
    uint16_t seq_base;
    uint32_t words;
    std::vector<uint16_t> seqs;
    int32_t want;  // -1: no sample
  } cases[] = {
      {"last bit set", 0, 1, {31}, 31},
      {"trailing zeros", 0, 1, {0, 20}, 20},
      {"last word empty", 1000, 2, {1005}, 1005},
      {"three words, only the first used", 1000, 3, {1000, 1031}, 1031},
      {"highest in a middle word, across the wrap", 65530, 3, {65530, 39}, 39},
      {"nothing requested", 1000, 2, {}, -1},
  };
  for (const auto& c : cases) {
    auto as = make();
    // The count is fixed at 1, so the case with an empty bitmap still claims a request and must
    // yield no sample. In the wrap case 39 is 45 past 65530: word 1, bit 13, with word 2 left
    // empty.
    auto b = br(1, 0, c.seq_base, 0, c.words, c.seqs, 1);
    int32_t last = -1, words = 0;
    ASSERT_GE(arq_parse_nack_br(as.get(), b.data(), static_cast<int32_t>(b.size()), &last, nullptr, nullptr,
                                static_cast<uint16_t>(4 + c.words), &words),
              0)
        << c.what;
    EXPECT_EQ(last, c.want) << c.what;
  }
}

TEST(ArqNackBitRun, IterationStaysInsideTheCheckedBitmap) {
  // A caller passing more words than were checked still reads only those.
  auto as = make();
  auto b = br(1, 0, 100, 0, 1, {101});
  int32_t words = 0;
  ASSERT_EQ(arq_parse_nack_br(as.get(), b.data(), 16, nullptr, nullptr, nullptr, 5, &words), 1);
  EXPECT_EQ(walk(as.get(), 32), (std::vector<uint16_t>{101}));
}

TEST(ArqNackBitRun, RequestBitWriterRefusesFarNumbers) {
  std::vector<uint32_t> bm(32, 0);
  // Offset 1024 is one past the 32 words, and 99 lies before the base. Either one, if accepted,
  // would write outside this bitmap.
  arq_nack_br_set_reqbit(bm.data(), 100 + 1024, 100);
  arq_nack_br_set_reqbit(bm.data(), 99, 100);
  for (uint32_t w : bm) EXPECT_EQ(w, 0u);
  // Offset 1023 is 31 * 32 + 31, the lowest bit of the last word, hence the value 1.
  arq_nack_br_set_reqbit(bm.data(), 100 + 1023, 100);
  EXPECT_EQ(bm[31], 1u);
}

}  // namespace
