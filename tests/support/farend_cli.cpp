/*
 * Runs the far-end program as a child process and plays the parties around it: hand-built RTP and
 * RTCP datagrams go in from loopback sockets, and what it forwards is read back on a socket of the
 * test or by an ffmpeg child that writes frame checksums. Both harnesses pick free ports, launch
 * through start_udp_peer and take the appearance of the output SDP as the sign that the far end is
 * up. The ffmpeg one is used in the order prepare, write_sdp, start, end, as each step needs the
 * ports, files or processes of the one before. Children still running at destruction are ended
 * there.
 */
#include "support/farend_cli.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/h264_clip.h"
#include "support/host_program.h"
#include "support/tools.h"
#include "support/udp_peer.h"
#include "tulo/runtime/be_bytes.h"

namespace testsupport::farend_cli {

pid_t spawn(const std::string& path, std::vector<std::string> args, const std::string& log) {
  // args is a copy, so putting the program path in front leaves the caller's list as it was.
  args.insert(args.begin(), path);
  return testsupport::spawn_program(args, log, {.out_too = true, .env = {}});
}

int interrupt(pid_t pid) { return testsupport::interrupt_program(pid); }

int udp_socket(uint16_t port, const char* ip) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // A failed socket() skips the whole condition and its -1 is returned below; a malformed ip or a
  // port already taken closes the descriptor first, so nothing leaks.
  if (fd >= 0 &&
      (inet_pton(AF_INET, ip, &a.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_to(int fd, uint16_t port, const std::vector<uint8_t>& b) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ts, uint32_t ssrc) {
  // 12 bytes of header and 100 of payload: the fill covers all of it, then the header is written
  // over the front.
  std::vector<uint8_t> p(112, 0x5A);
  p[0] = 0x80;
  p[1] = 0x80 | 96;  // marker: a picture per packet
  tulo::put_be16(p.data() + 2, seq);
  tulo::put_be32(p.data() + 4, ts);
  tulo::put_be32(p.data() + 8, ssrc);
  return p;
}

std::vector<uint8_t> sr_compound(uint32_t ssrc, uint32_t ts, uint32_t pkt_cnt, uint32_t ntp_sec, uint32_t ntp_frac) {
  // An SR without report blocks (28 bytes), then an SDES (16 bytes). RTCP lengths count 32-bit
  // words less one: 28 / 4 - 1 = 6 and 16 / 4 - 1 = 3. The SR's octet count, bytes 24 to 27, stays
  // 0.
  std::vector<uint8_t> b(28 + 16, 0);
  b[0] = 0x80;
  b[1] = 200;
  tulo::put_be16(b.data() + 2, 6);
  tulo::put_be32(b.data() + 4, ssrc);
  tulo::put_be32(b.data() + 8, ntp_sec);
  tulo::put_be32(b.data() + 12, ntp_frac);
  tulo::put_be32(b.data() + 16, ts);
  tulo::put_be32(b.data() + 20, pkt_cnt);
  b[28] = 0x81;
  b[29] = 202;
  tulo::put_be16(b.data() + 30, 3);
  tulo::put_be32(b.data() + 32, ssrc);
  // Item type 1 (CNAME) with 5 bytes of text at 38 to 42. Byte 43 stays zero: it ends the item
  // list and brings the chunk to a 32-bit boundary.
  b[36] = 1;
  b[37] = 5;
  memcpy(b.data() + 38, "s@x.y", 5);
  return b;
}

std::vector<uint8_t> bye(uint32_t ssrc) {
  // A compound RTCP packet has to begin with a report, hence the 8-byte RR before the 8-byte BYE;
  // each has length 8 / 4 - 1 = 1.
  std::vector<uint8_t> b(16, 0);
  b[0] = 0x80;
  b[1] = 201;
  tulo::put_be16(b.data() + 2, 1);
  tulo::put_be32(b.data() + 4, ssrc);
  b[8] = 0x81;
  b[9] = 203;
  tulo::put_be16(b.data() + 10, 1);
  tulo::put_be32(b.data() + 12, ssrc);
  return b;
}

size_t drain(int fd, std::vector<uint16_t>* seqs) {
  size_t n = 0;
  uint8_t b[2048];
  // MSG_DONTWAIT makes recv fail on an empty queue, which ends the loop, so only what has already
  // arrived is read. Datagrams too short for an RTP header are counted but add no sequence number.
  for (ssize_t r; (r = recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0; n++)
    if (seqs != nullptr && r >= 12) seqs->push_back(tulo::get_be16(b + 2));
  return n;
}

// Appends to got, so repeated calls collect one running list; datagrams under 12 bytes are read
// and dropped.
void drain_out(int fd, std::vector<OutPkt>& got) {
  uint8_t b[2048];
  for (ssize_t r; (r = recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0;)
    if (r >= 12) got.push_back({tulo::get_be16(b + 2), tulo::get_be32(b + 4), tulo::get_be32(b + 8)});
}

std::vector<std::string> receive_args(const std::string& sdp, const std::string& bind, uint16_t out,
                                      const std::string& out_sdp, const std::string& stats) {
  return {"receive",   "--sdp", sdp,         "--bind", bind,      "--out-port", std::to_string(out),
          "--out-sdp", out_sdp, "--seconds", "120",    "--stats", stats};
}

std::string PlainFarend::log() const { return read_file(d.path().string() + "/farend.txt"); }

// Binds the test's output socket before the launch, as its port goes on the command line, then
// waits for the output SDP. After a false return the members keep whatever was opened, for the
// destructor to release.
bool PlainFarend::start() {
  // A port reported free can be taken before the bind, so a new pair is drawn up to 20 times; 0
  // means no pair was found in that try.
  for (int i = 0; i < 20 && out_fd < 0; i++) {
    out = testsupport::free_port_pair();
    if (out != 0) out_fd = udp_socket(out);
  }
  if (out_fd < 0) return false;
  // Told its port in the SDP: started again on a new one when a parallel
  // test took it first.
  const std::string dir = d.path().string();
  pid = testsupport::start_udp_peer(
            1,
            [&](const std::vector<uint16_t>& p) {
              // Each launch records its port and rewrites in.sdp for it, so after a restart port
              // is the one the running program was told.
              port = p[0];
              const std::string sdp =
                  d.write("in.sdp", "v=0\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\na=x-skein-preset:0\nm=video " +
                                        std::to_string(port) + " RTP/AVP 96\na=rtpmap:96 H264/90000\n");
              std::vector<std::string> args = receive_args(sdp, "127.0.0.1", out, dir + "/local.sdp", stats);
              args.insert(args.end(), extra.begin(), extra.end());
              return spawn(SKEIN_FAREND_PATH, args, dir + "/farend.txt");
            },
            dir + "/farend.txt", std::chrono::seconds(30),
            [](const std::vector<uint16_t>& p) { return std::vector<uint16_t>{p[0]}; })
            .pid;
  // 600 polls of 50 ms give it about 30 s; with no process the loop is skipped and the result is
  // false.
  for (int i = 0; i < 600 && pid > 0; i++) {
    if (access((dir + "/local.sdp").c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The child ends before the socket closes, so its output port stays bound for as long as it runs.
PlainFarend::~PlainFarend() {
  if (pid > 0) interrupt(pid);
  if (out_fd >= 0) close(out_fd);
}

// Both sockets get a port of the system's choice, so the two need not be neighbours, unlike the
// destination's port and port + 1.
TestSender::TestSender(uint32_t s, uint16_t first, const char* ip)
    : rtp(udp_socket(0, ip)), rtcp(udp_socket(0, ip)), ssrc(s), seq(first) {}

TestSender::~TestSender() {
  if (rtp >= 0) close(rtp);
  if (rtcp >= 0) close(rtcp);
}

// The SR goes out ahead of the media, the first one before packet 0. Timestamps step by 3000, a
// thirtieth of a second at 90 kHz: with sent at 50, the SR carries time 150000 and count 50, and
// the packet after it has the same timestamp. Reports are collected here only, so replies to the
// last packet need a drain by the caller.
void TestSender::send(uint16_t port, bool sr) {
  if (sr && sent % 50 == 0) send_to(rtcp, static_cast<uint16_t>(port + 1), sr_compound(ssrc, 3000 * sent, sent));
  send_to(rtp, port, rtp_packet(seq++, 3000 * sent, ssrc));
  sent++;
  reports += drain(rtcp);
}

// ffmpeg is killed outright and reaped so that no zombie stays. After end() both pids are -1 and
// nothing is left to do here.
FfmpegBehindFarend::~FfmpegBehindFarend() {
  if (rx > 0) {
    kill(rx, SIGKILL);
    waitpid(rx, nullptr, 0);
  }
  if (fe > 0) interrupt(fe);
}

bool FfmpegBehindFarend::write_sdp(const std::vector<std::string>& media) const {
  std::vector<std::string> args = media;
  args.insert(args.end(), {"--dry-run", "--sdp", dir + "/send.sdp"});
  return testsupport::run_program(SKEIN_SEND_PATH, args, dir, std::chrono::seconds(20)).status == 0;
}

bool FfmpegBehindFarend::prepare(bool with_audio) {
  if (!testsupport::make_test_clip(dir)) return false;
  ref = testsupport::decode_md5(dir + "/clip.h264");
  if (ref.size() != 50) return false;
  std::vector<uint16_t> ports;
  // Whether the pairs p, p + 1 and q, q + 1 overlap: with q = 5000, the ports 4999, 5000 and 5001
  // clash and 5002 does not.
  const auto clash = [&ports](uint32_t p) {
    for (uint16_t q : ports)
      if (p == q || p == q + 1u || p + 1 == q) return true;
    return false;
  };
  const size_t want = with_audio ? 2 : 1;
  for (int i = 0; i < 60 && (ports.size() < want || out == 0); i++) {
    const uint16_t p = testsupport::free_port_pair();
    if (p == 0 || clash(p)) continue;
    if (ports.size() < want) {
      // The media pairs are filled first; the output then needs four ports in a row, as audio goes
      // to out + 2. With a media pair at 5000, p = 4998 passes the first check but fails here
      // because p + 2 is 5000. A negative udp_rx_queue is taken to mean that no socket holds the
      // port.
      ports.push_back(p);
    } else if (!clash(p + 2u) && testsupport::udp_rx_queue(static_cast<uint16_t>(p + 2)) < 0 &&
               testsupport::udp_rx_queue(static_cast<uint16_t>(p + 3)) < 0) {
      out = p;
    }
  }
  if (ports.size() < want || out == 0) return false;
  video = ports[0];
  audio = with_audio ? ports[1] : 0;
  return true;
}

bool FfmpegBehindFarend::start(const std::vector<std::string>& extra) {
  // ffmpeg is told its ports in the far end's SDP: when a parallel test
  // took one first, both start again on new ones.
  const auto launch = [&](const std::vector<uint16_t>& p) -> pid_t {
    if (fe > 0) interrupt(fe);
    fe = -1;
    // An SDP left by an earlier launch would satisfy the poll below at once and start ffmpeg on
    // the old ports.
    unlink((dir + "/local.sdp").c_str());
    out = p[0];
    std::vector<std::string> args = receive_args(dir + "/send.sdp", bind, out, dir + "/local.sdp", "1");
    args.insert(args.end(), extra.begin(), extra.end());
    fe = spawn(SKEIN_FAREND_PATH, args, dir + "/farend.txt");
    // The output SDP appears, whole, once every port is bound.
    bool up = false;
    for (int i = 0; i < 600 && fe > 0 && !up; i++) {
      up = access((dir + "/local.sdp").c_str(), F_OK) == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!up) return -1;
    // The whitelist is needed because ffmpeg otherwise refuses to open udp and rtp from an SDP
    // file. Passthrough neither repeats nor drops frames to fit a rate, so the checksums can be
    // compared with ref picture by picture.
    std::vector<std::string> ff = {"-nostdin",
                                   "-hide_banner",
                                   "-loglevel",
                                   "warning",
                                   "-threads",
                                   "1",
                                   "-analyzeduration",
                                   "500000",
                                   "-protocol_whitelist",
                                   "file,udp,rtp",
                                   "-i",
                                   dir + "/local.sdp",
                                   "-map",
                                   "0:v",
                                   "-fps_mode",
                                   "passthrough",
                                   "-f",
                                   "framemd5",
                                   "-y",
                                   dir + "/v.md5"};
    if (audio != 0) ff.insert(ff.end(), {"-map", "0:a", "-f", "framemd5", "-y", dir + "/a.md5"});
    return spawn("ffmpeg", ff, dir + "/rx.txt");
  };
  // Video at the pair's ports, audio at the next two.
  const auto listen = [this](const std::vector<uint16_t>& p) {
    std::vector<uint16_t> w = {p[0], static_cast<uint16_t>(p[0] + 1)};
    if (audio != 0) w.insert(w.end(), {static_cast<uint16_t>(p[0] + 2), static_cast<uint16_t>(p[0] + 3)});
    return w;
  };
  // The last argument equals the number of ports listen returns: an RTP and RTCP pair for each
  // medium.
  rx =
      testsupport::start_udp_peer(1, launch, dir + "/rx.txt", std::chrono::seconds(60), listen, audio != 0 ? 4 : 2).pid;
  return rx > 0 && fe > 0;
}

// ffmpeg ends first, while the far end is still up. The BYE goes straight to ffmpeg's RTCP ports,
// out + 1 and out + 3, not through the far end. A status of -3 means the process was not running,
// apart from interrupt's own -1 and -2.
void FfmpegBehindFarend::end(int* rx_rc, int* fe_rc) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const std::vector<uint8_t> b = bye(1);
  const auto send_bye = [&] {
    send_to(fd, static_cast<uint16_t>(out + 1), b);
    if (audio != 0) send_to(fd, static_cast<uint16_t>(out + 3), b);
  };
  *rx_rc = rx > 0 ? testsupport::peer_end_on_bye(rx, out, send_bye, std::chrono::seconds(60)) : -3;
  rx = -1;
  close(fd);
  *fe_rc = fe > 0 ? interrupt(fe) : -3;
  fe = -1;
}

std::string FfmpegBehindFarend::fe_log() const { return read_file(dir + "/farend.txt"); }
std::string FfmpegBehindFarend::rx_log() const { return read_file(dir + "/rx.txt"); }

std::string FfmpegBehindFarend::last_line(const char* medium) const { return farend_cli::last_line(fe_log(), medium); }

std::string last_line(const std::string& log, const char* medium) {
  const std::string head = std::string("\n") + medium + ": ";
  // Walks back from the end of the log, one matching line at a time. The test for 0 matters: at -
  // 1 would wrap to npos and start the search again from the end.
  for (size_t at = log.rfind(head); at != std::string::npos;
       at = at == 0 ? std::string::npos : log.rfind(head, at - 1)) {
    // On a last line without a newline the count comes out larger than the rest of the log, and
    // substr stops at its end.
    std::string line = log.substr(at + 1, log.find('\n', at + 1) - at - 1);
    if (line.rfind(std::string(medium) + ": refused ", 0) == 0) continue;
    // Drops the idle part up to and including "); ": "video: a: idle for 5 s (b); 2 lost" becomes
    // "video: 2 lost". Without that separator the line is returned whole.
    if (line.find(": idle for ") != std::string::npos) {
      const size_t tail = line.find("); ");
      if (tail != std::string::npos) line = std::string(medium) + ": " + line.substr(tail + 3);
    }
    return line;
  }
  return {};
}

}  // namespace testsupport::farend_cli
