/*
 * Checks how a configuration record is turned into the start records of up to four media, with the
 * MCU records beside them. Each test takes the library defaults, edits a few fields, runs the
 * conversion on buffers filled with a known byte and reads the result. That fill byte tells a
 * field written as zero from one never touched. The cases cover the plain copy, rules by media
 * type, switches that act on each other, text limits, SRTP blocks and refusals. Warnings and
 * refusals are also read from stderr, which is captured around the call.
 */
#include "tulo/control/startchannel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

using ::testing::HasSubstr;

namespace {

// The context's four records of each kind, dirty so that nothing passes by
// accident of zeroed memory.
struct Records {
  tulo_mcu_info_t mcu_info[4];
  tulo_mcu_table_t mcu_table[4];
  startchannel_param_t startch[4];
  // 0x77 differs from the zeros and from the values the tests expect to be written, so a field
  // that still reads 0x77 was left alone by the conversion.
  Records() {
    memset(mcu_info, 0x77, sizeof mcu_info);
    memset(mcu_table, 0x77, sizeof mcu_table);
    memset(startch, 0x77, sizeof startch);
  }
  int32_t fill(const tulo_cnf_t& cnf) { return tulo_app_main_set_msg(&cnf, mcu_info, mcu_table, startch); }
};

// The record is zeroed before the defaults go in, so text fields a test does not set are empty.
// The media count is set last because it must override the default one.
tulo_cnf_t defaults(uint8_t n_media = 1) {
  tulo_cnf_t cnf{};
  tulo_lib_main_set_default(&cnf);
  cnf.n_media = n_media;
  return cnf;
}

bool all_zero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i] != 0) return false;
  return true;
}

// Intervals are in microseconds, and each boundary is tested from both sides: 34481 is still class
// 1 and 34482 class 2, 83333 (about 12 frames per second) starts class 3, and 200000 (5 per
// second) starts class 4. Zero falls into class 1 and the largest value into class 4, so any
// interval has a class.
TEST(StartChannel, FrameRateClassBoundaries) {
  struct Case {
    uint32_t us, cls;
  } cases[] = {{0, 1},      {33366, 1}, {34481, 1},  {34482, 2},  {83332, 2},
               {83333, 3},  {199999, 3}, {200000, 4}, {UINT32_MAX, 4}};
  for (const auto& c : cases) EXPECT_EQ(tulo_app_get_f_range_id(c.us), c.cls) << c.us;
  EXPECT_EQ(STARTCH_DEF_BUFTIME_MS[1], 150u);
  EXPECT_EQ(STARTCH_DEF_BUFTIME_MS[4], 1120u);
}

TEST(StartChannel, VideoRecordFromTheDefaults) {
  // The fields set below get values that differ from the defaults where possible, so that a field
  // the conversion forgets or takes from a neighbour shows up. The expectations on fields not set
  // here pin the defaults themselves; changing a library default breaks this test.
  tulo_cnf_t cnf = defaults();
  cnf.peer_version = 0x03010400;
  cnf.buftime = 80;
  cnf.buftime_e = 7;
  cnf.snd_opt = 6;
  cnf.reorder_num = 1;
  cnf.adup_num = 2;
  cnf.bl_mcu_member = 1;
  cnf.sock_nonblock = 1;
  cnf.udplite_cscov = 0xBEEF;
  cnf.shp_ref_del = 1;
  cnf.shp_value = 2.5f;
  cnf.testmode = 3;
  cnf.log_intval = 10;
  cnf.test_loss_ratio = 123;
  cnf.bl_remote = 1;
  cnf.srtp_roc_req = 1;
  cnf.rtcp_remote_port[0] = -2;
  strcpy(cnf.cid0_mcast_addr, "239.1.2.3");
  strcpy(cnf.cid0_mcast_if_addr, "10.0.0.1");
  strcpy(cnf.cid0_mcast_ifname, "eth0");
  strcpy(cnf.aux_dir, "aux");
  strcpy(cnf.media[0].cname, "cam@host");
  const uint32_t lowrate[5] = {55, 11, 22, 33, 44};  // the fifth first
  // The record holds these five rotated by one place: the first configured value, 55, ends up at
  // index 4 and the other four move down, giving 11, 22, 33, 44, 55. A straight memcpy in the
  // conversion would fail here.
  memcpy(cnf.lowrate_prm, lowrate, sizeof lowrate);

  Records r;
  ASSERT_EQ(r.fill(cnf), 1);
  const startchannel_param_t& p = r.startch[0];
  EXPECT_EQ(p.hdr.media_index, 0);
  EXPECT_EQ(p.hdr.media_type, 1);
  EXPECT_EQ(p.hdr.conn_id, 0);
  EXPECT_EQ(p.hdr.stream_id, 0);
  EXPECT_EQ(p.flg_sndrcv, 2u);
  EXPECT_EQ(p.peer_version, 0x03010400u);
  EXPECT_EQ(p.l_port, 40008u);
  EXPECT_EQ(p.r_port, 40008u);
  // Ports are unsigned in the record, so an unset port of -1 reads as 0xFFFFFFFF. The -2 set for
  // the remote port must likewise pass through unchanged, hence the cast back to signed.
  EXPECT_EQ(p.rtcp_l_port, 0xFFFFFFFFu);
  EXPECT_EQ(static_cast<int32_t>(p.rtcp_r_port), -2);
  EXPECT_STREQ(p.cname, "cam@host");
  EXPECT_STREQ(p.rmt_addr, "127.0.0.1");
  EXPECT_STREQ(p.mcast_addr, "239.1.2.3");
  EXPECT_STREQ(p.mcast_if_addr, "10.0.0.1");
  EXPECT_STREQ(p.mcast_ifname, "eth0");
  EXPECT_TRUE(all_zero(p.rmt_addr + 10, sizeof p.rmt_addr - 10)) << "text padded with zeros";
  EXPECT_EQ(p.codec_type, 19u);
  EXPECT_EQ(p.hm, 0u);
  EXPECT_EQ(p.frame_intval, 16683u);
  // 16683 microseconds, about 59.94 frames per second, lies below the class 1 limit of 34481.
  EXPECT_EQ(p.f_range_id, 1u);
  EXPECT_EQ(p.max_rate, 8000000u);
  EXPECT_EQ(p.min_rate, 64000u);
  EXPECT_EQ(p.buftime, 80u);
  EXPECT_EQ(p.buftime_e, 7u);
  EXPECT_EQ(p.max_pktsize, 0xFFFFFFFFu);
  EXPECT_EQ(p.rtp_pktsize, 1406u);
  EXPECT_EQ(p.snd_opt, 6u);
  EXPECT_EQ(p.reorder_num, 1u);
  EXPECT_EQ(p.reorder_timeout_ms, 20u);
  EXPECT_EQ(p.adup_num, 2u);
  EXPECT_EQ(p.bl_disable_ssrc_check, 1u);
  EXPECT_EQ(p.syc_iso, 0u);
  EXPECT_EQ(p.bl_mcu_member, 1u);
  EXPECT_EQ(p.sock_nonblock, 1u);
  EXPECT_EQ(p.bl_send_retry, 1u);
  EXPECT_EQ(p.send_timeout_us, 10000);
  EXPECT_EQ(p.bl_fir_req, 1u);
  EXPECT_EQ(p.udplite_cscov, 0xBEEF);
  EXPECT_EQ(p.udplite_pad, 0);
  // The OR of two unsigned values is 0 only when both are, so one line checks the pair.
  EXPECT_EQ(p.snd_value_a | p.snd_value_b, 0u);
  EXPECT_EQ(p.shp_ref_del, 1u);
  EXPECT_FLOAT_EQ(p.shp_turbo, 1.5f);
  EXPECT_FLOAT_EQ(p.shp_value, 2.5f);
  EXPECT_EQ(p.qosv, 3u);
  const uint32_t qos[6] = {1, 1, 1, 1, 1, 0};  // PPR is never on for video
  for (int q = 0; q < 6; q++) EXPECT_EQ(p.qosconf[q], qos[q]) << q;
  EXPECT_EQ(p.arc_mode, 2u);
  EXPECT_EQ(p.fec_mode, 1u);
  EXPECT_EQ(p.fix_mfrm_num, 3u);
  EXPECT_EQ(p.testmode, 3u);
  EXPECT_EQ(p.log_intval, 10u);
  EXPECT_EQ(p.test_loss_ratio, 123u);
  EXPECT_EQ(p.bl_remote, 1u);
  EXPECT_EQ(p.rtp_pltype, -1);
  EXPECT_EQ(p.n_dst, 1u);
  EXPECT_STREQ(p.conf_dir, "");
  EXPECT_STREQ(p.aux_dir, "aux");
  EXPECT_EQ(p.start_reason, 0u);
  EXPECT_EQ(p.bl_lowrate, 0u);
  const uint32_t lowrate_rec[5] = {11, 22, 33, 44, 55};
  for (int i = 0; i < 5; i++) EXPECT_EQ(p.lowrate_prm[i], lowrate_rec[i]) << i;
  EXPECT_EQ(p.pkt_rcv_check_mode, 3u);
  EXPECT_EQ(p.nopkt_rcv_notice_time, 15u);
  EXPECT_EQ(p.syn_rtpts_update_intval_ms, 1000u);
  EXPECT_EQ(p.bl_dummy, 0u);
  EXPECT_EQ(p.srtp_roc_req, 1u);
  EXPECT_EQ(p.reserved, 0u);
  EXPECT_EQ(p.srtp_snd.direction, 1u);
  EXPECT_EQ(p.srtp_rcv.direction, 0u);

  // All four start records are cleared whatever the media count, so a reader never meets leftovers
  // in the entries past n_media.
  EXPECT_TRUE(all_zero(&r.startch[1], 3 * sizeof(startchannel_param_t))) << "unused media stay zero";
  EXPECT_EQ(r.mcu_info[0].cmn.media_index, 0);
  EXPECT_EQ(r.mcu_info[0].cmn.media_type, 1);
  EXPECT_EQ(r.mcu_info[0].cmn.conn_id, 0);
  EXPECT_EQ(r.mcu_info[0].cmn.stream_id, 0);
  EXPECT_EQ(r.mcu_info[0].snd, 0xFE);
  EXPECT_EQ(r.mcu_info[0].rcv, 0xFE);
  // Only these first 11 bytes of the table are compared; the test says nothing about the rest of
  // the record.
  const uint8_t tos[11] = {0, 1, 0, 0, 1, 5, 0, 0, 0, 0, 40};
  EXPECT_EQ(memcmp(&r.mcu_table[0], tos, sizeof tos), 0);
}

TEST(StartChannel, PerTypeRules) {
  // One record with all three media types, and a second video entry that differs in its codec, so
  // rules by type and rules by codec can be told apart within one conversion.
  tulo_cnf_t cnf = defaults(4);
  cnf.media[0].type = TULO_MEDIA_VIDEO;
  cnf.media[1].type = TULO_MEDIA_AUDIO;
  cnf.media[2].type = TULO_MEDIA_FECC;
  cnf.media[3].type = TULO_MEDIA_VIDEO;
  cnf.media[3].codec = 22;
  cnf.bl_lowrate = 1;
  cnf.frame_intval = 33367;
  Records r;
  // Stderr is captured to show that nothing is printed: the low-rate warning belongs to
  // configurations without audio, and this one has audio at index 1.
  testing::internal::CaptureStderr();
  ASSERT_EQ(r.fill(cnf), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "audio is configured: low-rate control stays on";

  const startchannel_param_t& v = r.startch[0];
  EXPECT_EQ(v.bl_fir_req, 1u);
  EXPECT_EQ(v.bl_lowrate, 1u);
  EXPECT_EQ(v.qosconf[Q_ARC], 1u);
  EXPECT_EQ(v.qosconf[Q_PPR], 0u);

  const startchannel_param_t& a = r.startch[1];
  EXPECT_EQ(a.hdr.media_type, 0);
  EXPECT_EQ(a.codec_type, 11u);
  // Audio gets its own interval of 50000, which would be class 2. The class is nevertheless 1,
  // because it is derived from the configured 33367. Working it out from the audio record's
  // interval would break the next check.
  EXPECT_EQ(a.frame_intval, 50000u);
  EXPECT_EQ(a.f_range_id, 1u) << "the class of the configured interval";
  // Maximum and minimum are equal, so the audio rate has no range to move in; the video limits in
  // the configuration do not reach it.
  EXPECT_EQ(a.max_rate, 256000u);
  EXPECT_EQ(a.min_rate, 256000u);
  const uint32_t aq[6] = {1, 1, 0, 1, 1, 0};  // FEC kept because sync is on
  for (int q = 0; q < 6; q++) EXPECT_EQ(a.qosconf[q], aq[q]) << q;
  EXPECT_EQ(a.bl_fir_req, 0u);
  EXPECT_EQ(a.fec_mode, 0u);
  // Low-rate control is on in the audio record as well as in the video one, but off in the FECC
  // record below.
  EXPECT_EQ(a.bl_lowrate, 1u);

  const startchannel_param_t& f = r.startch[2];
  EXPECT_EQ(f.codec_type, 21u);
  const uint32_t fq[6] = {0, 0, 0, 1, 0, 0};  // only the shaper keeps its value
  for (int q = 0; q < 6; q++) EXPECT_EQ(f.qosconf[q], fq[q]) << q;
  EXPECT_EQ(f.bl_fir_req, 0u);
  EXPECT_EQ(f.n_dst, 1u);
  EXPECT_EQ(f.fec_mode, 0u);
  EXPECT_EQ(f.bl_lowrate, 0u);

  EXPECT_EQ(r.startch[3].bl_fir_req, 0u) << "codec 22";
  EXPECT_EQ(r.mcu_info[3].cmn.media_index, 3);
  // The table's media type is written for audio and FECC too: 0 and 2 have replaced the fill byte.
  // In mcu_info, by contrast, the audio entry's snd still holds 0x77.
  EXPECT_EQ(r.mcu_table[1].cmn.media_type, 0);
  EXPECT_EQ(r.mcu_table[2].cmn.media_type, 2);
  EXPECT_EQ(r.mcu_info[1].snd, 0x77) << "MCU records are written for video only";
}

// Each case starts from fresh defaults with two media and applies one edit, so cases do not affect
// each other. The lambdas capture nothing, which lets them be stored as plain function pointers. m
// selects the record to check. In mode 6 the minimum is the larger of the configured value and
// 64000: 32000 becomes 64000 and 90000 stays, while mode 2 passes 32000 through. A second
// destination needs rtcp_kind 1, but that alone is not enough: with FEC and sync both off the
// count stays 1.
TEST(StartChannel, SwitchCombinations) {
  struct Case {
    const char* what;
    void (*edit)(tulo_cnf_t*);
    uint32_t m;
    uint32_t min_rate, n_dst, fir, q_fec;
  } cases[] = {
      {"STEP raises the minimum", [](tulo_cnf_t* c) { c->arc_mode = 6; c->min_bps = 32000; }, 0, 64000, 1, 1, 1},
      {"STEP keeps a higher minimum", [](tulo_cnf_t* c) { c->arc_mode = 6; c->min_bps = 90000; }, 0, 90000, 1, 1, 1},
      {"other modes keep it", [](tulo_cnf_t* c) { c->arc_mode = 2; c->min_bps = 32000; }, 0, 32000, 1, 1, 1},
      {"two destinations", [](tulo_cnf_t* c) { c->media[0].rtcp_kind = 1; }, 0, 64000, 2, 1, 1},
      {"one without FEC and sync",
       [](tulo_cnf_t* c) { c->media[0].rtcp_kind = 1; c->qosconf[Q_FEC] = 0; c->qosconf[Q_SYC] = 0; }, 0, 64000, 1,
       1, 0},
      {"dummy mode", [](tulo_cnf_t* c) { c->bl_dummy = 1; }, 0, 64000, 1, 0, 1},
      {"audio without sync drops FEC",
       [](tulo_cnf_t* c) { c->media[1].rtcp_kind = 1; c->qosconf[Q_SYC] = 0; }, 1, 256000, 1, 0, 0},
  };
  for (const auto& c : cases) {
    tulo_cnf_t cnf = defaults(2);
    c.edit(&cnf);
    Records r;
    ASSERT_EQ(r.fill(cnf), 1) << c.what;
    const startchannel_param_t& p = r.startch[c.m];
    EXPECT_EQ(p.min_rate, c.min_rate) << c.what;
    EXPECT_EQ(p.n_dst, c.n_dst) << c.what;
    EXPECT_EQ(p.bl_fir_req, c.fir) << c.what;
    EXPECT_EQ(p.qosconf[Q_FEC], c.q_fec) << c.what;
  }
}

// The conflict is settled, not refused: the conversion still returns 1, prints a warning and
// clears the flag in the record. A caller that looks only at the result does not learn that its
// setting was dropped.
TEST(StartChannel, LowRateControlOffWithoutAudio) {
  tulo_cnf_t cnf = defaults(1);
  cnf.bl_lowrate = 1;
  Records r;
  testing::internal::CaptureStderr();
  ASSERT_EQ(r.fill(cnf), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("tulo_app_main_set_msg[0]: lowrate control is set to OFF because audio is not used."));
  EXPECT_EQ(r.startch[0].bl_lowrate, 0u);
}

TEST(StartChannel, TextFields) {
  struct Case {
    const char* conf_dir;
    const char* want;
  } dirs[] = {{"tune", "tune/"}, {"tune/", "tune/"}, {"tune\\", "tune\\"}, {"", ""}};
  // A slash is added only when the text does not already end in a slash or a backslash. An empty
  // directory must stay empty, since adding a slash would turn it into the root directory.
  for (const auto& c : dirs) {
    tulo_cnf_t cnf = defaults();
    strcpy(cnf.conf_dir, c.conf_dir);
    Records r;
    ASSERT_EQ(r.fill(cnf), 1);
    EXPECT_STREQ(r.startch[0].conf_dir, c.want) << c.conf_dir;
  }

  // Longest directory and unterminated configuration texts: every copy stays
  // inside both records and ends in a terminator.
  tulo_cnf_t cnf = defaults();
  // Filling the whole array leaves no terminator, so the conversion has to stop at the size of the
  // source as well as at that of the target.
  memset(cnf.conf_dir, 'd', sizeof cnf.conf_dir);
  memset(cnf.cid0_addr, 'a', sizeof cnf.cid0_addr);
  memset(cnf.cid0_mcast_ifname, 'i', sizeof cnf.cid0_mcast_ifname);
  memset(cnf.media[0].cname, 'c', sizeof cnf.media[0].cname);
  Records r;
  ASSERT_EQ(r.fill(cnf), 1);
  const startchannel_param_t& p = r.startch[0];
  // The directory gives up one more character than the other texts because the added slash needs
  // room too: 254 characters, the slash and the terminator make 256 bytes. The address keeps 255
  // characters, the interface name 15 and the CNAME 67, each followed by its terminator.
  EXPECT_EQ(std::string(p.conf_dir), std::string(254, 'd') + "/");
  EXPECT_EQ(std::string(p.rmt_addr), std::string(255, 'a'));
  EXPECT_EQ(std::string(p.mcast_ifname), std::string(15, 'i'));
  EXPECT_EQ(std::string(p.cname), std::string(67, 'c'));

}

// True for an empty string as well, so the tests check the length separately. The cast is needed
// because isdigit is undefined for negative char values.
bool upper_hex(const std::string& t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'); });
}

// Without a configured CNAME all media of one transmitter share one of 96
// random bits in upper-case hexadecimal; another transmitter gets another;
// a configured one is used as given, beside the shared one.
TEST(StartChannel, OneRandomCnamePerTransmitterForAllItsMedia) {
  tulo_cnf_t cnf = defaults(2);
  cnf.media[1].type = TULO_MEDIA_AUDIO;
  Records a, b;
  ASSERT_EQ(a.fill(cnf), 1);
  // The same configuration is converted twice: each conversion stands for one transmitter, so the
  // random name must be drawn per call and not kept in the configuration or in a static.
  ASSERT_EQ(b.fill(cnf), 1);
  const std::string va = a.startch[0].cname, aa = a.startch[1].cname, vb = b.startch[0].cname;
  EXPECT_EQ(va.size(), 2 * STARTCH_CNAME_RANDOM_BYTES);
  // A hexadecimal digit carries 4 bits, so 96 bits need at least 24 digits, that is 12 random
  // bytes.
  EXPECT_GE(4 * va.size(), 96u);
  EXPECT_TRUE(upper_hex(va)) << va;
  EXPECT_EQ(aa, va) << "audio and video of one transmitter";
  EXPECT_EQ(vb.size(), va.size());
  EXPECT_NE(vb, va) << "two transmitters";

  strcpy(cnf.media[1].cname, "mic@host");
  Records c;
  ASSERT_EQ(c.fill(cnf), 1);
  EXPECT_STREQ(c.startch[1].cname, "mic@host");
  EXPECT_EQ(strlen(c.startch[0].cname), 2 * STARTCH_CNAME_RANDOM_BYTES);
  EXPECT_TRUE(upper_hex(c.startch[0].cname));
}

TEST(StartChannel, SrtpBlocksFromTheMediaEntry) {
  tulo_cnf_t cnf = defaults();
  tulo_cnf_media_t& m = cnf.media[0];
  m.srtp_rtp_prm = 0x11111111;
  m.srtp_rtcp_prm = 0x22222222;
  // The srtp_rtp row fills the send block and the srtp_rtcp row the receive block, whatever the
  // names suggest. Within a row the order is RTP cipher, RTP authentication, RTCP cipher, RTCP
  // authentication, so the second row gives the receive block 3, 0, 4 and 6.
  const uint32_t snd[4] = {1, 2, 1, 4}, rcv[4] = {3, 0, 4, 6};
  memcpy(m.srtp_rtp, snd, sizeof snd);
  memcpy(m.srtp_rtcp, rcv, sizeof rcv);
  // The two 64-bit values end up in num_pkt_key_chg of the send and the receive block, and the two
  // prm values above become the ssrc of each.
  m.srtp_rtp_key = 0x0102030405060708ull;
  m.srtp_rtcp_key = 0x1112131415161718ull;
  Records r;
  ASSERT_EQ(r.fill(cnf), 1);
  const tulo_srtp_prm_t& s = r.startch[0].srtp_snd;
  const tulo_srtp_prm_t& v = r.startch[0].srtp_rcv;
  EXPECT_EQ(s.ssrc, 0x11111111u);
  EXPECT_EQ(s.rtp_cipher, 1u);
  EXPECT_EQ(s.rtp_auth, 2u);
  EXPECT_EQ(s.rtcp_cipher, 1u);
  EXPECT_EQ(s.rtcp_auth, 4u);
  EXPECT_EQ(s.num_pkt_key_chg, 0x0102030405060708ull);
  // The direction is set by the conversion itself, not by the configuration: 1 in the send block,
  // 0 in the receive block.
  EXPECT_EQ(s.direction, 1u);
  EXPECT_EQ(s.spare_a | s.spare_b, 0u);
  EXPECT_EQ(v.ssrc, 0x22222222u);
  EXPECT_EQ(v.rtp_cipher, 3u);
  EXPECT_EQ(v.rtp_auth, 0u);
  EXPECT_EQ(v.rtcp_cipher, 4u);
  EXPECT_EQ(v.rtcp_auth, 6u);
  EXPECT_EQ(v.num_pkt_key_chg, 0x1112131415161718ull);
  EXPECT_EQ(v.direction, 0u);
}

TEST(StartChannel, Refusals) {
  Records r;
  tulo_cnf_t cnf = defaults(3);
  // The bad type sits in the middle of three media to show how far the work gets: the start
  // records are cleared first, then filled in order, and the loop ends at the first unknown type.
  // After a result of -1 the records are therefore partly filled and must not be used.
  cnf.media[1].type = 7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.fill(cnf), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("no such media type 7 "));
  EXPECT_EQ(r.startch[0].codec_type, 19u) << "earlier media are filled";
  EXPECT_TRUE(all_zero(&r.startch[1], 3 * sizeof(startchannel_param_t))) << "the bad one and later ones stay zero";

  cnf = defaults(5);
  // Fresh records are needed here because the fill byte has to be intact: too large a count is
  // refused before the clearing, unlike an unknown type.
  Records r5;
  testing::internal::CaptureStderr();
  EXPECT_EQ(r5.fill(cnf), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("number of media(5) is bigger than TULO_MEDIA_NUM:4"));
  EXPECT_EQ(r5.startch[0].hdr.media_index, 0x77) << "nothing written";

  // No media at all is not an error: the result is 1 and the records are merely cleared.
  cnf = defaults(0);
  Records r0;
  EXPECT_EQ(r0.fill(cnf), 1);
  EXPECT_TRUE(all_zero(r0.startch, sizeof r0.startch));

  // One capture spans both calls, since googletest allows only one stderr capture at a time.
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_app_main_set_msg(nullptr, r.mcu_info, r.mcu_table, r.startch), -1);
  EXPECT_EQ(tulo_app_main_set_msg(&cnf, r.mcu_info, nullptr, r.startch), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("obj is NULL"));
}

TEST(StartChannel, TerminatingAReceivedRecord) {
  startchannel_param_t p;
  // No field has a terminator now, so a strlen on one would run on into the next. A length of
  // exactly sizeof - 1 shows that the last byte became the terminator and the text before it was
  // kept.
  memset(&p, 'x', sizeof p);
  startchannel_param_terminate_texts(&p);
  EXPECT_EQ(strlen(p.cname), sizeof p.cname - 1);
  EXPECT_EQ(strlen(p.rmt_addr), sizeof p.rmt_addr - 1);
  EXPECT_EQ(strlen(p.mcast_addr), sizeof p.mcast_addr - 1);
  EXPECT_EQ(strlen(p.mcast_if_addr), sizeof p.mcast_if_addr - 1);
  EXPECT_EQ(strlen(p.mcast_ifname), sizeof p.mcast_ifname - 1);
  EXPECT_EQ(strlen(p.conf_dir), sizeof p.conf_dir - 1);
  EXPECT_EQ(strlen(p.aux_dir), sizeof p.aux_dir - 1);
}

}  // namespace
