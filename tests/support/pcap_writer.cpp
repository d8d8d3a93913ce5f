/*
 * Builds a capture file one UDP datagram at a time and turns tshark's printed output into values a
 * test can check. PcapWriter writes the file header when constructed; add_udp then wraps each
 * payload in its headers and appends one record, with n_ numbering the records and driving their
 * stamps. Close the writer before running tshark on its file, since stdio may still hold the last
 * records; write_udp_pcap does this by itself. tshark_rtp_ext joins the runner, the row splitter
 * and the malformed check into one summary.
 */
#include "support/pcap_writer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <vector>

namespace testsupport {

namespace {

void put_le32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void put_le16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void put_be16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

// Adds up big-endian 16-bit words, folds the carries back into the low half and inverts; the
// checksum field must be zero meanwhile. The first header with a 4-byte payload sums to 0x1C334,
// folds to 0xC335 and gives 0x3CCA. An odd last byte would be left out; the caller passes 20.
uint16_t ip_checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

PcapWriter::PcapWriter(const std::string& path) {
  f_ = fopen(path.c_str(), "wb");
  if (f_ == nullptr) return;
  std::vector<uint8_t> h;
  put_le32(h, 0xA1B2C3D4u);  // microsecond stamps
  put_le16(h, 2);
  put_le16(h, 4);
  put_le32(h, 0);       // thiszone
  put_le32(h, 0);       // sigfigs
  put_le32(h, 65535);   // snaplen
  put_le32(h, 1);       // LINKTYPE_ETHERNET
  // A failed header write drops the file, so ok() turns false and add_udp refuses.
  if (fwrite(h.data(), 1, h.size(), f_) != h.size()) close();
}

PcapWriter::~PcapWriter() { close(); }

void PcapWriter::close() {
  if (f_ != nullptr) fclose(f_);
  f_ = nullptr;
}

bool PcapWriter::add_udp(uint16_t src_port, uint16_t dst_port, std::span<const uint8_t> payload) {
  // The limit leaves room for the headers: 65000 + 28 = 65028 fits the 16-bit IP length, and with
  // 14 bytes of Ethernet the frame, 65042, stays under the snaplen.
  if (f_ == nullptr || payload.size() > 65000) return false;
  std::vector<uint8_t> pkt;
  // Ethernet: locally administered addresses, IPv4
  const uint8_t mac[12] = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1};
  pkt.insert(pkt.end(), mac, mac + 12);
  put_be16(pkt, 0x0800);
  size_t ip = pkt.size();
  auto ip_len = static_cast<uint16_t>(20 + 8 + payload.size());
  pkt.push_back(0x45);
  pkt.push_back(0);
  put_be16(pkt, ip_len);
  put_be16(pkt, static_cast<uint16_t>(n_ + 1));  // identification
  put_be16(pkt, 0x4000);                          // don't fragment
  pkt.push_back(64);                              // TTL
  pkt.push_back(17);                              // UDP
  put_be16(pkt, 0);                               // checksum, below
  const uint8_t lo[4] = {127, 0, 0, 1};
  pkt.insert(pkt.end(), lo, lo + 4);
  pkt.insert(pkt.end(), lo, lo + 4);
  uint16_t ck = ip_checksum(pkt.data() + ip, 20);
  pkt[ip + 10] = static_cast<uint8_t>(ck >> 8);
  pkt[ip + 11] = static_cast<uint8_t>(ck);
  put_be16(pkt, src_port);
  put_be16(pkt, dst_port);
  put_be16(pkt, static_cast<uint16_t>(8 + payload.size()));
  put_be16(pkt, 0);  // no UDP checksum
  pkt.insert(pkt.end(), payload.begin(), payload.end());

  std::vector<uint8_t> rec;
  put_le32(rec, 1700000000u + n_);  // one second apart
  put_le32(rec, 0);
  // Captured length and original length are the same, as no packet is cut.
  put_le32(rec, static_cast<uint32_t>(pkt.size()));
  put_le32(rec, static_cast<uint32_t>(pkt.size()));
  rec.insert(rec.end(), pkt.begin(), pkt.end());
  n_++;
  return fwrite(rec.data(), 1, rec.size(), f_) == rec.size();
}

std::string temp_path(const std::string& stem) {
  // The process id keeps test processes apart and the counter keeps calls apart; nothing is
  // created at the path.
  static std::atomic<uint32_t> seq{0};
  auto dir = std::filesystem::temp_directory_path();
  return (dir / (stem + "_" + std::to_string(getpid()) + "_" + std::to_string(seq.fetch_add(1)))).string();
}

bool write_udp_pcap(const std::string& path, uint16_t src_port, uint16_t dst_port,
                    const std::vector<std::vector<uint8_t>>& datagrams) {
  // The destructor closes the file on every way out, before the caller sees the result.
  PcapWriter w(path);
  if (!w.ok()) return false;
  for (const auto& d : datagrams)
    if (!w.add_udp(src_port, dst_port, d)) return false;
  return true;
}

std::string tshark_run(const std::string& pcap, const std::string& args, int* status) {
  // Only paths made by temp_path and the tests' own options reach the shell.
  // A bound well above what a loaded machine needs, so a hung tshark fails
  // its test (status 124) instead of holding the suite.
  // Niced: tests streaming in real time beside it keep the processors.
  std::string cmd = "timeout 120 nice -n 10 tshark -n -r '" + pcap + "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // A shell ended by a signal has no exit status and is given as -1.
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::vector<std::string> tshark_rows(const std::string& out) {
  std::vector<std::string> rows;
  // Only text ended by a newline makes a row: two letters with a newline between them give one
  // row, the first letter. An empty line gives an empty row.
  for (size_t p = 0, e; (e = out.find('\n', p)) != std::string::npos; p = e + 1) {
    std::string row = out.substr(p, e - p);
    if (row.rfind("Running as", 0) != 0) rows.push_back(row);
  }
  return rows;
}

bool tshark_has_malformed(const std::string& verbose) {
  return verbose.find("Malformed") != std::string::npos || verbose.find("Expert Info (Error") != std::string::npos ||
         verbose.find("Expert Info (Warning") != std::string::npos;
}

TsharkRtpExt tshark_rtp_ext(const std::string& pcap, uint16_t port) {
  TsharkRtpExt r;
  // Makes tshark dissect the port as RTP whatever its number, which the rtp fields below depend
  // on.
  const std::string decode = "-d udp.port==" + std::to_string(port) + ",rtp ";
  int st = 0;
  const std::string out =
      tshark_run(pcap, decode + "-T fields -E separator=# -e rtp.p_type -e rtp.ext.profile -e rtp.ext.len", &st);
  if (st != 0) return r;
  for (const std::string& row : tshark_rows(out)) {
    r.rows[row]++;
    r.packets++;
  }
  const std::string verbose = tshark_run(pcap, decode + "-V", &st);
  r.ran = st == 0;
  r.malformed = tshark_has_malformed(verbose);
  return r;
}

}  // namespace testsupport
