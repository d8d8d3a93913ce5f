// Test support: tshark over the pcap files of tools/skein_farend/pcap_writer.h,
// and unique temporary paths for them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/tools.h"
#include "tools/skein_farend/pcap_writer.h"

namespace testsupport {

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
