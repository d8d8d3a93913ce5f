// skein-farend: a pcap file of UDP datagrams over Ethernet/IPv4 for
// standard dissectors (its --pcap and --rx-pcap files; the tests' captures).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

// Writes the classic pcap format (microsecond stamps, Ethernet link type):
// one record per datagram, 127.0.0.1 to 127.0.0.1.
class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path);
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  bool ok() const { return f_ != nullptr; }
  bool add_udp(uint16_t src_port, uint16_t dst_port, std::span<const uint8_t> payload);
  // Flushes and closes; later add_udp calls fail.
  void close();

 private:
  FILE* f_ = nullptr;
  uint32_t n_ = 0;
};

// Writes a whole file of datagrams, all from src_port to dst_port; false
// when the file or a record cannot be written.
bool write_udp_pcap(const std::string& path, uint16_t src_port, uint16_t dst_port,
                    const std::vector<std::vector<uint8_t>>& datagrams);

}  // namespace testsupport
