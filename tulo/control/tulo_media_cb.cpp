/*
 * Changes rate-control and reporting state on a media and, through its partner pointers, on the
 * other half of an audio-video pair. Peer reports end up in stop_partner_aarc, which stops the
 * audio partner's ARC and restarts the version exchange, or in media_chk_rmt_arc, which starts
 * ARC. tulo_media_start_aarc and tulo_media_stop_aarc form a pair: start raises the ARC ceiling
 * and marks the partner video's condition, and stop puts the rate and that mark back. No lock is
 * taken here, so the calls must stay on the one control thread.
 */
#include "tulo/control/tulo_media_cb.h"

#include <mutex>

#include "tulo/control/tulo_lowrate.h"
#include "tulo/control/tulo_media.h"
#include "tulo/media/arc/rtpchannel_arc.h"
#include "tulo/media/arc/snd_total_rate.h"
#include "tulo/media/cond/rtcprecv_cond.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/rtp/rtcp_app_qos.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/recvdb.h"
#include "tulo/runtime/tulo_ctr.h"

namespace {

constexpr const char* TAG = "TU_MEDIA";
constexpr uint32_t HOST_EV_NOTICE = 7;

const char* mname(const tulo_media_t* m) { return tulo_media_name(m->media_type); }
bool is_audio(const tulo_media_t* m) { return m->media_type == TULO_MEDIA_AUDIO; }

// Passes the host a pointer to a local copy of the code, so the callback must read the value
// before it returns. Without a control context or host callback the notice is dropped silently.
void notice(const tulo_media_t* m, uint32_t code, uint8_t media_index) {
  if (m->p_ctr == nullptr || m->p_ctr->usr_cb == nullptr) return;
  uint32_t v = code;
  m->p_ctr->usr_cb(m->p_ctr->usr_cb_ctx, HOST_EV_NOTICE, &v, sizeof v, media_index);
}

// Step 2 of the QoS-status reaction, shared with the RTP receive path.
void stop_partner_aarc(tulo_media_t* m) {
  tulo_media_t* a = m->p_partner_audio;
  // The partner's ARC being on gates the whole reaction: otherwise there is no notice, and the
  // version state and receive record stay as they are.
  if (!tulo_media_is_rcv(m) || a == nullptr || !arc_on(a->qos[Q_ARC])) return;
  tulo_media_arc_stop(a);
  notice(m, TULO_NOTICE_PARTNER_AARC_STOP, m->media_id);
  // The version flags and the receive record cleared from here on belong to m, the receiving
  // media, not to the audio partner whose ARC was stopped.
  m->bl_rcv_tulo_ver[0] = 0;
  m->bl_rcv_tulo_ver[1] = 0;
  m->rmt_tulo_ver = 0;
  media_snd_tulo_ver_on(m);
  if (m->rcv.p_recvdb != nullptr) recvdb_reset(m->rcv.p_recvdb);
}

}  // namespace

void media_snd_tulo_ver_on(tulo_media_t* m) {
  // Acts only on a change, so repeated calls do not reach the RTCP session again. The flag is kept
  // even when no session exists.
  if (m == nullptr || m->bl_snd_tulo_ver != 0) return;
  m->bl_snd_tulo_ver = 1;
  if (m->p_rtcp_s != nullptr) rtcp_set_bl_snd_tulo_ver(m->p_rtcp_s, 1);
}

void media_snd_tulo_ver_off(tulo_media_t* m) {
  if (m == nullptr || m->bl_snd_tulo_ver == 0) return;
  m->bl_snd_tulo_ver = 0;
  if (m->p_rtcp_s != nullptr) rtcp_set_bl_snd_tulo_ver(m->p_rtcp_s, 0);
}

int32_t media_reset_rcv_tulo_ver(tulo_media_t* m, uint32_t flag) {
  if (m == nullptr) return 1;
  m->bl_rcv_tulo_ver[0] = 0;
  m->bl_rcv_tulo_ver[1] = 0;
  m->rmt_tulo_ver = 0;
  if (tulo_media_is_snd(m) || flag != 0) media_snd_tulo_ver_on(m);
  return 1;
}

int32_t media_rcv_qos_stat_stop_aarc(tulo_media_t* m, uint32_t flag) {
  if (m == nullptr) return 1;
  const tulo_media_t* v = m->p_partner_video;
  // This notice is independent of the stop below: it goes out even if there is no partner audio to
  // stop, and it carries the video's media id, not m's.
  if (flag != 0 && is_audio(m) && tulo_media_is_rcv(m) && v != nullptr && v->bl_lowrate != 0)
    notice(m, TULO_NOTICE_LOWRATE_PARTNER, v->media_id);
  stop_partner_aarc(m);
  return 1;
}

int32_t media_rcv_stop_aarc(tulo_media_t* m) {
  if (m != nullptr) stop_partner_aarc(m);
  return 1;
}

int32_t media_chk_rmt_arc(tulo_media_t* m, uint32_t flag, uint32_t* started) {
  if (started != nullptr) *started = 0;
  if (m == nullptr || !is_audio(m) || !tulo_media_is_rcv(m) || flag == 0) return 1;
  // Cleared on each flagged report, also when ARC already runs, so the timeout count restarts with
  // every sign of the peer's ARC.
  m->rcv.aarc_timeout_cnt = 0;
  if (m->qos[Q_ARC] == ARC_QOS_OFF) {
    // The receive side's ARC, which this is about, comes on either way.
    (void)tulo_media_arc_start(m);
    if (started != nullptr) *started = 1;
  }
  return 1;
}

tulo_media_t* media_get_snd_other_link(tulo_media_t* m) {
  if (m == nullptr) return nullptr;
  // Bounded by both n_link and the array size; empty slots are skipped, so links need not be
  // contiguous.
  for (uint8_t l = 0; l < m->n_link && l < TULO_MEDIA_LINK_MAX; l++)
    if (m->p_link[l] != nullptr && tulo_media_is_snd(m->p_link[l])) return m->p_link[l];
  return nullptr;
}

int32_t media_update_sync_rtt_offset(tulo_media_t* m, const tmv* now) {
  if (m == nullptr || m->snd.p_sender == nullptr) return 1;
  const tulo_media_t* base = m;
  // Audio takes its figures from the partner video, so both halves of the pair work from the same
  // RTT; the result still goes to m's own sender.
  if (is_audio(m) && m->p_partner_video != nullptr) base = m->p_partner_video;
  bool rebase = false;
  if (base->n_link > 0) {
    const tulo_media_t* link = media_get_snd_other_link(const_cast<tulo_media_t*>(base));
    // True only when the first sending link's cond_state is numerically below that of the base
    // media; equal states do not rebase.
    rebase = link != nullptr && link->snd.cond_state < base->snd.cond_state;
  }
  // The smaller of the two RTT values is used: a maximum of 80000 us and a current 50000 us give
  // 50000.
  const int32_t a = static_cast<int32_t>(base->snd.rtt_max_us);
  const int32_t b = static_cast<int32_t>(base->snd.rtt_us);
  return m->snd.p_sender->sync_rtt(m, rebase, static_cast<uint32_t>(a < b ? a : b), now);
}

void media_set_sync_update(tulo_media_t* m, uint32_t on) {
  if (m == nullptr) return;
  const char fn3[3] = {TULO_FN3};  // the lambda's own __func__ is "operator()"
  const auto set = [on, &fn3](tulo_media_t* x) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%s:%d][%u]: changed sync parameter update: %s", fn3[0], fn3[1], fn3[2],
                 mname(x), x->media_id, x->connect_id, on != 0 ? "on" : "off");
    x->rcv.bl_sync_update = on;
  };
  set(m);
  tulo_media_t* p = nullptr;
  if (m->media_type == TULO_MEDIA_VIDEO) p = m->p_partner_audio;
  if (m->media_type == TULO_MEDIA_AUDIO) p = m->p_partner_video;
  // The partner is set directly instead of by a recursive call, which would bounce between the
  // two. It is skipped, and not logged, when it already has the value.
  if (p != nullptr && p->rcv.bl_sync_update != on) set(p);
}

uint32_t tulo_media_aarc_maxrate(uint32_t rate, uint32_t base, uint32_t copies) {
  if (base == 0) return 0;
  // Rate 10000, base 8000 and 2 copies give (1 + 1) x 8000 = 16000, plus 16000 for the copies,
  // times 3 = 96000. A rate that is an exact multiple still moves up one step: 16000 gives 24000.
  // The 64-bit arithmetic lets a large rate be capped instead of wrapping.
  const uint64_t above = (static_cast<uint64_t>(rate) / base + 1) * base;
  const uint64_t max = 3 * (above + static_cast<uint64_t>(copies) * base);
  return max > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(max);
}

int32_t tulo_media_start_aarc(tulo_media_t* m, uint32_t rate) {
  if (m == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: p_media is NULL", TULO_FN3);
    return -1;
  }
  if (!is_audio(m)) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: not Audio", TULO_FN3, mname(m), m->media_id);
    return -1;
  }
  // Already running counts as success, but the new rate is ignored: the ceiling set earlier stays.
  if (arc_on(m->qos[Q_ARC])) return 1;
  const uint32_t base = m->snd.aarc_max;
  if (base == 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: audio_base_rate id 0", TULO_FN3, mname(m), m->media_id);
    return -1;
  }
  // No ARC object, no AARC: the caller must not count it as started.
  if (tulo_media_arc_start(m) != 1) return -1;
  uint32_t copies = 1;
  // Without duplicating FEC one copy is counted. With it, a configured adup_num wins; if that is
  // 0, a media with links counts 1 and one without links counts 2.
  if (fec_dup(m->qos[Q_FEC])) copies = m->snd.adup_num != 0 ? m->snd.adup_num : (m->n_link > 0 ? 1 : 2);
  m->snd.min_rate = base;
  const uint32_t maxrate = tulo_media_aarc_maxrate(rate, base, copies);
  rtpchannel_arc_set_maxrate(m, maxrate);
  m->snd.aarc_copies = 0;
  tulo_media_send_configure(m);
  // Holds the video's AARC sub-condition at very bad while the audio's AARC runs;
  // tulo_media_stop_aarc sets it to good again.
  if (m->p_partner_video != nullptr) m->p_partner_video->snd.cond_sub[COND_SUB_AARC] = COND_VERYBAD;
  dblog_printf(TAG, DBLOG_NOTICE, "%c%c_%c[%s:%d]: START AARC. maxrate [%u] bps", TULO_FN3, mname(m), m->media_id,
               maxrate * 8);
  tulo_media_set_qos_stat(m);
  return 1;
}

int32_t tulo_media_stop_aarc(tulo_media_t* m) {
  if (m == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c p_media is NULL", TULO_FN3);
    return -1;
  }
  if (!is_audio(m)) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: not Audio", TULO_FN3, mname(m), m->media_id);
    return -1;
  }
  // With ARC already off, nothing is touched and the call still returns 1, so stopping twice is
  // harmless.
  if (m->qos[Q_ARC] != ARC_QOS_OFF) {
    tulo_media_arc_stop(m);
    tulo_media_set_qos_stat(m);
    tmv now{};
    tmv_get(&now);
    // Brings the total rate back to the media's normal maximum, so the raised AARC ceiling does
    // not outlast the stop.
    snd_set_total_rate(m, m->snd.max_rate, &now, 1);
    m->snd.total_rate = m->snd.max_rate;
    m->snd.aarc_copies = 0;
    tulo_media_send_configure(m);
    if (m->p_partner_video != nullptr) m->p_partner_video->snd.cond_sub[COND_SUB_AARC] = COND_GOOD;
  }
  return 1;
}
