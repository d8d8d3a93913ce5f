// RTCP receive callback table of a media: twelve slots the RTCP channel
// runs after a received compound has been parsed into the RTCP session,
// each called as fn(media, argument) on tuCtrM. The RTCP channel copies the
// table at open.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "tulo/rtp/rtcp_pkt.h"

enum : uint32_t {
  RTCPRECV_CB_RTCPPKT = 0,      // the compound (rtcp_s), first sub-packet an SR or an RR with blocks
  RTCPRECV_CB_SR = 1,           // the SR's rtcp_pkt_info_t
  RTCPRECV_CB_RR = 2,           // rr_own (rtcp_rr_info_t)
  RTCPRECV_CB_APP = 3,          // rtcprecv_app_arg_t, once per APP sub-packet
  RTCPRECV_CB_PSFB = 5,         // the PSFB's rtcp_pkt_info_t, once per PSFB
  RTCPRECV_CB_SSRC_COLLISION = 6,  // uint32_t* new SSRC
  RTCPRECV_CB_NEW_SSRC = 7,     // null
  RTCPRECV_CB_ADDR = 8,         // the learned sender address (sockaddr*)
  RTCPRECV_CB_CNAME = 9,        // the SDES rtcp_pkt_info_t, once per SDES
  RTCPRECV_CB_GET_TIME = 11,    // ntp64_t* arrival time to fill
  RTCPRECV_CB_NUM = 12,
};

using rtcprecv_cb_t = int32_t (*)(void* media, void* arg);

struct rtcprecv_cb_tbl_t {
  rtcprecv_cb_t fn[RTCPRECV_CB_NUM];
};

// Argument of the APP slot; valid only during the call.
struct rtcprecv_app_arg_t {
  const sockaddr* addr;
  uint32_t addrlen;
  rtcp_pkt_info_t* info;
};
