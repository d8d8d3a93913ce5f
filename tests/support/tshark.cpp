#include "support/tshark.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace testsupport {

std::string temp_path(const std::string& stem) {
  static std::atomic<uint32_t> seq{0};
  auto dir = std::filesystem::temp_directory_path();
  return (dir / (stem + "_" + std::to_string(getpid()) + "_" + std::to_string(seq.fetch_add(1)))).string();
}

std::string tshark_run(const std::string& pcap, const std::string& args, int* status) {
  // Only paths made by temp_path and the tests' own options reach the shell.
  // A bound well above what a loaded machine needs, so a hung tshark fails
  // its test (status 124) instead of holding the suite.
  // Not niced: on a busy machine a niced tshark gets next to no processor
  // time and runs into the bound; the streaming tests beside it hold under
  // load anyway.
  std::string cmd = "timeout 120 tshark -n -r '" + pcap + "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::vector<std::string> tshark_rows(const std::string& out) {
  std::vector<std::string> rows;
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
