/*
 * Adds one received packet entry to the running loss, recovery and disorder counters of a frame,
 * while the loss-statistics function beside it leaves its arguments untouched.
 */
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

void media_rcv_update_loss_stat(tulo_media_dst_stat_t*, uint16_t, uint8_t, int32_t, recvdb_t*, uint32_t) {}
// Counts the originals of the frame so that its verdict is right: received,
// recovered (also missing) and the gaps between them (missing).
void rcv_count_frame_info(const rcvbuf_ent_t* e, tulo_media_dst_stat_t* f, tulo_media_t* m, uint32_t dest) {
  if (e == nullptr || f == nullptr || e->exist == 0 || e->parity != 0) return;
  // The first original has no predecessor, so gaps count only from the second on. If the last
  // sequence was 10 and this one is 3 ahead, gap is 2 and two packets are added as lost. A
  // repeated or older sequence gives zero or less and adds nothing.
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
    // A recovered packet closes the sequence gap it would have left, so its loss has to be added
    // here.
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
