// Senders of the base task (task 3, the session on tuCtrM): the
// acknowledgements and notices to the main task and the messages to the
// codec tasks. Same conventions as the main-task senders: each returns the
// send result (1, -1 refused, -2 socket failure) and keeps no state.
// Log tag TU_API.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "tulo/control/tulo_cnf.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/runtime/tulo_msg_api.h"

// To the main task (family 0x0002 and the 0x0004 notices).
// ACK_INIT carries no header: its first word is the result.
[[nodiscard]] int32_t tulo_fo_snd_ack_init(const tulo_msg_api_t* api, int32_t result);
int32_t tulo_fo_snd_ack_fin(const tulo_msg_api_t* api, int32_t result);
// Payloads built by their handlers.
[[nodiscard]] int32_t tulo_fo_snd_ack_startchannel(const tulo_msg_api_t* api, const tulo_ack_startchannel_msg_t* msg);
[[nodiscard]] int32_t tulo_fo_snd_ack_stopchannel(const tulo_msg_api_t* api, const tulo_ack_stopchannel_msg_t* msg);
[[nodiscard]] int32_t tulo_fo_snd_ack_sndrcvinfo(const tulo_msg_api_t* api, const tulo_ack_sndrcvinfo_msg_t* msg);
[[nodiscard]] int32_t tulo_fo_snd_ack_setmaxminrate(const tulo_msg_api_t* api, const tulo_result_msg_t* msg);
[[nodiscard]] int32_t tulo_fo_snd_ack_mcu_table(const tulo_msg_api_t* api, uint16_t mw, int32_t result);
// Raises host event 8 with the u32 rate when cb is set, then sends the rate
// and the packet size, clipped to max_pktsize unless it is 0xFFFFFFFF.
[[nodiscard]] int32_t tulo_fo_set_encrate(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, uint32_t rate_bps,
                                          uint32_t pktsize, uint32_t max_pktsize, tulo_usr_cb_t cb, void* user);
[[nodiscard]] int32_t tulo_fo_snd_err_channel(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid);
[[nodiscard]] int32_t tulo_fo_snd_pkt_loss(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, uint32_t lost);
[[nodiscard]] int32_t tulo_fo_snd_iframe_req(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid, uint32_t kind,
                                             uint32_t value);
// The numeric address text and port of an IPv4 or IPv6 address; -1 for any
// other family.
[[nodiscard]] int32_t tulo_fo_snd_rmt_addr_changed(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid,
                                                   const sockaddr* addr, uint32_t rtcp);
[[nodiscard]] int32_t tulo_fo_snd_low_trans_rate(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid);
[[nodiscard]] int32_t tulo_fo_snd_inc_trans_rate(const tulo_msg_api_t* api, uint16_t mw, uint8_t cid);

// To the codec tasks (family 0x0003, and CNAME_CHANGED).
// The receive path's frame record, to the media's decoder slot as
// VIDEO/AUDIO/FECC_FRAME by its media type. Refused (-1) without a
// connection id, a video record without a decoder id, or a type above 2.
[[nodiscard]] int32_t tulo_fo_set_dec_handler(const tulo_msg_api_t* api, const tulo_dec_handler_msg_t* msg);
[[nodiscard]] int32_t tulo_fo_req_enc_cnt_rtpts(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid);
[[nodiscard]] int32_t tulo_fo_set_dec_value(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, uint32_t value);
[[nodiscard]] int32_t tulo_fo_set_ssrc(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, uint32_t ssrc);
[[nodiscard]] int32_t tulo_fo_set_fec_info(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid,
                                           const tulo_fec_info_t* info);
[[nodiscard]] int32_t tulo_fo_snd_use_only_idr_pic(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid, uint32_t flag);
[[nodiscard]] int32_t tulo_fo_snd_cname_changed(const tulo_msg_api_t* api, uint16_t mw, uint8_t sid);
