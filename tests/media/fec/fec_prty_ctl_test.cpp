/*
 * Tests the controller that decides how many parity packets protect a block. The controller is
 * created with a folder; it uses a valid table file found there and otherwise the built-in tables.
 * Executing it with round-trip time, loss and congestion chooses the table position, and setting
 * the number of originals then turns that position into a parity count. The tests write
 * well-formed and broken table files, run these two steps and compare counts and stored indexes
 * with worked values.
 */
#include "tulo/media/fec/fec_prty_ctl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/tshark.h"
#include "tulo/include/linux/tulo_common_lin.h"
#include "tulo/runtime/be_bytes.h"

namespace {

namespace fs = std::filesystem;

// Ties the controller's lifetime to the smart pointer, so a failed ASSERT that leaves a test early
// still destroys it.
struct CtlDel {
  void operator()(fec_prty_ctl_t* c) const { fec_prty_ctl_destroy(c); }
};
using CtlPtr = std::unique_ptr<fec_prty_ctl_t, CtlDel>;

// A fresh folder per test; the controller reads the table file from it.
struct Dir {
  std::string path;
  Dir() {
    // The closing slash is required, because the folder is used as a plain prefix and the file
    // name is appended without a separator.
    path = testsupport::temp_path("prty") + "/";
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
  std::string file() const { return path + FEC_PRTY_TBL_FILE; }
};

// The parameter order differs from fec_prty_ctl_init, which takes fix before arq and arc before
// org. A table file has to be written before this call, since the choice between file and built-in
// tables is made during init.
CtlPtr make(const Dir& d, uint32_t arq, uint8_t org, uint8_t fix = 0, uint32_t arc = 0, uint32_t* rate = nullptr) {
  return CtlPtr(fec_prty_ctl_init(tulo_media_word(TULO_MEDIA_VIDEO, 0), 30, fix, arq, arc, org, rate, 1000000,
                                  d.path.c_str()));
}

// Execute takes the channel state but no block size, so the count for org comes from the second
// call, whose result replaces the first in par. The start value 999 lies far above the limit of 32
// and would reveal an output left unwritten.
uint16_t run(fec_prty_ctl_t* c, int32_t rtt, double plr, uint32_t congest, uint16_t org, int32_t buftime = 1000000) {
  fec_prty_prm_t p{rtt, plr, congest, buftime};
  uint16_t par = 999;
  EXPECT_EQ(fec_prty_ctl_execute(c, &p, &par), 1);
  fec_prty_ctl_set_org(c, org, &par);
  return par;
}

TEST(FecParityCtl, BuiltInKnownAnswers) {
  Dir d;
  struct Case {
    const char* what;
    uint32_t arq;
    uint8_t fix;
    int32_t rtt;
    double plr;
    uint32_t congest;
    uint16_t org;
    uint16_t want;
    int32_t want_ridx;
  } cases[] = {
      {"no ARQ: column 33", 0, 0, 95000, 0.01, 0, 10, 5, 33},
      {"no ARQ, congested: one more", 0, 0, 95000, 0.01, 1, 10, 6, 33},
      {"ARQ, 95 ms: column 9", 1, 0, 95000, 0.01, 0, 223, 1, 9},
      {"ARQ, 400 ms: column 20", 1, 0, 400000, 0.01, 0, 223, 4, 20},
      {"RTT below 100 us counts as 100", 1, 0, 5, 0.01, 0, 223, 0, 0},
      {"never more than the originals", 0, 0, 95000, 0.5, 0, 1, 1, 33},
      {"never more than 32", 0, 0, 95000, 0.5, 0, 200, 32, 33},
      {"224 originals: none", 0, 0, 95000, 0.5, 0, 224, 0, 33},
      {"fixed 4 of one original: twice the originals", 0, 4, 95000, 0.01, 0, 1, 2, 33},
      {"fixed 4 of ten", 0, 4, 95000, 0.01, 0, 10, 4, 33},
      {"fixed count, 224 originals: none", 0, 4, 95000, 0.01, 0, 300, 0, 33},
  };
  // A loss of 1 % selects built-in table 0, whose row for 10 originals holds 5 in column 33;
  // congestion raises that to 6. The limits come after the lookup: 200 originals at 50 % loss read
  // more than 32 from table 4 and are cut to 32.
  for (const auto& c : cases) {
    auto ctl = make(d, c.arq, 10, c.fix);
    ASSERT_TRUE(ctl);
    EXPECT_EQ(ctl->has_table, 0u) << c.what;
    EXPECT_EQ(run(ctl.get(), c.rtt, c.plr, c.congest, c.org), c.want) << c.what;
    EXPECT_EQ(ctl->ridx, c.want_ridx) << c.what;
  }
}

TEST(FecParityCtl, InitialStateAndParityRate) {
  Dir d;
  uint32_t rate = 0;
  // ARC off: 100 ms, 5 % loss, table 1, column 33 (no ARQ), 10 originals.
  auto ctl = make(d, 0, 10, 0, 0, &rate);
  EXPECT_EQ(ctl->par, 7);
  // The estimate is 7 parity packets times 30 frames per second times 1406 bytes, or 295260 bytes
  // per second.
  EXPECT_EQ(rate, 7u * 30 * 1406);
  EXPECT_EQ(ctl->rtt_us, 100000);
  // ARC on: 50 ms, 2 %, congested: table 0 plus one.
  auto arc = make(d, 0, 10, 0, 1, &rate);
  // A loss of exactly 2 % still belongs to table 0, so the row for 10 originals gives 5 and
  // congestion makes it 6.
  EXPECT_EQ(arc->par, 6);
  auto fixed = make(d, 0, 10, 40);
  EXPECT_EQ(fixed->fix_num_par, 32u);
}

// The parity table file: 64-byte big-endian header, then the list.
struct TableFile {
  // The defaults describe a valid file with a list of 3 x 2 x 223 = 1338 bytes. Loss values are
  // stored as integers to be divided by scale, so a step of 100 over 10000 means 1 %.
  uint32_t n_loss = 3, n_rsnd = 2, n_org = 223;
  int32_t min = 0, dif = 100, scale = 10000;  // 0.0 and 0.01
  int64_t extra = 0;                          // bytes added to (or cut from) the list
  uint32_t header_bytes = 64;
  // Makes an entry reveal the position it was read from. Band 2, column 1 and 100 originals give
  // 20 + 3 + 1 = 24. The index o is one less than the number of originals, so the last term starts
  // at 10 originals.
  uint8_t fill(uint32_t l, uint32_t r, uint32_t o) const { return static_cast<uint8_t>(l * 10 + r * 3 + (o >= 9)); }
  void write(const std::string& path) const {
    std::vector<uint8_t> b(64, 0);
    tulo::put_be32(b.data(), n_loss);
    tulo::put_be32(b.data() + 4, n_rsnd);
    tulo::put_be32(b.data() + 8, n_org);
    tulo::put_be32(b.data() + 12, static_cast<uint32_t>(min));
    tulo::put_be32(b.data() + 16, static_cast<uint32_t>(dif));
    tulo::put_be32(b.data() + 20, static_cast<uint32_t>(scale));
    // The six header values end at byte 24. A header cut to 40 bytes still contains them and can
    // be refused for its length alone.
    b.resize(header_bytes);
    uint64_t list = 0;
    // The first product of two 32-bit values fits in 64 bits, so the multiplication by n_org is
    // the one that can overflow. Oversized dimensions are written as a bare header, which keeps
    // the test from building the list they announce.
    const bool huge = __builtin_mul_overflow(static_cast<uint64_t>(n_loss) * n_rsnd, n_org, &list);
    if (header_bytes == 64 && !huge && list < (1u << 24)) {
      // The number of originals varies fastest, then the retransmission column, then the loss
      // band. An entry lies at (l * n_rsnd + r) * n_org + o; band 2, column 1, index 99 is at 5 *
      // 223 + 99 = 1214.
      for (uint32_t l = 0; l < n_loss; l++)
        for (uint32_t r = 0; r < n_rsnd; r++)
          for (uint32_t o = 0; o < n_org; o++) b.push_back(fill(l, r, o));
      if (extra < 0) b.resize(b.size() - static_cast<size_t>(-extra));
      for (int64_t i = 0; i < extra; i++) b.push_back(0);
    }
    FILE* f = fopen(path.c_str(), "wb");
    // A fatal assertion returns from the function it stands in, which is why write returns void.
    ASSERT_NE(f, nullptr);
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
  }
};

TEST(FecParityCtl, TableFileKnownAnswers) {
  Dir d;
  TableFile tf;
  tf.write(d.file());
  auto ctl = make(d, 1, 100);
  ASSERT_EQ(ctl->has_table, 1u);
  EXPECT_EQ(ctl->table->dif_netloss, 0.01);
  // ARQ: 1 s / (95 ms + 5 ms) - 0.5 + 0.01 -> 9 rounds, cut to the file's 2.
  // Loss 1.5 % / 1 % rounded up -> band 2.
  EXPECT_EQ(run(ctl.get(), 95000, 0.015, 0, 100), 2 * 10 + 1 * 3 + 1);
  EXPECT_EQ(ctl->rsndidx, 1);
  EXPECT_EQ(ctl->nlossidx, 2);
  EXPECT_EQ(run(ctl.get(), 95000, 0.015, 1, 100), 25) << "congested";
  EXPECT_EQ(run(ctl.get(), 95000, 0.015, 0, 5), 5) << "capped by the originals (row 4 reads 23)";
  // An unchanged channel keeps the indexes.
  ctl->nlossidx = 0;
  // The zero placed in nlossidx acts as a marker: recomputing for 1.5 % loss would put 2 back.
  run(ctl.get(), 95000, 0.015, 0, 100);
  EXPECT_EQ(ctl->nlossidx, 0);
  run(ctl.get(), 95000, 0.0, 0, 100);
  EXPECT_EQ(ctl->nlossidx, 0);
  // Loss below the table's minimum, no ARQ: first band, first column.
  auto noarq = make(d, 0, 100);
  EXPECT_EQ(run(noarq.get(), 95000, -1.0, 0, 100), 1);
  EXPECT_EQ(noarq->rsndidx, 0);
}

TEST(FecParityCtl, TableEntryOf32WithCongestionReportsOverflow) {
  Dir d;
  TableFile tf;
  tf.n_loss = 4;  // band 3, column 1, beyond 9 originals: 30 + 3 + 1 = 34
  tf.write(d.file());
  auto ctl = make(d, 1, 100);
  // Fifty percent loss is far more than three steps of 1 %, so the band is held at the file's last
  // one, 3.
  fec_prty_prm_t p{95000, 0.5, 1, 1000000};
  fec_prty_ctl_execute(ctl.get(), &p, nullptr);
  uint16_t par = 0;
  // The entry 34 plus one for congestion exceeds the limit. The call reports -1 but still stores
  // the usable count 32.
  EXPECT_EQ(fec_prty_ctl_set_org(ctl.get(), 200, &par), -1);
  EXPECT_EQ(par, 32);
  // A block too large to code reads no row of the file.
  EXPECT_EQ(fec_prty_ctl_set_org(ctl.get(), 224, &par), 1);
  EXPECT_EQ(par, 0);
}

TEST(FecParityCtl, MalformedFilesFallBackToTheBuiltInTables) {
  struct Case {
    const char* what;
    TableFile tf;
  };
  std::vector<Case> cases;
  // Applies one change to an otherwise valid file, so a refusal can be traced to that change.
  auto add = [&](const char* what, auto change) {
    TableFile t;
    change(t);
    cases.push_back({what, t});
  };
  add("header shorter than 64 bytes", [](TableFile& t) { t.header_bytes = 40; });
  add("no loss bands", [](TableFile& t) { t.n_loss = 0; });
  add("no retransmission columns", [](TableFile& t) { t.n_rsnd = 0; });
  add("fewer than 223 originals", [](TableFile& t) { t.n_org = 222; });
  add("scale 0", [](TableFile& t) { t.scale = 0; });
  add("loss step 0", [](TableFile& t) { t.dif = 0; });
  add("negative loss step", [](TableFile& t) { t.dif = -100; });
  add("list of gigabytes", [](TableFile& t) { t.n_loss = 0x7FFFFFFF; });
  // 2^16 x 2^16 is 2^32, which is 0 in 32-bit arithmetic and would match the empty list written
  // for this case.
  add("product beyond 32 bits", [](TableFile& t) { t.n_loss = t.n_rsnd = 0x10000; });
  add("product wrapping 64 bits to an empty list", [](TableFile& t) {
    t.n_loss = t.n_rsnd = 0x80000000u;  // 2^31 x 2^31 x 2^8 = 2^70
    t.n_org = 256;
  });
  add("list shorter than the header says", [](TableFile& t) { t.extra = -1; });
  add("bytes after the list", [](TableFile& t) { t.extra = 1; });
  for (const auto& c : cases) {
    Dir d;
    c.tf.write(d.file());
    auto ctl = make(d, 0, 10);
    ASSERT_TRUE(ctl) << c.what;
    EXPECT_EQ(ctl->has_table, 0u) << c.what;
    // The value 5 is the built-in answer for 10 originals without ARQ, so the controller remains
    // usable after refusing a file.
    EXPECT_EQ(run(ctl.get(), 95000, 0.01, 0, 10), 5) << c.what;
  }
  // A folder prefix too long for the path.
  std::string longdir(300, 'x');
  CtlPtr ctl(fec_prty_ctl_init(tulo_media_word(TULO_MEDIA_VIDEO, 0), 30, 0, 0, 0, 10, nullptr, 0, longdir.c_str()));
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->has_table, 0u);
}

TEST(FecParityCtl, Congestion) {
  // The limit is 80 % of the first rate: 79999 of 100000 counts as congested, 80000 does not. A
  // nonzero third argument turns the result off even at rate 0.
  EXPECT_EQ(fec_is_congested(100000, 79999, 0), 1);
  EXPECT_EQ(fec_is_congested(100000, 80000, 0), 0);
  EXPECT_EQ(fec_is_congested(100000, 0, 1), 0);
}

}  // namespace
