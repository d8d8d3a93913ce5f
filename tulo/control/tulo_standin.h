// Stand-ins: the thinnest functions under the real names and signatures of
// the modules the session, connection and media objects call that land
// later. Each refuses or does nothing; its module replaces it (deleting it
// here) when it lands.
#pragma once

#include <cstdint>

#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/media/send/shaper_send_loop.h"
#include "tulo/runtime/tmv.h"
#include "tulo_common_lin.h"

struct tulo_media_t;
struct tulo_connection_t;
struct tulo_session_t;
struct tulo_media_dst_stat_t;
struct recvdb_t;
struct rcvbuf_ent_t;

// Receive path.
void media_rcv_update_loss_stat(tulo_media_dst_stat_t* qos, uint16_t media_word, uint8_t connect_id, int32_t lost,
                                recvdb_t* db, uint32_t disorder);
// Counts one sync-format entry of an assembled frame into the frame's
// counters (more than nothing: the frame's verdict depends on it).
void rcv_count_frame_info(const rcvbuf_ent_t* e, tulo_media_dst_stat_t* frame, tulo_media_t* m, uint32_t dest);
