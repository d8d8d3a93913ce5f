#include "tulo/control/tulo_standin.h"

#include <cstring>
#include <new>

#include "tulo/control/startchannel.h"
#include "tulo/control/tulo_fo_snd.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_session.h"
#include "tulo/media/recv/rcvbuf.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tmv.h"

namespace {
// The QoS objects are not joined yet: "off" succeeds, "on" fails the start.
int32_t qos_init_standin(tulo_obj_t* obj, uint32_t q, const char* fn) {
  if (tulo_obj_check(obj, sizeof(media_qos_init_prm_t), "TU_COMM", fn, strlen(fn) + 1, __LINE__) != 1) return -1;
  auto* p = static_cast<media_qos_init_prm_t*>(obj->ptr);
  if (p->status != 1 || p->media == nullptr || p->media->qos[q] == 0) return 1;
  dblog_printf("TU_COMM", DBLOG_ERR, "%s: not available (qos[%u] %u)", fn, q, p->media->qos[q]);
  p->status = -1;
  return 1;
}
}  // namespace

int32_t rtpchannel_arc_init(tulo_obj_t* obj) { return qos_init_standin(obj, Q_ARC, "rtpchannel_arc_init"); }
int32_t rtpchannel_arc_fin(tulo_obj_t*) { return 1; }

void media_rcv_update_loss_stat(tulo_media_dst_stat_t*, uint16_t, uint8_t, int32_t, recvdb_t*, uint32_t) {}
// Counts the originals of the frame so that its verdict is right: received,
// recovered (also missing) and the gaps between them (missing).
void rcv_count_frame_info(const rcvbuf_ent_t* e, tulo_media_dst_stat_t* f, tulo_media_t* m, uint32_t dest) {
  if (e == nullptr || f == nullptr || e->exist == 0 || e->parity != 0) return;
  if (f->byte_pkts > 0) {
    const int32_t gap = rtp_seq_diff(e->seq, f->last_org_seq) - 1;
    if (gap > 0) f->lost_pkts += static_cast<uint32_t>(gap);
  }
  f->byte_pkts++;
  f->last_org_seq = e->seq;
  if (m != nullptr && dest < TULO_MEDIA_DST_NUM) m->dst_stat[dest].last_org_seq = e->seq;
  f->decoded++;
  if (e->recover == RCVBUF_RCV_DIRECT) {
    if (e->disorder != 0) f->disordered++;
  } else if (e->recover == RCVBUF_RCV_FEC) {
    f->fec_recovered++;
    f->lost_pkts++;
  } else if (e->recover == RCVBUF_RCV_ARQ) {
    f->arq_recovered++;
    f->lost_pkts++;
  } else {
    dblog_printf("TU_DRCV", DBLOG_ERR, "%c%c_%c[%s:%d][c:%u s:%u]: unkown recover type [%d] of original pkt", 'r', 'c',
                 'o', m != nullptr ? tulo_media_name(m->media_type) : "?", m != nullptr ? m->media_id : 0,
                 m != nullptr ? m->connect_id : 0, dest, e->recover);
  }
}


namespace {
int32_t qos_standin(tulo_obj_t* obj, const char* name) {
  dblog_printf("TU_COMM", DBLOG_DEBUG, "%s: not available (size %u)", name, obj != nullptr ? obj->size : 0u);
  return 1;
}
}  // namespace

int32_t rtpchannel_arc_rcv_feedback(tulo_obj_t* obj) { return qos_standin(obj, __func__); }
int32_t rtpchannel_arc_rcv_psfb_ack(tulo_obj_t* obj) { return qos_standin(obj, __func__); }
uint32_t rtcprecv_check_channel_condition(tulo_media_t* m) {
  dblog_printf("TU_COMM", DBLOG_DEBUG, "rtcprecv_check_channel_condition: not available");
  return m != nullptr ? m->snd.cond_state : 0;
}

int32_t rtcprecv_set_cond_flags(tulo_media_t* m, uint32_t value) {
  if (m == nullptr) return -1;
  for (uint32_t k = 0; k < COND_SUB_AARC; k++) m->snd.cond_sub[k] = value;
  return 1;
}
int32_t rtcprecv_set_condition_aarc(tulo_media_t* m, uint32_t condition) {
  if (m == nullptr) return -1;
  m->snd.cond_state = condition;
  return 1;
}
int32_t rtpchannel_arc_set_maxminrate(tulo_obj_t*) { return 1; }
int32_t rtpchannel_arc_chk_timeout(tulo_obj_t*) { return 1; }
void snd_set_total_rate(tulo_media_t* m, uint32_t rate, const tmv*, uint32_t) {
  if (m != nullptr) m->snd.cur_rate = rate;
}
void rtcprecv_check_rr_timeout(tulo_media_t*, const tmv*) {}
int32_t rtpchannel_arc_set_maxrate(tulo_obj_t* obj) {
  return TULO_OBJ_CHECK(obj, sizeof(rtpchannel_arc_rate_prm_t), "TU_COMM") == 1 ? 1 : -1;
}
