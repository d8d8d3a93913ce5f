// Test peer support: a pcap file of UDP datagrams over Ethernet/IPv4 for
// standard dissectors, and a runner for tshark over such a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "support/tools.h"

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

// A path in the temporary folder unique to this process and call.
std::string temp_path(const std::string& stem);

// Output of `tshark -r <pcap> <args>` (stdout and stderr), empty when it
// could not be started; *status gets the exit status when given (124 when
// tshark ran past its two-minute bound).
std::string tshark_run(const std::string& pcap, const std::string& args, int* status = nullptr);
// The rows of a `-T fields` run, without tshark's own "Running as" notice.
std::vector<std::string> tshark_rows(const std::string& out);
// True when tshark's verbose dissection of the file mentions a malformed
// packet or an expert item of warning or error severity.
bool tshark_has_malformed(const std::string& verbose);

// tshark over a pcap whose datagrams to udp `port` are RTP: the count of
// each "<payload type>#<extension profile>#<extension length>" row
// ("96##" without extension), and whether the verbose dissection found
// anything malformed.
struct TsharkRtpExt {
  bool ran = false;
  uint64_t packets = 0;
  std::map<std::string, uint64_t> rows;
  bool malformed = false;
};
TsharkRtpExt tshark_rtp_ext(const std::string& pcap, uint16_t port);

}  // namespace testsupport
