/*
 * Builds the SDP text a receiver needs to open the sender's streams. make_sdp writes the session
 * lines first, then a video and an audio section, each left out when its pointer is null. The
 * preset decides both the advice from preset_note and how the video is announced. base64 packs the
 * H.264 parameter sets into the video's format line.
 */
#include "tools/skein_send/sdp.h"

#include <cstdio>

namespace skein_send {

// Three bytes become four characters; a short last group is filled with zero bits and marked with
// '='. For example 67 42 gives n = 0x674200, indices 25, 52 and 8, so "Z0I=". Empty input gives an
// empty string.
std::string base64(const Bytes& b) {
  static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    const uint32_t n = (uint32_t{b[i]} << 16) | (i + 1 < b.size() ? uint32_t{b[i + 1]} << 8 : 0) |
                       (i + 2 < b.size() ? b[i + 2] : 0);
    out += A[(n >> 18) & 63];
    out += A[(n >> 12) & 63];
    out += i + 1 < b.size() ? A[(n >> 6) & 63] : '=';
    out += i + 2 < b.size() ? A[n & 63] : '=';
  }
  return out;
}

// The text goes into the single i= line, so it must hold no line break.
const char* preset_note(uint32_t preset) {
  switch (preset) {
    case 0:
      return "plain RTP: standard receivers decode every picture and sample from this SDP";
    case 1:
    case 3:
      return "FEC parity in the video's payload type, SSRC and sequence numbers: standard receivers take it for "
             "H.264 and may lose or break pictures (the audio is plain RTP); for exact pictures run skein-farend "
             "receive --sdp on this SDP and open the SDP it writes";
    default:
      return "video FEC in the renumbering format (payload type 109): standard receivers decode no picture "
             "(the audio is plain RTP); run skein-farend receive --sdp on this SDP and open the SDP it writes";
  }
}

std::string make_sdp(const SdpParams& p) {
  const std::string net = p.ipv6 ? "IN IP6 " : "IN IP4 ";
  // An IPv4 group carries its TTL in the connection line.
  const std::string conn = p.address + (p.multicast && !p.ipv6 ? "/127" : "");
  std::string s = "v=0\n";
  // The origin takes the bare address; the TTL suffix belongs to c= alone.
  s += "o=- 0 0 " + net + p.address + "\n";
  s += "s=skein-send\n";
  s += "i=preset " + std::to_string(p.preset) + ": " + preset_note(p.preset) + "\n";
  s += "c=" + net + conn + "\n";
  s += "t=0 0\n";
  s += "a=x-skein-preset:" + std::to_string(p.preset) + "\n";
  // Receivers assume RTCP on the port after RTP, so only another port is written: 5004 with 5005
  // gives nothing, 5004 with 5007 gives a=rtcp:5007.
  const auto rtcp = [](uint32_t rtp, uint32_t rtcp_port) {
    return rtcp_port == rtp + 1 ? std::string() : "a=rtcp:" + std::to_string(rtcp_port) + "\n";
  };
  if (p.video != nullptr) {
    const VideoFile& v = *p.video;
    const std::string pt = std::to_string(SDP_PT_H264);
    // Without the stream's parameter sets (a live input, described before
    // it starts) the receiver takes them from the stream, where the
    // library puts them in front of every IDR picture.
    std::string h264 = "packetization-mode=1";
    // The size test guards the reads of bytes 1 to 3, which follow the NAL header: an SPS starting
    // 67 42 c0 1e gives 42c01e.
    if (v.sps.size() >= 4 && !v.pps.empty()) {
      char plid[8];
      snprintf(plid, sizeof plid, "%02x%02x%02x", v.sps[1], v.sps[2], v.sps[3]);
      h264 += std::string("; profile-level-id=") + plid + "; sprop-parameter-sets=" + base64(v.sps) + "," +
              base64(v.pps);
    }
    if (p.preset == 2 || p.preset == 4) {
      // Every video packet leaves as payload type 109 (the renumbering FEC
      // format): announced under a name of its own, which standard receivers
      // skip, with the inner H.264 stream skein-farend hands on.
      const std::string fec = std::to_string(SDP_PT_FEC);
      s += "m=video " + std::to_string(p.video_port) + " RTP/AVP " + fec + "\n";
      // Must follow the m= line, since an attribute before it would apply to the whole session.
      s += rtcp(p.video_port, p.video_rtcp);
      s += "a=rtpmap:" + fec + " X-SKEIN-FEC/90000\n";
      s += "a=fmtp:" + fec + " inner-pt=" + pt + "; inner-rtpmap=H264/90000; " + h264 + "\n";
    } else {
      s += "m=video " + std::to_string(p.video_port) + " RTP/AVP " + pt + "\n";
      s += rtcp(p.video_port, p.video_rtcp);
      s += "a=rtpmap:" + pt + " H264/90000\n";
      s += "a=fmtp:" + pt + " " + h264 + "\n";
    }
  }
  if (p.audio != nullptr) {
    const AudioFile& a = *p.audio;
    const std::string pt = std::to_string(SDP_PT_AAC);
    s += "m=audio " + std::to_string(p.audio_port) + " RTP/AVP " + pt + "\n";
    s += rtcp(p.audio_port, p.audio_rtcp);
    s += "a=rtpmap:" + pt + " MPEG4-GENERIC/" + std::to_string(a.sample_rate) + "/" + std::to_string(a.channels) +
         "\n";
    // A 13-bit size reaches 8191, above ADTS_FRAME_MAX.
    s += "a=fmtp:" + pt +
         " streamtype=5; profile-level-id=1; mode=AAC-hbr; sizelength=13; indexlength=3; indexdeltalength=3; "
         "config=" +
         aac_config_hex(a) + "\n";
  }
  return s;
}

}  // namespace skein_send
