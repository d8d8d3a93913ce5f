/*
 * Builds a capture file piece by piece: the constructor writes the 24-byte file header, and each
 * add_udp() wraps a payload in made-up Ethernet, IPv4 and UDP headers and appends it as one
 * record. The file's own fields are little-endian on any host while the packet headers inside are
 * big-endian, hence the separate put helpers. n_ counts records and supplies both the timestamp
 * and the IP identification. Once f_ is null, after a failed open, a failed header write or
 * close(), add_udp() returns false.
 */
#include "tools/skein_farend/pcap_writer.h"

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

// The checksum field must be zero when this runs over a header to be filled. Carries are folded
// until none is left: 0x2FFFE becomes 0x10000, then 1.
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
  if (fwrite(h.data(), 1, h.size(), f_) != h.size()) close();
}

PcapWriter::~PcapWriter() { close(); }

void PcapWriter::close() {
  if (f_ != nullptr) fclose(f_);
  f_ = nullptr;
}

bool PcapWriter::add_udp(uint16_t src_port, uint16_t dst_port, std::span<const uint8_t> payload) {
  // The cap keeps the 16-bit lengths from overflowing: 65000 + 28 = 65028 for IP, and 65042 with
  // the Ethernet header, under the snaplen of 65535.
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
  // Captured and original length are equal, as no packet is cut short.
  put_le32(rec, static_cast<uint32_t>(pkt.size()));
  put_le32(rec, static_cast<uint32_t>(pkt.size()));
  rec.insert(rec.end(), pkt.begin(), pkt.end());
  // Counts before the write, so a failed record still uses up its second and identification.
  n_++;
  return fwrite(rec.data(), 1, rec.size(), f_) == rec.size();
}

bool write_udp_pcap(const std::string& path, uint16_t src_port, uint16_t dst_port,
                    const std::vector<std::vector<uint8_t>>& datagrams) {
  PcapWriter w(path);
  if (!w.ok()) return false;
  for (const auto& d : datagrams)
    if (!w.add_udp(src_port, dst_port, d)) return false;
  return true;
}

}  // namespace testsupport
