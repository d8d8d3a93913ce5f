// The channel-side calls of the SRTP wrapper: what the start-channel
// handler, the channels and the RTCP feedback code use to make, key, query
// and finish a media's wrappers. Log tag TU_SRTP.
#pragma once

#include <cstdint>

#include "tulo/rtp/tulo_srtp.h"

struct rtp_rtcp_cmn_t;

// 1 with *pp_srtp set, else the failure result with *pp_srtp null.
[[nodiscard]] int32_t rtpstack_srtp_init(tulo_srtp_t** pp_srtp, tulo_usr_cb_t usr_cb, void* usr_ctx);
int32_t rtpstack_srtp_fin(tulo_srtp_t* p_srtp);
// Sets the policy; no key is asked for here: the first packet that needs
// protection asks the host, so a host may hand its key over after the start.
[[nodiscard]] int32_t rtpstack_srtp_create(tulo_srtp_t* p_srtp, uint8_t media_id, const tulo_srtp_prm_t* prm);
[[nodiscard]] int32_t rtpstack_srtp_delete(tulo_srtp_t* p_srtp, uint8_t media_id);
// Outs written when given, 0 on failure.
[[nodiscard]] int32_t rtpstack_srtp_get_addlen(tulo_srtp_t* p_srtp, uint8_t media_id, uint32_t direction,
                                               uint32_t* rtp_addlen, uint32_t* rtcp_addlen);
// Rollover counter of the RTP handler's sending wrapper (outs only on success).
[[nodiscard]] int32_t rtpstack_srtp_get_roc(rtp_rtcp_cmn_t* rtp, uint32_t ssrc, uint32_t* roc, uint16_t* seq);
// Sets it on the RTP handler's receiving wrapper.
[[nodiscard]] int32_t rtpstack_srtp_set_roc(rtp_rtcp_cmn_t* rtp, uint32_t ssrc, uint32_t roc, uint16_t seq);
