#include "tulo/control/tulo_mcu.h"

#include <cstring>
#include <mutex>

#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_session.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/sender.h"
#include "tulo/media/fec/rtpchannel_fec.h"
#include "tulo/media/recv/fwbuf.h"
#include "tulo/rtp/rtcpsend.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_codec_info.h"

namespace {

constexpr const char* TAG = "TU_MCU";
constexpr uint32_t MCU_RTCP_BUF_SIZE = 1470;

// The session's media type of a media index, or -1 when it has none.
[[nodiscard]] int32_t ses_media_type(const tulo_session_t* ses, uint8_t idx) {
  const tulo_ses_db_t& db = ses->ses_db;
  for (uint8_t i = 0; i < db.n_media && i < TULO_MEDIA_MAX; i++)
    if (tulo_media_index(db.media_word[i]) == idx) return tulo_media_type(db.media_word[i]);
  return -1;
}

// The sender of a media index's same-type group, as the connection holds
// it for its whole life; null without one.
media_sender_t* group_sender(const tulo_session_t* ses, uint8_t idx) {
  return ses->p_conn != nullptr && idx < TULO_MEDIA_MAX ? ses->p_conn->p_sender[idx] : nullptr;
}

// The MCU's media of a send, looked up under the group's send lock.
struct mcu_find_t {
  const tulo_session_t* ses;
  uint8_t idx;
  uint32_t sync_only;  // only a media that sends sync packets
};

tulo_media_t* mcu_find(void* ctx) {
  const auto* f = static_cast<const mcu_find_t*>(ctx);
  tulo_media_t* m = tulo_session_get_media(f->ses, f->idx);
  if (m == nullptr || (f->sync_only != 0 && m->qos[Q_SYC] < 1)) return nullptr;
  return m;
}

}  // namespace

int32_t mcu_rtpsend(tulo_session_t* ses, const send_pkt_t& p, uint32_t sync_only) {
  const uint8_t idx = static_cast<uint8_t>(p.media_id & 0xFF);
  if (ses == nullptr || p.pkt == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  if (p.stream != 0) {
    dblog_printf(TAG, DBLOG_ERR, "mcu_rtpsend[%u]: unsupported codec_id:%u", idx, p.stream);
    return -1;
  }
  if (idx >= TULO_MEDIA_MAX || ses_media_type(ses, idx) != TULO_MEDIA_VIDEO) {
    dblog_printf(TAG, DBLOG_ERR, "mcu_rtpsend[%u]: mcu_rtpsend for video only", idx);
    return -1;
  }
  if (ses->ses_db.ses_mcu_tbl[idx][0] != p.srcid) return 1;
  // Every send holds the send lock, with or without the ring buffer: the
  // send path's counters and sequence state are shared with tuFecE. A
  // channel stop clears the flag and rewrites the media under it, so the
  // sender looks the media up under the lock.
  mcu_find_t f{ses, idx, sync_only};
  if (media_sender_t* snd = group_sender(ses, idx); snd != nullptr) return snd->enqueue(mcu_find, &f, p);
  // A connection without senders: the media's own, if it has one.
  tulo_media_t* m = mcu_find(&f);
  if (m == nullptr) return 1;
  if (m->snd.p_sender != nullptr) return m->snd.p_sender->enqueue(m, p);
  return tulo_media_is_snd(m) ? rtp_data_send(m, p) : 1;
}

void mcu_rtcpforward(tulo_session_t* ses, uint8_t src_cid, uint8_t media_index, const uint8_t* pkt, int32_t len) {
  // Connection 0 is the only connection: nothing comes from another one.
  if (ses == nullptr || pkt == nullptr || len <= 0 || src_cid == 0) return;
  tulo_media_t* m = tulo_session_get_media(ses, media_index);
  if (m == nullptr || m->ch_flg_sndrcv.load() == 0) return;
  // The send may protect in place: a buffer of its own with room for the
  // SRTCP trailer.
  uint8_t buf[MCU_RTCP_BUF_SIZE];
  if (static_cast<uint64_t>(len) + m->snd.srtcp_trailer_len > sizeof buf) return;
  memcpy(buf, pkt, static_cast<size_t>(len));
  // a refused compound is logged by the send; the next interval sends again
  (void)rtcpsend_pkt_w_shaper(m, buf, static_cast<uint32_t>(len), 0, 0);
  dblog_printf(TAG, DBLOG_DEBUG, "mcu_rtcpforward: forward RTCPpkt from %d to %d", src_cid, 0);
}

int32_t mcu_chk_snd_table(const tulo_session_t* ses, uint32_t media_index, uint32_t connect_id) {
  if (ses == nullptr || media_index > 3 || connect_id != 0) return -1;
  return ses->ses_db.ses_mcu_tbl[media_index][0] == 0 ? 0 : -1;
}

tulo_media_t* mcu_get_rcv_media(tulo_media_t* m) {
  if (m == nullptr || m->connect_id != 0 || m->media_id > 3 || m->p_ses_db == nullptr) return nullptr;
  return m->p_ses_db->ses_mcu_tbl[m->media_id][0] == 0 ? m : nullptr;
}

tulo_media_t* mcu_get_snd_media(tulo_session_t* ses, uint32_t media_index) {
  if (ses == nullptr || media_index >= TULO_MEDIA_MAX) return nullptr;
  tulo_media_t* m = tulo_session_get_media(ses, static_cast<uint8_t>(media_index));
  return m != nullptr && tulo_media_is_snd(m) && m->snd.bl_encode != 0 ? m : nullptr;
}

int32_t mcu_fwbuf_add(tulo_media_t* m, uint8_t src, const uint8_t* pkt, int32_t len, const tmv* time, uint32_t old) {
  if (m == nullptr || m->p_ses_db == nullptr || m->media_id >= TULO_MEDIA_MAX || m->synccod_rcv == nullptr ||
      m->synccod_rcv->stream_id >= TULO_SES_MCU_ROW)
    return -1;
  const uint8_t entry = m->p_ses_db->ses_mcu_tbl[m->media_id][m->synccod_rcv->stream_id];
  if (entry != src) return entry;
  return fwbuf_add_entry(m->rcv.p_fwbuf, pkt, len, time, old) != nullptr ? 1 : -1;
}
