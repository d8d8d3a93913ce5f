/*
 * Checks how a text configuration file is turned into the fields of a tulo_cnf_t. Most cases start
 * from the library's defaults, write the text to a temporary file, run the real reader on it and
 * look at three things: the result, the fields, and what was printed to stderr. Together they
 * separate bad lines that are reported and passed over, values that end the read at once, and a
 * clash of local ports found only after the last line. The last test calls the line parser
 * directly and passes the reader null arguments and a path it cannot open.
 */
#include "tulo/control/tulo_cnf_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/temp_dir.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace tulo_cnf_file_test {
namespace {

// Zeroes the struct before the library fills it, so a field the library leaves alone reads as 0
// instead of stack garbage.
tulo_cnf_t defaults() {
  tulo_cnf_t cnf{};
  tulo_lib_main_set_default(&cnf);
  return cnf;
}

struct Read {
  int32_t result;
  std::string err;  // log lines and the reader's own prints
};

// Applies text on top of whatever cnf already holds, so a caller can chain reads. It must not be
// called while stderr is being captured, because googletest allows one stderr capture at a time.
Read read_text(const std::string& text, tulo_cnf_t* cnf) {
  // The directory has to outlive the read, since the reader opens the file by its path.
  testsupport::temp_dir dir;
  std::string path = dir.write("tulo.cnf", text);
  testing::internal::CaptureStderr();
  int32_t r = tulo_app_main_config_read_cnffile(path.c_str(), cnf);
  return Read{r, testing::internal::GetCapturedStderr()};
}

// Besides comments, the blank line and the unknown key, the indented testmode line must have no
// effect: a key counts only from the first column.
TEST(CnfFile, CommentsAndUnknownKeysChangeNothing) {
  tulo_cnf_t cnf = defaults();
  const tulo_cnf_t before = cnf;
  Read r = read_text("# n_media = 3\n\nunknown_key = 7\n  testmode = 2\n#cid0_qosconf=000000\n", &cnf);
  EXPECT_EQ(r.result, 1);
  // Comparing the whole struct catches a change to a field that no test names.
  EXPECT_EQ(memcmp(&cnf, &before, sizeof cnf), 0);
}

TEST(CnfFile, TableOfLines) {
  // A line goes through the full reader, and check sees the resulting struct. Some rows pin
  // surprising rules: n_mediax sets n_media, so a key matches by its beginning; a key without '='
  // gives an empty value, read as 0; and a loss ratio of 0.5 becomes 2147483647, which is 0.5 *
  // 4294967295 with the fraction cut off.
  struct Case {
    const char* line;
    void (*check)(const tulo_cnf_t&);
    const char* printed;  // a substring of what the read prints, or null
  } cases[] = {
      {"n_media = 2", [](const tulo_cnf_t& c) { EXPECT_EQ(c.n_media, 2); }, "cnf: n_media='2'"},
      {"n_mediax = 3", [](const tulo_cnf_t& c) { EXPECT_EQ(c.n_media, 3); }, "cnf: n_media='3'"},
      {"testmode=4", [](const tulo_cnf_t& c) { EXPECT_EQ(c.testmode, 4); }, nullptr},
      {"testmode", [](const tulo_cnf_t& c) { EXPECT_EQ(c.testmode, 0); }, "cnf: testmode=''"},
      {"test_loss_ratio = 0.5", [](const tulo_cnf_t& c) { EXPECT_EQ(c.test_loss_ratio, 2147483647u); }, nullptr},
      {"test_loss_ratio = 1.0", [](const tulo_cnf_t& c) { EXPECT_EQ(c.test_loss_ratio, 0u); },
       "invalid parameter of test_loss_ratio 1.000000 [0.0 =< l < 1.0] -> set 0"},
      {"test_loss_ratio = -0.25", [](const tulo_cnf_t& c) { EXPECT_EQ(c.test_loss_ratio, 0u); }, "invalid parameter"},
      {"test_loss_ratio = nan", [](const tulo_cnf_t& c) { EXPECT_EQ(c.test_loss_ratio, 0u); }, "invalid parameter"},
      {"bl_mcu_member = 5", [](const tulo_cnf_t& c) { EXPECT_EQ(c.bl_mcu_member, 1u); }, nullptr},
      {"bl_mcu_member = -1", [](const tulo_cnf_t& c) { EXPECT_EQ(c.bl_mcu_member, 0u); }, nullptr},
      {"tulo_cpuid = 3", [](const tulo_cnf_t& c) { EXPECT_EQ(c.tulo_cpuid, 3); }, nullptr},
      {"enc_video_cpuid = 2", [](const tulo_cnf_t& c) { EXPECT_EQ(c.media[0].enc_cpuid, 2); }, nullptr},
      {"dec_audio_cpuid = 1", [](const tulo_cnf_t& c) { EXPECT_EQ(c.media[1].dec_cpuid, 1); }, nullptr},
      {"enc_video2_cpuid = 5", [](const tulo_cnf_t& c) { EXPECT_EQ(c.media[2].enc_cpuid, 5); }, nullptr},
      {"shmid = 4242", [](const tulo_cnf_t& c) { EXPECT_EQ(c.shmid, 4242u); }, nullptr},
      {"cid0_addr = ::1", [](const tulo_cnf_t& c) {
         EXPECT_STREQ(c.cid0_addr, "::1");
         EXPECT_EQ(c.bl_remote, 0u);
       }, "cnf: cid0_addr='::1'"},
      {"cid0_addr = 10.0.0.2 # peer", [](const tulo_cnf_t& c) {
         // The value ends before the '#', and the blank in front of it is dropped too.
         EXPECT_STREQ(c.cid0_addr, "10.0.0.2");
         EXPECT_EQ(c.bl_remote, 1u);
       }, nullptr},
      {"cid0_addr=127.0.0.1", [](const tulo_cnf_t& c) { EXPECT_EQ(c.bl_remote, 0u); }, nullptr},
      {"cid0_mcast_addr = 239.0.0.9", [](const tulo_cnf_t& c) { EXPECT_STREQ(c.cid0_mcast_addr, "239.0.0.9"); },
       nullptr},
      {"cid0_mcast_ifname = eth0", [](const tulo_cnf_t& c) { EXPECT_STREQ(c.cid0_mcast_ifname, "eth0"); }, nullptr},
      {"cid0_mcast_ifname = abcdefghijklmnop", [](const tulo_cnf_t& c) { EXPECT_STREQ(c.cid0_mcast_ifname, ""); },
       "tulo_app_main_config_read_cnffile_parse_line: parse error 'cid0_mcast_ifname = abcdefghijklmnop"},
      {"cid0_video__local__port=41000", [](const tulo_cnf_t& c) { EXPECT_EQ(c.local_port[0], 41000); }, nullptr},
      {"cid0_audio__remote_port =\t42002", [](const tulo_cnf_t& c) { EXPECT_EQ(c.remote_port[1], 42002); }, nullptr},
      {"cid0_qosv = 4", [](const tulo_cnf_t& c) { EXPECT_EQ(c.qosv, 4u); }, nullptr},
      {"cid0_qosconf = 110111", [](const tulo_cnf_t& c) {
         const uint32_t q[6] = {1, 1, 0, 1, 1, 1};
         for (int i = 0; i < 6; i++) EXPECT_EQ(c.qosconf[i], q[i]) << i;
       }, nullptr},
      {"cid0_qosconf = 1x1x1x", [](const tulo_cnf_t& c) {
         // A character other than '1' switches its entry off; it is not an error.
         const uint32_t q[6] = {1, 0, 1, 0, 1, 0};
         for (int i = 0; i < 6; i++) EXPECT_EQ(c.qosconf[i], q[i]) << i;
       }, nullptr},
      {"cid0_qosconf = 0000001111", [](const tulo_cnf_t& c) {
         // Only the first six characters count, so the four ones after them are ignored. A shorter
         // value, in contrast, is refused.
         for (int i = 0; i < 6; i++) EXPECT_EQ(c.qosconf[i], 0u) << i;
       }, nullptr},
      {"cid0_sig_local__port = 70000", [](const tulo_cnf_t& c) { EXPECT_EQ(c.sig_local_port, 70000 & 0xFFFF); },
       nullptr},
      {"cid0_sig_remote_port = 5060", [](const tulo_cnf_t& c) { EXPECT_EQ(c.sig_remote_port, 5060); }, nullptr},
      {"msg_local_port_begin = 43100", [](const tulo_cnf_t& c) { EXPECT_EQ(c.msg_local_port_begin, 43100u); },
       nullptr},
      {"port_setting_mode = 2", [](const tulo_cnf_t& c) {
         // The mode moves whole groups of ports: the remote ones run from 40016 to 40022, 8 above
         // their defaults of 40008 to 40014, and the message port goes from 43000 to 43026.
         EXPECT_EQ(c.port_setting_mode, 2);
         EXPECT_EQ(c.local_port[3], 40014);
         EXPECT_EQ(c.remote_port[0], 40016);
         EXPECT_EQ(c.remote_port[3], 40022);
         EXPECT_EQ(c.msg_local_port_begin, 43026u);
       }, nullptr},
      {"port_setting_mode = 2000000000", [](const tulo_cnf_t& c) {
         // An out-of-range mode is logged but does not end the read, and the ports keep their
         // defaults.
         EXPECT_EQ(c.port_setting_mode, 0) << "the earlier mode is kept";
         EXPECT_EQ(c.remote_port[3], 40014);
         EXPECT_EQ(c.msg_local_port_begin, 43000u);
       }, "port_setting_mode(2000000000) out of range 0..1732"},
      {"port_setting_mode = -1", [](const tulo_cnf_t& c) { EXPECT_EQ(c.port_setting_mode, 0); },
       "port_setting_mode(-1) out of range"},
  };
  for (const auto& c : cases) {
    tulo_cnf_t cnf = defaults();
    Read r = read_text(std::string(c.line) + "\n", &cnf);
    EXPECT_EQ(r.result, 1) << c.line;
    {
      // The checks run inside lambdas that do not know their row, so the trace adds the
      // configuration line to a failure message. The braces end it before the next check.
      SCOPED_TRACE(c.line);
      c.check(cnf);
    }
    if (c.printed != nullptr) {
      EXPECT_THAT(r.err, HasSubstr(c.printed)) << c.line;
    }
  }
}

// These values make the reader return -1 on the spot. The testmode line added after each one shows
// where reading stopped, and n_media still at its default of 1 shows that a refused count is not
// stored.
TEST(CnfFile, RefusedValuesEndTheRead) {
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"n_media = 5\n", "number of media(5) is bigger than TULO_MEDIA_NUM:4"},
      {"n_media = 260\n", "number of media(260) is bigger"},  // not 4 after an 8-bit store
      {"n_media = -1\n", "number of media(-1)"},
      {"cid0_qosconf = 10101\n", "length of qos value(5) is smaller than QMODE_NUM:6"},
  };
  for (const auto& c : cases) {
    tulo_cnf_t cnf = defaults();
    Read r = read_text(std::string(c.text) + "testmode = 9\n", &cnf);
    EXPECT_EQ(r.result, -1) << c.text;
    EXPECT_THAT(r.err, HasSubstr(c.line)) << c.text;
    EXPECT_EQ(cnf.n_media, 1) << c.text;
    EXPECT_EQ(cnf.testmode, 0) << "lines after the refusal are not read: " << c.text;
  }
}

// Names come from the type in each media record: 1 is video, 0 audio, 2 fecc, and 7 gives
// "unkown". A second video is called video2, but a second audio is again audio. For types 1, 1, 0,
// 0 the keys reach media 0, 1 and 2, and media 3 keeps port 40014.
TEST(CnfFile, MediaNamesFollowTheRecordsTypes) {
  struct Case {
    uint8_t types[4];
    const char* names[4];
  } cases[] = {
      {{1, 1, 0, 0}, {"video", "video2", "audio", "audio"}},
      {{1, 0, 1, 0}, {"video", "audio", "video2", "audio"}},
      {{2, 1, 7, 1}, {"fecc", "video", "unkown", "video2"}},
  };
  for (const auto& c : cases) {
    tulo_cnf_t cnf = defaults();
    std::string text;
    bool first[4];
    for (int m = 0; m < 4; m++) {
      // The types must be in place before the read, which looks the names up in them. n_media
      // stays 1, yet the keys still reach the later records.
      cnf.media[m].type = c.types[m];
      first[m] = true;
      for (int k = 0; k < m; k++) first[m] = first[m] && strcmp(c.names[k], c.names[m]) != 0;
      // One line per distinct name: a second audio line would overwrite the port just given to the
      // first audio media.
      if (first[m]) text += "cid0_" + std::string(c.names[m]) + "__remote_port = " + std::to_string(50000 + m) + "\n";
    }
    Read r = read_text(text, &cnf);
    EXPECT_EQ(r.result, 1);
    for (int m = 0; m < 4; m++) {
      if (first[m]) {
        EXPECT_EQ(cnf.remote_port[m], 50000 + m) << c.names[m];
      } else {
        EXPECT_EQ(cnf.remote_port[m], 40008 + 2 * m) << "a repeated name reaches only its first media";
      }
    }
  }
  // Two audio media: the second is never reached by the audio keys.
  tulo_cnf_t cnf = defaults();
  Read r = read_text("cid0_audio__remote_port = 50001\n", &cnf);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(cnf.remote_port[1], 50001);
  EXPECT_EQ(cnf.remote_port[3], 40014);
}

// The ports are compared once all lines are applied, so unlike a refused value this failure leaves
// the new settings in the caller's struct.
TEST(CnfFile, RepeatedLocalPortsFailAtTheEnd) {
  tulo_cnf_t cnf = defaults();
  Read r = read_text("cid0_video__local__port = 40010\ntestmode = 3\n", &cnf);
  EXPECT_EQ(r.result, -1);
  EXPECT_THAT(r.err, HasSubstr("tulo_app_main_config_read_cnffile: same udp local ports are included:40010"));
  EXPECT_EQ(cnf.local_port[0], 40010) << "every line was applied first";
  EXPECT_EQ(cnf.testmode, 3);

  cnf = defaults();
  r = read_text("cid0_sig_local__port = 40012\n", &cnf);
  EXPECT_EQ(r.result, -1) << "the signalling port counts too";
  cnf = defaults();
  r = read_text("cid0_video__local__port = 105544\n", &cnf);  // 105544 & 0xFFFF = 40008 + 0
  EXPECT_EQ(r.result, 1) << "media 0 only collides with itself";
  // This read continues from the previous struct without a reset, so audio now has the same low 16
  // bits as video: 105544 - 65536 = 40008.
  r = read_text("cid0_audio__local__port = 105544\n", &cnf);
  EXPECT_EQ(r.result, -1) << "low 16 bits compared";
}

// A piece holds at most 255 characters, and the next piece is parsed as a line of its own, so a
// key in the middle of a long line can take effect.
TEST(CnfFile, LongLinesAreReadInPieces) {
  tulo_cnf_t cnf = defaults();
  // 255 characters fill the first piece; the rest of the line is a line.
  Read r = read_text(std::string(255, 'x') + "testmode = 6\n", &cnf);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(cnf.testmode, 6);

  cnf = defaults();
  r = read_text("cid0_addr = " + std::string(300, 'a') + "\n", &cnf);
  EXPECT_EQ(r.result, 1);
  // The key part takes 12 characters, which leaves 243 of the 300 letters. The other 57 form a
  // line with no known key and change nothing.
  EXPECT_EQ(strlen(cnf.cid0_addr), 255u - strlen("cid0_addr = ")) << "the first piece's value";
}

TEST(CnfFile, ParseLineAndMissingArguments) {
  char line[32] = "key =  value#c";
  char value[8];
  EXPECT_EQ(tulo_app_main_config_read_cnffile_parse_line(line, sizeof line, value, sizeof value), 1);
  EXPECT_STREQ(value, "value");
  // Five bytes hold four characters and the terminator, so "value" does not fit and the call fails
  // instead of cutting it short.
  char small[5];
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_app_main_config_read_cnffile_parse_line(line, sizeof line, small, sizeof small), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("tulo_app_main_config_read_cnffile_parse_line: parse error 'key =  value#c'"));
  // There is no terminator within the given size, so the parser has to stop by the size alone; it
  // gives up the last byte, here 'c'.
  char unterminated[4] = {'a', '=', 'b', 'c'};
  EXPECT_EQ(tulo_app_main_config_read_cnffile_parse_line(unterminated, sizeof unterminated, value, sizeof value), 1);
  EXPECT_STREQ(value, "b") << "the line ends at its last byte";

  tulo_cnf_t cnf = defaults();
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_app_main_config_read_cnffile(nullptr, &cnf), -1);
  EXPECT_EQ(tulo_app_main_config_read_cnffile("x", nullptr), -1);
  EXPECT_EQ(tulo_app_main_config_read_cnffile("/nonexistent/dir/tulo.cnf", &cnf), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("tulo_app_main_config_read_cnffile: tulo_cnffile is NULL"));
  EXPECT_THAT(err, HasSubstr("tulo_app_main_config_read_cnffile: tulo_cnf is NULL"));
  EXPECT_THAT(err, HasSubstr("tulo_app_main_config_read_cnffile: cannot open '/nonexistent/dir/tulo.cnf'"));
}

}  // namespace
}  // namespace tulo_cnf_file_test
