/*
 * Fixes the default configuration as literal values, so that a changed default has to be changed
 * here as well. The records start out filled with garbage, which shows up any field the setters
 * forget. Further tests derive the ports from the stored mode, follow the descriptor to the
 * separate debug log record, and pass null to the setters. The port tests depend on order:
 * tulo_cnf_set_default stores the mode, and tulo_cnf_set_default_ports then works from it.
 */
#include "tulo/control/tulo_cnf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

using ::testing::HasSubstr;

namespace {

// A record full of garbage first: the default setter must not depend on the
// caller's zeroing.
tulo_cnf_t dirty_cnf() {
  tulo_cnf_t cnf;
  memset(&cnf, 0xA5, sizeof cnf);
  // The default setter keeps this descriptor and looks through it, so it cannot stay garbage like
  // the rest; null with size 0 stands for no debug log record.
  cnf.dblog_cnf = tulo_obj_t{nullptr, 0};
  return cnf;
}

TEST(CnfDefaults, GoldenValuesAfterTheLibraryDefaultSetter) {
  tulo_cnf_t cnf = dirty_cnf();
  ASSERT_EQ(tulo_lib_main_set_default(&cnf), 1);

  EXPECT_EQ(cnf.port_setting_mode, 0);
  EXPECT_EQ(cnf.testmode, 0);
  EXPECT_EQ(cnf.log_level, 6);
  EXPECT_EQ(cnf.log_intval, 0);
  EXPECT_EQ(cnf.test_loss_ratio, 0u);
  EXPECT_EQ(cnf.n_media, 1);
  const uint8_t types[] = {1, 0, 1, 0};
  const uint8_t codecs[] = {19, 11, 19, 11};
  // Four slots are checked although n_media is 1: the unused ones get defaults too, alternating
  // between video (type 1) and audio (type 0).
  for (int m = 0; m < 4; m++) {
    EXPECT_EQ(cnf.media[m].type, types[m]) << m;
    EXPECT_EQ(cnf.media[m].codec, codecs[m]) << m;
    EXPECT_EQ(cnf.media[m].enc_cpuid, -1) << m;
    EXPECT_EQ(cnf.media[m].dec_cpuid, -1) << m;
    EXPECT_EQ(cnf.media[m].rtcp_kind, 0u) << m;
    EXPECT_STREQ(cnf.media[m].cname, "") << m;
    // The OR folds three sampled elements into one check: a single leftover bit from the 0xA5 fill
    // makes it nonzero.
    EXPECT_EQ(cnf.media[m].srtp_rtp[0] | cnf.media[m].srtp_rtp[3] | cnf.media[m].srtp_rtcp[0], 0u) << m;
    // Ports step by two per media, so media 3 gets 40008 + 6 = 40014, and the remote side uses the
    // same numbers in mode 0.
    EXPECT_EQ(cnf.local_port[m], 40008 + 2 * m) << m;
    EXPECT_EQ(cnf.remote_port[m], 40008 + 2 * m) << m;
    EXPECT_EQ(cnf.rtcp_local_port[m], -1) << m;
    EXPECT_EQ(cnf.rtcp_remote_port[m], -1) << m;
  }
  EXPECT_STREQ(cnf.cid0_addr, "127.0.0.1");
  EXPECT_STREQ(cnf.cid0_mcast_addr, "");
  EXPECT_STREQ(cnf.cid0_mcast_ifname, "");
  EXPECT_EQ(cnf.qosv, 3u);
  for (uint32_t q = 0; q < QMODE_NUM; q++) EXPECT_EQ(cnf.qosconf[q], 1u) << q;
  EXPECT_EQ(cnf.bl_remote, 0u);
  EXPECT_EQ(cnf.flg_snd_rcv, 2u);
  EXPECT_STREQ(cnf.log_dir, "log");
  EXPECT_STREQ(cnf.log_prefix, "");
  EXPECT_EQ(cnf.dblog_max_size, TULO_DBLOG_MAX_SIZE_DEFAULT);
  EXPECT_EQ(cnf.buftime, 0u);
  EXPECT_EQ(cnf.arc_mode, 2u);
  EXPECT_EQ(cnf.fec_mode, 1);
  EXPECT_EQ(cnf.fix_mfrm_num, 3u);
  EXPECT_EQ(cnf.shmid, 0u);
  EXPECT_EQ(cnf.msg_local_port_begin, 43000u);
  EXPECT_EQ(cnf.bl_auto_start, 1u);
  EXPECT_EQ(cnf.tulo_cpuid, -1);
  EXPECT_EQ(cnf.video_bps, 8000000u);
  EXPECT_EQ(cnf.min_bps, 64000u);
  EXPECT_EQ(cnf.audio_bps, 128000u);
  EXPECT_EQ(cnf.pktsize, 1406u);
  EXPECT_EQ(cnf.frame_intval, 16683u);
  EXPECT_EQ(cnf.width, 1280u);
  EXPECT_EQ(cnf.height, 720u);
  // EXPECT_FLOAT_EQ accepts a few units of rounding in the last place, which an exact comparison
  // would reject.
  EXPECT_FLOAT_EQ(cnf.enc_ratio, 0.9f);
  EXPECT_FLOAT_EQ(cnf.shp_turbo, 1.5f);
  EXPECT_FLOAT_EQ(cnf.shp_value, 0.0f);
  EXPECT_EQ(cnf.bl_send_retry, 1u);
  EXPECT_EQ(cnf.send_timeout_us, 10000);
  EXPECT_EQ(cnf.bl_fir_req, 1u);
  EXPECT_EQ(cnf.bl_mcu_table, 1u);
  EXPECT_EQ(cnf.reorder_num, 0u);
  EXPECT_EQ(cnf.reorder_timeout_ms, 20u);
  EXPECT_EQ(cnf.syn_rtpts_update_intval_ms, 1000u);
  const uint32_t link[8] = {1, 2, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; i++) EXPECT_EQ(cnf.enc_link_prm[i], link[i]) << i;
  EXPECT_EQ(cnf.pkt_rcv_check_mode, 3u);
  EXPECT_EQ(cnf.nopkt_rcv_notice_time, 15u);
  EXPECT_EQ(cnf.bonding, 0u);
  EXPECT_EQ(cnf.bl_dummy, 0u);
  EXPECT_EQ(cnf.usr_cb, nullptr);
  EXPECT_EQ(cnf.usr_cb_ctx, nullptr);
  EXPECT_EQ(cnf.session_prm_a, 0u);
  EXPECT_EQ(cnf.bl_lowrate, 0u);
  EXPECT_STREQ(cnf.conf_dir, "");
}

// The local ports are the same in the three modes. Mode 2 moves the remote ports up by 8, and the
// message base grows by 13 per mode: 43000, 43013, 43026.
TEST(CnfDefaults, PortPlanOfEachMode) {
  struct Case {
    int32_t mode;
    int32_t remote[4];
    uint32_t msg_base;
  } cases[] = {
      {0, {40008, 40010, 40012, 40014}, 43000},
      {1, {40008, 40010, 40012, 40014}, 43013},
      {2, {40016, 40018, 40020, 40022}, 43026},
  };
  for (const auto& c : cases) {
    tulo_cnf_t cnf = dirty_cnf();
    // Stores the mode in the record; the port setter takes no mode argument and reads it from
    // there.
    ASSERT_EQ(tulo_cnf_set_default(&cnf, c.mode, 0, 1), 1);
    ASSERT_EQ(tulo_cnf_set_default_ports(&cnf), 1);
    for (int m = 0; m < 4; m++) {
      EXPECT_EQ(cnf.local_port[m], 40008 + 2 * m) << "mode " << c.mode;
      EXPECT_EQ(cnf.remote_port[m], c.remote[m]) << "mode " << c.mode << " media " << m;
      EXPECT_EQ(cnf.rtcp_local_port[m], -1);
      EXPECT_EQ(cnf.rtcp_remote_port[m], -1);
    }
    EXPECT_EQ(cnf.msg_local_port_begin, c.msg_base) << "mode " << c.mode;
  }
}

TEST(CnfDefaults, PortPlanRefusesModesBeyondSixteenBitPorts) {
  tulo_cnf_t cnf = dirty_cnf();
  ASSERT_EQ(tulo_cnf_set_default(&cnf, TULO_CNF_PORT_MODE_MAX, 0, 1), 1);
  ASSERT_EQ(tulo_cnf_set_default_ports(&cnf), 1);
  // A mode owns 13 message ports, base to base + 12, so the last one decides whether the largest
  // mode still fits into 16 bits.
  EXPECT_LE(cnf.msg_local_port_begin + 12, 65535u) << "the last message port still fits";
  EXPECT_LE(cnf.remote_port[3], 65535);

  // Covers the first mode past the limit and the extremes of the type. A product such as 13 *
  // INT32_MAX does not fit into 32 bits, so the range has to be settled without relying on the
  // computed port.
  for (int32_t mode : {TULO_CNF_PORT_MODE_MAX + 1, INT32_MAX, -1, INT32_MIN}) {
    // Puts the record back to the mode 0 ports, which gives the checks after the refusal known
    // values, 40008 and 43000, to find unchanged.
    ASSERT_EQ(tulo_cnf_set_default(&cnf, 0, 0, 1), 1);
    ASSERT_EQ(tulo_cnf_set_default_ports(&cnf), 1);
    // Written straight into the field so that the port setter, not the default setter, meets the
    // bad mode.
    cnf.port_setting_mode = mode;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tulo_cnf_set_default_ports(&cnf), -1) << mode;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("out of range"));
    EXPECT_EQ(cnf.remote_port[0], 40008) << "ports left alone";
    EXPECT_EQ(cnf.msg_local_port_begin, 43000u);
  }
}

TEST(CnfDefaults, DebugLogSettingsFilledOnlyThroughAMatchingDescriptor) {
  tulo_dblog_cnf_t dcnf;
  memset(&dcnf, 0x5A, sizeof dcnf);
  tulo_cnf_t cnf{};
  // The descriptor carries the address and the size of the caller's record, and it must be in
  // place before the call because the setter fills the record through it.
  cnf.dblog_cnf = tulo_obj_t{&dcnf, sizeof dcnf};
  ASSERT_EQ(tulo_lib_main_set_default(&cnf), 1);
  EXPECT_EQ(cnf.dblog_cnf.ptr, &dcnf) << "kept across the zeroing";
  EXPECT_EQ(cnf.dblog_cnf.size, sizeof dcnf);
  EXPECT_EQ(dcnf.opt, 3073u);
  EXPECT_EQ(dcnf.prm_b, 0u);
  EXPECT_EQ(dcnf.prm_c, 3u);
  EXPECT_EQ(dcnf.prm_d, 1u);
  EXPECT_EQ(dcnf.prm_e, 30u);
  EXPECT_EQ(dcnf.prm_f, 0u);
  EXPECT_EQ(dcnf.prm_g, 0u);
  EXPECT_STREQ(dcnf.dir, "log");
  EXPECT_STREQ(dcnf.prefix, "tu_log_ezn_");

  // The first call wrote defaults into the record, so the fill pattern is restored before testing
  // that it stays untouched.
  memset(&dcnf, 0x5A, sizeof dcnf);
  // One byte short is enough to fail: the size must match exactly, 539 against 540.
  cnf.dblog_cnf = tulo_obj_t{&dcnf, sizeof dcnf - 1};
  testing::internal::CaptureStderr();
  // A size mismatch is logged and the log record skipped, but the call still returns 1, so callers
  // cannot detect it from the result.
  ASSERT_EQ(tulo_lib_main_set_default(&cnf), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("invalid obj size: obj->size 539 size 540"));
  EXPECT_EQ(cnf.dblog_cnf.ptr, &dcnf) << "the wrong descriptor is still kept";
  // Four untouched 0x5A fill bytes read back as one 32-bit number.
  EXPECT_EQ(dcnf.opt, 0x5A5A5A5Au) << "and its record left alone";
}

TEST(CnfDefaults, NullRecordsAndTheIpv6Loopback) {
  EXPECT_EQ(tulo_lib_main_set_default(nullptr), -1);
  EXPECT_EQ(tulo_cnf_set_default(nullptr, 0, 0, 1), -1);
  EXPECT_EQ(tulo_cnf_set_default_ports(nullptr), -1);
  EXPECT_EQ(tulo_cnf_set_ipv6_loopback(nullptr), -1);
  EXPECT_EQ(tulo_dblog_cnf_set_default(nullptr), -1);
  tulo_cnf_t cnf{};
  // Sets the IPv4 loopback address first, so the next call is seen to replace an existing value.
  tulo_lib_main_set_default(&cnf);
  EXPECT_EQ(tulo_cnf_set_ipv6_loopback(&cnf), 1);
  EXPECT_STREQ(cnf.cid0_addr, "::1");
}

}  // namespace
