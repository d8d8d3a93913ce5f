/*
 * Turns SDP text into a checked list of media, and writes the same session back out for a local
 * address. sdp_read() goes line by line, each media line opening an entry that the lines below it
 * fill in; once all lines are in, it compares ports and resolves media whose format wraps an inner
 * stream. The original lines are kept beside the parsed fields, because sdp_local() walks them
 * again and replaces or drops just those that change. It therefore relies on an SdpIn that
 * sdp_read() accepted.
 */
#include "tools/skein_farend/sdp_in.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace testsupport {

namespace {

constexpr const char* FEC_NAME = "X-SKEIN-FEC";
constexpr const char* WS = " \t\n\v\f\r";

// A decimal number lo..hi filling the whole text.
bool dec(const std::string& t, unsigned long lo, unsigned long hi, unsigned long& out) {
  // Digits only, since strtoul itself would also take a sign or leading blanks. Ten digits can
  // exceed a 32-bit unsigned long; strtoul then returns the maximum, which lies above every hi
  // used in this file and so fails the range test.
  if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string::npos) return false;
  out = strtoul(t.c_str(), nullptr, 10);
  return out >= lo && out <= hi;
}

std::string trim(const std::string& t) {
  const size_t a = t.find_first_not_of(WS);
  if (a == std::string::npos) return {};
  return t.substr(a, t.find_last_not_of(WS) - a + 1);
}

// "a=<attr>:<pt> <value>": the payload type and the value, false for
// another attribute or a line that does not read so.
bool pt_attr(const std::string& line, const char* attr, unsigned long& pt, std::string& value) {
  const std::string head = std::string("a=") + attr + ":";
  if (line.rfind(head, 0) != 0) return false;
  // With no blank after the payload type sp is npos; the length below is then huge, substr stops
  // at the end of the line, and the value comes out empty.
  const size_t sp = line.find_first_of(WS, head.size());
  if (!dec(line.substr(head.size(), sp - head.size()), 0, 127, pt)) return false;
  value = sp == std::string::npos ? std::string() : trim(line.substr(sp));
  return true;
}

// Clock rates a medium may have: the far end's timeline arithmetic holds
// for these, and every RTP format's rate is among them.
constexpr unsigned long CLOCK_MIN = 1000, CLOCK_MAX = 1000000;

// The clock rate of "<name>/<clock>[/<channels>]", 0 when it has none in
// CLOCK_MIN..CLOCK_MAX.
uint32_t rtpmap_clock(const std::string& map) {
  const size_t slash = map.find('/');
  if (slash == std::string::npos) return 0;
  unsigned long v = 0;
  // For "opus/48000/2" the slashes are at 4 and 10, which cuts out the five characters "48000".
  // Without a second slash the cut runs to the end.
  return dec(map.substr(slash + 1, map.find('/', slash + 1) - slash - 1), CLOCK_MIN, CLOCK_MAX, v)
             ? static_cast<uint32_t>(v)
             : 0;
}

// "c=IN IP4 <address>[/<ttl>[/<count>]]" or "c=IN IP6 <address>[/<count>]":
// the address and whether it is IPv6; false for a line that does not read so.
bool conn_line(const std::string& line, std::string& addr, bool& ipv6) {
  std::istringstream in(line.substr(2));
  std::string net, type, rest;
  // The extra read must fail: a further word after the address refuses the line.
  if (!(in >> net >> type >> addr) || (in >> rest) || net != "IN" || (type != "IP4" && type != "IP6")) return false;
  addr = addr.substr(0, addr.find('/'));
  ipv6 = type == "IP6";
  return !addr.empty();
}

// An X-SKEIN-FEC medium's inner stream from its fmtp parameters.
bool fec_inner(const std::string& fmtp, SdpMedium& m, std::string& why) {
  // 256 is no payload type, so it marks inner-pt as not given in the check after the loop.
  unsigned long ipt = 256;
  std::string map, rest;
  std::istringstream in(fmtp);
  for (std::string p; std::getline(in, p, ';');) {
    p = trim(p);
    if (p.rfind("inner-pt=", 0) == 0) {
      if (!dec(p.substr(9), 0, 127, ipt)) {
        why = "bad inner-pt";
        return false;
      }
    } else if (p.rfind("inner-rtpmap=", 0) == 0) {
      map = p.substr(13);
    } else if (!p.empty()) {
      // Parameters other than the two inner- ones belong to the inner format and are joined again:
      // "inner-pt=105; inner-rtpmap=H264/90000; packetization-mode=1" leaves
      // "packetization-mode=1".
      rest += (rest.empty() ? "" : "; ") + p;
    }
  }
  if (ipt > 127 || map.empty() || map.find_first_of(WS) != std::string::npos || rtpmap_clock(map) == 0) {
    why = "no inner-pt and inner-rtpmap=<name>/<clock>";
    return false;
  }
  // The medium changes only after every check has passed. Its clock now comes from the inner map
  // instead of the wire format's.
  m.out_pt = static_cast<uint8_t>(ipt);
  m.clock = rtpmap_clock(map);
  m.out_lines.push_back("a=rtpmap:" + std::to_string(ipt) + " " + map);
  if (!rest.empty()) m.out_lines.push_back("a=fmtp:" + std::to_string(ipt) + " " + rest);
  m.tail = " RTP/AVP " + std::to_string(ipt);
  return true;
}

}  // namespace

// Nothing here clears `in`, so it must come in empty: old lines would count towards the limit and
// shift the reported line numbers. After a false return it may be partly filled.
bool sdp_read(const std::string& text, const std::string& name, SdpIn& in, std::string& err) {
  if (text.size() > SDP_MAX_BYTES) {
    err = name + ": too long for an SDP";
    return false;
  }
  // Per medium: its rtpmap and fmtp values for its own payload type.
  std::vector<std::string> maps, fmtps;
  // Address of a connection line above the first medium. Each medium copies it when its media line
  // is read, and a connection line of its own then overwrites the copy.
  std::string session_conn;
  int family = 0;  // of the connection lines so far: 4, 6 or 0 (none yet)
  std::istringstream f(text);
  std::string line;
  while (std::getline(f, line)) {
    // getline removes the \n alone; the \r of a CRLF ending would otherwise be refused as a
    // control character below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (in.lines.size() >= SDP_MAX_LINES) {
      err = name + ": too long for an SDP";
      return false;
    }
    const std::string at = name + ": line " + std::to_string(in.lines.size() + 1) + ": ";
    // Lines are copied into the output SDP: no byte of one may end or
    // break a line there.
    for (const char c : line) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
        err = at + "a control character (byte " + std::to_string(static_cast<unsigned char>(c)) + ")";
        return false;
      }
    }
    in.lines.push_back(line);
    unsigned long v;
    std::string value;
    if (line.rfind("m=", 0) == 0) {
      // m=<video|audio> <port> RTP/AVP <pt>: the words and where each ends.
      std::vector<std::string> w;
      std::vector<size_t> ends;
      for (size_t a = line.find_first_not_of(WS, 2); a != std::string::npos; a = line.find_first_not_of(WS, a)) {
        // The last word has no blank behind it: min turns npos into the line's length, from where
        // the next search finds nothing and ends the loop.
        const size_t b = std::min(line.find_first_of(WS, a), line.size());
        w.push_back(line.substr(a, b - a));
        ends.push_back(b);
        a = b;
      }
      if (w.size() < 4 || (w[0] != "video" && w[0] != "audio")) {
        err = at + "media line '" + line + "' is no video or audio RTP medium";
        return false;
      }
      SdpMedium m;
      m.video = w[0] == "video";
      // At most one video and one audio medium, so a session never has more than two.
      for (const SdpMedium& o : in.media)
        if (o.video == m.video) {
          err = at + "more than one " + w[0] + " medium";
          return false;
        }
      // The limit is 65534 because RTCP defaults to the next port up, which must still fit 16
      // bits.
      if (!dec(w[1], 1, 65534, v)) {
        err = at + "bad port in '" + line + "'";
        return false;
      }
      m.port = static_cast<uint16_t>(v);
      m.rtcp = static_cast<uint16_t>(v + 1);
      if (w[2] != "RTP/AVP" && w[2] != "RTP/AVPF") {
        err = at + "protocol '" + w[2] + "' cannot be received (RTP/AVP or RTP/AVPF only)";
        return false;
      }
      if (w.size() > 4) {
        err = at + "more than one payload type in '" + line + "' (one per medium)";
        return false;
      }
      // Everything behind the port word, leading blank included: "m=video 5004 RTP/AVP 96" gives "
      // RTP/AVP 96". sdp_local() puts it after the new port.
      m.tail = line.substr(ends[1]);
      if (!dec(w[3], 0, 127, v)) {
        err = at + "bad payload type in '" + line + "'";
        return false;
      }
      m.pt = static_cast<uint8_t>(v);
      m.out_pt = m.pt;
      // Stands unless an rtpmap line for this payload type follows.
      m.clock = m.video ? 90000 : 48000;
      m.conn = session_conn;
      in.media.push_back(m);
      // maps and fmtps grow together with in.media, so one index serves all three.
      maps.emplace_back();
      fmtps.emplace_back();
    } else if (line.rfind("a=rtcp:", 0) == 0 && !in.media.empty()) {
      const std::string t = line.substr(7, line.find(' ', 7) - 7);
      if (!dec(t, 1, 65535, v)) {
        err = at + "bad RTCP port in '" + line + "'";
        return false;
      }
      in.media.back().rtcp = static_cast<uint16_t>(v);
    } else if (line.rfind("c=", 0) == 0) {
      std::string addr;
      bool ipv6 = false;
      if (!conn_line(line, addr, ipv6)) {
        err = at + "connection line '" + line + "' is no 'c=IN IP4 <address>' or 'c=IN IP6 <address>'";
        return false;
      }
      if (family != 0 && family != (ipv6 ? 6 : 4)) {
        err = at + "'" + line + "': the SDP's connection lines name both IPv4 and IPv6 (one family only)";
        return false;
      }
      family = ipv6 ? 6 : 4;
      in.ipv6 = ipv6;
      (in.media.empty() ? session_conn : in.media.back().conn) = addr;
    } else if (!in.media.empty() && pt_attr(line, "rtpmap", v, value) && v == in.media.back().pt) {
      // a=rtpmap:<pt> <name>/<clock>[/<channels>]
      maps.back() = value;
      const uint32_t c = rtpmap_clock(value);
      if (c == 0) {
        err = at + "'" + line + "' gives no clock rate of " + std::to_string(CLOCK_MIN) + " to " +
              std::to_string(CLOCK_MAX) + " Hz";
        return false;
      }
      in.media.back().clock = c;
    } else if (!in.media.empty() && pt_attr(line, "fmtp", v, value) && v == in.media.back().pt) {
      fmtps.back() = value;
    } else if (line.rfind("a=x-skein-preset:", 0) == 0) {
      // A value outside 0 to 4 is passed over instead of refusing the session.
      if (dec(line.substr(17), 0, 4, v)) in.preset = static_cast<int>(v);
    }
  }
  if (in.media.empty()) {
    err = name + ": no video or audio medium";
    return false;
  }
  // Each port is one socket of the far end: media sharing one would be
  // taken for another program holding it.
  for (size_t i = 0; i < in.media.size(); i++) {
    const SdpMedium& a = in.media[i];
    const char* an = a.video ? "video" : "audio";
    // Possible only through an a=rtcp line, as the default is always one above the RTP port.
    if (a.port == a.rtcp) {
      err = name + ": the " + an + " medium's RTP and RTCP share port " + std::to_string(a.port) +
            " (each needs a port of its own)";
      return false;
    }
    for (size_t j = i + 1; j < in.media.size(); j++) {
      const SdpMedium& b = in.media[j];
      for (const uint16_t p : {a.port, a.rtcp}) {
        if (p != b.port && p != b.rtcp) continue;
        err = name + ": the SDP gives " + an + " and " + (b.video ? "video" : "audio") + " one port, " +
              std::to_string(p) + " (each medium needs RTP and RTCP ports of its own)";
        return false;
      }
    }
  }
  // Done after the last line because rtpmap and fmtp may come in either order, and the inner
  // stream needs both.
  for (size_t i = 0; i < in.media.size(); i++) {
    // The slash is part of the match, so a longer name that merely starts the same is not taken
    // for this format.
    if (maps[i].rfind(std::string(FEC_NAME) + "/", 0) != 0) continue;
    std::string why;
    if (!in.media[i].video || !fec_inner(fmtps[i], in.media[i], why)) {
      err = name + ": " + FEC_NAME + " medium: " + (in.media[i].video ? why : "only video carries it");
      return false;
    }
  }
  return true;
}

// out_ports needs one entry per medium, in the order of the media lines. out_ip has to be an IPv4
// address, since the lines written with it say IP4 even when the session read was IPv6.
std::string sdp_local(const SdpIn& in, const std::string& out_ip, const std::vector<uint16_t>& out_ports) {
  std::string s;
  size_t m = 0;  // media lines seen
  for (const std::string& l : in.lines) {
    // m was already raised at the media line, so the medium that the current line belongs to is m
    // - 1; null while still in the session part.
    const SdpMedium* cur = m > 0 ? &in.media[m - 1] : nullptr;
    unsigned long pt = 0;
    std::string value;
    if (l.rfind("o=", 0) == 0) {
      s += "o=- 0 0 IN IP4 " + out_ip + "\n";
    } else if (l.rfind("c=", 0) == 0) {
      s += "c=IN IP4 " + out_ip + "\n";
    } else if (l.rfind("m=", 0) == 0) {
      const SdpMedium& md = in.media[m];
      s += std::string("m=") + (md.video ? "video " : "audio ") + std::to_string(out_ports[m]) + md.tail + "\n";
      for (const std::string& o : md.out_lines) s += o + "\n";
      m++;
    } else if (l.rfind("a=rtcp:", 0) == 0 || l.rfind("a=x-skein-", 0) == 0 || l.rfind("i=", 0) == 0) {
      continue;
    } else if (cur != nullptr && !cur->out_lines.empty() &&
               (pt_attr(l, "rtpmap", pt, value) || pt_attr(l, "fmtp", pt, value)) && pt == cur->pt) {
      continue;  // the wire format's lines: replaced by the inner stream's
    } else if (!l.empty()) {
      s += l + "\n";
    }
  }
  return s;
}

}  // namespace testsupport
