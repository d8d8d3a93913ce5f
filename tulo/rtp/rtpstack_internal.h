// File-local helpers shared by the RTP stack's source files: log tag and
// handler accessors.
#pragma once

#include <ctime>

#include "tulo/rtp/rtpstack_api.h"

namespace rtpstack_detail {

constexpr const char* TAG = "TU_RTPSTK";

[[nodiscard]] inline int64_t wall_sec() { return static_cast<int64_t>(time(nullptr)); }

[[nodiscard]] inline const char* mname(const rtp_rtcp_cmn_t* h) { return tulo_media_name(h->media_type); }

[[nodiscard]] inline const sockaddr* rmt(const rtp_rtcp_cmn_t* h) {
  return reinterpret_cast<const sockaddr*>(h->rmt_addr);
}

[[nodiscard]] inline const char* addr_text(const sockaddr* sa) {
  const char* t = tusock_get_addrstr(sa);
  return t != nullptr ? t : "";
}

[[nodiscard]] inline tulo_srtp_t* srtp_of(const rtp_rtcp_cmn_t* h, uint32_t which) {
  return h->pp_srtp != nullptr ? h->pp_srtp[which] : nullptr;
}

}  // namespace rtpstack_detail
