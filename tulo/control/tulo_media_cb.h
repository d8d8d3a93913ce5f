// Media helpers of the RTCP and RTP callbacks, the control handlers and the
// 1 s tick: the own version report switch, reactions to the peer's QoS
// status, audio ARC (AARC) for the transmission-rate check, the sync
// parameter switch of a video-audio pair, the link lookup of bonded sending
// and the sync RTT offset of the send ring buffer. tuCtrM only; host
// notices (event 7) are raised there. Log tag TU_MEDIA.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"

struct tulo_media_t;

// Host notice codes of these helpers.
constexpr uint32_t TULO_NOTICE_LOWRATE_PARTNER = 0x0700000C;
constexpr uint32_t TULO_NOTICE_PARTNER_AARC_STOP = 0x07000012;

// Forgets the peer's version report; switches the own report on when the
// media sends or flag is set. 1.
int32_t media_reset_rcv_tulo_ver(tulo_media_t* m, uint32_t flag);
void media_snd_tulo_ver_on(tulo_media_t* m);
void media_snd_tulo_ver_off(tulo_media_t* m);
// Peer QoS-status report (flag: the report asks for it). 1.
int32_t media_rcv_qos_stat_stop_aarc(tulo_media_t* m, uint32_t flag);
// From the RTP receive path: stops the audio partner's ARC. 1.
int32_t media_rcv_stop_aarc(tulo_media_t* m);
// The peer reports ARC on: a receiving audio media starts its ARC;
// *started says whether this call did. 1.
int32_t media_chk_rmt_arc(tulo_media_t* m, uint32_t flag, uint32_t* started);
// The first sending link in link order, or null.
[[nodiscard]] tulo_media_t* media_get_snd_other_link(tulo_media_t* m);
// 1 (also without a send ring buffer), or the ring buffer's -1.
int32_t media_update_sync_rtt_offset(tulo_media_t* m, const tmv* now);
// Sets the sync parameter update of the media and of its partner.
void media_set_sync_update(tulo_media_t* m, uint32_t on);
// The ARC maximum of AARC for a measured rate (bytes/s) over the base rate
// with `copies` audio copies: 3 x (the next multiple of base above rate +
// copies x base). 0 for a base of 0.
[[nodiscard]] uint32_t tulo_media_aarc_maxrate(uint32_t rate, uint32_t base, uint32_t copies);
// Audio only; 1, or -1 ("not Audio", no base rate).
int32_t tulo_media_start_aarc(tulo_media_t* m, uint32_t rate);
int32_t tulo_media_stop_aarc(tulo_media_t* m);
