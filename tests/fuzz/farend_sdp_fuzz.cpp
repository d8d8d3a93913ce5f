// skein-farend's SDP reader over any text, and the output SDP of what it
// accepts: every accepted medium has a port, payload types in range and an
// output line per medium.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/skein_farend/sdp_in.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  testsupport::SdpIn in;
  std::string err;
  if (!testsupport::sdp_read(text, "fuzz.sdp", in, err)) {
    if (err.empty()) abort();
    return 0;
  }
  std::vector<uint16_t> ports;
  for (const testsupport::SdpMedium& m : in.media) {
    if (m.port == 0 || m.pt > 127 || m.out_pt > 127 || m.clock == 0) abort();
    ports.push_back(static_cast<uint16_t>(6000 + 2 * ports.size()));
  }
  const std::string out = testsupport::sdp_local(in, "127.0.0.1", ports);
  size_t lines = 0;
  for (size_t at = 0; (at = out.find("\nm=", at)) != std::string::npos; at++) lines++;
  if (out.rfind("m=", 0) == 0) lines++;
  if (lines != in.media.size()) abort();
  return 0;
}
