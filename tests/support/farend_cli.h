// skein-farend receive as the tests run it: the program on an SDP of the
// test's, senders of the test's own (RTP and RTCP sockets, SRs, a BYE),
// and ffmpeg reading the SDP the far end writes.
//
//   farend_cli::PlainFarend fe;          // one plain video medium
//   ASSERT_TRUE(fe.start()) << fe.log();
//   farend_cli::TestSender snd(0x11112222, 1000);
//   snd.send(fe.port); ... drain(fe.out_fd) ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport::farend_cli {

// Starts path with args, stdout and stderr into `log`, stdin from /dev/null.
pid_t spawn(const std::string& path, std::vector<std::string> args, const std::string& log);
// Exit status after a SIGINT, -1 for a signal, -2 when killed after 20 s.
int interrupt(pid_t pid);

// A UDP socket on ip:port (port 0: any), or -1.
int udp_socket(uint16_t port = 0, const char* ip = "127.0.0.1");
// To 127.0.0.1:port.
void send_to(int fd, uint16_t port, const std::vector<uint8_t>& b);
// 112 bytes of payload type 96 with the marker set: a picture a packet.
std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ts, uint32_t ssrc);
// An SR (RFC 3550 6.4.1) with an SDES CNAME, as a sender sends it: its
// RTP time, packet count and NTP time (seconds and fraction).
std::vector<uint8_t> sr_compound(uint32_t ssrc, uint32_t ts, uint32_t pkt_cnt = 0, uint32_t ntp_sec = 0xE0000000u,
                                 uint32_t ntp_frac = 0);
// An empty RR and a BYE (RFC 3550 6.6) of one SSRC, as a sender ends.
std::vector<uint8_t> bye(uint32_t ssrc);
// Datagrams waiting on fd, read and counted; RTP sequence numbers to *seqs.
size_t drain(int fd, std::vector<uint16_t>* seqs = nullptr);

// What skein-farend hands on: sequence number, timestamp and SSRC.
struct OutPkt {
  uint16_t seq;
  uint32_t ts, ssrc;
};
void drain_out(int fd, std::vector<OutPkt>& got);

// The far end's last line of a medium ("video: ..."), with what it says of
// an idle stream left out: what became of its streams.
std::string last_line(const std::string& log, const char* medium);

// skein-farend receive's options for an SDP, its --bind, output port and
// SDP, and --stats, for 120 s.
std::vector<std::string> receive_args(const std::string& sdp, const std::string& bind, uint16_t out,
                                      const std::string& out_sdp, const std::string& stats);

// skein-farend receive on one plain video medium at a free port, handing
// it on to a socket of the test; the test is the sender. `extra` are more
// options of the command.
struct PlainFarend {
  testsupport::temp_dir d;
  uint16_t port = 0;
  int out_fd = -1;
  uint16_t out = 0;
  pid_t pid = -1;
  std::string stats = "0";  // --stats
  std::vector<std::string> extra;
  std::string log() const;
  bool start();
  ~PlainFarend();
};

// A sender of the tests: its RTP and RTCP sockets (on ip), and what came
// back.
struct TestSender {
  int rtp, rtcp;
  uint32_t ssrc;
  uint16_t seq;
  uint32_t sent = 0;
  size_t reports = 0;  // datagrams at its RTCP socket
  TestSender(uint32_t s, uint16_t first, const char* ip = "127.0.0.1");
  ~TestSender();
  TestSender(const TestSender&) = delete;
  TestSender& operator=(const TestSender&) = delete;
  // One packet, an SR every 50 (with sr).
  void send(uint16_t port, bool sr = true);
};

// skein-farend receive on the SDP skein-send wrote for `media` (its
// ports of video and audio, 0 for a medium it lacks), and ffmpeg on the SDP
// the far end writes, each medium's frames as framemd5 into dir.
struct FfmpegBehindFarend {
  std::string dir;
  uint16_t video = 0, audio = 0;   // the far end's (and skein-send's) ports
  uint16_t out = 0;                // its output's video port; audio at out + 2
  std::string bind = "127.0.0.1";  // the far end's --bind
  std::vector<std::string> ref;    // the test clip's pictures, as ffmpeg decodes them
  pid_t fe = -1, rx = -1;
  explicit FfmpegBehindFarend(std::string d) : dir(std::move(d)) {}
  ~FfmpegBehindFarend();
  // The test clip in dir (its 50 pictures in ref), and free ports for a
  // sender's video and (with audio) audio pairs and for the output: false
  // when either failed.
  bool prepare(bool with_audio);
  // skein-send's SDP for `media` (its files, ports, preset) as dir/send.sdp.
  bool write_sdp(const std::vector<std::string>& media) const;
  // The far end on dir/send.sdp with more options, then ffmpeg once its
  // SDP is there: false when either did not come up (why: its log).
  bool start(const std::vector<std::string>& extra = {});
  // Ends ffmpeg with a BYE once it has read everything and the far end
  // with SIGINT: their exit statuses.
  void end(int* rx_rc, int* fe_rc);
  std::string fe_log() const;
  std::string rx_log() const;
  // last_line of its log.
  std::string last_line(const char* medium) const;
};

}  // namespace testsupport::farend_cli
