// Stale-data deletion: when queued data can no longer reach the receiver in
// time, the shaper's RTP loop removes the stale frames from the send ring
// buffer, renumbers the following packets so the receiver sees no gap,
// reports the removal to the peer (APP ST_DEL), takes the bytes out of the
// shaper, and for video asks the encoder for an IDR picture (at most once
// per 301 ms) and drops new packets until it comes. A bonded video media is
// cleaned with all its sending links.
//
// Called with the media's send lock held (shared by bonded links). The IDR
// request itself goes out from rtp_data_snd_tick on tuCtrM. Log tag TU_DSND.
#pragma once

#include <cstdint>

struct tulo_media_t;

constexpr int32_t RTP_DATA_IDR_REQ_MIN_MS = 301;
constexpr int32_t RTP_DATA_FORCE_DEL_US = -100000;

void rtp_data_del_old_data(tulo_media_t* m, uint32_t bl_force);
void rtp_data_del_all_queued(tulo_media_t* m, uint32_t* bl_deleted);
void rtp_data_del_unsent_frames(tulo_media_t* m, uint32_t bl_valid_sent_ts, uint32_t sent_ts, uint32_t* bl_deleted);
void rtp_data_renumber(tulo_media_t* m);
// Asks for an IDR picture unless the last request is younger than 301 ms
// (a zero or uncomputable time counts as old); true when asked.
bool rtp_data_req_idr(tulo_media_t* m);
