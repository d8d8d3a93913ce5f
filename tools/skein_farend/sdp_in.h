// skein-farend: the SDP skein-send writes, as the receiver reads it, and the
// SDP of what the receiver hands on. Text from a file is untrusted: every
// field is checked, a line or a session that cannot be used is refused with
// the reason.
//
// A medium's m-line names one payload type. Video under the encoding name
// X-SKEIN-FEC (the presets with FEC in the renumbering format, all of whose
// packets carry that payload type) describes the inner stream in its fmtp:
//   a=rtpmap:109 X-SKEIN-FEC/90000
//   a=fmtp:109 inner-pt=105; inner-rtpmap=H264/90000; <the inner format's parameters>
// and is handed on as that inner format. Any other medium is handed on under
// its own payload type and lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct SdpMedium {
  bool video = false;
  uint16_t port = 0, rtcp = 0;
  uint8_t pt = 0;      // on the wire
  uint8_t out_pt = 0;  // handed on
  uint32_t clock = 0;
  std::string tail;  // of its output media line after the port: " RTP/AVP <out_pt>"
  // The output's rtpmap and fmtp lines of an X-SKEIN-FEC medium; empty:
  // the medium's own lines are copied.
  std::vector<std::string> out_lines;
  // Its connection address (its own c= line, else the session's) without
  // a TTL or count; empty: none.
  std::string conn;
};

struct SdpIn {
  std::vector<std::string> lines;
  std::vector<SdpMedium> media;
  int preset = -1;  // a=x-skein-preset, -1: none
  bool ipv6 = false;  // the connection lines say IN IP6 (all of them: one family)
};

constexpr size_t SDP_MAX_BYTES = 65536;
constexpr size_t SDP_MAX_LINES = 1000;

// The session in `text` (named `name` in a reason): false with err set.
// Refused besides lines that do not read: a medium's clock rate outside
// 1000 to 1000000, two media (or a medium's RTP and RTCP) on one port,
// connection lines of both families.
bool sdp_read(const std::string& text, const std::string& name, SdpIn& in, std::string& err);
// The same session as seen on out_ip: each medium at its output port, no
// RTCP port lines, none of the sender's notes.
std::string sdp_local(const SdpIn& in, const std::string& out_ip, const std::vector<uint16_t>& out_ports);

}  // namespace testsupport
