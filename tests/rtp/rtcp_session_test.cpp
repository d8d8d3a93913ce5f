/*
 * Drives an RTCP session through its source database, its compound parser, its report and feedback
 * builders and the hooks called for RTP traffic. Parser tests chain a Compound into wire bytes and
 * hand it to Session::parse, which places it in the session's receive buffer; results are then
 * read from the session's fields and database entries. For a report on OWN the parser asks the
 * Provider for the sender time, so round trips come out as fixed numbers. Builder tests compare
 * lengths and bytes, and one has tshark dissect the compounds as an independent reader.
 */
#include "tulo/rtp/rtcp_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/tshark.h"
#include "tulo/rtp/rtcp_app.h"
#include "tulo/rtp/rtcp_app_del.h"
#include "tulo/rtp/rtcp_app_lost.h"
#include "tulo/rtp/rtcp_app_qos.h"
#include "tulo/rtp/rtcp_app_rate.h"
#include "tulo/rtp/rtcp_app_roc.h"
#include "tulo/rtp/rtcp_bye.h"
#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/rtp/rtcp_rr.h"
#include "tulo/rtp/rtcp_sdes.h"
#include "tulo/rtp/rtcp_sr.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo_common_lin.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace rtcp_session_test {
namespace {

// Log checks show these in decimal: OWN is 168430090 and PEER is 185273099.
constexpr uint32_t OWN = 0x0A0A0A0Au;
constexpr uint32_t PEER = 0x0B0B0B0Bu;
constexpr uint32_t OTHER = 0x0C0C0C0Cu;

// Sender-time provider of the tests: a fixed NTP time and result.
struct Provider {
  ntp64_t now{0x83AA7E80u + 100, 0};
  // Handed back to the parser: with 1 it carries on, while a negative value such as -3 becomes the
  // result of the parse.
  int32_t result = 1;
  // Lets a test prove that a refused compound never got as far as asking for the time.
  int calls = 0;
  uint32_t last_lsr = 0;
};
// Installed as the session's rr_cb. The parser passes the LSR of the block about us and gets the
// time to measure against in out.
int32_t provide(void* ctx, ntp64_t* out, uint32_t lsr) {
  auto* p = static_cast<Provider*>(ctx);
  p->calls++;
  p->last_lsr = lsr;
  *out = p->now;
  return p->result;
}

// Owns one session for the length of a test. The session keeps a pointer to prov inside this
// object, and the destructor frees s, so a Session must stay where it was built and must not be
// copied.
struct Session {
  rtcp_s* s;
  Provider prov;
  explicit Session(uint32_t media = TULO_MEDIA_VIDEO, uint32_t intval = 300000) {
    s = rtcp_init(OWN, media, "me@here", 0, intval);
    s->rr_cb = provide;
    s->rr_cb_ctx = &prov;
  }
  ~Session() { rtcp_fin(s); }
  rtcp_s* operator->() { return s; }

  // Puts a compound into the receive buffer and parses it.
  int32_t parse(const std::vector<uint8_t>& c, uint32_t fix = 0, const ntp64_t* arrival = nullptr) {
    // An empty vector may have a null data pointer, so the copy is skipped. A compound passed here
    // must fit in rcv_pkt.
    if (!c.empty()) memcpy(s->rcv_pkt, c.data(), c.size());
    s->rcvsize = static_cast<int32_t>(c.size());
    ntp64_t zero{0, 0};
    // fix is the only sender SSRC accepted, with 0 for no such limit; a missing arrival time is
    // passed as zero.
    return rtcp_pkt_parse(s, nullptr, arrival != nullptr ? arrival : &zero, fix);
  }
};

// Compound assembled word by word.
struct Compound {
  // Each call appends and returns the object, so a packet is one chain. Counts and lengths are
  // written as given and not checked against what follows, which is how the refusal tests get
  // packets that lie about themselves.
  std::vector<uint8_t> b;
  Compound& w(uint32_t v) {
    uint8_t x[4];
    rtcp_write_u32(x, v);
    b.insert(b.end(), x, x + 4);
    return *this;
  }
  // len counts the 32-bit words after the first one, the SSRC included: 1 is a bare 8-byte packet,
  // and 7 is an SSRC plus one 24-byte block.
  Compound& hdr(uint32_t count, uint32_t pt, uint32_t len, uint32_t ssrc) {
    uint8_t x[4];
    rtcphdr_write(x, count, pt, len);
    b.insert(b.end(), x, x + 4);
    return w(ssrc);
  }
  Compound& rr(uint32_t ssrc) { return hdr(0, RTCP_PT_RR, 1, ssrc); }
  Compound& sdes(uint32_t ssrc, const char* cname) {
    rtcp_sdes_item_t item{};
    EXPECT_EQ(rtcpsdes_cname_set(&item, cname), 1);
    // The longest SDES packet takes 268 bytes, so 300 holds any name the setter accepts.
    uint8_t x[300];
    int32_t n = rtcpsdes_write(x, sizeof x, ssrc, &item);
    b.insert(b.end(), x, x + n);
    return *this;
  }
  Compound& block(uint32_t about, uint32_t lsr, uint32_t dlsr) {
    // Six words: the source reported on, no loss, highest sequence 1000, jitter 5, then the two
    // values the round trip is computed from.
    return w(about).w(0).w(1000).w(5).w(lsr).w(dlsr);
  }
  Compound& bytes(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
};

TEST(RtcpSession, Init) {
  Session a(TULO_MEDIA_AUDIO, 100000);
  EXPECT_STREQ(a->name, "TU_RTCP_A");
  // The lifetime shrinks as the report interval grows: 66 here at 100000, 2 at 3300000 in
  // ReportCompound, and 0 for the interval 0 below.
  EXPECT_EQ(a->lifetime_init, 66u);
  EXPECT_EQ(a->bl_snd_tulo_ver, 1u);
  EXPECT_STREQ(a->cname.text, "me@here");
  EXPECT_EQ(rtcp_get_intval(a.s), 100000u);
  rtcp_s* z = rtcp_init(1, TULO_MEDIA_FECC, nullptr, 0, 0);
  EXPECT_EQ(z->lifetime_init, 0u);
  EXPECT_STREQ(z->name, "TU_RTCP_F");
  rtcp_fin(z);
  std::string too_long(256, 'c');
  testing::internal::CaptureStderr();
  // A name of 256 characters does not stop the session from being created; it starts with an empty
  // CNAME item instead.
  rtcp_s* l = rtcp_init(1, TULO_MEDIA_VIDEO, too_long.c_str(), 0, 300000);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("cname error len 256"));
  EXPECT_EQ(l->cname.type, 1);
  EXPECT_EQ(l->cname.len, 0);
  rtcp_fin(l);
  EXPECT_EQ(rtcp_fin(nullptr), 1);
}

TEST(RtcpSession, DatabaseInsertAndReplace) {
  Session a;
  testing::internal::CaptureStderr();
  // Our own SSRC never becomes a database entry.
  EXPECT_EQ(rtcp_insert_ssrc(a.s, OWN), nullptr);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("same ssrc of this node"));
  for (uint32_t i = 0; i < 32; i++) {
    r_info_t* e = rtcp_insert_ssrc(a.s, 1000 + i);
    ASSERT_NE(e, nullptr);
    // Source 1007 was heard 50 seconds before the others, which makes slot 7 the one to replace
    // once all 32 are taken.
    e->tmv_heard = {1000000 + 100 - static_cast<int64_t>(i == 7 ? 50 : 0), 0};
    EXPECT_EQ(e->stat.probation, 1u);
  }
  EXPECT_EQ(a->r_info_num, 32);
  EXPECT_EQ(rtcp_find_ssrc(a.s, 1007), &a->r_info[7]);
  testing::internal::CaptureStderr();
  r_info_t* e = rtcp_insert_ssrc(a.s, 5000);  // replaces the oldest heard
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("db is full: delete ssrc 1007 add ssrc 5000"));
  // The new source takes over the very slot of the old one, so a pointer held to an entry may come
  // to describe another source.
  EXPECT_EQ(e, &a->r_info[7]);
  EXPECT_EQ(rtcp_find_ssrc(a.s, 1007), nullptr);
  a->r_info[3].in_use = 0;  // a freed slot is reused first
  EXPECT_EQ(rtcp_insert_ssrc(a.s, 6000), &a->r_info[3]);
  EXPECT_EQ(a->r_info_num, 32);
}

TEST(RtcpSession, RtpHooks) {
  Session a;
  // Result codes of this hook: -2 for our own SSRC, -1 when the source is noted but no jitter
  // sample is possible, 1 when the statistics were updated.
  EXPECT_EQ(rtcp_rtp_recv(a.s, OWN, 0, 0), -2);
  EXPECT_EQ(rtcp_rtp_recv(a.s, PEER, 90000, 10), -1);  // no ts_rate: times only
  r_info_t* e = rtcp_find_ssrc(a.s, PEER);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->lifetime, static_cast<int32_t>(a->lifetime_init));
  EXPECT_TRUE(rtcp_tmv_is_set(e->tmv_rtp_rcv));
  EXPECT_EQ(e->stat.received, 0u);
  EXPECT_EQ(a->bl_new_ssrc, 0u);  // first source of an empty database
  rtcp_set_tsrate(a.s, 90000);
  EXPECT_EQ(rtcp_rtp_recv(a.s, PEER, 93000, 11), 1);
  // Sequence 11 is the first to reach the statistics and only starts the probation; 12, in order
  // behind it, validates the source and is the first one counted.
  EXPECT_EQ(e->stat.received, 0u);  // 10 gave no statistics: probation
  EXPECT_EQ(rtcp_rtp_recv(a.s, PEER, 96000, 12), 1);
  EXPECT_EQ(e->stat.received, 1u);  // 11, 12 validate
  EXPECT_EQ(rtcp_rtp_recv(a.s, OTHER, 0, 1), 1);
  // A second source beside a known one raises the flag; the very first did not.
  EXPECT_EQ(a->bl_new_ssrc, 1u);

  testing::internal::CaptureStderr();
  // Arguments are the session, the octets, the RTP timestamp and the SSRC. The first packet logs
  // the SSRC even though it equals the one given at creation.
  rtcp_rtp_sent(a.s, 100, 5, OWN);
  rtcp_rtp_sent(a.s, 50, 6, OWN);
  EXPECT_EQ(a->bl_bye, 0u);
  rtcp_rtp_sent(a.s, 10, 7, 0x77);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("ssrc set 168430090"));
  EXPECT_THAT(err, HasSubstr("ssrc has changed 168430090 -> 119"));
  EXPECT_EQ(a->ssrc, 0x77u);
  EXPECT_EQ(a->prev_ssrc, OWN);
  // The change from OWN to 0x77 keeps the old SSRC and asks for a BYE. The counters run on across
  // it: 100 + 50 + 10 = 160 octets.
  EXPECT_EQ(a->bl_bye, 1u);
  EXPECT_EQ(a->snd.pkt_cnt, 3u);
  EXPECT_EQ(a->snd.octet_cnt, 160u);
  EXPECT_EQ(a->snd.rtp_ts, 7u);
}

TEST(RtcpSession, RoundTripWithSenderTimeProvider) {
  struct Case {
    const char* what;
    uint32_t lsr, dlsr;
    // The round trip is now - LSR - DLSR in 1/65536 s. For the first case 0x640000 - 0x634000 -
    // 0x4000 = 0x8000, half a second. A small negative result counts as 0 but is stored as 100
    // microseconds, while an LSR of 0, one in the future or one 99 seconds old gives no sample.
    uint32_t rtt_ntp32, rtt_us;
  } cases[] = {
      // now32 = (100 << 16): 0.5 s after an SR at 99.25 s held 0.25 s
      {"measured", (99u << 16) | 0x4000, 0x4000, 0x8000, 500000},
      {"lsr 0", 0, 0, 0, 0},
      {"no measurable round trip", (100u << 16), 0x10, 0, 100},
      {"lsr in the future", (101u << 16), 0, 0, 0},
      {"five seconds", (95u << 16), 0, 5u << 16, 5000000},
      // An LSR of no SR sent: a stranger's or a broken report.
      {"lsr of no sr sent", (1u << 16) | 0x1234, 0x10, 0, 0},
  };
  for (auto& c : cases) {
    Session a;
    // Only the middle 32 bits of the time matter for the calculation, here 100 << 16.
    a.prov.now = {100, 0};
    auto comp = Compound().hdr(1, RTCP_PT_RR, 7, PEER).block(OWN, c.lsr, c.dlsr).sdes(PEER, "peer").b;
    ASSERT_EQ(a.parse(comp), static_cast<int32_t>(comp.size())) << c.what;
    // The LSR reaches the provider unchanged, even a zero or an implausible one.
    EXPECT_EQ(a.prov.last_lsr, c.lsr) << c.what;
    r_info_t* e = rtcp_find_ssrc(a.s, PEER);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rtt_ntp32, c.rtt_ntp32) << c.what;
    EXPECT_EQ(e->rtt_us, c.rtt_us) << c.what;
    EXPECT_EQ(e->rtt_ewma_us, c.rtt_us / 10) << c.what;  // 0.9 x 0 + 0.1 x rtt
    EXPECT_EQ(rtcp_get_rtt_ewma(e), c.rtt_us / 10) << c.what;
    EXPECT_EQ(e->bl_new_rr, 1u);
    // The report itself counts as received, whether or not it gave a usable round trip.
    EXPECT_EQ(a->bl_rcv_rr, 1u);
    EXPECT_EQ(a->rr_own.ssrc, PEER);
    EXPECT_EQ(a->rr_own.rtt, c.rtt_ntp32);
    EXPECT_EQ(a->pkt_info[0].bl_own_ssrc, 1u);
  }
  // An outlier leaves the last round trip as it was.
  {
    Session c;
    c.prov.now = {100, 0};
    auto good = Compound().hdr(1, RTCP_PT_RR, 7, PEER).block(OWN, (99u << 16) | 0x4000, 0x4000).sdes(PEER, "p").b;
    // An LSR of 1 s against a time of 100 s would mean 99 seconds, so it is dropped, and the
    // 500000 from the compound before must remain.
    auto odd = Compound().hdr(1, RTCP_PT_RR, 7, PEER).block(OWN, 1u << 16, 0).sdes(PEER, "p").b;
    ASSERT_EQ(c.parse(good), static_cast<int32_t>(good.size()));
    ASSERT_EQ(c.parse(odd), static_cast<int32_t>(odd.size()));
    r_info_t* e = rtcp_find_ssrc(c.s, PEER);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->rtt_us, 500000u);
    EXPECT_EQ(e->rtt_ewma_us, 50000u);
    EXPECT_EQ(c->rr_own.rtt, 0x8000u);
  }
  // A zero sender time leaves the database alone; another result ends the
  // parse with it.
  Session b;
  b.prov.now = {0, 0};
  auto comp = Compound().hdr(1, RTCP_PT_RR, 7, PEER).block(OWN, 5, 0).sdes(PEER, "p").b;
  EXPECT_EQ(b.parse(comp), static_cast<int32_t>(comp.size()));
  // The compound is consumed in full, yet the report on us is not marked as received.
  EXPECT_EQ(b->bl_rcv_rr, 0u);
  b.prov.now = {100, 0};
  b.prov.result = -3;
  EXPECT_EQ(b.parse(comp), -3);
  b.prov.result = 1;
  // Without a provider a report on us cannot be handled, and the parse fails with -1.
  b->rr_cb = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(b.parse(comp), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("is NULL or rtcpch handler"));
}

TEST(RtcpSession, ParseLoop) {
  Session a;
  ntp64_t arrival{0x83AA7E80u + 50, 0x80000000u};
  // SR alone is refused and nothing of it is kept as received.
  auto sr_only = Compound().hdr(0, RTCP_PT_SR, 6, PEER).w(0x83AA7E80u + 10).w(0).w(0).w(0).w(0).b;
  testing::internal::CaptureStderr();
  EXPECT_EQ(a.parse(sr_only, 0, &arrival), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Packet with only RTCP_SR."));
  // The SR was read before the compound turned out to hold nothing else, so the flag must not show
  // it.
  EXPECT_EQ(a->bl_rcv_sr, 0u);

  // The words after the header are NTP seconds, NTP fraction, RTP timestamp, packet count and
  // octet count.
  auto sr = Compound().hdr(0, RTCP_PT_SR, 6, PEER).w(0x83AA7E80u + 10).w(0x40000000u).w(9).w(1).w(2)
                .sdes(PEER, "peer@x").b;
  ASSERT_EQ(a.parse(sr, 0, &arrival), static_cast<int32_t>(sr.size()));
  EXPECT_EQ(a->pkt_num, 2);
  EXPECT_EQ(a->bl_rcv_sr, 1u);
  // Points into the session's own pkt_info array, so it is valid only until the next parse.
  EXPECT_EQ(a->p_sr_pkt, &a->pkt_info[0]);
  r_info_t* e = rtcp_find_ssrc(a.s, PEER);
  ASSERT_NE(e, nullptr);
  // LSR is the middle 32 bits of the NTP time: the low 16 bits of the seconds and the high 16 of
  // the fraction, 0x4000 from 0x40000000.
  EXPECT_EQ(e->lsr, ((0x83AA7E80u + 10) << 16) | 0x4000u);
  EXPECT_EQ(e->ntp_sr_rcv, (static_cast<uint64_t>(0x83AA7E80u + 50) << 32) | 0x80000000u);
  EXPECT_EQ(e->lifetime, static_cast<int32_t>(a->lifetime_init));
  EXPECT_STREQ(e->cname.text, "peer@x");

  // Ten sub-packets are read; an eleventh would go unchecked, so the
  // compound is refused (table in SubPacketCountTable).
  Compound ten;
  ten.rr(PEER);
  // These sub-packets have a type the test needs no content for; they only raise the count to ten.
  for (int i = 0; i < 9; i++) ten.hdr(0, 205, 1, PEER);
  ASSERT_EQ(a.parse(ten.b), static_cast<int32_t>(ten.b.size()));
  EXPECT_EQ(a->pkt_num, 10);
  Compound eleven = ten;
  eleven.hdr(0, 205, 1, PEER);
  testing::internal::CaptureStderr();
  EXPECT_EQ(a.parse(eleven.b), -1);
  testing::internal::GetCapturedStderr();

  // BYE removes its sender; its next packet inserts it again and, with
  // another source known, announces it.
  EXPECT_EQ(rtcp_rtp_recv(a.s, OTHER, 0, 1), -1);  // heard; no clock rate for the jitter sample
  a->bl_new_ssrc = 0;
  auto bye = Compound().rr(PEER).hdr(1, RTCP_PT_BYE, 1, PEER).b;
  testing::internal::CaptureStderr();
  ASSERT_EQ(a.parse(bye), static_cast<int32_t>(bye.size()));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("RTCP_BYE recv delete ssrc: 185273099"));
  EXPECT_EQ(rtcp_find_ssrc(a.s, PEER), nullptr);
  ASSERT_EQ(a.parse(sr, 0, &arrival), static_cast<int32_t>(sr.size()));
  EXPECT_NE(rtcp_find_ssrc(a.s, PEER), nullptr);
  EXPECT_EQ(a->bl_new_ssrc, 1u);

  auto rr = Compound().rr(PEER).sdes(PEER, "peer@x").b;
  // With the sender fixed to OTHER, a compound from PEER is refused with -3.
  EXPECT_EQ(a.parse(rr, OTHER), -3);
  EXPECT_EQ(a.parse(rr, PEER), static_cast<int32_t>(rr.size()));
  auto own = Compound().rr(OWN).b;
  EXPECT_EQ(a.parse(own), -2);
  // By default our own SSRC in a received compound is refused with -2; this switch lets it
  // through.
  a->bl_allow_own = 1;
  EXPECT_EQ(a.parse(own), static_cast<int32_t>(own.size()));
}

// The parse reads at most ten sub-packets and refuses a compound that holds
// more, whatever the rest claims: nothing past the tenth is ever acted on
// unchecked.
TEST(RtcpSession, SubPacketCountTable) {
  // Builds n empty receiver reports of 8 bytes each; the table hangs further sub-packets on the
  // end.
  auto empty_rrs = [](int n) {
    Compound c;
    for (int i = 0; i < n; i++) c.rr(PEER);
    return c;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> c;
    int32_t want;  // -1 refused, else the sub-packets kept
  } cases[] = {
      {"one", empty_rrs(1).b, 1},
      {"ten", empty_rrs(10).b, 10},
      {"ten, the last a report on us", empty_rrs(9).hdr(1, RTCP_PT_RR, 7, PEER).block(OWN, 0, 0).b, 10},
      {"eleven", empty_rrs(11).b, -1},
      {"ten and an eleventh reporting on us, 4 bytes behind",
       empty_rrs(10).hdr(1, RTCP_PT_RR, 7, PEER).block(OWN, 0, 0).w(0x80000000u).b, -1},
      {"ten and an eleventh from our own SSRC", empty_rrs(10).rr(OWN).b, -1},
      {"ten and an eleventh of version 0", empty_rrs(10).w(0x00C90001u).w(PEER).b, -1},
      {"ten and an eleventh longer than the datagram", empty_rrs(10).hdr(0, RTCP_PT_RR, 9, PEER).b, -1},
      {"ten and 4 bytes behind", empty_rrs(10).w(0x80C90000u).b, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new session for each case, so the sender can only be in the database if this compound put
    // it there.
    Session a;
    testing::internal::CaptureStderr();
    int32_t got = a.parse(c.c);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.want < 0) {
      EXPECT_EQ(got, -1);
      // The same message is expected whatever the eleventh sub-packet looks like, so the count is
      // judged before its content.
      EXPECT_THAT(err, HasSubstr("more than 10 sub-packets"));
      EXPECT_EQ(rtcp_find_ssrc(a.s, PEER), nullptr) << "a refused compound registers its sender";
      EXPECT_EQ(a->bl_rcv_rr, 0u);
    } else {
      EXPECT_EQ(got, static_cast<int32_t>(c.c.size()));
      EXPECT_EQ(a->pkt_num, c.want);
    }
  }
}

TEST(RtcpSession, CnameChangeAndVersionReport) {
  Session a;
  ASSERT_GT(a.parse(Compound().rr(PEER).sdes(PEER, "first").b), 0);
  // The first name learned for a source is not a change; only a different one later is.
  EXPECT_EQ(a->bl_cname_changed, 0u);
  ASSERT_GT(a.parse(Compound().rr(PEER).sdes(PEER, "second").b), 0);
  EXPECT_EQ(a->bl_cname_changed, 1u);

  // The second word is read from its low end in groups of four bits: arq 1, fec 2, arc 3, syn 1,
  // shp 2, ppr 3, and the top byte is the report version 1. The last word is the library version.
  auto qos = Compound().rr(PEER).hdr(ST_QOS_STAT, RTCP_PT_APP, 4, PEER).w(0x54554C4Fu).w(0x01321321u).w(0x03010400u).b;
  testing::internal::CaptureStderr();
  ASSERT_GT(a.parse(qos), 0);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("[V]: ST_QOS_STAT : arq 0x1, fec 0x2, arc 0x3, syn 0x1, shp 0x2, ppr 0x3, qos_stat_ver 0x1, "
                        "tulo_ver 0x3010400"));
  uint32_t rcv = 0;
  ASSERT_EQ(rtcp_get_bl_rcv_tulo_ver(a.s, &rcv), 1);
  EXPECT_EQ(rcv, 1u);
  uint8_t ver = 0;
  uint32_t lib = 0;
  ASSERT_EQ(rtcp_get_tulo_ver(a.s, &ver, &lib), 1);
  EXPECT_EQ(ver, 1);
  EXPECT_EQ(lib, 0x03010400u);
  // Version 0: the version word is not read and nothing is marked.
  auto old = Compound().rr(PEER).hdr(ST_QOS_STAT, RTCP_PT_APP, 4, PEER).w(0x54554C4Fu).w(0x00000111u).w(7).b;
  ASSERT_GT(a.parse(old), 0);
  EXPECT_EQ(a->bl_rcv_tulo_ver, 0u);
  ASSERT_EQ(rtcp_get_tulo_ver(a.s, &ver, &lib), 1);
  EXPECT_EQ(ver, 0);
  // The word behind holds 7, but a report of version 0 does not vouch for it, so 0 is given.
  EXPECT_EQ(lib, 0u);
  // The version belongs to the compound parsed last: one without the report makes the next query
  // fail.
  ASSERT_GT(a.parse(Compound().rr(PEER).b), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtcp_get_tulo_ver(a.s, &ver, &lib), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("not received RTCP_APP"));
}

TEST(RtcpSession, ReceivedAppValuesStayApart) {
  Session a;
  // Our own figures, set before the peer's arrive, to show that receiving does not overwrite them.
  rtcp_set_app_rate(a.s, 1000, 900);
  auto c = Compound()
               .rr(PEER)
               .hdr(ST_RATE, RTCP_PT_APP, 4, PEER).w(0x54554C4Fu).w(5000).w(4000)
               .hdr(ST_DEL, RTCP_PT_APP, 5, PEER).w(0x54554C4Fu).w(77).w(3).w(1)
               .hdr(APP_ST_ROC, RTCP_PT_APP, 4, PEER).w(0x54554C4Fu).w(0x00010203u).w(9)
               .b;
  ASSERT_EQ(a.parse(c), static_cast<int32_t>(c.size()));
  uint32_t t = 0, d = 0, ts = 0, pk = 0, fr = 0;
  rtcp_get_app_rate(a.s, &t, &d);
  EXPECT_EQ(t, 5000u);
  EXPECT_EQ(d, 4000u);
  EXPECT_EQ(a->app_rate[0], 1000u);  // ours unchanged
  rtcp_get_app_del(a.s, &ts, &pk, &fr);
  EXPECT_EQ(pk, 3u);
  EXPECT_EQ(a->del_pkt_num, 0u);
  EXPECT_EQ(a->pkt_info[3].roc, 9u);
  // Only the low 16 bits of 0x00010203 are the sequence number.
  EXPECT_EQ(a->pkt_info[3].roc_seq, 0x0203u);
  EXPECT_EQ(a->bl_snd_roc, 0u);  // nothing to echo back

  // Our SR compound carries none of the received values.
  uint8_t buf[1470];
  rtcp_sr_src_t src{{0x83AA7E80u, 0}, 1};
  int32_t n = rtcp_create_report(a.s, &src, buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string all(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  // 1000 and 900 as they stand on the wire; finding them shows that the report sends our rates and
  // not the peer's 5000 and 4000.
  uint8_t rate[8] = {0, 0, 0x03, 0xE8, 0, 0, 0x03, 0x84};
  EXPECT_NE(all.find(std::string(reinterpret_cast<char*>(rate), 8)), std::string::npos);
  // Sub-packets begin on word boundaries, so looking at each word as if it were a header cannot
  // miss one.
  for (int i = 0; i + 4 <= n; i += 4) {
    EXPECT_FALSE(rtcphdr_get_field(buf + i, RTCPHDR_TP) == RTCP_PT_APP &&
                 (rtcphdr_get_field(buf + i, RTCPHDR_IC) == APP_ST_ROC || rtcphdr_get_field(buf + i, RTCPHDR_IC) == ST_DEL))
        << "offset " << i;
  }
}

// Hostile lengths and counts: each compound is refused (or its sub-packet
// skipped) without reading past the datagram, which sits at the end of an
// exactly-sized heap copy checked by ASan in the fuzz target; here the
// results and the state are checked.
TEST(RtcpSession, RefusalTable) {
  // These bytes spell TULO, the name expected at the start of an APP payload.
  const uint32_t NAME = 0x54554C4Fu;
  // The ST_RTT case needs a size calculation in 64 bits: 8 + 8 * 536870912 is 4294967304, which
  // cut to 32 bits is 8, exactly the payload present, and would pass as valid.
  struct Case {
    const char* what;
    std::vector<uint8_t> c;
    // A malformed PSFB is dropped from the list while the rest of the compound stands, so its case
    // expects one sub-packet fewer and not -1.
    int32_t want;  // -1 refused, else number of kept sub-packets
    const char* log;
  } cases[] = {
      {"shorter than a header", {0x81, 0xC9, 0, 1, 0, 0, 0}, -1, "invalid rcvsize 7"},
      {"empty datagram", {}, -1, "invalid rcvsize 0"},
      {"sub-packet longer than the datagram", Compound().rr(PEER).hdr(0, RTCP_PT_RR, 9, PEER).b, -1,
       "needs 40 bytes, pktsize:8"},
      {"RR count without blocks", Compound().hdr(2, RTCP_PT_RR, 1, PEER).b, -1, "invalid RTCP_RR"},
      {"SR count mismatch", Compound().hdr(1, RTCP_PT_SR, 6, PEER).w(1).w(2).w(3).w(4).w(5).rr(PEER).b, -1,
       "invalid RTCP_SR"},
      {"SDES item header cut off", Compound().rr(PEER).hdr(1, RTCP_PT_SDES, 2, PEER).w(0x00000001u).b, -1,
       "invalid ptr 4"},
      {"ST_RTT count wraps 8 + 8n", Compound().rr(PEER).hdr(ST_RTT, RTCP_PT_APP, 3, PEER).w(NAME).w(0x20000000u).b,
       -1, "is not enough for ent_num:536870912 req_size:4294967304"},
      {"ST_LOS count too large", Compound().rr(PEER).hdr(ST_LOS, RTCP_PT_APP, 5, PEER).w(NAME).w(2).w(OWN).w(1).b,
       -1, "invalid size ST_LOS"},
      {"ST_LOS2 count wraps 8 + 12n",
       Compound().rr(PEER).hdr(ST_LOS2, RTCP_PT_APP, 3, PEER).w(NAME).w(0x15555556u).b, -1, "invalid size ST_LOS2"},
      {"ST_QOS_STAT short", Compound().rr(PEER).hdr(ST_QOS_STAT, RTCP_PT_APP, 3, PEER).w(NAME).w(0x01000000u).b, -1,
       "invalid size ST_QOS_STAT"},
      {"APP without a name", Compound().rr(PEER).hdr(ST_RATE, RTCP_PT_APP, 1, PEER).b, -1,
       "plsize:0 < TULO_APP:4"},
      {"APP_ST_ROC short", Compound().rr(PEER).hdr(APP_ST_ROC, RTCP_PT_APP, 3, PEER).w(NAME).w(1).b, -1,
       "invalid size APP_ST_ROC"},
      {"media path subtype stepped over", Compound().rr(PEER).hdr(ST_NACK, RTCP_PT_APP, 2, PEER).w(NAME).b, 2,
       nullptr},
      {"unknown subtype stepped over", Compound().rr(PEER).hdr(13, RTCP_PT_APP, 1, PEER).b, 2, nullptr},
      {"FMT 15 without FCI skipped", Compound().rr(PEER).hdr(15, RTCP_PT_PSFB, 2, PEER).w(0).b, 1,
       "RTCP_PSFB fmt 15 plsize 4 too short -> skip"},
      {"FMT 15 ROC cut off skipped", Compound().rr(PEER).hdr(15, RTCP_PT_PSFB, 3, PEER).w(0).w(0x00010005u).b, 1,
       "RTCP_PSFB fmt 15 plsize 8 too short -> skip"},
      {"FMT 15 ROC request kept", Compound().rr(PEER).hdr(15, RTCP_PT_PSFB, 3, PEER).w(0).w(0).b, 2, nullptr},
      {"FMT 10 short skipped", Compound().rr(PEER).hdr(10, RTCP_PT_PSFB, 4, PEER).w(0).w(PEER).w(0x00050000u).b, 1,
       "RTCP_PSFB fmt 10 plsize 12 too short -> skip"},
      {"PLI without media SSRC kept", Compound().rr(PEER).hdr(1, RTCP_PT_PSFB, 1, PEER).b, 2, nullptr},
      {"BYE count 31 length 1", Compound().rr(PEER).hdr(31, RTCP_PT_BYE, 1, PEER).b, 2, nullptr},
      {"unknown PT stepped over", Compound().rr(PEER).hdr(0, 210, 2, PEER).w(1).b, 2, nullptr},
  };
  for (auto& c : cases) {
    Session a;
    // A kept compound must clear this even when its second sub-packet is unknown or skipped.
    a->pkt_info[1].app_type = 77;  // stale values of an earlier compound
    testing::internal::CaptureStderr();
    int32_t got = a.parse(c.c);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.want < 0) {
      EXPECT_EQ(got, -1) << c.what;
    } else {
      EXPECT_EQ(got, static_cast<int32_t>(c.c.size())) << c.what;
      EXPECT_EQ(a->pkt_num, c.want) << c.what;
      EXPECT_EQ(a->pkt_info[1].app_type, 0u) << c.what;
    }
    if (c.log != nullptr) {
      EXPECT_THAT(err, HasSubstr(c.log)) << c.what;
    }
  }
  // A datagram size beyond the buffer is refused, not read.
  Session a;
  // The size field alone is wrong here; the check has to come before the buffer is read.
  a->rcvsize = RTCP_RCV_PKT_SIZE + 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtcp_pkt_parse(a.s, nullptr, nullptr, 0), -1);
  testing::internal::GetCapturedStderr();
}

// A refused compound changes nothing in the database: a stranger's
// datagram with a bad tail neither evicts a known source from a full
// database nor touches the entry of the SSRC it names.
// A flood of refused compounds writes one line a second, not one each.
TEST(RtcpSession, RefusalLinesAreRateLimited) {
  // With the clock standing still, the 200 refusals fall into the same instant, so one line is due
  // for all of them.
  tulo_clock_test_freeze();
  Session a;
  // The header announces two report blocks and none follows.
  const std::vector<uint8_t> bad = Compound().hdr(2, RTCP_PT_RR, 1, PEER).b;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 200; i++) EXPECT_EQ(a.parse(bad), -1);
  tulo_clock_test_shift(1000000);
  EXPECT_EQ(a.parse(bad), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  // The frozen clock is shared by the whole program, so it is released before the results are
  // judged.
  tulo_clock_test_reset();
  size_t n = 0;
  for (size_t at = err.find("invalid RTCP_RR"); at != std::string::npos; at = err.find("invalid RTCP_RR", at + 1)) n++;
  EXPECT_EQ(n, 2u) << "the first, and the first a second later";
}

// The cases put valid sub-packets in front of a bad one. They pass only if the parser checks the
// whole compound before it acts on any part, so work on the database must not move into the
// checking pass.
TEST(RtcpSession, RefusedCompoundRegistersNothing) {
  const uint32_t NEW = 0x0D0D0D0Du;
  struct Case {
    const char* what;
    std::vector<uint8_t> c;
    int32_t want;
  } cases[] = {
      {"new sender, RR count mismatch behind", Compound().rr(NEW).hdr(2, RTCP_PT_RR, 1, NEW).b, -1},
      {"new sender, SR last", Compound().rr(NEW).hdr(0, RTCP_PT_SR, 6, NEW).w(1).w(0).w(0).w(0).w(0).b, -1},
      {"new sender, APP too short", Compound().rr(NEW).hdr(ST_RATE, RTCP_PT_APP, 1, NEW).b, -1},
      {"new sender, sub-packet cut off", Compound().rr(NEW).sdes(NEW, "x").hdr(0, RTCP_PT_RR, 9, NEW).b, -1},
      {"new sender, own SSRC behind", Compound().rr(NEW).rr(OWN).b, -2},
      {"new sender, other SSRC behind a fixed one", Compound().rr(NEW).rr(PEER).b, -3},
      {"known SSRC: report, CNAME and BYE before a bad tail",
       Compound().hdr(1, RTCP_PT_RR, 7, PEER).block(OWN, (99u << 16), 0).sdes(PEER, "forged")
           .hdr(1, RTCP_PT_BYE, 1, PEER).hdr(ST_LOS, RTCP_PT_APP, 2, PEER).w(0x54554C4Fu).b,
       -1},
  };
  for (auto& c : cases) {
    Session a;
    a.prov.now = {100, 0};
    // Fills the database to its limit, so registering NEW would have to push out an existing
    // source.
    for (uint32_t i = 0; i < RTCP_SSRC_DB_MAX; i++) {
      uint32_t ssrc = i == 0 ? PEER : 1000 + i;
      auto known = Compound().rr(ssrc).sdes(ssrc, "peer").b;
      ASSERT_EQ(a.parse(known), static_cast<int32_t>(known.size()));
    }
    r_info_t* peer = rtcp_find_ssrc(a.s, PEER);
    ASSERT_NE(peer, nullptr);
    peer->tmv_heard = {5, 0};  // the oldest heard: the one a new entry would replace
    const auto* raw = reinterpret_cast<const uint8_t*>(peer);
    // A byte copy of the entry covers each of its fields, also those added later.
    const std::vector<uint8_t> before(raw, raw + sizeof *peer);
    // Filling the database set these, so they are cleared to show only what the refused compound
    // does.
    a.prov.calls = 0;
    a->bl_new_ssrc = 0;
    testing::internal::CaptureStderr();
    // The fixed sender is given only for the case that expects -3; the others run without that
    // limit.
    EXPECT_EQ(a.parse(c.c, c.want == -3 ? NEW : 0), c.want) << c.what;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, Not(HasSubstr("db is full"))) << c.what;
    EXPECT_EQ(rtcp_find_ssrc(a.s, NEW), nullptr) << c.what;
    ASSERT_EQ(rtcp_find_ssrc(a.s, PEER), peer) << c.what;
    EXPECT_EQ(memcmp(peer, before.data(), before.size()), 0) << c.what;
    // One case reports on OWN before its bad tail, and even then the provider must not be asked.
    EXPECT_EQ(a.prov.calls, 0) << c.what;
    EXPECT_EQ(a->bl_new_ssrc, 0u) << c.what;
    EXPECT_EQ(a->bl_rcv_rr, 0u) << c.what;
    EXPECT_EQ(a->bl_cname_changed, 0u) << c.what;
  }
}

// What a peer's compound may carry besides its sub-packets' values: an
// APP with words behind its entries is reported and stepped over, the
// sub-packets behind it still read; a skipped PSFB leaves no hole in the
// parsed list, the later ones (and the SR pointer) move down.
TEST(RtcpSession, UnusedBytesAndSkippedSubPackets) {
  Session a;
  ntp64_t arrival{0x83AA7E80u + 50, 0};
  // The ST_RTT sub-packet states one entry, which needs 16 payload bytes, but brings 20; the last
  // word belongs to nothing.
  auto tail = Compound()
                  .rr(PEER)
                  .hdr(ST_RTT, RTCP_PT_APP, 6, PEER).w(0x54554C4Fu).w(1).w(OWN).w(0x00010000u).w(0xDEADBEEFu)
                  .sdes(PEER, "peer@x")
                  .b;
  testing::internal::CaptureStderr();
  ASSERT_EQ(a.parse(tail), static_cast<int32_t>(tail.size()));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("RTCP packet include useless data"));
  EXPECT_EQ(a->pkt_num, 3);
  EXPECT_EQ(a->pkt_info[1].st_rtt, 0x00010000u) << "the entries are read";
  EXPECT_EQ(a->pkt_info[2].tp, RTCP_PT_SDES);
  ASSERT_NE(rtcp_find_ssrc(a.s, PEER), nullptr);
  EXPECT_STREQ(rtcp_find_ssrc(a.s, PEER)->cname.text, "peer@x");

  // The feedback packet in second place is too short and is dropped. The SR behind it moves from
  // index 2 to 1, and the PLI from 3 to 2.
  auto hole = Compound()
                  .rr(PEER)
                  .hdr(15, RTCP_PT_PSFB, 2, PEER).w(0)
                  .hdr(0, RTCP_PT_SR, 6, PEER).w(0x83AA7E80u + 10).w(0x40000000u).w(9).w(1).w(2)
                  .hdr(1, RTCP_PT_PSFB, 2, PEER).w(OWN)
                  .b;
  testing::internal::CaptureStderr();
  ASSERT_EQ(a.parse(hole, 0, &arrival), static_cast<int32_t>(hole.size()));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("RTCP_PSFB fmt 15 plsize 4 too short -> skip"));
  ASSERT_EQ(a->pkt_num, 3);
  EXPECT_EQ(a->pkt_info[0].tp, RTCP_PT_RR);
  EXPECT_EQ(a->pkt_info[1].tp, RTCP_PT_SR);
  // The pointer has to follow the SR when the list closes up, or it would show the PLI.
  EXPECT_EQ(a->p_sr_pkt, &a->pkt_info[1]);
  EXPECT_EQ(a->pkt_info[1].sr.mntp, 0x83AA7E80u + 10);
  EXPECT_EQ(a->pkt_info[2].tp, RTCP_PT_PSFB);
  EXPECT_EQ(a->pkt_info[2].ic, 1u) << "the PLI behind the skipped one";
  EXPECT_EQ(a->bl_rcv_psfb, 1u);
}

TEST(RtcpSession, PsfbValuesParsed) {
  Session a;
  auto c = Compound()
               .rr(PEER)
               .hdr(10, RTCP_PT_PSFB, 5, PEER).w(0).w(PEER).w(0x00640000u).w(0)
               .hdr(15, RTCP_PT_PSFB, 4, PEER).w(0).w(0x00010203u).w(0x11223344u)
               .b;
  ASSERT_EQ(a.parse(c), static_cast<int32_t>(c.size()));
  EXPECT_EQ(a->bl_rcv_psfb, 1u);
  EXPECT_EQ(a->pkt_info[1].ack_seq, 100u);
  EXPECT_EQ(a->pkt_info[1].ack_cnt, 32u);  // 0 reads as 32
  EXPECT_EQ(a->pkt_info[2].app_type, PSFB_APP_ROC);
  // The word 0x00010203 holds the app type 1 in its upper half and the sequence number in the
  // lower.
  EXPECT_EQ(a->pkt_info[2].roc_seq, 0x0203u);
  EXPECT_EQ(a->pkt_info[2].roc, 0x11223344u);
}

// ---- builders ----

TEST(RtcpSession, SrRrBuild) {
  Session a;
  uint8_t buf[1470];
  // 5 must be overwritten: the builder reports the number of blocks here, 0 for none and -1 when
  // it fails.
  int32_t blk = 5;
  ASSERT_EQ(rtcp_create_sr_rr(a.s, buf, sizeof buf, RTCP_PT_RR, &blk, nullptr), 8);
  EXPECT_EQ(blk, 0);
  const uint8_t rr[8] = {0x80, 201, 0, 1, 0x0A, 0x0A, 0x0A, 0x0A};
  EXPECT_EQ(memcmp(buf, rr, 8), 0);
  // Supplies the NTP time and the RTP timestamp for the SR; the packet and octet counts come from
  // the session.
  rtcp_sr_src_t src{{0x83AA7E80u, 0x80000000u}, 0xABCD};
  a->snd.pkt_cnt = 3;
  a->snd.octet_cnt = 300;
  ASSERT_EQ(rtcp_create_sr_rr(a.s, buf, sizeof buf, RTCP_PT_SR, &blk, &src), 28);
  const uint8_t sr[28] = {0x80, 200, 0, 6, 0x0A, 0x0A, 0x0A, 0x0A, 0x83, 0xAA, 0x7E, 0x80, 0x80, 0, 0, 0,
                          0,    0,   0xAB, 0xCD, 0, 0, 0, 3, 0, 0, 1, 0x2C};
  EXPECT_EQ(memcmp(buf, sr, 28), 0);
  testing::internal::CaptureStderr();
  // An SR without blocks takes 28 bytes, so 27 must fail.
  EXPECT_EQ(rtcp_create_sr_rr(a.s, buf, 27, RTCP_PT_SR, &blk, &src), -1);
  EXPECT_EQ(rtcp_create_sr_rr(a.s, buf, sizeof buf, 202, &blk, &src), -1);
  EXPECT_EQ(blk, -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("bufsize is too small for RTCP report packet 28"));
  EXPECT_THAT(err, HasSubstr("rtcp_create_sr_rr: invalid rtcp_rype"));

  // Report blocks for sources with lifetime, the last heard one remembered.
  rtcp_set_tsrate(a.s, 90000);
  for (uint16_t q = 10; q < 20; q++) EXPECT_EQ(rtcp_rtp_recv(a.s, PEER, q * 3000u, q), 1);
  EXPECT_EQ(rtcp_rtp_recv(a.s, OTHER, 0, 1), 1);
  r_info_t* o = rtcp_find_ssrc(a.s, OTHER);
  // A source gets a block only while its lifetime is above zero. OTHER stays in the database but
  // drops out of the report.
  o->lifetime = 0;  // only RTCP heard lately: no block
  ASSERT_EQ(rtcp_create_sr_rr(a.s, buf, sizeof buf, RTCP_PT_RR, &blk, nullptr), 32);
  EXPECT_EQ(blk, 1);
  rtcp_rr_info_t got{};
  ASSERT_EQ(rtcprr_parse(buf + 8, 24, &got), 24);
  EXPECT_EQ(got.p_ssrc, PEER);
  // The packets 10 to 19 all arrived, so the highest sequence is 19 and nothing is lost.
  EXPECT_EQ(got.em_seq, 19u);
  EXPECT_EQ(got.c_lost, 0u);
  rtcp_last_rr_t last{};
  rtcp_get_last_rr_info(a.s, &last);
  EXPECT_EQ(last.p_ssrc, PEER);
  EXPECT_EQ(last.em_seq, 19u);

  // 32 eligible sources: no report.
  for (uint32_t i = 0; i < 32; i++) {
    r_info_t* e = rtcp_find_or_insert_ssrc(a.s, 9000 + i);
    if (e != nullptr) e->lifetime = 5;
  }
  // Makes all 32 slots eligible, PEER and OTHER's included. The header's count field has five bits
  // and ends at 31, so the builder must refuse.
  for (auto& e : a->r_info) e.lifetime = 5;
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtcp_create_sr_rr(a.s, buf, sizeof buf, RTCP_PT_RR, &blk, nullptr), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("rtcp_create_sr_rr: invalid RTCP RR blk 32"));
}

TEST(RtcpSession, ReportBlockDlsr) {
  // Releases the clock in its destructor, so a failed assertion that leaves the test early does
  // not leave time frozen for the next one.
  struct Thaw {
    ~Thaw() { tulo_clock_test_reset(); }
  } thaw;
  // Without this, time passing between reading the clock and writing the block would be added to
  // the delay, and it would not be exactly 0x8000.
  tulo_clock_test_freeze();
  Session a;
  r_info_t* e = rtcp_insert_ssrc(a.s, PEER);
  e->lifetime = 1;
  e->bl_rcv_sr = 1;
  e->lsr = 0x12345678u;
  tmv now{};
  tmv_get(&now);
  tmv_sub_usec(&now, 500000, &e->tmv_sr_rcv);  // SR arrived half a second ago
  uint8_t b[24];
  rtcprr_blk_write(b, e);
  EXPECT_EQ(rtcprr_get_field(b, RTCPRR_LSR), 0x12345678u);
  EXPECT_EQ(rtcprr_get_field(b, RTCPRR_DLSR), 0x8000u) << "half a second in 1/65536 s";
}

TEST(RtcpSession, ReportCompound) {
  Session a;
  uint8_t buf[1470];
  EXPECT_EQ(rtcp_create_report(a.s, nullptr, buf, sizeof buf), 0);  // nothing sent, nobody heard

  // SR compound of a sender: SR, SDES, ST_RTT (16, n = 0), ST_RATE, ST_DEL
  // once after a drop, APP_ST_ROC once per set, ST_QOS_STAT.
  rtcp_set_qos_stat(a.s, TULO_VERSION, 1, 1, 1, 0, 1, 0);
  rtcp_set_app_rate(a.s, 1000, 900);
  rtcp_add_app_del(a.s, 4444, 2, 1);
  // Drops add up until they are reported: 2 + 1 packets and 1 + 0 frames, with the timestamp of
  // the first call, 4444.
  rtcp_add_app_del(a.s, 5555, 1, 0);
  rtcp_set_app_roc(a.s, 7, 70);
  // Having sent RTP is what makes the next report an SR; the flag is used up by building it.
  rtcp_rtp_sent(a.s, 100, 1234, OWN);
  int32_t n = rtcp_create_report(a.s, nullptr, buf, sizeof buf);
  // SR 28 + SDES 20 + RTT 16 + RATE 20 + DEL 24 + ROC 20 + QOS 20
  ASSERT_EQ(n, 28 + 20 + 16 + 20 + 24 + 20 + 20);
  EXPECT_EQ(buf[1], RTCP_PT_SR);
  EXPECT_EQ(a->bl_rtp_sent, 0u);
  const uint8_t* del = buf + 28 + 20 + 16 + 20;
  EXPECT_EQ(rtcphdr_get_field(del, RTCPHDR_IC), ST_DEL);
  EXPECT_EQ(tulo::get_be32(del + 12), 4444u);
  EXPECT_EQ(tulo::get_be32(del + 16), 3u);
  EXPECT_EQ(tulo::get_be32(del + 20), 1u);
  // Giving a source for the sender time also produces an SR, although no RTP was sent since the
  // last one.
  rtcp_sr_src_t src{{0x83AA7E80u, 0}, 99};
  n = rtcp_create_report(a.s, &src, buf, sizeof buf);
  EXPECT_EQ(n, 28 + 20 + 16 + 20 + 20);  // no DEL, no ROC the second time
  EXPECT_EQ(tulo::get_be32(buf + 16), 99u);

  // A receiver reports blocks with ST_LOS and ST_LOS2; lifetimes run down.
  Session r(TULO_MEDIA_VIDEO, 3300000);  // lifetime 2 intervals
  rtcp_set_tsrate(r.s, 90000);
  EXPECT_EQ(rtcp_rtp_recv(r.s, PEER, 0, 1), 1);
  rtcp_set_snd_lost(r.s, PEER, 0x40000000u);
  rtcp_set_snd_lost2(r.s, PEER, 1, 2);
  n = rtcp_create_report(r.s, nullptr, buf, sizeof buf);
  // One block adds 24 bytes to the 8 of the RR. One entry adds 8 bytes to the 16-byte frame of
  // ST_LOS and 12 to that of ST_LOS2.
  ASSERT_EQ(n, 32 + 20 + 24 + 28 + 20);  // RR+1, SDES, LOS, LOS2, QOS
  const uint8_t* los = buf + 32 + 20;
  EXPECT_EQ(rtcphdr_get_field(los, RTCPHDR_IC), ST_LOS);
  EXPECT_EQ(tulo::get_be32(los + 12), 1u);
  EXPECT_EQ(tulo::get_be32(los + 16), PEER);
  EXPECT_EQ(tulo::get_be32(los + 20), 0x40000000u);
  // Each report takes one off the lifetime of the sources. It started at 2, so the third report
  // finds nobody and returns 0.
  EXPECT_EQ(rtcp_find_ssrc(r.s, PEER)->lifetime, 1);
  rtcp_set_bl_snd_tulo_ver(r.s, 0);
  EXPECT_EQ(rtcp_create_report(r.s, nullptr, buf, sizeof buf), 32 + 20 + 24 + 28);
  EXPECT_EQ(rtcp_create_report(r.s, nullptr, buf, sizeof buf), 0);  // lifetime used up

  // An SSRC change ends the next compound with a BYE for the old one.
  rtcp_rtp_sent(a.s, 10, 1, 0x99);
  n = rtcp_create_report(a.s, nullptr, buf, sizeof buf);
  ASSERT_GT(n, 8);
  // The BYE is the last 8 bytes: its type stands at n - 7 and the SSRC that left at n - 4.
  EXPECT_EQ(buf[n - 7], RTCP_PT_BYE);
  EXPECT_EQ(tulo::get_be32(buf + n - 4), OWN);
  EXPECT_EQ(a->bl_bye, 0u);

  // A buffer too small for a part makes the whole compound fail.
  rtcp_rtp_sent(a.s, 10, 1, 0x99);
  testing::internal::CaptureStderr();
  // SR and SDES would fit with 48 bytes, but the ST_RTT needs 16 more. The caller gets -1 and not
  // a compound with parts left out.
  EXPECT_EQ(rtcp_create_report(a.s, nullptr, buf, 60), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("bufsize is too small for RTCP report packet"));
}

TEST(RtcpSession, AudioSrCarriesVersionWhileArcIsOn) {
  Session a(TULO_MEDIA_AUDIO);
  rtcp_set_bl_snd_tulo_ver(a.s, 0);
  uint8_t buf[1470];
  rtcp_sr_src_t src{{1, 0}, 0};
  EXPECT_EQ(rtcp_create_report(a.s, &src, buf, sizeof buf), 28 + 20 + 16 + 20);
  // With arc at 2 the 20-byte version report is sent again, even though sending it was switched
  // off above.
  rtcp_set_qos_stat(a.s, TULO_VERSION, 0, 0, 2, 0, 0, 0);
  EXPECT_EQ(rtcp_create_report(a.s, &src, buf, sizeof buf), 28 + 20 + 16 + 20 + 20);
}

TEST(RtcpSession, PsfbCompounds) {
  Session a;
  rtcp_set_peer_ssrc(a.s, PEER);
  // The FIR takes the current value and then steps it, so the first one carries 255 and the next
  // 0.
  a->fir_seq = 255;
  uint8_t buf[100];
  // Each feedback compound opens with an empty RR of 8 bytes and an SDES of 20, so the feedback
  // packet starts at offset 28.
  const uint8_t head[28] = {0x80, 201, 0, 1, 0x0A, 0x0A, 0x0A, 0x0A, 0x81, 202, 0, 4, 0x0A, 0x0A,
                            0x0A, 0x0A, 1,   7,   'm', 'e', '@', 'h', 'e', 'r', 'e', 0, 0, 0};
  ASSERT_EQ(rtcp_create_psfb(a.s, RTCP_PSFB_KIND_PLI, 0, nullptr, buf, sizeof buf), 28 + 12);
  EXPECT_EQ(memcmp(buf, head, 28), 0);
  const uint8_t pli[12] = {0x81, 206, 0, 2, 0x0A, 0x0A, 0x0A, 0x0A, 0x0B, 0x0B, 0x0B, 0x0B};
  EXPECT_EQ(memcmp(buf + 28, pli, 12), 0);
  ASSERT_EQ(rtcp_create_psfb(a.s, RTCP_PSFB_KIND_FIR, 0, nullptr, buf, sizeof buf), 28 + 20);
  EXPECT_EQ(buf[28 + 16], 255);
  ASSERT_EQ(rtcp_create_psfb(a.s, RTCP_PSFB_KIND_FIR, 0, nullptr, buf, sizeof buf), 28 + 20);
  EXPECT_EQ(buf[28 + 16], 0);  // wraps modulo 256
  const uint32_t ack[2] = {5, 6};
  EXPECT_EQ(rtcp_create_psfb(a.s, RTCP_PSFB_KIND_ACK, 0, ack, buf, sizeof buf), 28 + 24);
  EXPECT_EQ(rtcp_create_psfb(a.s, RTCP_PSFB_KIND_APP, PSFB_APP_ROC_REQ, nullptr, buf, sizeof buf), 28 + 16);
  testing::internal::CaptureStderr();
  // A PLI compound takes only 40 bytes, yet 55 is refused: the check asks for more room behind the
  // first 28 than this kind uses.
  EXPECT_EQ(rtcp_create_psfb(a.s, RTCP_PSFB_KIND_PLI, 0, nullptr, buf, 55), -1);
  EXPECT_EQ(rtcp_create_psfb(a.s, 7, 0, nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(rtcp_create_psfb(nullptr, 1, 0, nullptr, buf, sizeof buf), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(":1 small bufsize 55 allocated 28"));
  EXPECT_THAT(err, HasSubstr("Invalid type:7"));
  EXPECT_THAT(err, HasSubstr("rtcp_s is NULL"));

  EXPECT_NE(rtcp_insert_ssrc(a.s, OTHER), nullptr);
  ASSERT_EQ(rtcp_create_psfb_base(a.s, buf, sizeof buf), 28 + 12);
  EXPECT_EQ(tulo::get_be32(buf + 28 + 4), OWN);
  // The base form names the source found in the database, not the one set with rtcp_set_peer_ssrc.
  EXPECT_EQ(tulo::get_be32(buf + 28 + 8), OTHER);
}

TEST(RtcpSession, SingleAppCompound) {
  Session a;
  const uint8_t pl[12] = {'T', 'U', 'L', 'O', 0, 0, 0, 1, 2, 3, 4, 5};
  uint8_t buf[64];
  // RR 8, SDES 20, APP header with SSRC 8, payload 12: 48 bytes, which is why 47 fails below.
  ASSERT_EQ(rtcp_create_app(a.s, ST_NACK, pl, sizeof pl, buf, sizeof buf), 8 + 20 + 8 + 12);
  const uint8_t* app = buf + 28;
  EXPECT_EQ(rtcphdr_get_field(app, RTCPHDR_IC), ST_NACK);
  EXPECT_EQ(rtcphdr_get_field(app, RTCPHDR_TP), RTCP_PT_APP);
  EXPECT_EQ(rtcphdr_get_field(app, RTCPHDR_LEN), 4u);
  EXPECT_EQ(memcmp(app + 8, pl, 12), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rtcp_create_app(a.s, ST_NACK, pl, sizeof pl, buf, 47), -1);
  // The length field counts whole words, so a payload of 10 bytes cannot be expressed.
  EXPECT_EQ(rtcp_create_app(a.s, ST_NACK, pl, 10, buf, sizeof buf), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("lack packet bufsize:47"));
  EXPECT_THAT(err, HasSubstr("invalid payload size 10"));
}

TEST(RtcpSession, RttMaxOverRecentReports) {
  Session a;
  tmv now{};
  tmv_get(&now);
  r_info_t* x = rtcp_insert_ssrc(a.s, PEER);
  x->rtt_us = 300;
  x->rtt_ewma_us = 200;
  x->tmv_rr_rcv = now;
  r_info_t* y = rtcp_insert_ssrc(a.s, OTHER);
  y->rtt_us = 900;
  y->rtt_ewma_us = 800;
  // A report 11 seconds old no longer counts, so the larger values of this source must not win.
  tmv_sub_sec(&now, 11, &y->tmv_rr_rcv);  // stale
  uint32_t rtt = 0, ewma = 0;
  EXPECT_EQ(rtcp_get_rr_rtt_max(a.s, &rtt, &ewma), 200u);
  EXPECT_EQ(rtt, 300u);
  x->rcv_lost = 0x80000000u;
  y->rcv_lost = 0xF0000000u;
  // The loss is a fraction of 2 to the power 32, so 0x80000000 is 0.5. The higher loss of the
  // stale source is left out.
  EXPECT_DOUBLE_EQ(rtcp_get_lost_max(a.s), 0.5);
  uint32_t ssrc = 0;
  EXPECT_EQ(rtcp_get_smem_info(a.s, 0, &ssrc, &ewma), 1);
  EXPECT_EQ(ssrc, PEER);
  // The index runs over sources with a recent report, so the stale one is not found at 1, and the
  // SSRC output is set to 0.
  EXPECT_EQ(rtcp_get_smem_info(a.s, 1, &ssrc, &ewma), -1);
  EXPECT_EQ(ssrc, 0u);
}

// The fuzz target's seeds are valid compounds: a flags byte, then a
// datagram that parses whole; a seed named "refused_..." is refused.
TEST(RtcpSession, FuzzSeedsParse) {
  std::string dir = std::string(SKEIN_SOURCE_DIR) + "/tests/fuzz/rtcp";
  int seen = 0;
  for (auto& f : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(f.path(), std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(b.size(), 9u) << f.path();
    Session a;
    // Bit 2 of the flags byte permits our own SSRC; the datagram starts at the byte behind.
    a->bl_allow_own = b[0] >> 2 & 1u;
    std::vector<uint8_t> c(b.begin() + 1, b.end());
    ntp64_t arrival{0x83AA7E80u + 7, 0};
    testing::internal::CaptureStderr();
    int32_t r = a.parse(c, 0, &arrival);
    std::string err = testing::internal::GetCapturedStderr();
    if (f.path().filename().string().rfind("refused_", 0) == 0) {
      EXPECT_EQ(r, -1) << f.path();
      EXPECT_EQ(a->pkt_num, 0) << f.path();
      continue;
    }
    EXPECT_EQ(r, static_cast<int32_t>(c.size())) << f.path() << err;
    EXPECT_THAT(err, Not(HasSubstr("useless data"))) << f.path();
    seen++;
  }
  // Guards against a directory that is empty or holds only refused seeds, with which the loop
  // would prove nothing.
  EXPECT_GE(seen, 4);
}

// ---- independent peer ----

TEST(RtcpSessionPeer, TsharkDissectsBuiltCompounds) {
  if (!testsupport::have_tools({"tshark"})) GTEST_SKIP() << "tshark is not installed";
  Session snd;
  rtcp_set_qos_stat(snd.s, TULO_VERSION, 1, 1, 1, 0, 1, 0);
  rtcp_set_app_rate(snd.s, 250000, 200000);
  rtcp_add_app_del(snd.s, 1000, 3, 1);
  rtcp_set_app_roc(snd.s, 2, 300);
  rtcp_set_peer_ssrc(snd.s, PEER);
  r_info_t* rcvr = rtcp_insert_ssrc(snd.s, PEER);
  // Marks the entry as having a new round trip, so the sender's ST_RTT has something to carry.
  rcvr->bl_new_rr = 1;
  rcvr->rtt_ntp32 = 0x1000;
  rtcp_rtp_sent(snd.s, 1200, 9000, OWN);

  Session rcv;
  rtcp_set_tsrate(rcv.s, 90000);
  // Sequence 20 is left out to produce exactly one loss for the receiver's report.
  for (uint16_t q = 1; q < 50; q++) {
    if (q != 20) {
      EXPECT_EQ(rtcp_rtp_recv(rcv.s, PEER, q * 3000u, q), 1);
    }
  }
  rtcp_set_snd_lost(rcv.s, PEER, 0x01000000u);

  std::vector<std::vector<uint8_t>> frames;
  // Copies the bytes, since the same buffer is used for the next compound. The assertion inside
  // leaves only the lambda, and the row count below then shows the gap.
  auto take = [&](const uint8_t* b, int32_t n) {
    ASSERT_GT(n, 0);
    frames.emplace_back(b, b + n);
  };
  uint8_t buf[1470];
  rtcp_sr_src_t src{{0x83AA7E80u + 5, 0}, 9000};
  take(buf, rtcp_create_report(snd.s, &src, buf, sizeof buf));
  take(buf, rtcp_create_report(rcv.s, nullptr, buf, sizeof buf));
  rtcp_rtp_sent(snd.s, 10, 9001, 0x5151);  // SSRC change: BYE
  take(buf, rtcp_create_report(snd.s, nullptr, buf, sizeof buf));
  const uint32_t ack[2] = {17, 4};
  take(buf, rtcp_create_psfb(rcv.s, RTCP_PSFB_KIND_PLI, 0, nullptr, buf, sizeof buf));
  take(buf, rtcp_create_psfb(rcv.s, RTCP_PSFB_KIND_FIR, 0, nullptr, buf, sizeof buf));
  take(buf, rtcp_create_psfb(rcv.s, RTCP_PSFB_KIND_ACK, 0, ack, buf, sizeof buf));
  const uint8_t nack[12] = {'T', 'U', 'L', 'O', 0, 0, 0, 1, 0, 5, 0, 0};
  take(buf, rtcp_create_app(rcv.s, ST_NACK, nack, sizeof nack, buf, sizeof buf));

  std::string pcap = testsupport::temp_path("rtcp_session") + ".pcap";
  ASSERT_TRUE(testsupport::write_udp_pcap(pcap, 40005, 40007, frames));
  // The ports do not identify RTCP to tshark, so it is told how to read them.
  const std::string decode = "-d udp.port==40007,rtcp ";
  int st = 0;
  std::string fields = testsupport::tshark_run(
      pcap, decode + "-T fields -E separator=# -E aggregator=+ -e rtcp.pt -e rtcp.app.subtype -e rtcp.app.name "
                     "-e rtcp.ssrc.fraction -e rtcp.ssrc.cum_nr -e rtcp.ssrc.ext_high -e rtcp.length_check",
      &st);
  ASSERT_EQ(st, 0) << fields;
  std::vector<std::string> rows = testsupport::tshark_rows(fields);
  ASSERT_EQ(rows.size(), frames.size()) << fields;
  // Columns are parted by # and repeated values by +: packet types, APP subtypes, APP names, loss
  // fraction, lost count, highest sequence and the length check, which is 1 when the lengths add
  // up.
  EXPECT_EQ(rows[0], "200+202+204+204+204+204+204#1+8+9+12+7#TULO+TULO+TULO+TULO+TULO####1");
  // one of 48 expected lost: fraction 256/48 = 5, cumulative 1
  EXPECT_EQ(rows[1], "201+202+204+204+204#4+6+7#TULO+TULO+TULO#5#1#49#1");
  EXPECT_EQ(rows[2], "200+202+204+204+204+203#1+8+7#TULO+TULO+TULO####1");
  EXPECT_EQ(rows[3], "201+202+206######1");
  EXPECT_EQ(rows[4], "201+202+206######1");
  EXPECT_EQ(rows[5], "201+202+206######1");
  EXPECT_EQ(rows[6], "201+202+204#3#TULO####1");

  std::string verbose = testsupport::tshark_run(pcap, decode + "-V");
  EXPECT_FALSE(testsupport::tshark_has_malformed(verbose)) << verbose;
  // After a failure the capture file stays, so it can be opened and looked at.
  if (!HasFailure()) std::remove(pcap.c_str());
}

// Sources heard within their lifetime count; one only inserted, or whose
// lifetime ran out, does not.
TEST(RtcpSession, CountOfLiveSources) {
  Session a;
  EXPECT_EQ(rtcp_count_rr_blk(a.s), 0);
  // -1: heard, but no clock rate is set for the jitter sample.
  EXPECT_EQ(rtcp_rtp_recv(a.s, 1, 900, 1), -1);
  EXPECT_EQ(rtcp_rtp_recv(a.s, 2, 900, 1), -1);
  // Inserting alone gives no lifetime, so this third source is not counted.
  EXPECT_NE(rtcp_insert_ssrc(a.s, 3), nullptr);
  EXPECT_EQ(rtcp_count_rr_blk(a.s), 2);
  rtcp_find_ssrc(a.s, 2)->lifetime = 0;
  EXPECT_EQ(rtcp_count_rr_blk(a.s), 1);
  // Both queries accept a null argument and answer 0.
  EXPECT_EQ(rtcp_count_rr_blk(nullptr), 0);
  EXPECT_EQ(rtcp_get_rtt_ewma(nullptr), 0u);
}

}  // namespace
}  // namespace rtcp_session_test
