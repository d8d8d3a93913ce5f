#include "tulo/control/tulo_trans_pktdata.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "tulo/control/tulo_mcu.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_media_tick.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/control/tulo_session.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/fec/fec_prty_ctl.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/fec/rtpchannel_fec.h"
#include "tulo/rtp/rtcpsend.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/pktbuflist.h"
#include "tulo/runtime/shmbuf.h"
#include "tulo/runtime/tulo_codec_info.h"
#include "tulo/runtime/tulo_shm.h"

namespace {

constexpr const char* TAG = "TU_PKTD";
constexpr uint32_t VIDEO_CLOCK_RATE = 90000;  // every video payload of the codec table
constexpr uint32_t TULO_TRANS_RTCP_BUF_SIZE = 1470;  // what the RTCP send may fill, trailer included

static_assert(sizeof(tmv) == 16, "frame information carries a tmv");

const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }

// The codec tasks' messages: catalogue check, header, media index below
// n_media and a media object for it (their connection byte is 0xFF).
[[nodiscard]] int32_t codec_msg_check(tulo_obj_t* arg, tulo_obj_t* prms, tulo_session_t** ses, tulo_msg_info_t** info,
                                      tulo_media_t** media) {
  tulo_session_t* s = nullptr;
  tulo_msg_info_t* in = nullptr;
  if (tulo_session_handler_check_msg(TAG, arg, prms, &s, &in) != 1) return -1;
  if (in->size < sizeof(tusumsg_cmn_t)) {
    dblog_printf(TAG, DBLOG_ERR, "msgid %lx: payload of %u bytes has no header", static_cast<unsigned long>(in->msgid),
                 in->size);
    return -1;
  }
  tusumsg_cmn_t hdr;
  memcpy(&hdr, in->data, sizeof hdr);
  tulo_media_t* m = hdr.media_index < s->ses_db.n_media ? tulo_session_get_media(s, hdr.media_index) : nullptr;
  if (m == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "msgid %lx: media %u does not exist (n_media %u)",
                 static_cast<unsigned long>(in->msgid), hdr.media_index, s->ses_db.n_media);
    return -1;
  }
  *ses = s;
  *info = in;
  *media = m;
  return 1;
}

tulo_codec_snd_t* codec_slot(tulo_session_t* s, uint32_t media_index, uint32_t stream_id) {
  const uint32_t i = media_index + stream_id;
  if (i >= TULO_MEDIA_MAX || s->p_codec_info[i] == nullptr) return nullptr;
  return &s->p_codec_info[i]->snd;
}

bool sends_stream(const tulo_media_t* m, uint8_t sid) {
  return tulo_media_is_snd(m) && m->synccod_snd != nullptr && m->synccod_snd->stream_id == sid;
}

// line (a dblog_printf) limited by m's send log sites, which its sender
// keeps: one line a second, with the count held back; every line when m
// has no sender.
template <class F>
void log_send_limited(const tulo_media_t* m, F&& line) {
  if (m->snd.p_sender != nullptr) {
    m->snd.p_sender->log_limited(m->media_id, line);
    return;
  }
  dblog_packet_scope unlimited(nullptr);
  line();
}

// A packet straight to the data send, under the send mutex.
[[nodiscard]] int32_t data_send_locked(tulo_media_t* m, const send_pkt_t& p) {
  return m->snd.p_sender != nullptr ? m->snd.p_sender->enqueue(m, p) : -1;
}

}  // namespace

void tulo_trans_set_psfb_intval_offset(tulo_media_t* m, uint32_t rtp_ts) {
  ireq_prm_t* ir = m->snd.p_ireq_prm;
  if (ir == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%s:%u]: p_media->snd.p_ireq_prm is NULL", "tulo_trans_set_psfb_intval_offset",
                 mname(m), m->media_id);
    return;
  }
  if (ir->bl_init == 0) {
    ir->prev_ts = rtp_ts;
    ir->bl_init = 1;
    return;
  }
  // Only forward steps count: a B-picture's list comes with an earlier
  // timestamp than the reference before it (decode order), and its distance
  // modulo 2^32 would be a day of media time.
  if (rtp_ts_sub_signed(rtp_ts, ir->prev_ts) <= 0) return;
  const float intval_s = static_cast<float>(rtp_ts_sub(rtp_ts, ir->prev_ts)) / static_cast<float>(VIDEO_CLOCK_RATE);
  const uint64_t base = m->qos[Q_SYC] != 0 ? m->snd.buftime_us.load() : 0;
  const uint64_t off = base + static_cast<uint64_t>(intval_s * 1000000.0f) * ir->multiplier;
  ir->psfb_intval_offset_us = off > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(off);
  ir->prev_ts = rtp_ts;
}

namespace {

// The helpers' names keep the handler's first two and last letters, which
// every log line's prefix carries.

// The note's packet count checked and its list read from the ring into the
// buffer list.
[[nodiscard]] bool tulo_trans_recv_read_pktinfo(tulo_session_t* s, tulo_media_t* m, const tulo_pktlist_msg_t& note,
                                                int32_t pktnum, uint8_t*** bufs, uint32_t** lens) {
  if (pktnum < 1) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: Bad pktnum %d <= 0", TULO_FN3, mname(m), m->media_id, pktnum);
    return false;
  }
  // A list never holds more than the ring's packet-list limit; the buffer
  // list could not take more either.
  if (pktnum > static_cast<int32_t>(SHMBUF_MAX_PKTNUM) || pktnum > PKTBUFLIST_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: Bad pktnum %d > %d", TULO_FN3, mname(m), m->media_id, pktnum,
                 static_cast<int32_t>(SHMBUF_MAX_PKTNUM));
    return false;
  }
  tulo_ses_db_t& db = s->ses_db;
  if (db.p_pktbuflist == nullptr || pktbuflist_set_copy_mode(db.p_pktbuflist, bufs, lens) != 1 ||
      tulo_shm_read_pktlist(&db.shm, 0, m->media_id, note.cmn.stream_id, 0, note.offset, *bufs, *lens, pktnum,
                            static_cast<int32_t>(PKTBUFLIST_BUF_SIZE), note.read_arg) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: failed to tulo_shm_read_pktlist. pktnum %d\n", TULO_FN3, mname(m),
                 m->media_id, pktnum);
    return false;
  }
  return true;
}

// Waiting for an IDR picture: it ends the wait on every link; P pictures
// are dropped until then.
void tulo_trans_recv_idr_pktinfo(tulo_media_t* m, const tulo_pktlist_msg_t& note, uint8_t** bufs, uint32_t* lens,
                                 int32_t pktnum) {
  uint16_t seq = 0;
  uint32_t ts = 0;
  // the list holds packets this side built: whole headers
  (void)rtphdr_parse(bufs[0], static_cast<int32_t>(lens[0]), &seq, nullptr, &ts, nullptr);
  if (note.idr != 0) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: recv IDR picture. ts %u seq %d pktnum %d", TULO_FN3, mname(m),
                 m->media_id, ts, seq, pktnum);
    m->snd.bl_wait_idr = 0;
    m->snd.bl_drop_p = 0;
    for (uint8_t i = 0; i < m->n_link && i < TULO_MEDIA_LINK_MAX; i++) {
      tulo_media_t* l = m->p_link[i];
      if (l == nullptr) continue;
      dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d]: recv IDR picture. ts %u seq %d pktnum %d", TULO_FN3, mname(l),
                   l->media_id, ts, seq, pktnum);
      l->snd.bl_wait_idr = 0;
      l->snd.bl_drop_p = 0;
    }
  } else if (m->snd.bl_drop_p != 0) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: recv P picture -> removed. ts %u seq %d pktnum %d", TULO_FN3,
                 mname(m), m->media_id, ts, seq, pktnum);
  } else {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: recv P picture. ts %u seq %d pktnum %d", TULO_FN3, mname(m),
                 m->media_id, ts, seq, pktnum);
  }
}

// One packet of the list: its sequence checked, then sent as it is or through
// the FEC encoder.
void tulo_trans_recv_one_pktinfo(tulo_session_t* s, tulo_media_t* m, const tulo_pktlist_msg_t& note,
                                 tulo_codec_snd_t* slot, tulo_obj_t* fec, tmv* frm_time, uint8_t sid, bool video,
                                 uint8_t* pkt, uint32_t size, int32_t i, int32_t pktnum) {
  uint16_t seq = 0;
  uint32_t marker = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0;
  if (rtphdr_parse(pkt, static_cast<int32_t>(size), &seq, &marker, &ts, &ssrc) < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: bad packet %d of %d (size %u)", TULO_FN3, mname(m), m->media_id,
                 i, pktnum, size);
    return;
  }
  if (ssrc != slot->ssrc) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: ssrc changed %u -> %u. reset qos_info_snd", TULO_FN3, mname(m),
                 m->media_id, slot->ssrc, ssrc);
    slot->ssrc = ssrc;
    snd_reset_all(m);
  }
  if (slot->last_seq != 0 && seq != static_cast<uint16_t>(slot->last_seq + 1)) {
    const char fn3[3] = {TULO_FN3};  // the lambda's own __func__ is "operator()"
    log_send_limited(m, [&] {
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: DSPENC seq skip %u -> %u", fn3[0], fn3[1], fn3[2], mname(m),
                   m->media_id, slot->last_seq, seq);
    });
  }
  slot->last_seq = seq;
  if (!video) {
    // a refused packet is logged and counted by the send path
    (void)data_send_locked(m, {.pkt = pkt, .size = size, .frm_time = frm_time});
    return;
  }
  if (i == 0) tulo_trans_set_psfb_intval_offset(m, ts);
  const uint32_t idr_start = note.idr != 0 && slot->marker != 0 ? 1 : 0;
  slot->marker = static_cast<int32_t>(marker);
  if (fec == nullptr) {
    // a refused packet is logged and counted by the send path
    (void)mcu_rtpsend(
        s,
        {.pkt = pkt, .size = size, .stream = sid, .media_id = m->media_id, .frm_time = frm_time, .bl_fipic = idr_start},
        0);
    return;
  }
  if (m->snd.bl_drop_p == 0) {
    if (m->snd.p_sender != nullptr) m->snd.p_sender->renumber(m, pkt);
    if (fec_parity(m->qos[Q_FEC]) && renumbering_on(m->snd.renumbering)) rtpchannel_fec_refresh(m);
    const rtpchannel_fec_add_prm_t ap{fec, slot->ssrc, pkt, static_cast<int32_t>(size), frm_time, idr_start};
    // As for a packet sent without FEC: the encoder and the send path log
    // what they refuse, and the list's other packets go on.
    (void)rtpchannel_fec_add_packet(ap);
    tulo_media_kick(m);  // the block may now have a flush deadline
  } else if (!renumbering_on(m->snd.renumbering)) {
    // The packets after the drop continue the sequence without a gap.
    if (m->snd.p_sender == nullptr || !m->snd.p_sender->keep_renumber(m, seq)) return;
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: keep renumber media seq [%u]", TULO_FN3, mname(m), m->media_id,
                 seq);
  }
}

}  // namespace

namespace {

// Room in m's send ring for a list of n packets and what FEC adds to it.
// A block's parity is at most its originals and FEC_PRTY_PAR_MAX. MARTEN
// sends each original at once: n, the parity of the blocks the list closes
// (at most n plus one block's) and of two blocks still with the coding
// thread. Plain FEC holds a block's originals back until the block closes:
// at most a block's (FECENC_MAX_ORGPKTNUM) and the list's, with the parity
// of two blocks. Nothing waits without a ring (the packets go out at once)
// or once m no longer sends.
[[nodiscard]] bool ring_takes_list(tulo_media_t* m, uint32_t n) {
  if (!tulo_media_is_snd(m) || m->snd.bl_ringbuf == 0 || m->snd.p_sender == nullptr) return true;
  uint32_t bytes = 0, slots = 0;
  if (!m->snd.p_sender->ring_room(m, &bytes, &slots)) return true;
  uint64_t pkts = n;
  if (fec_parity(m->qos[Q_FEC]))
    pkts += (renumbering_on(m->snd.renumbering) ? n : FECENC_MAX_ORGPKTNUM) + 3ull * FEC_PRTY_PAR_MAX;
  const uint64_t block = (static_cast<uint64_t>(RTPPKT_MAX_SIZE) + m->srtp_addlen + 15u) & ~15ull;
  if (pkts <= slots && pkts * block <= bytes) return true;
  const char fn3[3] = {TULO_FN3};  // the lambda's own __func__ is "operator()"
  log_send_limited(m, [&] {
    dblog_printf(TAG, DBLOG_WARNING,
                 "%c%c_%c[%s:%d]: send ring full (room %u bytes, %u slots): packet lists wait in the packet ring",
                 fn3[0], fn3[1], fn3[2], mname(m), m->media_id, bytes, slots);
  });
  return false;
}

// One list of the packet ring handed to the send path.
[[nodiscard]] int32_t tulo_trans_recv_take_pktinfo(tulo_session_t* s, tulo_media_t* m, const tulo_pktlist_msg_t& note) {
  const int32_t pktnum = static_cast<int32_t>(note.pktnum);
  uint8_t** bufs = nullptr;
  uint32_t* lens = nullptr;
  if (!tulo_trans_recv_read_pktinfo(s, m, note, pktnum, &bufs, &lens)) return -1;
  const uint8_t sid = note.cmn.stream_id;
  if (!sends_stream(m, sid)) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: enc sent packets before start", TULO_FN3, mname(m), m->media_id);
    return -1;
  }
  tmv frm_time;
  memcpy(&frm_time, note.frame_info, sizeof frm_time);
  const bool video = m->media_type == TULO_MEDIA_VIDEO;

  if (video && m->snd.bl_wait_idr != 0) tulo_trans_recv_idr_pktinfo(m, note, bufs, lens, pktnum);

  tulo_codec_snd_t* slot = codec_slot(s, m->media_id, sid);
  if (slot == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: no codec slot for stream %u", TULO_FN3, mname(m), m->media_id, sid);
    return -1;
  }
  tulo_obj_t* fec = slot->fec_enc.ptr != nullptr && slot->stream_id == sid ? &slot->fec_enc : nullptr;
  if (fec != nullptr) rtpchannel_fec_set_frame_pktnum(fec, static_cast<uint32_t>(pktnum));

  // Packets sent at once (no send ring) leave together at the list's end.
  // Not with FEC: the encoder thread sends a block's parity while this one
  // waits, and it must follow the block's originals on the wire.
  if (fec == nullptr) {
    rtp_data_batch_scope batch(m);
    for (int32_t i = 0; i < pktnum; i++)
      tulo_trans_recv_one_pktinfo(s, m, note, slot, fec, &frm_time, sid, video, bufs[i], lens[i], i, pktnum);
    return 1;
  }
  for (int32_t i = 0; i < pktnum; i++)
    tulo_trans_recv_one_pktinfo(s, m, note, slot, fec, &frm_time, sid, video, bufs[i], lens[i], i, pktnum);
  return 1;
}

}  // namespace

int32_t tulo_trans_recv_pktinfo(tulo_obj_t* arg, tulo_obj_t* prms) {
  tulo_session_t* s = nullptr;
  tulo_msg_info_t* in = nullptr;
  tulo_media_t* m = nullptr;
  if (codec_msg_check(arg, prms, &s, &in, &m) != 1) return -1;
  tulo_pktlist_msg_t note;
  memcpy(&note, in->data, sizeof note);
  // A list the send ring has no room for stays in the packet ring, and so
  // does every list after it: the encoder task finds that ring full and
  // refuses the next frame whole (or has a frame's later batch wait),
  // where the send ring would refuse packets of frames already taken. A
  // count out of range is refused at once, before the ring is read.
  const bool countable = note.pktnum >= 1 && note.pktnum <= static_cast<uint32_t>(SHMBUF_MAX_PKTNUM);
  if (countable && (!m->snd.held_lists.empty() || !ring_takes_list(m, note.pktnum))) {
    m->snd.held_lists.push_back(note);
    tulo_media_kick(m);
    return 1;
  }
  return tulo_trans_recv_take_pktinfo(s, m, note);
}

void tulo_trans_take_held_lists(tulo_media_t* m) {
  if (m == nullptr || m->snd.held_lists.empty()) return;
  tulo_session_t* s = m->p_ses_db != nullptr ? m->p_ses_db->p_self : nullptr;
  if (s == nullptr) return;
  while (!m->snd.held_lists.empty() && ring_takes_list(m, m->snd.held_lists.front().pktnum)) {
    const tulo_pktlist_msg_t note = m->snd.held_lists.front();
    m->snd.held_lists.pop_front();
    // what it refuses is logged there; the next list goes on
    (void)tulo_trans_recv_take_pktinfo(s, m, note);
  }
}

uint32_t tulo_trans_drop_held_lists(tulo_media_t* m, const uint32_t* after_ts) {
  if (m == nullptr || m->snd.held_lists.empty()) return 0;
  tulo_session_t* s = m->p_ses_db != nullptr ? m->p_ses_db->p_self : nullptr;
  // Read out of the packet ring, so that the lists after them find their
  // place; not once the session ends (its buffer list is gone).
  const bool readable = s != nullptr && s->ses_db.p_pktbuflist != nullptr;
  const size_t n = m->snd.held_lists.size();
  uint32_t pkts = 0, frames = 0;
  bool have_ts = after_ts != nullptr;
  uint32_t last_ts = have_ts ? *after_ts : 0;
  for (const tulo_pktlist_msg_t& note : m->snd.held_lists) {
    uint8_t** bufs = nullptr;
    uint32_t* lens = nullptr;
    if (!readable || !tulo_trans_recv_read_pktinfo(s, m, note, static_cast<int32_t>(note.pktnum), &bufs, &lens))
      continue;
    pkts += note.pktnum;
    for (uint32_t i = 0; i < note.pktnum; i++) {
      uint32_t ts = 0;
      // the packets this side built: a bad one only goes uncounted
      if (rtphdr_parse(bufs[i], static_cast<int32_t>(lens[i]), nullptr, nullptr, &ts, nullptr) < 0) continue;
      if (!have_ts || ts != last_ts) frames++;
      have_ts = true;
      last_ts = ts;
    }
  }
  m->snd.held_lists.clear();
  dblog_printf(TAG, DBLOG_WARNING,
               "%c%c_%c[%s:%d]: send stopped: %zu packet lists (%u packets) held for room dropped, %u frames", TULO_FN3,
               mname(m), m->media_id, n, pkts, frames);
  return frames;
}

int32_t tulo_trans_send_pktdata_to_ringbuf(tulo_obj_t* arg, tulo_obj_t* prms) {
  tulo_session_t* s = nullptr;
  tulo_msg_info_t* in = nullptr;
  tulo_media_t* m = nullptr;
  if (tulo_session_handler_check(TAG, arg, prms, &s, &in, &m) != 1) return -1;
  constexpr const char* FN = "tulo_trans_send_pktdata_to_ringbuf";
  if (m->ch_flg_sndrcv.load() == TULO_MEDIA_RCV) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%s:%d]: this media is for receiver -> del packet.", FN, mname(m), m->media_id);
    return -1;
  }
  // The packet stays in a buffer of its own: the send path may renumber or
  // protect it in place.
  static_assert(sizeof(tulo_pktdata_msg_t) == TUMSGID_CNFTULO_SEND_PKTDATA_SIZE);
  tulo_pktdata_msg_t msg;
  memcpy(&msg, in->data, sizeof msg);
  if (msg.size > TULO_MSG_PKTDATA_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%s:%d]: bad pktsize %u > %u -> del packet.", FN, mname(m), m->media_id, msg.size,
                 TULO_MSG_PKTDATA_MAX);
    return -1;
  }
  if (msg.kind != 0) {
    if (msg.size + m->snd.srtcp_trailer_len > TULO_TRANS_RTCP_BUF_SIZE) {
      dblog_printf(TAG, DBLOG_ERR, "%s[%s:%d]: bad rtcp size %u -> del packet.", FN, mname(m), m->media_id, msg.size);
      return -1;
    }
    // a refused compound is logged by the send; the next interval sends again
    (void)rtcpsend_pkt_w_shaper(m, msg.pkt, msg.size, 0, 0);
    return 1;
  }
  uint16_t seq = 0;
  uint32_t marker = 0;
  uint32_t ssrc = 0;
  if (rtphdr_parse(msg.pkt, static_cast<int32_t>(msg.size), &seq, &marker, nullptr, &ssrc) < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%s:%d]: bad rtp packet of %u bytes -> del packet.", FN, mname(m), m->media_id,
                 msg.size);
    return -1;
  }
  const uint8_t sid = msg.cmn.stream_id;
  tulo_codec_snd_t* slot = codec_slot(s, m->media_id, sid);
  if (slot == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%s:%d]: no codec slot for stream %u", FN, mname(m), m->media_id, sid);
    return -1;
  }
  if (ssrc != slot->ssrc) {
    dblog_printf(TAG, DBLOG_INFO, "%s[%s:%d]: ssrc changed %u -> %u. reset qos_info_snd", FN, mname(m), m->media_id,
                 slot->ssrc, ssrc);
    slot->ssrc = ssrc;
    if (tulo_media_is_snd(m)) snd_reset_all(m);
  }
  if (slot->last_seq != 0 && seq != static_cast<uint16_t>(slot->last_seq + 1))
    dblog_printf(TAG, DBLOG_WARNING, "%s[%s:%d]: seq skip %u -> %u", FN, mname(m), m->media_id, slot->last_seq, seq);
  slot->last_seq = seq;
  dblog_printf(TAG, DBLOG_DEBUG, "%s[%s:%d]: rtp ssrc %u pktsize %4u seq %u", FN, mname(m), m->media_id, ssrc,
               msg.size, seq);
  tmv now{};
  tmv_get(&now);
  if (m->media_type == TULO_MEDIA_VIDEO)
    // a refused packet is logged and counted by the send path
    (void)mcu_rtpsend(s,
                      {.pkt = msg.pkt,
                       .size = msg.size,
                       .stream = sid,
                       .media_id = m->media_id,
                       .frm_time = &now,
                       .bl_fipic = 1,
                       .bl_srtp_done = msg.extra},
                      0);
  else
    // a refused packet is logged and counted by the send path
    (void)data_send_locked(m, {.pkt = msg.pkt, .size = msg.size, .frm_time = &now, .bl_srtp_done = msg.extra});
  slot->marker = static_cast<int32_t>(marker);
  return 1;
}

int32_t tulo_trans_idr_received(tulo_obj_t* arg, tulo_obj_t* prms) {
  tulo_session_t* s = nullptr;
  tulo_msg_info_t* in = nullptr;
  tulo_media_t* m = nullptr;
  if (codec_msg_check(arg, prms, &s, &in, &m) != 1) return -1;
  tulo_value_msg_t msg;
  memcpy(&msg, in->data, sizeof msg);
  if (m->media_type != TULO_MEDIA_VIDEO || !tulo_media_is_rcv(m) || m->rcv.bl_fir_req == 0 || m->rcv.bl_fir_wait == 0)
    return 1;
  const uint32_t ts = msg.value;
  if (m->rcv.bl_fir_ts != 0 && rtp_ts_sub_signed(m->rcv.fir_ts, ts) > 0) return 1;
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d]: received IDR picture after sending RTCP PSFB FIR. rtp_ts %u",
               TULO_FN3, mname(m), m->media_id, ts);
  m->rcv.bl_fir_wait = 0;
  for (uint8_t i = 0; i < m->n_link && i < TULO_MEDIA_LINK_MAX; i++) {
    tulo_media_t* l = m->p_link[i];
    if (l == nullptr) continue;
    dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d]: flag of waiting IDR is reset", TULO_FN3, mname(l), l->media_id);
    l->rcv.bl_fir_wait = 0;
  }
  return 1;
}

int32_t tulo_trans_enc_cnt_rtpts_ack(tulo_obj_t* arg, tulo_obj_t* prms) {
  tulo_session_t* s = nullptr;
  tulo_msg_info_t* in = nullptr;
  tulo_media_t* m = nullptr;
  if (codec_msg_check(arg, prms, &s, &in, &m) != 1) return -1;
  tulo_enc_cnt_rtpts_msg_t msg;
  memcpy(&msg, in->data, sizeof msg);
  if (!tulo_media_is_snd(m) || m->snd.p_sr == nullptr) return 1;
  if (m->media_type == TULO_MEDIA_VIDEO && !sends_stream(m, msg.cmn.stream_id)) return 1;
  const uint64_t ecnt = (static_cast<uint64_t>(msg.cnt_hi) << 32) | msg.cnt_lo;
  // 0 while no SR is due or the count is stale: nothing to answer
  (void)rtcpsend_sr_w_ecnt(m, msg.rtp_ts, ecnt, static_cast<int32_t>(msg.one));
  return 1;
}

int32_t tulo_trans_dec_info_ack(tulo_obj_t* arg, tulo_obj_t* prms) {
  tulo_session_t* s = nullptr;
  tulo_msg_info_t* in = nullptr;
  tulo_media_t* m = nullptr;
  return codec_msg_check(arg, prms, &s, &in, &m);
}

int32_t tulo_trans_ssrc_ack(tulo_obj_t* arg, tulo_obj_t* prms) {
  tulo_session_t* s = nullptr;
  tulo_msg_info_t* in = nullptr;
  tulo_media_t* m = nullptr;
  if (codec_msg_check(arg, prms, &s, &in, &m) != 1) return -1;
  tulo_ack_ssrc_msg_t msg;
  memcpy(&msg, in->data, sizeof msg);
  if (msg.result < 0)
    dblog_printf(TAG, DBLOG_ERR, "TUMSGID_CODTULO_ACK_SSRC[%s][%u]:return err ret:%d", mname(m), msg.cmn.stream_id,
                 msg.result);
  else
    dblog_printf(TAG, DBLOG_INFO, "TUMSGID_CODTULO_ACK_SSRC[%s][%u]:ret:%d", mname(m), msg.cmn.stream_id,
                 msg.result);
  return 1;
}
