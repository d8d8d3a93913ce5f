// The interface objects without a running instance: record layouts as C
// sees them, the configuration a Start builds from each mode and preset,
// the event adapters, the helpers, and the lifecycle errors a host can make.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "interface/libSkein.h"
#include "interface/libskein_layout_c.h"
#include "interface/rtp_if_common.h"
#include "interface/rtp_receiver.h"
#include "interface/rtp_transmitter.h"
#include "support/net_if.h"
#include "support/param_name.h"
#include "tulo/control/tulo_host_ev.h"

namespace {

// The key is built by joining string literals: CXX_ROW(RtpCallbackTable, user) gives
// {"RtpCallbackTable.user", offsetof(RtpCallbackTable, user)}. The spelling has to match the keys
// of the fixed table below, because the rows are looked up there by name.
#define CXX_ROW(rec, field) {#rec "." #field, offsetof(rec, field)}
#define CXX_SIZE(rec) {#rec, sizeof(rec)}

// The C compiler's layout equals the C++ one, and both the fixed one.
TEST(RtpIfRecords, CLayoutMatchesTheFixedLayout) {
  // A bare record name maps to the record's size, a dotted name to the offset of that field, all
  // in bytes. Two names with one offset are two views of the same slot: on_encoder_rate and
  // on_frame0 are both at 0, on_intra_request and on_frame1 both at 8. The callback slots lie 8
  // bytes apart, so the table holds for 64-bit pointers.
  const std::map<std::string, size_t> want = {
      {"RtpCallbackTable", 56},
      {"RtpCallbackTable.on_encoder_rate", 0},
      {"RtpCallbackTable.on_frame0", 0},
      {"RtpCallbackTable.on_intra_request", 8},
      {"RtpCallbackTable.on_frame1", 8},
      {"RtpCallbackTable.on_receive_stats", 16},
      {"RtpCallbackTable.on_send_stats", 24},
      {"RtpCallbackTable.on_notice", 32},
      {"RtpCallbackTable.reserved", 40},
      {"RtpCallbackTable.user", 48},
      {"RtpTransmitterParams", 92},
      {"RtpTransmitterParams.address", 0},
      {"RtpTransmitterParams.video_bps", 52},
      {"RtpTransmitterParams.multicast", 56},
      {"RtpTransmitterParams.ports", 60},
      {"RtpTransmitterParams.mode", 76},
      {"RtpTransmitterParams.qos_preset", 80},
      {"RtpTransmitterParams.log_level", 84},
      {"RtpTransmitterParams.test_mode", 88},
      {"RtpSendStats", 44},
      {"RtpSendStats.send_bps", 0},
      {"RtpSendStats.parity_bps", 4},
      {"RtpSendStats.retrans_bps", 8},
      {"RtpSendStats.target_bps", 12},
      {"RtpSendStats.rtt_us", 16},
      {"RtpSendStats.decoder_loss", 20},
      {"RtpSendStats.ip_loss", 24},
      {"RtpSendStats.medium", 28},
      {"RtpSendStats.reports", 32},
      {"RtpSendStats.last", 36},
      {"RtpSendStats.dropped_frames", 40},
      {"RtpReceiveStats", 36},
      {"RtpReceiveStats.receive_bps", 0},
      {"RtpReceiveStats.rtt_us", 16},
      {"RtpReceiveStats.ip_loss", 20},
      {"RtpReceiveStats.decoder_loss", 24},
      {"RtpReceiveStats.send_loss", 28},
      {"RtpReceiveStats.frame_rate", 32},
      {"RtpReceiverParams", 84},
      {"RtpReceiverParams.address", 0},
      {"RtpReceiverParams.multicast", 50},
      {"RtpReceiverParams.ports", 52},
      {"RtpReceiverParams.mode", 68},
      {"RtpReceiverParams.qos_preset", 72},
      {"RtpReceiverParams.log_level", 76},
      {"RtpReceiverParams.test_mode", 80},
      {"RtpReceiverStartInfo", 24},
      {"RtpReceiverStartInfo.ports", 0},
      {"RtpReceiverStartInfo.mode", 16},
      {"RtpReceiverStartInfo.qos_preset", 20},
  };
  size_t n = 0;
  // The rows come from code built by the C compiler. The equal count and the lookup of each row
  // work together: a row that exists on one side only fails one of the two, as long as no C row is
  // repeated.
  const skein_layout_row_t* rows = skein_layout_c(&n);
  ASSERT_EQ(n, want.size());
  for (size_t i = 0; i < n; i++) {
    auto it = want.find(rows[i].what);
    ASSERT_NE(it, want.end()) << rows[i].what;
    EXPECT_EQ(rows[i].value, it->second) << rows[i].what;
  }
  // A selection of sizes and offsets seen from C++ is enough here, since the C rows already cover
  // the whole table. A name that is missing from the fixed table makes at() throw, which fails the
  // test.
  const std::map<std::string, size_t> cxx = {
      CXX_SIZE(RtpCallbackTable),      CXX_ROW(RtpCallbackTable, user),   CXX_SIZE(RtpTransmitterParams),
      CXX_ROW(RtpTransmitterParams, ports), CXX_SIZE(RtpReceiverParams), CXX_ROW(RtpReceiverParams, ports),
      CXX_SIZE(RtpReceiverStartInfo),  CXX_SIZE(RtpSendStats),           CXX_SIZE(RtpReceiveStats),
  };
  for (const auto& [what, v] : cxx) EXPECT_EQ(v, want.at(what)) << what;
}

// Builds the transmitter parameters the tests share. The four ports differ so that a swapped pair
// shows up: with mode 2, 5000 and 5001 become the remote RTP and RTCP ports of the video, 5002 and
// 5003 those of the audio. The rest of the record is zero, so multicast is off.
RtpTransmitterParams tx_params(uint32_t mode, uint32_t preset) {
  RtpTransmitterParams p{};
  snprintf(p.address, sizeof p.address, "%s", "192.0.2.7");
  p.video_bps = 3000000;
  p.ports[0] = 5000;
  p.ports[1] = 5001;
  p.ports[2] = 5002;
  p.ports[3] = 5003;
  p.mode = mode;
  p.qos_preset = preset;
  p.log_level = 5;
  p.test_mode = 2;
  return p;
}

// One row of expectations, used for both the transmitter and the receiver. The tests index q up to
// QMODE_NUM, so q needs at least that many entries, in the library's switch order.
struct PresetCase {
  const char* what;
  uint32_t preset;
  uint32_t q[6];  // ARQ FEC ARC shaper sync PPR
  uint8_t fec_mode;
  uint32_t buftime;
  uint32_t shp_ref_del, reorder_num, snd_opt, fix_mfrm_num;
  float shp_turbo;
};

// The defaults the table rows leave alone.
tulo_cnf_t defaults() {
  // The record is zeroed first, so a field that the library's default function does not write
  // reads as 0 here and not as stack contents.
  tulo_cnf_t d;
  memset(&d, 0, sizeof d);
  tulo_lib_main_set_default(&d);
  return d;
}

class TxPreset : public ::testing::TestWithParam<PresetCase> {};

// Every preset gives the same fields in every mode.
TEST_P(TxPreset, FillsTheQosFields) {
  const PresetCase& c = GetParam();
  RtpTransmitter tx;
  tx.log_folder = "/tmp/logs";
  // Mode 5 is the one of these that leaves the default ports in place (see the mode cases below);
  // it is included to show that the QoS fields do not depend on the media setup.
  for (uint32_t mode : {0u, 1u, 2u, 5u}) {
    SCOPED_TRACE(mode);
    const RtpTransmitterParams p = tx_params(mode, c.preset);
    // Left uninitialised on purpose of the check: the fill function has to write each field
    // compared below by itself and cannot lean on a cleared record.
    tulo_cnf_t cnf;
    rtp_transmitter_fill_cnf(&tx, &p, &cnf);
    for (uint32_t i = 0; i < QMODE_NUM; i++) EXPECT_EQ(cnf.qosconf[i], c.q[i]) << "switch " << i;
    EXPECT_EQ(cnf.fec_mode, c.fec_mode);
    EXPECT_EQ(cnf.buftime, c.buftime);
    EXPECT_EQ(cnf.shp_ref_del, c.shp_ref_del);
    EXPECT_EQ(cnf.reorder_num, c.reorder_num);
    EXPECT_EQ(cnf.snd_opt, c.snd_opt);
    EXPECT_EQ(cnf.fix_mfrm_num, c.fix_mfrm_num);
    EXPECT_FLOAT_EQ(cnf.shp_turbo, c.shp_turbo);
  }
}

// Has to stand above the case tables. Objects at namespace scope in one source file are
// initialised in order of definition, so a table placed before D would copy zeros instead of the
// library's defaults.
const tulo_cnf_t D = defaults();
// A D. value means that the preset leaves the library's default alone; a literal means that the
// preset sets the field. Preset 2, for example, turns on everything but ARC, with a buffer time of
// 150, a shaper reference delay of 0, a reorder number of 1 and fix_mfrm_num 3, and keeps the
// default snd_opt and shp_turbo.
const PresetCase TX_PRESET_CASES[] = {
    {"preset 0 plain RTP", 0, {0, 0, 0, 0, 0, 1}, 1, 0, D.shp_ref_del, D.reorder_num, D.snd_opt, D.fix_mfrm_num,
     D.shp_turbo},
    {"preset 1 FEC and shaper", 1, {0, 1, 0, 1, 0, 1}, 0, 80, 0, 1, 6, D.fix_mfrm_num, D.shp_turbo},
    {"preset 2 FEC ARQ shaper sync", 2, {1, 1, 0, 1, 1, 1}, 1, 150, 0, 1, D.snd_opt, 3, D.shp_turbo},
    {"preset 3 fast shaper", 3, {0, 1, 0, 1, 0, 1}, 0, 200, D.shp_ref_del, D.reorder_num, D.snd_opt, D.fix_mfrm_num,
     100.0f},
    {"preset 7 every switch on", 7, {1, 1, 1, 1, 1, 1}, 1, 0, D.shp_ref_del, D.reorder_num, D.snd_opt,
     D.fix_mfrm_num, D.shp_turbo},
};
INSTANTIATE_TEST_SUITE_P(Presets, TxPreset, ::testing::ValuesIn(TX_PRESET_CASES), testsupport::name_by_what{});

// Runs the same kind of row through the receiver. One mode is enough here, and the preset must
// also come back in the start information.
class RxPreset : public ::testing::TestWithParam<PresetCase> {};

TEST_P(RxPreset, FillsTheQosFields) {
  const PresetCase& c = GetParam();
  RtpReceiver rx;
  RtpReceiverParams p{};
  p.multicast = 1;  // no port search
  p.mode = 1;
  p.qos_preset = c.preset;
  tulo_cnf_t cnf;
  RtpReceiverStartInfo info{};
  // Unlike the transmitter's fill function this one can fail, because it may have to search for
  // free ports, so its result is asserted before cnf is read.
  ASSERT_TRUE(rtp_receiver_fill_cnf(&rx, &p, &cnf, &info));
  for (uint32_t i = 0; i < QMODE_NUM; i++) EXPECT_EQ(cnf.qosconf[i], c.q[i]) << "switch " << i;
  EXPECT_EQ(cnf.fec_mode, c.fec_mode);
  EXPECT_EQ(cnf.buftime, c.buftime);
  EXPECT_EQ(cnf.shp_ref_del, c.shp_ref_del);
  EXPECT_EQ(cnf.reorder_num, c.reorder_num);
  EXPECT_EQ(cnf.snd_opt, c.snd_opt);
  EXPECT_EQ(cnf.fix_mfrm_num, c.fix_mfrm_num);
  EXPECT_EQ(info.qos_preset, c.preset);
}

// The receiver does not share the transmitter's numbers. The buffer time is 80 instead of 0 for
// preset 0, 250 instead of 150 for preset 2 and 100 instead of 200 for preset 3, and preset 3 has
// neither the shaper switch nor the raised shp_turbo. A change to one side's table therefore does
// not carry over to the other.
const PresetCase RX_PRESET_CASES[] = {
    {"preset 0 plain RTP", 0, {0, 0, 0, 0, 0, 1}, 1, 80, D.shp_ref_del, D.reorder_num, D.snd_opt, D.fix_mfrm_num,
     D.shp_turbo},
    {"preset 1 FEC and shaper", 1, {0, 1, 0, 1, 0, 1}, 0, 80, 0, 1, 6, D.fix_mfrm_num, D.shp_turbo},
    {"preset 2 FEC ARQ shaper sync", 2, {1, 1, 0, 1, 1, 1}, 1, 250, 0, 1, D.snd_opt, 3, D.shp_turbo},
    {"preset 3 FEC only", 3, {0, 1, 0, 0, 0, 1}, 0, 100, D.shp_ref_del, D.reorder_num, D.snd_opt, D.fix_mfrm_num,
     D.shp_turbo},
    {"preset 9 every switch on", 9, {1, 1, 1, 1, 1, 1}, 1, 80, D.shp_ref_del, D.reorder_num, D.snd_opt,
     D.fix_mfrm_num, D.shp_turbo},
};
INSTANTIATE_TEST_SUITE_P(Presets, RxPreset, ::testing::ValuesIn(RX_PRESET_CASES), testsupport::name_by_what{});

// One row gives the complete media setup of a mode. Both rows of m are compared whatever n_media
// is, so with a single media the second row must hold the library's defaults.
struct ModeCase {
  const char* what;
  uint32_t mode;
  uint8_t n_media;
  // type, codec, local RTP, remote RTP, local RTCP, remote RTCP of media 0 and 1
  int32_t m[2][6];
  // The index depends on the mode alone, not on n_media: mode 1 sets up one media, yet its audio
  // index is 1. In mode 0 the audio moves to media 0 and the video has none.
  int32_t video_push, audio_push;  // media index of each push, -1 none
};

class TxMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TxMode, SetsUpTheMedia) {
  const ModeCase& c = GetParam();
  RtpTransmitter tx;
  const RtpTransmitterParams p = tx_params(c.mode, 0);
  tulo_cnf_t cnf;
  rtp_transmitter_fill_cnf(&tx, &p, &cnf);
  EXPECT_EQ(cnf.n_media, c.n_media);
  // Goes past n_media when that is 1, which proves that the fill function leaves the unused entry
  // at its defaults.
  for (uint8_t m = 0; m < 2; m++) {
    EXPECT_EQ(cnf.media[m].type, c.m[m][0]) << "media " << int(m);
    EXPECT_EQ(cnf.media[m].codec, c.m[m][1]) << "media " << int(m);
    EXPECT_EQ(cnf.local_port[m], c.m[m][2]) << "media " << int(m);
    EXPECT_EQ(cnf.remote_port[m], c.m[m][3]) << "media " << int(m);
    EXPECT_EQ(cnf.rtcp_local_port[m], c.m[m][4]) << "media " << int(m);
    EXPECT_EQ(cnf.rtcp_remote_port[m], c.m[m][5]) << "media " << int(m);
  }
  EXPECT_EQ(rtp_transmitter_video_media(c.mode), c.video_push);
  EXPECT_EQ(rtp_transmitter_audio_media(c.mode), c.audio_push);
  // The fields every mode sets.
  EXPECT_EQ(cnf.frame_intval, 33367u);
  EXPECT_EQ(cnf.video_bps, 3000000u);
  EXPECT_EQ(cnf.log_level, 5);
  EXPECT_EQ(cnf.testmode, 2);
  EXPECT_EQ(cnf.log_intval, 10);
  EXPECT_EQ(cnf.bl_remote, 1u);
  EXPECT_EQ(cnf.flg_snd_rcv, 1u);
  // The library hands this pointer back as the first argument of the event function, which is how
  // RtpTransmitter_OnLibEvent finds its object. The object must therefore outlive the instance
  // started with this configuration.
  EXPECT_EQ(cnf.usr_cb_ctx, &tx);
  EXPECT_EQ(cnf.usr_cb, &RtpTransmitter_OnLibEvent);
  EXPECT_STREQ(cnf.cid0_addr, "192.0.2.7");
}

// Defined above the mode table for the same reason as D: the table reads it while it is being
// initialised.
const tulo_cnf_t DP = [] {
  tulo_cnf_t d = defaults();
  return d;
}();
constexpr int32_t A = TULO_MEDIA_AUDIO, V = TULO_MEDIA_VIDEO, AAC = TULO_CODEC_AAC, H264 = TULO_CODEC_H264;
// The remote ports come from tx_params and the local ones are 0 for a media the mode sets up. In
// mode 0 the audio sits on media 0 but still takes ports[2] and ports[3], hence 5002 and 5003 and
// not 5000 and 5001. Mode 5 changes no port at all.
const ModeCase TX_MODE_CASES[] = {
    {"mode 0 audio only on media 0", 0, 1, {{A, AAC, 0, 5002, 0, 5003}, {A, AAC, DP.local_port[1],
     DP.remote_port[1], DP.rtcp_local_port[1], DP.rtcp_remote_port[1]}}, -1, 0},
    {"mode 1 video only", 1, 1, {{V, H264, 0, 5000, 0, 5001}, {A, AAC, DP.local_port[1], DP.remote_port[1],
     DP.rtcp_local_port[1], DP.rtcp_remote_port[1]}}, 0, 1},
    {"mode 2 video then audio", 2, 2, {{V, H264, 0, 5000, 0, 5001}, {A, AAC, 0, 5002, 0, 5003}}, 0, 1},
    {"mode 5 keeps the defaults", 5, 1, {{V, H264, DP.local_port[0], DP.remote_port[0], DP.rtcp_local_port[0],
     DP.rtcp_remote_port[0]}, {A, AAC, DP.local_port[1], DP.remote_port[1], DP.rtcp_local_port[1],
     DP.rtcp_remote_port[1]}}, 0, 1},
};
INSTANTIATE_TEST_SUITE_P(Modes, TxMode, ::testing::ValuesIn(TX_MODE_CASES), testsupport::name_by_what{});

TEST(RtpTransmitterCnf, MulticastAddressAndLogNames) {
  RtpTransmitter tx;
  tx.log_folder = std::string(300, 'd');
  RtpTransmitterParams p = tx_params(1, 0);
  // Fills the terminator's place too. The copy has to stop at the field's 50 bytes and add its own
  // terminator, or the string comparison below would run on into whatever follows.
  memset(p.address, 'a', sizeof p.address);  // 50 characters, no terminator
  // A nonzero value sends the address to cid0_mcast_addr instead of cid0_addr.
  p.multicast = 3;
  tulo_cnf_t cnf;
  rtp_transmitter_fill_cnf(&tx, &p, &cnf);
  EXPECT_EQ(std::string(cnf.cid0_mcast_addr), std::string(50, 'a'));
  EXPECT_STREQ(cnf.cid0_addr, "127.0.0.1") << "the unicast address keeps its default";
  EXPECT_EQ(std::string(cnf.log_dir), std::string(255, 'd')) << "cut to 255 characters";
  // The time of day varies from run to run, so only the length and the fixed first 8 characters
  // can be compared.
  ASSERT_EQ(strlen(cnf.log_prefix), strlen("tulo_tx_HH-MM-SS"));
  EXPECT_EQ(std::string(cnf.log_prefix, 8), "tulo_tx_");
}

TEST(RtpReceiverCnf, ModesFillTheStartInformation) {
  RtpReceiver rx;
  RtpReceiverParams p{};
  // With multicast set there is no port search, so the ports given here are used as they are and
  // the checks can expect exact numbers.
  p.multicast = 1;
  p.ports[0] = 6000;
  p.ports[1] = 6001;
  p.ports[2] = 6002;
  p.ports[3] = 6003;
  p.mode = 2;
  p.qos_preset = 1;
  tulo_cnf_t cnf;
  RtpReceiverStartInfo info{};
  ASSERT_TRUE(rtp_receiver_fill_cnf(&rx, &p, &cnf, &info));
  EXPECT_EQ(cnf.n_media, 2);
  EXPECT_EQ(cnf.flg_snd_rcv, 2u);
  EXPECT_EQ(cnf.bl_enc_flag, 1u);
  EXPECT_EQ(cnf.media[0].type, TULO_MEDIA_VIDEO);
  // The receiver uses the parameters as local ports, where the transmitter uses them as remote
  // ones: 6000 and 6001 for the video, 6002 and 6003 for the audio.
  EXPECT_EQ(cnf.local_port[0], 6000);
  EXPECT_EQ(cnf.rtcp_local_port[0], 6001);
  EXPECT_EQ(cnf.remote_port[0], 0);
  EXPECT_EQ(cnf.rtcp_remote_port[0], -2) << "the peer is learned";
  EXPECT_EQ(cnf.media[1].type, TULO_MEDIA_AUDIO);
  EXPECT_EQ(cnf.local_port[1], 6002);
  EXPECT_EQ(cnf.rtcp_local_port[1], 6003);
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(info.ports[i], 6000 + i);
  EXPECT_EQ(info.mode, 2u);

  // Mode 5: only mode and preset are written.
  RtpReceiverStartInfo untouched;
  // A byte pattern instead of zeros makes a missing write visible: a port that the call leaves
  // alone still reads 0xABABABAB, while a port written as 0 would not.
  memset(&untouched, 0xAB, sizeof untouched);
  p.mode = 5;
  ASSERT_TRUE(rtp_receiver_fill_cnf(&rx, &p, &cnf, &untouched));
  EXPECT_EQ(untouched.ports[0], 0xABABABABu);
  EXPECT_EQ(untouched.mode, 5u);
  EXPECT_EQ(untouched.qos_preset, 1u);
}

// Here multicast is 0, so the ports come from the search. Audio keeps its places 2 and 3 in the
// start information even though it is media 0 in the configuration.
TEST(RtpReceiverCnf, Mode0FindsTwoFreePortsForAudio) {
  RtpReceiver rx;
  RtpReceiverParams p{};
  p.mode = 0;
  tulo_cnf_t cnf;
  RtpReceiverStartInfo info;
  memset(&info, 0xAB, sizeof info);
  ASSERT_TRUE(rtp_receiver_fill_cnf(&rx, &p, &cnf, &info));
  EXPECT_EQ(info.ports[0], 0xABABABABu) << "absent media untouched";
  // The range is half open: RTP_IF_PORT_FIRST can be returned, RTP_IF_PORT_END cannot. The two
  // ports come in ascending order, the RTP port first.
  EXPECT_GE(info.ports[2], RTP_IF_PORT_FIRST);
  EXPECT_GT(info.ports[3], info.ports[2]);
  EXPECT_LT(info.ports[3], RTP_IF_PORT_END);
  EXPECT_EQ(cnf.media[0].type, TULO_MEDIA_AUDIO);
  // The port reported to the host must be the very one the library will bind, otherwise the host
  // would announce a port on which nobody listens.
  EXPECT_EQ(cnf.local_port[0], static_cast<int32_t>(info.ports[2]));
}

// A Start refused before its port search still fills the start
// information, as every failed Start does: the requested mode and preset,
// every port 0.
TEST(RtpReceiverStart, RefusedStartFillsTheStartInformation) {
  // Each row breaks one rule and keeps the other, so the expected line on stderr shows which check
  // refused the Start.
  struct Case {
    const char* what;
    uint32_t test_mode;
    size_t folder_size;  // 0: the default folder
    const char* line;
  };
  const Case cases[] = {
      {"test_mode 5", 5, 0, "RtpReceiver_Start: test_mode 5 is not 0 (normal) or 4294967295"},
      {"log folder of 399 characters", 0, 399, "RtpReceiver_Start: log folder of 399 characters refused: at most 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RtpCallbackTable t{};
    void* rx = nullptr;
    ASSERT_TRUE(RtpReceiver_Create(&rx, &t));
    if (c.folder_size != 0) {
      // The prefix "/tmp/" has 5 characters, so a folder_size of 399 takes 394 times 'f'.
      // SetLogFolder accepts the long name; the limit of 255 is applied in Start.
      const std::string folder = "/tmp/" + std::string(c.folder_size - 5, 'f');
      ASSERT_TRUE(RtpReceiver_SetLogFolder(rx, folder.c_str()));
    }
    RtpReceiverParams p{};
    p.mode = 2;
    p.qos_preset = 3;
    p.test_mode = c.test_mode;
    RtpReceiverStartInfo info;
    // The pattern proves that the zeros found afterwards were written by the failed Start and were
    // not there before.
    memset(&info, 0xAB, sizeof info);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(RtpReceiver_Start(rx, &p, &info));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(info.ports[i], 0u) << i;
    EXPECT_EQ(info.mode, 2u);
    EXPECT_EQ(info.qos_preset, 3u);
    // A null handle means that no library instance was left behind. The object itself stays valid
    // after the refusal and is still deleted normally.
    EXPECT_EQ(static_cast<RtpReceiver*>(rx)->handle.load(), nullptr);
    EXPECT_TRUE(RtpReceiver_Delete(rx));
  }
}

// Every port of the search's range but one held: a Start that needs two
// or four finds too few, returns false before any instance starts and
// leaves every port of the start information zero. The ports are bound in
// a network namespace of this test's own.
TEST(RtpReceiverStart, FewerFreePortsThanNeededFailsWithPortsZeroed) {
  SKEIN_TEST_IN_OWN_NETNS();
  const uint32_t span = RTP_IF_PORT_END - RTP_IF_PORT_FIRST;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // One socket per held port is needed, with 256 descriptors to spare for whatever else the
  // process has open. The hard limit cannot be raised by an ordinary process, so a lower one skips
  // the test.
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < span + 256) GTEST_SKIP() << "too few descriptors";
  const rlim_t old_cur = lim.rlim_cur;
  // Only the soft limit is raised, and only when it is too low. The old value is kept and put back
  // at the end, since the limit applies to the whole process and so to later tests as well.
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur < span + 256) {
    lim.rlim_cur = span + 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  std::vector<int> held;
  // Stops one short of the last port, so RTP_IF_PORT_END - 1 is the single free port of the range.
  for (uint32_t port = RTP_IF_PORT_FIRST; port < RTP_IF_PORT_END - 1; port++) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    held.push_back(fd);
  }
  RtpCallbackTable t{};
  void* rx = nullptr;
  ASSERT_TRUE(RtpReceiver_Create(&rx, &t));
  for (uint32_t mode : {0u, 1u, 2u}) {
    SCOPED_TRACE(mode);
    RtpReceiverParams p{};
    p.mode = mode;
    // This value passes the test_mode check, and multicast stays 0, so the Start gets as far as
    // the port search and fails there.
    p.test_mode = 0xFFFFFFFFu;
    RtpReceiverStartInfo info;
    memset(&info, 0xAB, sizeof info);
    EXPECT_FALSE(RtpReceiver_Start(rx, &p, &info));
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(info.ports[i], 0u) << i;
    EXPECT_EQ(static_cast<RtpReceiver*>(rx)->handle.load(), nullptr);
  }
  // One more port free: two are found again.
  close(held.back());
  held.pop_back();
  uint32_t two[2] = {0, 0};
  EXPECT_EQ(tulo_find_free_ports(two, 2), 1);
  EXPECT_EQ(two[1], RTP_IF_PORT_END - 1);
  EXPECT_TRUE(RtpReceiver_Delete(rx));
  for (int fd : held) close(fd);
  lim.rlim_cur = old_cur;
  setrlimit(RLIMIT_NOFILE, &lim);
}

// ---- event adapters ----

struct Calls {
  // Records what the callbacks received: one counter for each slot, the last number passed, copies
  // of the statistics and the user pointer. A test clears it by assigning Calls{} before it sends
  // an event.
  int rate = 0, intra = 0, frame0 = 0, frame1 = 0, rstats = 0, sstats = 0, notice = 0;
  uint32_t last_word = 0;
  RtpSendStats send{};
  RtpReceiveStats recv{};
  void* user = nullptr;
};
// Global because the callbacks are plain function pointers: a lambda converts to one only if it
// captures nothing, so it cannot reach a test's local variables.
Calls g_calls;

// Fills each slot that is valid for one kind of object. The frame slots of the receiver share
// their storage with the rate and intra slots of the transmitter, so only one pair may be set;
// assigning both would overwrite the first.
RtpCallbackTable full_table(bool receiver) {
  RtpCallbackTable t{};
  if (receiver) {
    t.on_frame0 = [](const uint8_t*, uint32_t size, uint32_t, void* u) {
      g_calls.frame0++;
      g_calls.last_word = size;
      g_calls.user = u;
    };
    t.on_frame1 = [](const uint8_t*, uint32_t size, uint32_t, void* u) {
      g_calls.frame1++;
      g_calls.last_word = size;
      g_calls.user = u;
    };
  } else {
    t.on_encoder_rate = [](uint32_t bps, void* u) {
      g_calls.rate++;
      g_calls.last_word = bps;
      g_calls.user = u;
    };
    t.on_intra_request = [](void* u) {
      g_calls.intra++;
      g_calls.user = u;
    };
  }
  t.on_receive_stats = [](const RtpReceiveStats* s, void* u) {
    g_calls.rstats++;
    // Copied by value, so that the test can read the numbers after the callback has returned
    // without depending on how long the record behind the pointer lives.
    g_calls.recv = *s;
    g_calls.user = u;
  };
  t.on_send_stats = [](const RtpSendStats* s, void* u) {
    g_calls.sstats++;
    g_calls.send = *s;
    g_calls.user = u;
  };
  t.on_notice = [](uint32_t code, void* u) {
    g_calls.notice++;
    g_calls.last_word = code;
    g_calls.user = u;
  };
  t.reserved = [] { ADD_FAILURE() << "slot 5 is never called"; };
  t.user = &g_calls;
  return t;
}

// The expected slot is given as a pointer to a member of Calls, so one test body can check any
// counter. The event ids are plain numbers, which pins the values the library uses.
struct AdapterCase {
  const char* what;
  bool receiver;
  uint32_t ev;
  uint8_t media;
  int Calls::*counter;  // null: nothing is called
};

class Adapter : public ::testing::TestWithParam<AdapterCase> {};

TEST_P(Adapter, MapsTheEventOntoItsSlot) {
  const AdapterCase& c = GetParam();
  // Event data large enough for any id: 40 bytes of statistics, a frame
  // record that asks for delivery.
  alignas(8) uint8_t data[40] = {};
  const uint32_t word = 0x07000080;
  // Puts a known number where an event that carries a single 32-bit value has its data. For a
  // frame event the whole record is copied over it below.
  memcpy(data, &word, 4);
  // The record must carry a real pointer and size. Its drop field stays 0 from the initialiser,
  // which asks for delivery. The frame bytes are static, so the pointer copied into data stays
  // valid after this block.
  if (c.ev == TULIB_EV_RCV_FRAME) {
    tulib_ev_rcv_frame_t f{};
    static const uint8_t frame[3] = {1, 2, 3};
    f.data = frame;
    f.size = 3;
    memcpy(data, &f, sizeof f);
  }
  // An intra request carries no data, so the adapter must act on it with a length of 0.
  const uint32_t len = c.ev == TULIB_EV_IFRAME_REQ ? 0 : sizeof data;
  // The first pass leaves each slot null and must neither call nor crash; the second fills them
  // and expects the call.
  for (bool with_slots : {false, true}) {
    g_calls = Calls{};
    RtpTransmitter tx;
    RtpReceiver rx;
    RtpCallbackTable t = with_slots ? full_table(c.receiver) : RtpCallbackTable{};
    if (!with_slots) t.user = &g_calls;
    if (c.receiver) {
      rx.cb = t;
      RtpReceiver_OnLibEvent(&rx, c.ev, data, len, c.media);
    } else {
      tx.cb = t;
      RtpTransmitter_OnLibEvent(&tx, c.ev, data, len, c.media);
    }
    // The sum over all counters catches a call into a wrong slot, which the expected counter alone
    // would not show.
    const int total = g_calls.rate + g_calls.intra + g_calls.frame0 + g_calls.frame1 + g_calls.rstats +
                      g_calls.sstats + g_calls.notice;
    if (!with_slots || c.counter == nullptr) {
      EXPECT_EQ(total, 0) << (with_slots ? "dropped" : "a null slot is skipped");
    } else {
      EXPECT_EQ(g_calls.*(c.counter), 1);
      EXPECT_EQ(total, 1);
      EXPECT_EQ(g_calls.user, &g_calls) << "the table's user pointer";
    }
  }
}

// The dropped rows matter because of the shared slots. If event 8 were passed on by a receiver, it
// would call on_frame0 through the signature of on_encoder_rate, with the wrong arguments.
const AdapterCase ADAPTER_CASES[] = {
    {"tx 4 frame dropped", false, 4, 0, nullptr},
    {"tx 5 receive statistics", false, 5, 0, &Calls::rstats},
    {"tx 6 send statistics", false, 6, 0, &Calls::sstats},
    {"tx 7 notice", false, 7, 0, &Calls::notice},
    {"tx 8 encoder rate", false, 8, 0, &Calls::rate},
    {"tx 9 intra request", false, 9, 0, &Calls::intra},
    {"tx 10 SRTP key request dropped", false, 10, 0, nullptr},
    {"tx 11 RR information dropped", false, 11, 0, nullptr},
    {"tx 12 rate report dropped", false, 12, 0, nullptr},
    {"tx 13 sync information dropped", false, 13, 0, nullptr},
    {"rx 4 frame of media 0", true, 4, 0, &Calls::frame0},
    {"rx 4 frame of media 1", true, 4, 1, &Calls::frame1},
    {"rx 4 frame of media 2 dropped", true, 4, 2, nullptr},
    {"rx 5 receive statistics", true, 5, 0, &Calls::rstats},
    {"rx 6 send statistics", true, 6, 0, &Calls::sstats},
    {"rx 7 notice", true, 7, 0, &Calls::notice},
    {"rx 8 encoder rate dropped", true, 8, 0, nullptr},
    {"rx 9 intra request dropped", true, 9, 0, nullptr},
    {"rx 10 dropped", true, 10, 0, nullptr},
    {"rx 11 dropped", true, 11, 0, nullptr},
    {"rx 12 dropped", true, 12, 0, nullptr},
    {"rx 13 dropped", true, 13, 0, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Events, Adapter, ::testing::ValuesIn(ADAPTER_CASES), testsupport::name_by_what{});

// The rates an Update takes as echoes: the latest RTP_TX_TOLD_MAX distinct
// ones told (a rate told again is the newest again), and what an Update
// that moved the ceiling set aside comes back, behind what was told since,
// when the library refused it.
TEST(RtpTxRatesTold, KeepsTheLatestDistinctRatesAndPutsBackWhatAMoveSetAside) {
  rtp_tx_rates_told_t told;
  // Fills the list exactly: 8000, 16000 and so on up to RTP_TX_TOLD_MAX times 8000. Telling 8000
  // again makes 16000 the oldest, so the next new rate pushes out 16000 and not 8000.
  for (uint32_t i = 1; i <= RTP_TX_TOLD_MAX; i++) told.add(i * 8000);
  told.add(8000);  // the oldest told again: now the newest
  told.add(8000 * (RTP_TX_TOLD_MAX + 1));
  EXPECT_TRUE(told.has(8000));
  EXPECT_FALSE(told.has(16000)) << "the oldest left for the new one";
  EXPECT_TRUE(told.has(8000 * (RTP_TX_TOLD_MAX + 1)));
  // Rates are matched exactly; 8001 is not taken for 8000.
  EXPECT_FALSE(told.has(8001));

  // Returns the stored rates and empties the list in one step, so the caller can hand them to
  // restore if the library refuses the move.
  const rtp_tx_told_list_t before = told.forget();
  EXPECT_FALSE(told.has(8000)) << "set aside by a move";
  // Not a multiple of 8000, so it cannot coincide with a rate told earlier.
  told.add(1000008);  // told meanwhile, under the new ceiling
  // The list set aside is full, and one rate was told since, so one has to go. The oldest of the
  // returned rates is 24000, because 8000 was renewed and 16000 had already left; the newer
  // 1000008 stays.
  told.restore(before);
  EXPECT_TRUE(told.has(8000));
  EXPECT_TRUE(told.has(1000008)) << "what was told since stays";
  EXPECT_FALSE(told.has(24000)) << "and is newer than what came back";
  told.clear();
  EXPECT_FALSE(told.has(1000008));
}

TEST(Adapter, StatisticsRecordsCarryTheLibraryValues) {
  // Event 6: five u32, then decoder loss, IP loss, frame rate.
  struct {
    uint32_t u[5];
    float f[3];
  } snd{{1000, 200, 30, 4000, 5555}, {0.25f, 0.5f, 29.97f}};
  g_calls = Calls{};
  RtpTransmitter tx;
  tx.cb = full_table(false);
  // Set directly, as no Start runs here. The adapter needs the mode to tell which medium a media
  // index stands for: in mode 2, media 0 is video and media 1 is audio.
  tx.params.mode = RTP_MODE_VIDEO_AUDIO;
  RtpTransmitter_OnLibEvent(&tx, TULIB_EV_SND_INFO, &snd, sizeof snd, 0);
  EXPECT_EQ(g_calls.send.send_bps, 1000u);
  EXPECT_EQ(g_calls.send.target_bps, 4000u);
  EXPECT_EQ(g_calls.send.rtt_us, 5555u);
  EXPECT_FLOAT_EQ(g_calls.send.decoder_loss, 0.25f);
  EXPECT_FLOAT_EQ(g_calls.send.ip_loss, 0.5f);
  // Media 0 of mode 2 is the video; no RTCP heard from the receiver yet.
  EXPECT_EQ(g_calls.send.medium, RTP_MEDIUM_VIDEO) << "the frame rate is not passed on";
  EXPECT_EQ(g_calls.send.reports, 0u);
  const uint32_t first = TULIB_NOTICE_FIRST_PKT;
  // The first-packet notice for media 1 is what turns its reports field from 0 to 1. The state is
  // kept per media, which the later event for media 0 shows by still giving 0.
  RtpTransmitter_OnLibEvent(&tx, TULIB_EV_NOTICE, const_cast<uint32_t*>(&first), 4, 1);
  RtpTransmitter_OnLibEvent(&tx, TULIB_EV_SND_INFO, &snd, sizeof snd, 1);
  EXPECT_EQ(g_calls.send.medium, RTP_MEDIUM_AUDIO);
  EXPECT_EQ(g_calls.send.reports, 1u) << "media 1 heard its receiver";
  RtpTransmitter_OnLibEvent(&tx, TULIB_EV_SND_INFO, &snd, sizeof snd, 0);
  EXPECT_EQ(g_calls.send.reports, 0u) << "media 0 did not";

  // Event 5: decoder loss before IP loss in the library's record.
  struct {
    uint32_t u[5];
    float f[4];
    uint32_t dst;
  } rcv{{9, 8, 7, 6, 5}, {0.125f, 0.375f, 0.0625f, 25.0f}, 0};
  // The fields have to be copied one by one: the library's record has decoder loss before IP loss,
  // but RtpReceiveStats has ip_loss at offset 20 and decoder_loss at 24. A plain copy of the bytes
  // would swap 0.125 and 0.375.
  RtpTransmitter_OnLibEvent(&tx, TULIB_EV_RCV_INFO, &rcv, sizeof rcv, 0);
  EXPECT_EQ(g_calls.recv.receive_bps, 9u);
  EXPECT_EQ(g_calls.recv.rtt_us, 5u);
  EXPECT_FLOAT_EQ(g_calls.recv.decoder_loss, 0.125f);
  EXPECT_FLOAT_EQ(g_calls.recv.ip_loss, 0.375f);
  EXPECT_FLOAT_EQ(g_calls.recv.send_loss, 0.0625f);
  EXPECT_FLOAT_EQ(g_calls.recv.frame_rate, 25.0f);

  // Short data reaches no slot; a frame marked for dropping is not delivered.
  g_calls = Calls{};
  // Each call is refused for its data alone. 27 bytes end inside the IP loss, which takes bytes 24
  // to 27; 3 bytes are too few for a 32-bit code; and a null pointer is refused although the
  // length says 4.
  RtpTransmitter_OnLibEvent(&tx, TULIB_EV_SND_INFO, &snd, 27, 0);
  RtpTransmitter_OnLibEvent(&tx, TULIB_EV_NOTICE, &snd, 3, 0);
  RtpTransmitter_OnLibEvent(&tx, TULIB_EV_ENC_RATE, nullptr, 4, 0);
  RtpReceiver rx;
  rx.cb = full_table(true);
  tulib_ev_rcv_frame_t f{};
  f.drop = 1;
  RtpReceiver_OnLibEvent(&rx, TULIB_EV_RCV_FRAME, &f, sizeof f, 0);
  EXPECT_EQ(g_calls.sstats + g_calls.notice + g_calls.rate + g_calls.frame0, 0);
}

TEST(Adapter, CallbacksCannotStopDeleteOrPush) {
  // Static, because the callback is a lambda without captures and can use only variables of static
  // lifetime.
  static void* s_tx = nullptr;
  // Start out true, so that a callback that never ran would fail the checks below.
  static bool stop = true, del = true, push = true;
  RtpCallbackTable t{};
  t.on_notice = [](uint32_t, void*) {
    const uint8_t f[4] = {0, 0, 1, 0x65};
    stop = RtpTransmitter_Stop(s_tx);
    // Delete is the telling call of the three: Stop and push also return false on an object that
    // was never started, whereas Delete of such an object succeeds outside a callback, as the last
    // line of the test shows.
    del = RtpTransmitter_Delete(s_tx);
    push = RtpTransmitter_PushEncodedVideoFrame(s_tx, f, 4, 0);
  };
  ASSERT_TRUE(RtpTransmitter_Create(&s_tx, &t));
  const uint32_t code = TULIB_NOTICE_COND_GOOD;
  RtpTransmitter_OnLibEvent(s_tx, TULIB_EV_NOTICE, const_cast<uint32_t*>(&code), 4, 0);
  EXPECT_FALSE(stop);
  EXPECT_FALSE(del);
  EXPECT_FALSE(push);
  EXPECT_FALSE(rtp_if_in_callback()) << "the guard ends with the callback";
  EXPECT_TRUE(RtpTransmitter_Delete(s_tx));
}

// ---- helpers ----

TEST(RtpIfHelpers, BoundedCopiesAndLocalTime) {
  char d[8];
  memset(d, 0, sizeof d);
  // The size passed leaves out the last byte, which stays 0 from the memset and ends the string: 7
  // of the 10 characters fit.
  copy_text_s(d, sizeof d - 1, "abcdefghij", 20);
  EXPECT_STREQ(d, "abcdefg");
  memset(d, 0, sizeof d);
  // The count of 20 is larger than the literal, so the copy has to end at the source's terminator.
  copy_text_s(d, sizeof d - 1, "ab", 20);
  EXPECT_STREQ(d, "ab");
  uint8_t b[4] = {};
  const uint8_t src[6] = {1, 2, 3, 4, 5, 6};
  copy_bytes_s(b, sizeof b, src, sizeof src);
  EXPECT_EQ(b[3], 4);

  std::tm tm{};
  // A marker value: a refused call must not touch the caller's record.
  tm.tm_year = 77;
  std::time_t t = -1;
  EXPECT_EQ(local_time_s(&tm, &t), 22);
  EXPECT_EQ(tm.tm_year, 77) << "left as it was";
  // RTP_IF_TIME_MAX is the first time refused; one second less is the last accepted. Refusals
  // return 22, which is EINVAL on Linux.
  t = static_cast<std::time_t>(RTP_IF_TIME_MAX);
  EXPECT_EQ(local_time_s(&tm, &t), 22);
  t = static_cast<std::time_t>(RTP_IF_TIME_MAX - 1);
  EXPECT_EQ(local_time_s(&tm, &t), 0);
  // The time is still the valid one from above, so the null record is the reason for this refusal.
  EXPECT_EQ(local_time_s(nullptr, &t), 22);
}

TEST(RtpIfHelpers, DefaultLogFolderFollowsLogutilityOutdir) {
  const char* old = getenv("LOGUTILITY_OUTDIR");
  // Copied at once, since the calls to setenv and unsetenv below may invalidate the pointer that
  // getenv returned.
  const std::string saved = old != nullptr ? old : "";
  unsetenv("LOGUTILITY_OUTDIR");
  std::string f = rtp_if_default_log_folder();
  // The date changes daily, so the length and the fixed start are compared instead of the full
  // text.
  ASSERT_EQ(f.size(), strlen("./Logs/YYYY-MM-DD/")) << f;
  EXPECT_EQ(f.rfind("./Logs/", 0), 0u) << f;
  EXPECT_EQ(f.find('\\'), std::string::npos) << f;
  setenv("LOGUTILITY_OUTDIR", "", 1);  // empty: as unset
  EXPECT_EQ(rtp_if_default_log_folder().rfind("./Logs/", 0), 0u);
  setenv("LOGUTILITY_OUTDIR", "/var/tmp/skein", 1);
  f = rtp_if_default_log_folder();
  ASSERT_EQ(f.size(), strlen("/var/tmp/skein/YYYY-MM-DD/")) << f;
  EXPECT_EQ(f.rfind("/var/tmp/skein/", 0), 0u) << f;
  EXPECT_EQ(f.back(), '/');
  // "/var/tmp/skein/" has 15 characters, so the year takes positions 15 to 18 and the dashes of
  // the date stand at 19 and 22.
  EXPECT_TRUE(isdigit(static_cast<unsigned char>(f[15])) && f[19] == '-' && f[22] == '-') << f;
  // Create takes the folder of that moment.
  void* tx = nullptr;
  RtpCallbackTable t{};
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &t));
  EXPECT_EQ(static_cast<RtpTransmitter*>(tx)->log_folder, f);
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  // Tests the pointer, not the saved text, because the text is empty both for an unset variable
  // and for one set to nothing. Only the null check tells them apart.
  if (old != nullptr) {
    setenv("LOGUTILITY_OUTDIR", saved.c_str(), 1);
  } else {
    unsetenv("LOGUTILITY_OUTDIR");
  }
}

TEST(RtpIfHelpers, FreePortSearchSkipsTakenPorts) {
  uint32_t first[1] = {0};
  ASSERT_EQ(tulo_find_free_ports(first, 1), 1);
  // Hold the port the search found: the next search steps over it.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The address stays 0, meaning all local interfaces, so the port is taken for any later bind to
  // it on IPv4.
  a.sin_port = htons(static_cast<uint16_t>(first[0]));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  uint32_t two[2] = {0, 0};
  ASSERT_EQ(tulo_find_free_ports(two, 2), 1);
  EXPECT_NE(two[0], first[0]);
  EXPECT_GT(two[1], two[0]);
  EXPECT_LT(two[1], RTP_IF_PORT_END);
  close(fd);
}

// ---- lifecycle errors without an instance ----

TEST(RtpIfLifecycle, NullArgumentsAndWrongOrder) {
  RtpCallbackTable t{};
  // A marker that is never dereferenced; if a refused Create wrote to *out, the comparison below
  // would fail.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_FALSE(RtpTransmitter_Create(nullptr, &t));
  EXPECT_FALSE(RtpTransmitter_Create(&out, nullptr));
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1)) << "*out untouched";
  EXPECT_FALSE(RtpReceiver_Create(&out, nullptr));
  EXPECT_FALSE(RtpTransmitter_Delete(nullptr));
  EXPECT_FALSE(RtpReceiver_Delete(nullptr));
  EXPECT_FALSE(RtpTransmitter_Start(nullptr, nullptr));
  EXPECT_FALSE(RtpTransmitter_Stop(nullptr));
  EXPECT_FALSE(RtpReceiver_Stop(nullptr));
  EXPECT_FALSE(RtpTransmitter_SetLogFolder(nullptr, "x"));
  EXPECT_FALSE(RtpReceiver_SetLogFolder(nullptr, "x"));
  EXPECT_FALSE(RtpTransmitter_Update(nullptr, nullptr));

  void* tx = nullptr;
  void* rx = nullptr;
  ASSERT_TRUE(RtpTransmitter_Create(&tx, &t));
  ASSERT_TRUE(RtpReceiver_Create(&rx, &t));
  const uint8_t f[5] = {0, 0, 0, 1, 0x65};
  RtpTransmitterParams p = tx_params(2, 0);
  EXPECT_FALSE(RtpTransmitter_Start(tx, nullptr));
  EXPECT_FALSE(RtpTransmitter_SetLogFolder(tx, nullptr));
  EXPECT_FALSE(RtpTransmitter_PushEncodedVideoFrame(tx, f, 5, 0)) << "push before Start";
  EXPECT_FALSE(RtpTransmitter_PushEncodedAudioFrame(tx, f, 5, 0));
  EXPECT_FALSE(RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, f, 5, 0, 2));
  EXPECT_FALSE(RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, f, 5, 0, 0)) << "format 0";
  EXPECT_FALSE(RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, f, 5, 0, 4)) << "format 4";
  EXPECT_FALSE(RtpTransmitter_Update(tx, &p)) << "Update before Start";
  // p asks for 3000000, so a value still at 0 shows that Update checks for a running instance
  // before it stores the parameters.
  EXPECT_EQ(static_cast<RtpTransmitter*>(tx)->params.video_bps, 0u) << "a refused Update changes nothing";
  EXPECT_FALSE(RtpTransmitter_Stop(tx));
  EXPECT_FALSE(RtpTransmitter_Stop(tx)) << "Stop twice";
  RtpReceiverStartInfo info{};
  RtpReceiverParams rp{};
  EXPECT_FALSE(RtpReceiver_Start(rx, nullptr, &info));
  EXPECT_FALSE(RtpReceiver_Start(rx, &rp, nullptr));
  EXPECT_FALSE(RtpReceiver_Stop(rx));
  // One kind of object handed to the other's functions.
  EXPECT_FALSE(RtpTransmitter_Start(rx, &p));
  // A Delete of the wrong kind must leave the object alive: both are still used or deleted through
  // their own functions below.
  EXPECT_FALSE(RtpTransmitter_Delete(rx));
  EXPECT_FALSE(RtpReceiver_Delete(tx));
  EXPECT_FALSE(RtpReceiver_SetLogFolder(tx, "x"));
  EXPECT_TRUE(RtpTransmitter_SetLogFolder(tx, "/tmp/a"));
  EXPECT_EQ(static_cast<RtpTransmitter*>(tx)->log_folder, "/tmp/a");
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  EXPECT_TRUE(RtpReceiver_Delete(rx));
  // Initialize may be repeated, and Shutdown succeeds even when it is called more often than
  // Initialize, here three times against two.
  EXPECT_TRUE(Skein_Initialize());
  EXPECT_TRUE(Skein_Initialize());
  EXPECT_TRUE(Skein_Shutdown());
  EXPECT_TRUE(Skein_Shutdown());
  EXPECT_TRUE(Skein_Shutdown()) << "an unmatched shutdown";
}

}  // namespace
