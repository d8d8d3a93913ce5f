// label: threads
// A host streams through the exported functions: a transmitter started in
// mode 2 with preset 0 toward 127.0.0.1 gets an x264 clip (B-frames, two
// slices a picture) and ADTS AAC frames pushed at their frame rates. A relay
// of the test takes the packets on the ports the transmitter was given,
// keeps a copy of every datagram and forwards it to ffmpeg reading an SDP,
// which must decode every video frame bit-exact against a decode of the
// clip and the audio to the sample count of a decode of the AAC file.
// tshark then reads the copies: payload types, continuous sequence
// numbers, a marker on each access unit's last packet, one timestamp per
// access unit, SRs about every 300 ms whose NTP/RTP pairs lie on the
// pushed timeline, audio and video SRs on one NTP timeline, one CNAME in
// the SDES of both media, and every RTCP datagram a well-formed compound
// (SR or RR first, an SDES CNAME, lengths that add up).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interface/libSkein.h"
#include "support/h264_clip.h"
#include "support/host_params.h"
#include "support/tshark.h"
#include "support/temp_dir.h"
#include "support/tools.h"
#include "support/udp_peer.h"
#include "tools/skein_farend/farend_sock.h"
#include "tulo/media/enc/avc_pktz.h"
#include "tulo/runtime/tmv.h"

namespace rtp_if_stream_test {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kVideoFrames = 50;  // 2 s at 25 fps
constexpr uint32_t kAacFrames = 94;    // 2 s at 48000 / 1024
constexpr uint32_t kVideoTs0 = 0x7FFF0000u;
constexpr uint32_t kAudioTs0 = 0x12345678u;

bool have_tools() {
  return testsupport::have_tools({"ffmpeg", "ffprobe", "tshark"});
}

// ADTS frames of a file, each with its header.
std::vector<Bytes> split_adts(const Bytes& s) {
  std::vector<Bytes> out;
  size_t pos = 0;
  while (pos + 7 <= s.size() && s[pos] == 0xFF && (s[pos + 1] & 0xF0) == 0xF0) {
    const size_t len = (static_cast<size_t>(s[pos + 3] & 3) << 11) | (static_cast<size_t>(s[pos + 4]) << 3) |
                       (s[pos + 5] >> 5);
    if (len < 7 || pos + len > s.size()) break;
    out.emplace_back(s.begin() + static_cast<long>(pos), s.begin() + static_cast<long>(pos + len));
    pos += len;
  }
  return out;
}

struct Media {
  std::vector<Bytes> aus;
  std::vector<int64_t> pts_ms;
  std::vector<std::string> ref;  // video frame hashes of a decode of the clip
  Bytes aac_file;
  std::vector<Bytes> aac;
  size_t ref_samples = 0;  // per channel, of a decode of the AAC file
};

Media make_media(const testsupport::temp_dir& dir) {
  Media m;
  const std::string d = dir.path().string();
  const std::string q = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
  if (!testsupport::run_command(q + "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v " + std::to_string(kVideoFrames) +
          " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -qp 22 -x264-params bframes=2:slices=3 " + d +
          "/clip.mkv") ||
      !testsupport::run_command("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + d + "/clip.mkv > " + d +
          "/pts.txt") ||
      !testsupport::run_command(q + "-i " + d + "/clip.mkv -c copy -bsf:v h264_mp4toannexb,h264_metadata=aud=insert -f h264 " + d +
          "/clip.h264") ||
      !testsupport::run_command(q + "-i " + d + "/clip.h264 -fps_mode passthrough -f framemd5 " + d + "/ref.md5") ||
      !testsupport::run_command(q + "-f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -c:a aac -b:a 96k -frames:a " +
          std::to_string(kAacFrames) + " -f adts " + d + "/clip.aac") ||
      !testsupport::run_command(q + "-i " + d + "/clip.aac -f s16le -ac 2 " + d + "/ref.pcm"))
    return m;
  const std::string v = testsupport::read_file(d + "/clip.h264");
  m.aus = testsupport::split_access_units(Bytes(v.begin(), v.end()));
  std::istringstream in(testsupport::read_file(d + "/pts.txt"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) m.pts_ms.push_back(std::stoll(line));
  m.ref = testsupport::read_framemd5(d + "/ref.md5");
  const std::string a = testsupport::read_file(d + "/clip.aac");
  m.aac = split_adts(Bytes(a.begin(), a.end()));
  m.ref_samples = fs::file_size(d + "/ref.pcm") / 4;
  return m;
}

// The relay: the transmitter's peer ports. Every datagram from the
// transmitter is kept (with the time the kernel got it, whenever the relay
// reads it) and forwarded to ffmpeg; ffmpeg's RTCP goes back to where the
// transmitter's RTCP came from.
struct Relay {
  struct Dgram {
    int sock;  // 0 video RTP, 1 video RTCP, 2 audio RTP, 3 audio RTCP
    Bytes data;
    Clock::time_point at;
    uint16_t src_port;
  };
  int fd[4] = {-1, -1, -1, -1};
  uint16_t port[4] = {};
  sockaddr_in fwd[4] = {};
  sockaddr_in back[4] = {};
  bool have_back[4] = {};
  std::mutex mu;
  std::vector<Dgram> got;
  std::atomic<size_t> forwarded{0};  // of got, handed on to ffmpeg
  std::atomic<bool> stop{false};
  std::thread th;

  bool open(uint16_t v_port, uint16_t a_port) {
    for (int i = 0; i < 4; i++) {
      fd[i] = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd[i] < 0 || bind(fd[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      socklen_t len = sizeof a;
      getsockname(fd[i], reinterpret_cast<sockaddr*>(&a), &len);
      port[i] = ntohs(a.sin_port);
      int buf = 4 << 20;
      setsockopt(fd[i], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
      if (!testsupport::farend_stamp_arrivals(fd[i])) return false;
      fwd[i].sin_family = AF_INET;
      fwd[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      fwd[i].sin_port = htons(static_cast<uint16_t>((i < 2 ? v_port : a_port) + (i & 1)));
    }
    th = std::thread([this] { run(); });
    return true;
  }
  void run() {
    pollfd p[4];
    for (int i = 0; i < 4; i++) p[i] = {fd[i], POLLIN, 0};
    uint8_t buf[2048];
    while (!stop.load()) {
      if (poll(p, 4, 20) <= 0) continue;
      for (int i = 0; i < 4; i++) {
        if ((p[i].revents & POLLIN) == 0) continue;
        sockaddr_in from{};
        bool err = false;
        int64_t at_us = 0;
        const ssize_t n = testsupport::farend_recv_stamped(fd[i], buf, sizeof buf, &from, testsupport::farend_mono_us(),
                                                           testsupport::farend_real_us(), &at_us, &err);
        if (n <= 0) continue;
        const bool from_peer = from.sin_port == fwd[i].sin_port;
        if (from_peer) {  // ffmpeg's receiver reports go back to the transmitter
          if (have_back[i]) sendto(fd[i], buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&back[i]), sizeof back[i]);
          continue;
        }
        back[i] = from;
        have_back[i] = true;
        {
          std::lock_guard<std::mutex> lk(mu);
          // The steady clock is CLOCK_MONOTONIC, as farend_mono_us.
          got.push_back({i, Bytes(buf, buf + n), Clock::time_point(std::chrono::microseconds(at_us)),
                         ntohs(from.sin_port)});
        }
        sendto(fd[i], buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&fwd[i]), sizeof fwd[i]);
        forwarded++;
      }
    }
  }
  // Everything the transmitter sent is handed on: nothing waits in the
  // relay's sockets and every datagram read went out.
  bool drained() {
    for (uint16_t p : port)
      if (testsupport::udp_rx_queue(p) != 0) return false;
    std::lock_guard<std::mutex> lk(mu);
    return forwarded.load() == got.size();
  }
  void close_all() {
    stop.store(true);
    if (th.joinable()) th.join();
    for (int& f : fd)
      if (f >= 0) ::close(f), f = -1;
  }
  ~Relay() { close_all(); }
};

pid_t start_ffmpeg(const fs::path& sdp, const fs::path& md5, const fs::path& pcm, const fs::path& err) {
  return testsupport::spawn_program(
      {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning", "-protocol_whitelist", "file,udp,rtp",
       "-reorder_queue_size", "0", "-i", sdp.c_str(), "-map", "0:v", "-fps_mode", "passthrough", "-vf", "setpts=N",
       "-f", "framemd5", "-y", md5.c_str(), "-map", "0:a", "-f", "s16le", "-ac", "2", "-y", pcm.c_str()},
      err);
}

// An RTCP compound of an empty RR and a BYE: the SDP reader's end of input.
Bytes rr_bye(uint32_t ssrc) {
  Bytes b = {0x80, 201, 0, 1, 0, 0, 0, 0, 0x81, 203, 0, 1, 0, 0, 0, 0};
  for (int k = 0; k < 2; k++)
    for (int i = 0; i < 4; i++) b[static_cast<size_t>(4 + 8 * k + i)] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  return b;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

struct Pushed {
  std::vector<uint32_t> ts;
  std::vector<Clock::time_point> at;
  double first_call_ms = 0;  // how long the first push call took: the library stamps the frame inside it
};

// The RTP rows of one stream as tshark reads them: seq, marker, timestamp,
// payload type, ssrc.
struct RtpRow {
  uint32_t seq, marker, ts, pt;
  std::string ssrc;
};
// An SR as tshark reads it: frame number, NTP seconds and fraction, RTP
// timestamp.
struct SrRow {
  std::string frame, msw, lsw, rtp;
};

// What tshark reads in the copies, per destination port: the RTP rows, the
// SRs and the SDES texts of the RTCP that carries a CNAME. One tshark run
// prints every field; on a busy machine each run costs seconds.
// An RTCP datagram as tshark reads it: its sub-packets' types, its SDES
// item types, and whether its lengths add up to the datagram.
struct RtcpRow {
  std::vector<std::string> pts, sdes_types;
  bool length_ok = false;
};

struct StreamRows {
  int status = -1;
  std::string out;
  std::map<uint16_t, std::vector<RtpRow>> rtp;
  std::map<uint16_t, std::vector<SrRow>> srs;
  std::map<uint16_t, std::set<std::string>> sdes;
  std::map<uint16_t, std::vector<RtcpRow>> rtcp;
};

bool has_item(const std::string& list, const std::string& item) {
  for (const std::string& v : split(list, ','))
    if (v == item) return true;
  return false;
}

StreamRows stream_rows(const std::string& pcap, const uint16_t (&port)[4]) {
  StreamRows r;
  std::string args;
  for (int i = 0; i < 4; i++) args += "-d udp.port==" + std::to_string(port[i]) + (i % 2 == 0 ? ",rtp " : ",rtcp ");
  args += "-T fields -E separator=# -e udp.dstport -e rtp.seq -e rtp.marker -e rtp.timestamp -e rtp.p_type "
          "-e rtp.ssrc -e frame.number -e rtcp.pt -e rtcp.timestamp.ntp.msw -e rtcp.timestamp.ntp.lsw "
          "-e rtcp.timestamp.rtp -e rtcp.sdes.type -e rtcp.sdes.text -e rtcp.length_check";
  r.out = testsupport::tshark_run(pcap, args, &r.status);
  if (r.status != 0) return r;
  for (const std::string& row : testsupport::tshark_rows(r.out)) {
    const std::vector<std::string> f = split(row, '#');
    if (f.size() < 14 || f[0].empty()) continue;
    const auto dport = static_cast<uint16_t>(std::stoul(f[0]));
    if (!f[1].empty())
      r.rtp[dport].push_back({static_cast<uint32_t>(std::stoul(f[1])), f[2] == "True" || f[2] == "1" ? 1u : 0u,
                              static_cast<uint32_t>(std::stoul(f[3])), static_cast<uint32_t>(std::stoul(f[4])), f[5]});
    if (has_item(f[7], "200")) r.srs[dport].push_back({f[6], f[8], f[9], f[10]});
    if (!f[7].empty()) r.rtcp[dport].push_back({split(f[7], ','), split(f[11], ','), f[13] == "1" || f[13] == "True"});
    if (has_item(f[11], "1"))
      for (const std::string& t : split(f[12], ','))
        if (!t.empty()) r.sdes[dport].insert(t);
  }
  return r;
}

void expect_rtp(const std::vector<RtpRow>& rows, uint32_t pt, const std::vector<uint32_t>& pushed_ts, bool video,
                const char* what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(rows.empty());
  uint32_t bad_pt = 0, gaps = 0, bad_marker = 0;
  std::vector<uint32_t> ts_seen;
  for (size_t i = 0; i < rows.size(); i++) {
    if (rows[i].pt != pt) bad_pt++;
    if (i > 0 && rows[i].seq != ((rows[i - 1].seq + 1) & 0xFFFF)) gaps++;
    const bool last_of_au = i + 1 == rows.size() || rows[i + 1].ts != rows[i].ts;
    if (rows[i].marker != (last_of_au ? 1u : 0u)) bad_marker++;
    if (i == 0 || rows[i].ts != rows[i - 1].ts) ts_seen.push_back(rows[i].ts);
    if (rows[i].ssrc != rows[0].ssrc) ADD_FAILURE() << "SSRC changed at " << i;
  }
  EXPECT_EQ(bad_pt, 0u);
  EXPECT_EQ(gaps, 0u) << "sequence numbers continuous";
  EXPECT_EQ(bad_marker, 0u) << "marker exactly on each access unit's last packet";
  // One timestamp per access unit, in push order: the pushed timeline.
  EXPECT_EQ(ts_seen, pushed_ts);
  std::printf("[ stream   ] %s: %zu packets, %zu access units\n", what, rows.size(), ts_seen.size());
  (void)video;
}

// SRs of one stream: rtcp.timestamp.ntp (seconds as text), rtp timestamp,
// and the capture time. `ntp_t0` is the library clock's NTP time at t0: an
// SR's pair is placed on the push timeline by its own NTP time, not by when
// a relay that a loaded machine holds back read it. *ntp_first gets the NTP
// time (s) the SRs give to the stream's first pushed timestamp (their median).
void expect_srs(const std::vector<SrRow>& rows, const Pushed& pushed, uint32_t clock, const Clock::time_point& t0,
                double ntp_t0, const std::vector<Clock::time_point>& cap_times, double tol_ms, double late_ms,
                const char* what, double* ntp_first) {
  SCOPED_TRACE(what);
  *ntp_first = 0;
  struct Sr {
    double ntp;
    uint32_t rtp;
    double at_s;   // captured, s since t0
    double ntp_s;  // its NTP time, s since t0
  };
  std::vector<Sr> srs;
  for (const SrRow& r : rows) {
    if (r.msw.empty()) continue;
    const size_t frame = std::stoul(r.frame);
    const double at = frame >= 1 && frame <= cap_times.size()
                          ? std::chrono::duration<double>(cap_times[frame - 1] - t0).count()
                          : 0.0;
    const double ntp = std::stod(r.msw) + std::stod(r.lsw) / 4294967296.0;
    srs.push_back({ntp, static_cast<uint32_t>(std::stoul(r.rtp)), at, ntp - ntp_t0});
  }
  ASSERT_GE(srs.size(), 4u) << rows.size() << " SR rows";
  std::vector<double> gaps;
  for (size_t i = 1; i < srs.size(); i++) gaps.push_back(srs[i].at_s - srs[i - 1].at_s);
  std::vector<double> sorted = gaps;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  EXPECT_NEAR(median, 0.3, 0.06) << "SR interval";
  // NTP and RTP advance together: the pairs lie on one media clock.
  double worst_pair_ms = 0;
  for (size_t i = 1; i < srs.size(); i++) {
    const double rtp_s = static_cast<double>(static_cast<int32_t>(srs[i].rtp - srs[0].rtp)) / clock;
    worst_pair_ms = std::max(worst_pair_ms, std::fabs(rtp_s - (srs[i].ntp - srs[0].ntp)) * 1000);
  }
  // A push that comes late moves the RTP timeline against the NTP one by
  // as much: the pairs may differ by the latest push on top of 15 ms.
  EXPECT_LT(worst_pair_ms, 15.0 + 2 * late_ms) << "NTP/RTP pairs of successive SRs; pushes up to " << late_ms
                                               << " ms late";
  // The pair maps to the pushed timestamps: an SR's RTP timestamp is that
  // of the frames pushed about when it went out (for video within the
  // reordering of the B-pictures: a picture's timestamp runs ahead of its
  // push by up to three frame intervals here).
  double worst_push_ms = 0;
  for (const Sr& s : srs) {
    if (s.at_s <= 0 || s.ntp_s <= 0) continue;
    size_t k = 0;
    while (k + 1 < pushed.at.size() && std::chrono::duration<double>(pushed.at[k + 1] - t0).count() <= s.ntp_s) k++;
    const double since_push = s.ntp_s - std::chrono::duration<double>(pushed.at[k] - t0).count();
    const double expect_rtp = static_cast<double>(pushed.ts[k]) + since_push * clock;
    const double diff_ms = std::fabs(static_cast<double>(static_cast<int32_t>(s.rtp - static_cast<uint32_t>(
                                         static_cast<int64_t>(expect_rtp) & 0xFFFFFFFF)))) /
                           clock * 1000;
    worst_push_ms = std::max(worst_push_ms, diff_ms);
  }
  // A push that comes late moves the timeline as for the pairs.
  EXPECT_LT(worst_push_ms, tol_ms + 2 * late_ms) << "SR RTP timestamps against the push timeline; pushes up to "
                                                 << late_ms << " ms late";
  std::printf("[ stream   ] %s: %zu SRs, median interval %.0f ms, NTP/RTP pairs within %.1f ms, push timeline "
              "within %.1f ms\n",
              what, srs.size(), median * 1000, worst_pair_ms, worst_push_ms);
  std::vector<double> firsts;
  for (const Sr& s : srs)
    firsts.push_back(s.ntp - static_cast<double>(static_cast<int32_t>(s.rtp - pushed.ts[0])) / clock);
  std::sort(firsts.begin(), firsts.end());
  *ntp_first = firsts[firsts.size() / 2];
}

// Every RTCP datagram of one stream as a standard receiver reads it: `sent`
// compounds, each starting with SR or RR and carrying an SDES CNAME, its
// lengths adding up to the datagram.
void expect_compounds(const std::vector<RtcpRow>& rows, size_t sent, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(rows.size(), sent);
  size_t bad = 0;
  for (size_t i = 0; i < rows.size() && bad < 5; i++) {
    const RtcpRow& r = rows[i];
    const bool first_report = !r.pts.empty() && (r.pts[0] == "200" || r.pts[0] == "201");
    const bool sdes = std::find(r.pts.begin(), r.pts.end(), "202") != r.pts.end();
    const bool cname = std::find(r.sdes_types.begin(), r.sdes_types.end(), "1") != r.sdes_types.end();
    if (!(first_report && sdes && cname && r.length_ok)) {
      ADD_FAILURE() << "compound " << i << ": first type " << (r.pts.empty() ? "none" : r.pts[0]) << ", SDES "
                    << sdes << ", CNAME " << cname << ", lengths " << r.length_ok;
      bad++;
    }
  }
  std::printf("[ stream   ] %s: %zu RTCP compounds, SR/RR first, SDES CNAME in each\n", what, rows.size());
}

TEST(RtpIfStream, FfmpegDecodesEveryFrameAndTsharkSeesTheStream) {
  if (!have_tools()) GTEST_SKIP() << "ffmpeg or tshark is not installed";
  testsupport::temp_dir dir;
  const Media media = make_media(dir);
  ASSERT_EQ(media.aus.size(), kVideoFrames);
  ASSERT_EQ(media.pts_ms.size(), kVideoFrames);
  ASSERT_EQ(media.ref.size(), kVideoFrames);
  ASSERT_EQ(media.aac.size(), kAacFrames);
  ASSERT_GT(media.ref_samples, 0u);

  const fs::path sdp = dir.path() / "in.sdp", md5 = dir.path() / "out.md5", pcm = dir.path() / "out.pcm",
                 err = dir.path() / "err.txt";
  // ffmpeg is told its ports in the SDP: started again on new ones when a
  // parallel test took one first.
  uint16_t v_port = 0, a_port = 0;
  const testsupport::udp_peer_start rx = testsupport::start_udp_peer(
      2,
      [&](const std::vector<uint16_t>& ports) {
        v_port = ports[0];
        a_port = ports[1];
        dir.write("in.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=skein\nc=IN IP4 127.0.0.1\nt=0 0\n"
                            "m=video " + std::to_string(v_port) + " RTP/AVP 105\na=rtpmap:105 H264/90000\n"
                            "a=fmtp:105 packetization-mode=1\n"
                            "m=audio " + std::to_string(a_port) + " RTP/AVP 98\na=rtpmap:98 MPEG4-GENERIC/48000/2\n"
                            "a=fmtp:98 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                            "indexdeltalength=3;config=1190\n");
        return start_ffmpeg(sdp, md5, pcm, err);
      },
      err.string(), std::chrono::seconds(60));
  ASSERT_GT(rx.pid, 0) << "ffmpeg did not bind its ports: " << rx.why;
  pid_t pid = rx.pid;
  Relay relay;
  ASSERT_TRUE(relay.open(v_port, a_port));

  ASSERT_TRUE(Skein_Initialize());
  void* tx = testsupport::new_tx(dir.path());
  ASSERT_NE(tx, nullptr);
  RtpTransmitterParams p = testsupport::loopback_tx_params(2000000);
  for (int i = 0; i < 4; i++) p.ports[i] = relay.port[i];
  p.mode = RTP_MODE_VIDEO_AUDIO;
  p.qos_preset = RTP_QOS_NONE;
  p.log_level = 6;
  p.test_mode = 0;
  ASSERT_TRUE(RtpTransmitter_Start(tx, &p));

  // Both media at their frame rates on one timeline: video every 40 ms in
  // decode order, audio every 1024 / 48000 s.
  Pushed vpush, apush;
  const Clock::time_point t0 = Clock::now();
  ntp64_t ntp_now{};
  ntp64_get_now(&ntp_now, nullptr);
  const double ntp_t0 = ntp_now.sec + ntp_now.frac / 4294967296.0;
  size_t vi = 0, ai = 0;
  uint32_t refused = 0;
  double late_ms = 0;  // the latest push against its due time
  while (vi < media.aus.size() || ai < media.aac.size()) {
    const auto v_due = t0 + std::chrono::microseconds(static_cast<int64_t>(vi) * 40000);
    const auto a_due = t0 + std::chrono::microseconds(static_cast<int64_t>(ai) * 1024 * 1000000 / 48000);
    const bool video_next = vi < media.aus.size() && (ai >= media.aac.size() || v_due <= a_due);
    std::this_thread::sleep_until(video_next ? v_due : a_due);
    late_ms = std::max(late_ms, std::chrono::duration<double, std::milli>(Clock::now() - (video_next ? v_due : a_due)).count());
    if (video_next) {
      const Bytes& au = media.aus[vi];
      const uint32_t ts = kVideoTs0 + static_cast<uint32_t>(media.pts_ms[vi] * 90);
      vpush.ts.push_back(ts);
      vpush.at.push_back(Clock::now());
      if (!RtpTransmitter_PushEncodedVideoFrameWithFormat(tx, au.data(), static_cast<int32_t>(au.size()), ts,
                                                          RTP_FORMAT_ANNEXB))
        refused++;
      if (vi == 0) vpush.first_call_ms = std::chrono::duration<double, std::milli>(Clock::now() - vpush.at[0]).count();
      vi++;
    } else {
      const Bytes& f = media.aac[ai];
      const uint32_t ts = kAudioTs0 + static_cast<uint32_t>(ai) * 1024;
      apush.ts.push_back(ts);
      apush.at.push_back(Clock::now());
      if (!RtpTransmitter_PushEncodedAudioFrame(tx, f.data(), static_cast<int32_t>(f.size()), ts)) refused++;
      if (ai == 0) apush.first_call_ms = std::chrono::duration<double, std::milli>(Clock::now() - apush.at[0]).count();
      ai++;
    }
  }
  EXPECT_EQ(refused, 0u);
  // A last SR or two, then the end of input for ffmpeg.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(RtpTransmitter_Stop(tx));
  EXPECT_TRUE(RtpTransmitter_Delete(tx));
  Skein_Shutdown();

  std::vector<Relay::Dgram> got;
  {
    std::lock_guard<std::mutex> lk(relay.mu);
    got = relay.got;
  }
  auto ssrc_of = [&](int sock) -> uint32_t {
    for (const auto& g : got)
      if (g.sock == sock && g.data.size() >= 12)
        return static_cast<uint32_t>(g.data[8]) << 24 | static_cast<uint32_t>(g.data[9]) << 16 |
               static_cast<uint32_t>(g.data[10]) << 8 | g.data[11];
    return 0;
  };
  const Bytes bye_v = rr_bye(ssrc_of(0)), bye_a = rr_bye(ssrc_of(2));
  // ffmpeg ends at the BYEs and drops what it has not read by then: they
  // go once a starved relay has handed everything on and ffmpeg's audio
  // queue is empty too (peer_end_on_bye waits for the video one).
  const int rc = testsupport::peer_end_on_bye(
      pid, v_port,
      [&] {
        if (!relay.drained() || testsupport::udp_rx_queue(a_port) != 0) return;
        sendto(relay.fd[1], bye_v.data(), bye_v.size(), 0, reinterpret_cast<sockaddr*>(&relay.fwd[1]), sizeof relay.fwd[1]);
        sendto(relay.fd[3], bye_a.data(), bye_a.size(), 0, reinterpret_cast<sockaddr*>(&relay.fwd[3]), sizeof relay.fwd[3]);
      },
      std::chrono::seconds(60));
  relay.close_all();

  const std::string log = testsupport::read_file(err);
  EXPECT_EQ(rc, 0) << log;
  EXPECT_EQ(log, "") << "ffmpeg warned";
  const std::vector<std::string> frames = testsupport::read_framemd5(md5);
  EXPECT_EQ(frames, media.ref) << log;
  const size_t samples = fs::exists(pcm) ? fs::file_size(pcm) / 4 : 0;
  EXPECT_EQ(samples, media.ref_samples) << log;
  std::printf("[ stream   ] ffmpeg: %zu of %zu video frames bit-exact, %zu audio samples (reference %zu)\n",
              static_cast<size_t>(std::min(frames.size(), media.ref.size())), media.ref.size(), samples,
              media.ref_samples);

  const std::string pcap = testsupport::temp_path("rtp_if_stream");
  std::vector<Clock::time_point> cap_times;
  {
    testsupport::PcapWriter w(pcap);
    ASSERT_TRUE(w.ok());
    for (const auto& g : got) {
      ASSERT_TRUE(w.add_udp(g.src_port, relay.port[g.sock], g.data));
      cap_times.push_back(g.at);
    }
  }
  const StreamRows rows = stream_rows(pcap, relay.port);
  ASSERT_EQ(rows.status, 0) << rows.out;
  auto rows_of = [](const auto& by_port, uint16_t port) {
    const auto it = by_port.find(port);
    return it != by_port.end() ? it->second : typename std::decay_t<decltype(by_port)>::mapped_type{};
  };
  expect_rtp(rows_of(rows.rtp, relay.port[0]), 105, vpush.ts, true, "video");
  std::vector<uint32_t> a_expect = apush.ts;
  expect_rtp(rows_of(rows.rtp, relay.port[2]), 98, a_expect, false, "audio");
  double v_ntp0 = 0, a_ntp0 = 0;
  expect_srs(rows_of(rows.srs, relay.port[1]), vpush, 90000, t0, ntp_t0, cap_times, 3 * 40 + 40, late_ms, "video SR",
             &v_ntp0);
  expect_srs(rows_of(rows.srs, relay.port[3]), apush, 48000, t0, ntp_t0, cap_times, 60, late_ms, "audio SR", &a_ntp0);
  // One NTP timeline for both media (lip sync at a standard receiver): the
  // NTP times the two streams' SRs give to their first pushed timestamps lie
  // as far apart as those two pushes did (each stamped inside its call).
  const double pushed_apart_ms = std::chrono::duration<double, std::milli>(vpush.at[0] - apush.at[0]).count();
  const double ntp_apart_ms = (v_ntp0 - a_ntp0) * 1000;
  EXPECT_NEAR(ntp_apart_ms, pushed_apart_ms, 20.0 + 2 * late_ms + vpush.first_call_ms + apush.first_call_ms)
      << "audio and video SRs on one NTP timeline; pushes up to " << late_ms << " ms late, first calls "
      << vpush.first_call_ms << " and " << apush.first_call_ms << " ms";
  std::printf("[ stream   ] first pushes %.1f ms apart, %.1f ms on the SRs' NTP timeline\n", pushed_apart_ms,
              ntp_apart_ms);
  size_t v_rtcp = 0, a_rtcp = 0;
  for (const auto& g : got) {
    v_rtcp += g.sock == 1 ? 1 : 0;
    a_rtcp += g.sock == 3 ? 1 : 0;
  }
  expect_compounds(rows_of(rows.rtcp, relay.port[1]), v_rtcp, "video RTCP");
  expect_compounds(rows_of(rows.rtcp, relay.port[3]), a_rtcp, "audio RTCP");
  {
    // Nothing of the RTCP is malformed for the dissector: one verbose run
    // over both streams.
    const std::string rtcp_ports = "-d udp.port==" + std::to_string(relay.port[1]) + ",rtcp -d udp.port==" +
                                   std::to_string(relay.port[3]) + ",rtcp -Y 'udp.dstport==" +
                                   std::to_string(relay.port[1]) + " || udp.dstport==" +
                                   std::to_string(relay.port[3]) + "' ";
    int st = -1;
    const std::string verbose = testsupport::tshark_run(pcap, rtcp_ports + "-V", &st);
    EXPECT_EQ(st, 0);
    EXPECT_FALSE(testsupport::tshark_has_malformed(verbose)) << verbose;
  }
  // One CNAME for both media, 96 random bits in upper-case hexadecimal.
  const std::set<std::string> v_cname = rows_of(rows.sdes, relay.port[1]), a_cname = rows_of(rows.sdes, relay.port[3]);
  ASSERT_EQ(v_cname.size(), 1u);
  EXPECT_EQ(a_cname, v_cname) << "audio and video name one participant";
  const std::string cname = *v_cname.begin();
  EXPECT_EQ(cname.size(), 24u) << cname;
  EXPECT_EQ(cname.find_first_not_of("0123456789ABCDEF"), std::string::npos) << cname;
  if (!HasFailure()) std::remove(pcap.c_str());
}

}  // namespace
}  // namespace rtp_if_stream_test
