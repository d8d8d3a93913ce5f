/*
 * Ties a sending media to its FEC encoder. The encoder sits in the slot m->snd.p_fecenc with a
 * user count, so links of one media can share it: init creates or joins it, fin leaves it and
 * frees it with the last user. In between, the packet entry points look it up through enc_of and
 * pass the call on, and the flush closes a block whose deadline has come. snd_fec_update_param
 * gathers round-trip time, loss and congestion over the session's media and hands them to the
 * encoders or, in the bonded modes, to the encoder task.
 */
#include "tulo/media/fec/rtpchannel_fec.h"

#include <algorithm>
#include <mutex>

#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_fo_snd.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_session.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/fec/fec_enc.h"
#include "tulo/media/fec/fec_hdr.h"
#include "tulo/media/fec/fec_prty_ctl.h"
#include "tulo/rtp/rtcp_app_lost.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_codec_info.h"

namespace {

constexpr const char* TAG = "TU_RFEC_S";

// Round-trip time the link-selection pass starts from, 5 s. It stands until a counted media
// supplies its own, so a sending media placed before that one gets it in its record.
constexpr int32_t LINK_RTT_START_US = 5000000;

const char* name(const tulo_media_t* m) { return tulo_media_name(m->media_type); }

// The encoder a descriptor names: null for an empty slot; a slot of another
// size is logged.
fec_enc_t* enc_of(const tulo_obj_t* o) {
  if (o == nullptr || o->ptr == nullptr) return nullptr;
  if (TULO_OBJ_CHECK(o, sizeof(fec_enc_t), TAG) != 1) return nullptr;
  return static_cast<fec_enc_t*>(o->ptr);
}

// The send ring's smoothed queue delay, read under the send lock.
uint32_t queue_delay(const tulo_media_t* m) { return m->snd.p_sender != nullptr ? m->snd.p_sender->queue_delay(m) : 0; }

// Selects the media whose figures feed the channel state: of video, stream 0 alone. A sending
// media left out here still gets a record, made of the values gathered before it.
bool counted(const tulo_media_t* m) {
  if (m == nullptr || !tulo_media_is_snd(m) || m->media_type == TULO_MEDIA_FECC) return false;
  return !(m->media_type == TULO_MEDIA_VIDEO && m->stream_id != 0);
}

// A usable encoder in prm.fec_obj is joined whatever the mode says; without one the mode decides
// between creating an encoder and refusing the start with -1. prate is an output of fec_enc_init,
// so a joining link leaves it at 0 and records a parity rate of 0.
[[nodiscard]] int32_t init_video(const media_qos_init_prm_t& prm, tulo_media_t* m) {
  const uint32_t q = m->qos[Q_FEC];
  uint32_t prate = 0;
  fec_enc_t* shared = prm.fec_obj != nullptr ? tulo_media_obj<fec_enc_t>(*prm.fec_obj) : nullptr;
  if (shared != nullptr) {
    // Pairs with one rtpchannel_fec_fin per link: fin frees the encoder once users is no longer
    // above 1, so without this step the first link to stop would free it under the other.
    shared->users++;
    m->snd.p_fecenc = tulo_obj_t{shared, sizeof(fec_enc_t)};
  } else if (q >= FEC_QOS_VIDEO && q <= FEC_QOS_BONDED_MULTI) {
    auto* ses = static_cast<tulo_session_t*>(prm.conn_tbl);
    const tulo_codec_snd_t* cod = m->synccod_snd;
    const int32_t fps = cod != nullptr ? static_cast<int32_t>(cod->fps) : 0;
    const bool arc = arc_on(m->qos[Q_ARC]);
    const uint32_t rate = arc && m->snd.init_rate != 0 ? m->snd.init_rate : m->snd.max_rate.load();
    // Estimated packets per frame, by integer division. A frame rate of 0 gives 0 here instead of
    // a division by zero.
    const uint8_t org = fps > 0 ? static_cast<uint8_t>(rate / static_cast<uint32_t>(fps) / FEC_PRTY_PKT_BYTES) : 0;
    const uint32_t multi = fec_multi_block(q) ? 1 : 0;
    const uint32_t mff = fec_bonded(q) ? 1 : 0;
    const uint32_t mode = renumbering_on(m->snd.renumbering) ? FECENC_MODE_MARTEN : FECENC_MODE_PLAIN;
    const char* dir = ses != nullptr ? ses->ses_db.conf_dir : nullptr;
    dblog_handler_t* dblog = ses != nullptr && ses->p_ctr != nullptr ? ses->p_ctr->dblog : nullptr;
    fec_enc_t* enc = fec_enc_init(m->snd.p_sender, prm.pt, prm.clock_rate, tulo_media_get_word(m),
                                  cod != nullptr ? cod->stream_id : 0, media_sender_t::enqueue_fec, fps,
                                  m->snd.fec_fix_num_par, m->qos[Q_ARQ] > 0 ? 1 : 0, arc ? 1 : 0, org, &prate, multi,
                                  mff, static_cast<int32_t>(m->snd.buftime_us), dir, m->snd.fec_interleave, mode,
                                  m->snd.fix_mfrm_num, dblog);
    if (enc != nullptr) {
      // A flush waiting for the coding thread runs as soon as it is done.
      enc->on_idle = [](void* arg) { tulo_media_kick(static_cast<tulo_media_t*>(arg)); };
      enc->idle_arg = m;
      m->snd.p_fecenc = tulo_obj_t{enc, sizeof(fec_enc_t)};
      if (prm.fec_obj != nullptr) *prm.fec_obj = m->snd.p_fecenc;
    } else if (mff == 0) {
      // FEC was asked for and there is none: the start says so.
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: no FEC encoder, qos[Q_FEC]:%u", TULO_FN3, name(m), m->media_id, q);
      // Reached in the unbonded modes alone. A bonded mode may have no encoder: it falls through
      // to return 1, and later calls find an empty slot.
      return -1;
    }
  } else {
    if (m->snd.renumbering >= SND_RENUM_MARTEN && m->qos[Q_SYC] == 0)
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: mff needs SYC. Now SYC OFF!!", TULO_FN3, name(m), m->media_id);
    else if (m->snd.renumbering == SND_RENUM_MARTEN_MFF)
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: MARTEN + MFF is not supported!!", TULO_FN3, name(m), m->media_id);
    else
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: invalid qos[Q_FEC] value:%d", TULO_FN3, name(m), m->media_id,
                   static_cast<int32_t>(q));
    return -1;
  }
  if (ratedb_snd_t* db = media_snd_rates_ctrl(m); db != nullptr) db->rate_parity = static_cast<int32_t>(prate);
  return 1;
}

}  // namespace

int32_t rtpchannel_fec_init(const media_qos_init_prm_t& prm) {
  tulo_media_t* m = prm.media;
  if (m == nullptr) return -1;
  const uint32_t q = m->qos[Q_FEC];
  if (!fec_on(q)) return 1;
  if (m->media_type == TULO_MEDIA_VIDEO) return init_video(prm, m);
  if (fec_dup(q)) {
    // With an adup_num of 0 the copy count is not fixed: for a media without links
    // snd_fec_update_param then chooses adup_cur from the round-trip time.
    m->snd.adup_cur = m->snd.adup_num;
  }
  return 1;
}

void rtpchannel_fec_fin(const media_qos_fin_prm_t& prm) {
  tulo_media_t* m = prm.media;
  // Media stop (bl_free 1) ends this link's use of its encoder, whether or
  // not the caller names the shared slot; the ARC switch-off names nothing.
  fec_enc_t* enc = nullptr;
  if (m != nullptr && prm.bl_free == 1) enc = tulo_media_obj<fec_enc_t>(m->snd.p_fecenc);
  if (enc == nullptr && prm.fec != nullptr) enc = enc_of(prm.fec);
  if (prm.fec != nullptr && prm.fec->ptr == enc) *prm.fec = tulo_obj_t{nullptr, 0};
  if (enc == nullptr) return;
  if (m != nullptr && m->snd.p_fecenc.ptr == enc) m->snd.p_fecenc = tulo_obj_t{nullptr, 0};
  // With users at 2 the first fin lowers it to 1 and returns, and the second goes on to the free.
  // The media's slot and the named one are emptied before this point, so repeating a fin with the
  // same slots finds no encoder and does not count down twice.
  if (enc->users > 1) {
    enc->users--;
    return;
  }
  // The last user: the codec record's slot must not keep the freed encoder.
  if (m != nullptr && m->synccod_snd != nullptr && m->synccod_snd->fec_enc.ptr == enc)
    m->synccod_snd->fec_enc = tulo_obj_t{nullptr, 0};
  fec_enc_fin(enc);
}

int32_t rtpchannel_fec_add_packet(const rtpchannel_fec_add_prm_t& p) {
  fec_enc_t* enc = enc_of(p.enc);
  if (enc == nullptr) return -1;
  return fec_enc_add_pkt(enc, p.ssrc, p.pkt, p.size, static_cast<const tmv*>(p.frm_info), p.bl_fipic);
}

void rtpchannel_fec_set_frame_pktnum(const tulo_obj_t* enc, uint32_t pktnum) {
  // An empty slot or one of another size (logged): no encoder to tell.
  if (fec_enc_t* e = enc_of(enc)) (void)fec_enc_set_frame_pktnum(e, pktnum);  // refuses only a null encoder
}

void rtpchannel_fec_reset(const tulo_obj_t* enc) {
  if (fec_enc_t* e = enc_of(enc)) fec_enc_set_discontinuity(e);
}

void rtpchannel_fec_flush(tulo_media_t* m) {
  fec_enc_t* enc = m != nullptr ? enc_of(&m->snd.p_fecenc) : nullptr;
  if (enc == nullptr) return;
  // Comes before the due test, so that the test and the close work with this tick's queue delay
  // and send rate.
  rtpchannel_fec_refresh(m);
  fec_block_t* b = &enc->block[enc->cur];
  if ((b->deadline.sec != 0 || b->deadline.usec != 0) && fec_enc_block_is_due(enc) == 1) {
    // rtpchannel_fec_flush_due answers 0 for a block without frame_done, so clearing it takes this
    // block off the flush schedule.
    b->frame_done = 0;
    // A block that cannot be coded is dropped inside, with its own line.
    (void)fec_enc_close_mfrm_blk(enc, enc->last_ssrc, 0, 0, static_cast<int32_t>(enc->cur), 0);
  }
}

void rtpchannel_fec_refresh(tulo_media_t* m) {
  fec_enc_t* enc = m != nullptr ? enc_of(&m->snd.p_fecenc) : nullptr;
  if (enc == nullptr || media_snd_rates_ctrl(m) == nullptr) return;
  enc->queue_delay_us = queue_delay(m);
  enc->rate = m->snd.snd_rate_meas;
}

int32_t rtpchannel_fec_flush_due(tulo_media_t* m, tmv* due) {
  if (m == nullptr) return 0;
  fec_enc_t* enc = enc_of(&m->snd.p_fecenc);
  if (enc == nullptr) return 0;
  const fec_block_t* b = &enc->block[enc->cur];
  // The order of the tests decides the answer: a block with no finished frame or no deadline gives
  // 0 first, then an overfull block goes before a busy coding thread. With n_mfrm at 2, a block of
  // 3 frames gives 2 even while the thread is coding. *due is written with result 1 and otherwise
  // left alone.
  if (b->frame_done == 0 || (b->deadline.sec == 0 && b->deadline.usec == 0)) return 0;
  if (b->frames > enc->n_mfrm) return 2;
  if (enc->state.load() != 0) return 3;
  *due = b->deadline;
  return 1;
}

int32_t rtpchannel_fec_print_param(const tulo_obj_t* enc) {
  const fec_enc_t* e = enc_of(enc);
  if (e == nullptr) return -1;
  fec_prty_ctl_print(e->ctl);
  return 1;
}

uint32_t rtpchannel_fec_calc_hdr_size(const tulo_media_t* m) {
  if (m == nullptr || !fec_on(m->qos[Q_FEC]) || m->media_type != TULO_MEDIA_VIDEO) return 0;
  return m->snd.renumbering != SND_RENUM_OFF ? RTPCHANNEL_FEC_HDR_MARTEN : RTPCHANNEL_FEC_HDR_PLAIN;
}

uint32_t rtpchannel_fec_get_hdr_size(const tulo_media_t* m) { return rtpchannel_fec_calc_hdr_size(m); }

int32_t rtpchannel_fec_parse_hdr(const rtpchannel_fec_parse_prm_t& p) {
  // The parser takes a signed length: a size above 0x7FFFFFFF is capped, since the plain cast
  // would turn it negative.
  return fec_hdr_parse_pkt(p.pkt, static_cast<int32_t>(std::min<uint32_t>(p.size, 0x7FFFFFFF)), p.bid, p.bseq, p.org,
                           p.par, p.frame_start);
}

int32_t rtpchannel_fec_print_hdr(const rtpchannel_fec_print_prm_t& p) {
  if (p.hdr == nullptr || p.buf == nullptr || p.size == 0) return 0;
  return p.layout == FEC_HDR_LAYOUT_B ? fec_hdr_ext_sprint(p.hdr, p.buf, p.size)
                                      : fec_hdr_payload_sprint(p.hdr, p.buf, p.size);
}

int32_t snd_fec_update_param(tulo_session_t* ses) {
  if (ses == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  if (ses->p_conn == nullptr) return 1;
  // Two passes follow: the first fills rec with one channel record per sending media, the second
  // adds the media's own figures and delivers them. The audio copy choice reads rtt as the first
  // pass leaves it, not the record of that media.
  const uint32_t n = std::min<uint32_t>(ses->ses_db.n_media, TULO_MEDIA_MAX);
  tulo_media_t* const* media = ses->p_conn->p_media;
  fec_prty_prm_t rec[TULO_MEDIA_MAX] = {};
  int32_t rtt = 0;
  double loss = 0.0;
  uint32_t congest = 0;
  if (ses->ses_db.bl_link_rtt_sel == 0) {
    for (uint32_t i = 0; i < n; i++) {
      const tulo_media_t* m = media[i];
      if (counted(m)) {
        // Running maxima, so record i covers the counted media up to i: round-trip times of 40000,
        // 90000 and 60000 us give records of 40000, 90000 and 90000. Congestion likewise stays set
        // once one media reports it.
        rtt = std::max(rtt, static_cast<int32_t>(m->snd.rtt_us));
        if (m->p_rtcp_s != nullptr) loss = std::max(loss, rtcp_get_lost_max(m->p_rtcp_s));
        congest |= static_cast<uint32_t>(fec_is_congested(m->snd.max_rate, m->snd.snd_rate_meas, 0));
      }
      if (m != nullptr && tulo_media_is_snd(m)) rec[i] = fec_prty_prm_t{rtt, loss, congest, 0};
    }
  } else {
    rtt = LINK_RTT_START_US;
    for (uint32_t i = 0; i < n; i++) {
      const tulo_media_t* m = media[i];
      if (counted(m)) {
        rtt = static_cast<int32_t>(m->snd.rtt_us);
        loss = m->p_rtcp_s != nullptr ? rtcp_get_lost_max(m->p_rtcp_s) : 0.0;
        bool first = true;
        for (uint32_t l = 0; l < m->n_link && l < TULO_MEDIA_LINK_MAX; l++) {
          const tulo_media_t* k = m->p_link[l];
          // A link with a round-trip time of 0 is passed over, as it would win the comparisons
          // below as the smallest.
          if (k == nullptr || k->snd.rtt_us == 0) continue;
          const int32_t krtt = static_cast<int32_t>(k->snd.rtt_us);
          const double kloss = k->p_rtcp_s != nullptr ? rtcp_get_lost_max(k->p_rtcp_s) : 0.0;
          if (k->snd.cond_state == COND_GOOD && m->snd.cond_state == COND_GOOD) {
            if (krtt < rtt) {
              rtt = krtt;
              loss = kloss;
            }
          } else if (k->snd.cond_state < m->snd.cond_state) {
            // Of the links with a lower cond_state than the media, the first is taken even if
            // slower, a later one if faster than the choice so far. A media at 80000 us with such
            // links at 120000 and then 100000 ends at 100000.
            if (first || krtt < rtt) {
              rtt = krtt;
              loss = kloss;
            }
            first = false;
          }
        }
      }
      if (m != nullptr && tulo_media_is_snd(m)) rec[i] = fec_prty_prm_t{rtt, loss, 0, 0};
    }
  }
  bool mff_told = false;
  for (uint32_t i = 0; i < n; i++) {
    tulo_media_t* m = media[i];
    if (m == nullptr || !tulo_media_is_snd(m) || m->media_type == TULO_MEDIA_FECC) continue;
    if (fec_bonded(m->qos[Q_FEC])) {
      // The MFF modes have no encoder here: the first video media that asks
      // for it hands the channel state to its encoder task.
      if (!mff_told && m->media_type == TULO_MEDIA_VIDEO && m->synccod_snd != nullptr &&
          m->synccod_snd->mff_info > 0) {
        mff_told = true;
        fec_prty_prm_t& r = rec[i];
        if (m->n_link > 0) r.bl_congest = static_cast<uint32_t>(fec_is_congested(m->snd.max_rate, m->snd.snd_rate_meas, 1));
        r.buftime_us = static_cast<int32_t>(m->snd.buftime_us);
        const tulo_fec_info_t info{r.rtt_us, 0, r.plr, r.bl_congest, r.buftime_us};
        if (ses->p_ctr != nullptr && ses->p_ctr->msg_api != nullptr)
          // a refused send is logged there
          (void)tulo_fo_set_fec_info(ses->p_ctr->msg_api, tulo_media_get_word(m), m->stream_id, &info);
      }
      continue;
    }
    if (m->media_type == TULO_MEDIA_AUDIO) {
      // One copy if ARQ is there and a round trip fits three times into the buffer time, else two:
      // with a buffer of 300000 us, 100000 gives 1 and 100001 gives 2. A fixed adup_num or bonded
      // links leave adup_cur untouched here.
      if (fec_dup(m->qos[Q_FEC]) && m->snd.adup_num == 0 && m->n_link == 0)
        m->snd.adup_cur =
            (m->snd.p_arq.ptr != nullptr && rtt >= 0 && static_cast<uint32_t>(rtt) <= m->snd.buftime_us / 3) ? 1 : 2;
      continue;
    }
    if (m->media_type != TULO_MEDIA_VIDEO || m->stream_id != 0 || m->snd.bl_encode == 0) continue;
    fec_enc_t* enc = enc_of(&m->snd.p_fecenc);
    if (enc == nullptr) continue;
    const float cfg = m->synccod_snd != nullptr ? static_cast<float>(m->synccod_snd->fps) : 0.0f;
    // The media's own frame rate goes before the codec record's. A rate such as 0.5 becomes 0 in
    // the cast below and leaves the controller's value as it is.
    const float fps = m->fps_snd > 0.0f ? m->fps_snd : cfg;
    fec_prty_prm_t& r = rec[i];
    if (m->n_link > 0) r.bl_congest = 0;
    r.buftime_us = static_cast<int32_t>(m->snd.buftime_us);
    enc->queue_delay_us = queue_delay(m);
    // The encoder divides by it: a media that reports no rate keeps the
    // controller's last one.
    if (static_cast<int32_t>(fps) > 0) enc->ctl->fps = static_cast<int32_t>(fps);
    enc->rate = m->snd.snd_rate_meas;
    fec_enc_update(enc, &r);
  }
  return 1;
}
