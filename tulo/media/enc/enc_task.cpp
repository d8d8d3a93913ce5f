#include "tulo/media/enc/enc_task.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "tulo/control/tulo_codec_if.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/platform.h"
#include "tulo/runtime/tulo_shm.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo/runtime/tusem.h"

struct enc_task_thread_t {
  std::thread th;
  std::atomic<int32_t> stop{0};  // set by enc_task_stop, read by the task
  // Signalled after stop is set: the task waits on it beside its message
  // socket, so it needs no time-out to see the flag.
  tulo_plat_wake* wake = nullptr;
  ~enc_task_thread_t() { tulo_plat_wake_destroy(wake); }
};

namespace {

constexpr const char* TAG = "ENC";

// The loop's lines carry the prefix of enc_task_loop, whichever helper of
// the loop writes them.
#define ENC_LOOP_FN3 'e', 'n', 'p'

struct codec_ent_t {
  uint32_t clock;
  uint8_t pt;
};
constexpr codec_ent_t CODECS[ENC_CODEC_NUM] = {
    {0, 0},       {8000, 8},    {8000, 0},    {8000, 9},    {8000, 4},    {8000, 15},   {16000, 121},
    {8000, 18},   {8000, 18},   {8000, 18},   {8000, 18},   {48000, 98},  {32000, 97},  {96000, 98},
    {96000, 98},  {48000, 98},  {48000, 98},  {90000, 31},  {90000, 34},  {90000, 105}, {90000, 96},
    {8000, 100},  {90000, 96},  {96000, 98},  {90000, 11},  {48000, 98},  {90000, 26},  {90000, 106},
};

uint16_t media_word(const enc_task_t* t) { return tulo_media_word(t->cnf.media_type, t->cnf.media_index); }

// ---- semaphores ----

// Posts the semaphore whose slot a frame or captured-audio message carried.
// Each slot is posted once: the caller forgets it right after.
void post_slot(tusem_t** slot, int line) {
  if (slot == nullptr) return;
  if (tusem_post_internal(*slot) != 1) {
    dblog_printf("UNKWN", DBLOG_WARNING, "%c%c_%c: line %d error tusem_post_internal", ENC_LOOP_FN3, line);
  }
}

template <typename T>
T payload_as(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The semaphore slot of a frame or captured-audio message that passed the
// payload check; null for every other message.
tusem_t** owed_slot(uint32_t msgid, const uint8_t* p) {
  if (msgid == TUMSGID_CNFCOD_CODED_DATA) {
    return reinterpret_cast<tusem_t**>(payload_as<tulo_coded_data_msg_t>(p).sem_slot);
  }
  if (msgid == TUMSGID_CNFCOD_AUDIO_ENC_CAPTURED) {
    return reinterpret_cast<tusem_t**>(payload_as<tulo_audio_captured_msg_t>(p).sem_slot);
  }
  return nullptr;
}

// The ids the task handles; every other id is an unknown message.
bool enc_handles(uint32_t msgid) {
  switch (msgid) {
    case TUMSGID_CNFCOD_XXX_ENC_START:
    case TUMSGID_CNFCOD_XXX_ENC_STOP:
    case TUMSGID_CNFCOD_XXX_ENC_FIN:
    case TUMSGID_CNFCOD_SET_ENCRATE:
    case TUMSGID_CNFCOD_ENC_TRIGGER:
    case TUMSGID_CNFCOD_VIDEO_ENC_CAPTURED:
    case TUMSGID_CNFCOD_ENC_IFRAME_REQ:
    case TUMSGID_CNFCOD_ENC_INPUT:
    case TUMSGID_CNFCOD_AUDIO_ENC_CAPTURED:
    case TUMSGID_CNFCOD_SET_PICTURE_FILE:
    case TUMSGID_CNFCOD_SET_VIDEO_VALUE:
    case TUMSGID_CNFCOD_CODED_DATA:
    case TUMSGID_CNFCOD_USE_ONLY_IDR_PIC:
    case TUMSGID_TULOCOD_USE_ONLY_IDR_PIC:
    case TUMSGID_TULOCOD_ENC_CNT_RTPTS_REQ:
    case TUMSGID_TULOCOD_SET_SSRC:
    case TUMSGID_CODCOD_RTPTS_SET:
      return true;
    default:
      return false;
  }
}

// Known id, exact payload size, and pointer-carrying messages only from the
// main task. `from` is the sending task as its header states it: only the
// instance's own threads can write to the task's queue. The refusal lines
// of the ids that have their own come first.
[[nodiscard]] bool payload_ok(const enc_task_t* t, uint32_t msgid, uint32_t from, uint32_t size) {
  const uint32_t want = tulo_msgid_payload_size(msgid, t->api->task_id);
  if (size != want) {
    if (msgid == TUMSGID_CNFCOD_AUDIO_ENC_CAPTURED) {
      dblog_printf("ENC_A", DBLOG_INFO, "TUMSGID_CNFCOD_AUDIO_ENC_CAPTURED: Bad size %d", static_cast<int32_t>(size));
    } else if (msgid == TUMSGID_CNFCOD_USE_ONLY_IDR_PIC || msgid == TUMSGID_TULOCOD_USE_ONLY_IDR_PIC) {
      dblog_printf("ENC_V", DBLOG_ERR, "TUMSGID_XXXCOD_USE_ONLY_IDR_PIC: Bad size %d", static_cast<int32_t>(size));
    }
  }
  return tulo_msgid_check(t->name, msgid, from, t->api->task_id, size) == 1;
}

// ---- set-up and exit ----

[[nodiscard]] int32_t init_codec_if(enc_task_t* t) {
  tulo_codec_if_prm_t prm{};
  prm.shm = &t->shm;
  prm.shmid = t->cnf.shmid;
  const uint32_t n = std::min<uint32_t>(t->cnf.n_media, ENC_MEDIA_LIST_MAX);
  for (uint32_t i = 0; i < n; i++) prm.media[i] = t->cnf.media_list[i];
  prm.n_media = static_cast<uint8_t>(n);
  return tulo_init_codec_if(&prm);
}

// The packetizer of the media: any media in dummy mode, else video and
// audio (AAC only; codec 25 has no packetizer). FECC has none.
[[nodiscard]] int32_t init_input(enc_task_t* t) {
  const enc_task_cnf_t& c = t->cnf;
  t->pktz_cnf.codec_id = c.codec_id;
  t->pktz_cnf.media_index = c.media_index;
  t->pktz_cnf.media_type = c.media_type;
  t->pktz_cnf.stream_id = static_cast<uint8_t>(c.stream_id);
  t->pktz_cnf.ssrc = c.ssrc;
  t->pktz_cnf.dummy_mode = c.dummy_mode;
  auto make = [t]() {
    t->pktz = packetizer_init(&t->pktz_cnf, nullptr, t->shm.ptr, t->shm.size, &t->rtp, t->api, t->fec_marking);
    return t->pktz != nullptr;
  };
  if (c.dummy_mode == 1) {
    if (make()) return 1;
    dblog_printf(t->name, DBLOG_ERR, "%c%c_%c[%s:%d]: packetizer_init fail on DUMMYPKT.", ENC_LOOP_FN3, t->name,
                 c.media_index);
    dblog_printf(t->name, DBLOG_ERR, "%c%c_%c[%s:%d]: fail -> fin", ENC_LOOP_FN3, t->name, c.media_index);
    return -1;
  }
  if (c.media_type == TULO_MEDIA_VIDEO) {
    if (make()) return 1;
    dblog_printf(t->name, DBLOG_ERR, "%c%c_%c[%s:%d]: packetizer_init fail.", ENC_LOOP_FN3, t->name, c.media_index);
    dblog_printf(t->name, DBLOG_ERR, "%c%c_%c[%s:%d]: fail -> fin", ENC_LOOP_FN3, t->name, c.media_index);
    return -1;
  }
  if (c.media_type == TULO_MEDIA_AUDIO) {
    // AAC frames arrive encoded: the task needs no encoder of its own.
    if (c.codec_id != TULO_CODEC_AAC && c.codec_id != ENC_CODEC_AAC_NOHOOK) {
      dblog_printf("ENC_A", DBLOG_ERR, "%c%c_%c[%s:%d]: unknown codec %d", ENC_LOOP_FN3, t->name, c.media_index,
                   c.codec_id);
      dblog_printf(t->name, DBLOG_ERR, "%c%c_%c[%s:%d]: initiate audio codec error", ENC_LOOP_FN3, t->name,
                   c.media_index);
      return -1;
    }
    if (make()) return 1;
    dblog_printf(t->name, DBLOG_ERR, "%c%c_%c[%s:%d]: packetizer_init fail.", ENC_LOOP_FN3, t->name, c.media_index);
    return -1;
  }
  return 1;  // FECC
}

void task_free(enc_task_t* t) {
  if (t->rtp.tmpl != nullptr) rtphdr_fin(t->rtp.tmpl);
  if (t->gen != nullptr) tulo_rtp_ts_fin(t->gen);
  delete t;
}

// ---- the encode step ----

// Places a pushed frame on its group's time line and rebases the generator
// on it unless it is older than the generator's base.
void stamp_pushed(enc_task_t* t) {
  const uint32_t ts = t->frame_ts;
  t->rtp.ts = ts;
  rtpts_group_t* g = t->cnf.group;
  rtpts_place_t p{};
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(g->mtx);
    if (g->set == 0) {
      rtpts_group_set_first(g, ts, &t->tmv_capture);
      first = true;
      dblog_printf(t->name, DBLOG_INFO,
                   "%c%c_%c[%s:%d]: set first rtpts from external ts. ts_base %u tmv_base %ld.%06ld", ENC_LOOP_FN3,
                   t->name, t->cnf.media_index, ts, static_cast<long>(g->tmv_base.sec),
                   static_cast<long>(g->tmv_base.usec));
    }
    const uint32_t ts_last = g->ts_last;
    rtpts_group_place(g, ts, enc_codec_clock_rate(t->cnf.codec_id), &p);
    if (p.wrapped != 0) {
      dblog_printf(t->name, DBLOG_NOTICE, "%c%c_%c[%s:%d] rtpts ROUNDUP. ts %9u -> %9u roundup %u", ENC_LOOP_FN3,
                   t->name, t->cnf.media_index, ts_last, ts, g->roundup);
      dblog_printf(t->name, DBLOG_NOTICE,
                   "%c%c_%c[%s:%d]: set rtpts. ts %10u tmv_base %ld.%06ld tmv_calc %ld.%06ld ts_sub %lld tmv_diff "
                   "%ld.%06ld roundup %u rtp_ts_ext_last %u",
                   ENC_LOOP_FN3, t->name, t->cnf.media_index, ts, static_cast<long>(g->tmv_base.sec),
                   static_cast<long>(g->tmv_base.usec), static_cast<long>(p.tmv_calc.sec),
                   static_cast<long>(p.tmv_calc.usec), static_cast<long long>(p.ts_sub), static_cast<long>(p.dist.sec),
                   static_cast<long>(p.dist.usec), p.roundup, g->ts_last);
    }
  }
  if (first) {
    // The other media of the group learn that counter replies can go out.
    // Sent without the group's lock: a send waits for room in the other
    // task's queue, and that task takes the lock for its own frames.
    const uint32_t n = std::min<uint32_t>(t->cnf.n_media, ENC_MEDIA_LIST_MAX);
    for (uint32_t i = 0; i < n; i++) {
      const tulo_media_pair_t& m = t->cnf.media_list[i];
      if (m.type == t->cnf.media_type && m.index != t->cnf.media_index) {
        // a refused send is logged there
        (void)tulo_snd_rtpts_set_notice(t->api, media_word(t), static_cast<uint8_t>(t->cnf.stream_id), m.index);
      }
    }
  }
  // A picture pushed after a later one it depends on (a B-picture in
  // decode order) does not move the time line back: the sender reports'
  // timestamp follows the latest picture, pushed when it was taken.
  const bool behind = t->ts_base_set != 0 && static_cast<int32_t>(ts - t->gen->rtp_ts_base) < 0;
  if (!behind) {
    t->tmv_calc = p.tmv_calc;
    t->tmv_dist = p.dist;
    t->gen->rtp_ts_base = ts;
    t->gen->start = t->tmv_capture;
  }
  t->ts_base_set = 1;
  // The frame time of a frame pushed in real time; pace_pushed moves it
  // for one pushed ahead of its stream's time.
  t->tmv_frame = t->tmv_capture;
}

// A pushed frame weighed against its stream's time and what the send path
// holds back (push_pace.h). The send ring's deadlines count from the push
// time; for a host pushing ahead of its stream they count from the time
// the stream has the frame due: only then does the shaper's flush of late
// frames serve frames that are late at the receiver, not the queue such a
// host builds. Its frames are refused while it runs ahead beyond what the
// send path sends within the receiver's buffer time: false, the reason
// logged once a run of refusals.
bool pace_pushed(enc_task_t* t) {
  push_pace_frame_t f;
  f.push_us = push_pace_now_us();  // the host waits for the verdict: its push time
  f.ts = t->frame_ts;
  f.clock = enc_codec_clock_rate(t->cnf.codec_id);
  (void)tulo_shm_backlog(&t->shm, t->cnf.media_index, &f.backlog);  // none: all zero, nothing held back
  const push_pace_verdict_t v = push_pace_weigh(&t->pace, f);
  if (!v.take) {
    if (v.run == 1) {
      dblog_printf(t->name, DBLOG_ERR,
                   "%c%c_%c[%s:%d]: the pushes run %lld ms ahead of the stream's time and %u bytes wait to be sent, "
                   "more than the %u sent in the receiver's buffer time -> frame refused",
                   ENC_LOOP_FN3, t->name, t->cnf.media_index, static_cast<long long>(v.lead_us / 1000), v.waiting,
                   f.backlog.budget);
    }
    return false;
  }
  if (v.run != 0) {
    dblog_printf(t->name, DBLOG_INFO, "%c%c_%c[%s:%d]: frames taken again after %u refused (pushes ahead)",
                 ENC_LOOP_FN3, t->name, t->cnf.media_index, v.run);
  }
  t->tmv_frame = push_pace_frame_time(t->tmv_capture, v.lead_us);
  return true;
}

// One frame: false when nothing of it went out for another reason than
// the thinning or IDR-only rules.
bool encode_step(enc_task_t* t) {
  if (t->state != ENC_STATE_STARTED) return false;
  const enc_task_cnf_t& c = t->cnf;
  if (c.skip_period > 0) {
    const uint32_t k = t->skip_k++;
    const int64_t pos = k % static_cast<uint32_t>(c.skip_period);
    if (pos >= static_cast<int64_t>(c.skip_period) - c.skip_count) return true;
  }
  if (c.dummy_mode == 1) {
    tmv_get(&t->tmv_frame);
    const uint32_t prev = t->rtp.ts;
    if (tulo_rtp_ts_calc(t->gen, &t->tmv_frame, 0, &t->rtp.ts) == -1) {
      dblog_printf(t->name, DBLOG_ERR, "%c%c_%c[%s:%d]: ts calc error. ts %u", ENC_LOOP_FN3, t->name, c.media_index,
                   prev);
    }
  } else {
    if (t->frame == nullptr) return false;  // nothing held: the last frame was released
    stamp_pushed(t);
    if (!pace_pushed(t)) return false;
  }
  if (t->delayed_ack != 0) {
    dblog_printf(t->name, DBLOG_INFO, "TUMSGID_TULOCOD_ENC_CNT_RTPTS_REQ[%s:%d]: ACK delay sent", t->name,
                 c.media_index);
    t->delayed_ack = 0;
    enc_snd_cnt_rtpts(t, t->delayed_ack_stream);
  }
  bool ok = true;
  if (c.dummy_mode == 1) {
    if (t->enc_rate_bps < 0) {
      dblog_printf(t->name, DBLOG_ERR, "DUMMYPKT encrate error: rate is too small %d\n", t->enc_rate_bps);
      ok = false;
    } else {
      const double bits =
          std::trunc(c.frame_interval_us * (static_cast<double>(c.rate_factor) * t->enc_rate_bps) / 1000000.0);
      const int32_t budget = tulo_trunc_sat<int32_t>(bits) / 8;
      set_dummy_original_packet(t->pktz, nullptr, budget, t->only_idr, &t->tmv_frame);
    }
  } else if (c.media_type == TULO_MEDIA_AUDIO || c.media_type == TULO_MEDIA_VIDEO) {
    if (c.media_type == TULO_MEDIA_VIDEO) t->frame_bytes = t->frame_size;
    ok = packetize(t->pktz, t->frame, t->frame_bytes, t->only_idr, &t->tmv_frame) == 1;
  } else {
    ok = false;
  }
  if (!ok) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: Failed to encode", ENC_LOOP_FN3, t->name, c.media_index);
  }
  return ok;
}

// ---- message handling ----

enum class turn { next, fin };

struct loop_state_t {
  int32_t pending = 0;       // an encode step is owed
  tusem_t** post = nullptr;  // a semaphore post is owed
  int32_t frame_result = 0;  // of the frame whose post is owed; 0 for captured audio
};

// Releases the pushing thread: the frame's result first, then the post.
void release(const enc_task_t* t, loop_state_t* ls, int line) {
  if (ls->frame_result != 0 && t->cnf.push_result != nullptr)
    t->cnf.push_result->store(ls->frame_result, std::memory_order_release);
  post_slot(ls->post, line);
  ls->post = nullptr;
  ls->frame_result = 0;
}

turn on_message(enc_task_t* t, loop_state_t* ls, uint32_t msgid, uint32_t from, const uint8_t* p, uint32_t size) {
  const uint8_t mi = t->cnf.media_index;
  if (!enc_handles(msgid)) {
    dblog_printf(TAG, DBLOG_ERR, "encoder[%s] unknown message %lu", t->name, static_cast<unsigned long>(msgid));
    return turn::next;
  }
  if (!payload_ok(t, msgid, from, size)) return turn::next;
  switch (msgid) {
    case TUMSGID_CNFCOD_XXX_ENC_START:
      dblog_printf(t->name, DBLOG_INFO, "TUMSGID_CNFCOD_XXX_ENC_START[%s:%d] intval %d state %d", t->name, mi,
                   t->cnf.frame_interval_us, t->state);
      if (t->state == ENC_STATE_STARTED) {
        dblog_printf(t->name, DBLOG_INFO, "TUMSGID_CNFCOD_ENC_START encoder has already started");
        break;
      }
      t->state = ENC_STATE_STARTED;
      ls->pending = 0;
      if (t->cnf.dummy_mode == 1) {
        if (t->cnf.frame_interval_us <= 0) {
          dblog_printf(t->name, DBLOG_ERR, "%c%c_%c[%s:%d]: frame interval %d us: no dummy frames", ENC_LOOP_FN3,
                       t->name, mi, t->cnf.frame_interval_us);
        }
        tmv now{};
        tmv_get(&now);
        tmv_add_usec(&now, static_cast<uint32_t>(std::max(t->cnf.frame_interval_us, 0)), &t->next_tick);
      }
      break;
    case TUMSGID_CNFCOD_XXX_ENC_STOP:
      t->state = ENC_STATE_READY;
      ls->pending = 0;
      dblog_printf(t->name, DBLOG_INFO, "TUMSGID_CNFCOD_XXX_ENC_STOP[%s:%d]", t->name, mi);
      // a refused send is logged there
      (void)tulo_snd_ack_enc_stop(t->api, media_word(t), 0, payload_as<tulo_codec_ctl_msg_t>(p).stop_reason);
      break;
    case TUMSGID_CNFCOD_XXX_ENC_FIN:
      dblog_printf(t->name, DBLOG_INFO, "codecif:recv TUMSGID_CNFCOD_XXX_ENC_FIN[%s]", t->name);
      return turn::fin;
    case TUMSGID_CNFCOD_SET_ENCRATE: {
      const auto m = payload_as<tulo_encrate_msg_t>(p);
      packetizer_set_pktsize(t->pktz, m.pktsize);
      if (t->cnf.dummy_mode == 1 && m.rate_bps != 0xFFFFFFFFu) {
        t->enc_rate_bps = static_cast<int32_t>(std::min<uint32_t>(m.rate_bps, INT32_MAX));
      }
      break;
    }
    case TUMSGID_CNFCOD_ENC_TRIGGER:
    case TUMSGID_CNFCOD_VIDEO_ENC_CAPTURED:
    case TUMSGID_CNFCOD_SET_PICTURE_FILE:
      break;
    case TUMSGID_CNFCOD_ENC_IFRAME_REQ:
      dblog_printf(t->name, DBLOG_INFO, "TUMSGID_CNFCOD_ENC_IFRAME_REQ: Requested I-frame");
      break;
    case TUMSGID_CNFCOD_ENC_INPUT:
      // One more encode with the given capture time. A pushed frame is
      // released after its own encode, so only dummy frames come of it.
      memcpy(&t->tmv_capture, p + 8, sizeof(tmv));
      ls->pending = 1;
      break;
    case TUMSGID_CNFCOD_AUDIO_ENC_CAPTURED:
      ls->post = owed_slot(msgid, p);
      ls->frame_result = 0;
      break;
    case TUMSGID_CNFCOD_SET_VIDEO_VALUE:
      if (t->cnf.media_type == TULO_MEDIA_VIDEO) t->cnf.video_value = payload_as<tulo_value_msg_t>(p).value;
      break;
    case TUMSGID_CNFCOD_CODED_DATA: {
      const auto m = payload_as<tulo_coded_data_msg_t>(p);
      ls->post = owed_slot(msgid, p);
      ls->frame_result = t->state == ENC_STATE_STARTED ? 1 : -1;
      if (t->state == ENC_STATE_STARTED) {
        t->tmv_capture = m.push_time;
        t->frame_ts = m.timestamp;
        ls->pending = 1;
        if (t->cnf.dummy_mode != 1) {
          t->frame = reinterpret_cast<const uint8_t*>(m.data);
          t->frame_size = m.size;
          t->frame_bytes = m.size;
        }
      }
      break;
    }
    case TUMSGID_CNFCOD_USE_ONLY_IDR_PIC:
    case TUMSGID_TULOCOD_USE_ONLY_IDR_PIC:
      t->only_idr = static_cast<int32_t>(payload_as<tulo_value_msg_t>(p).value);
      dblog_printf("ENC_V", DBLOG_INFO, "TUMSGID_XXXCOD_USE_ONLY_IDR_PIC: bl_rmv_intre_pic %d", t->only_idr);
      break;
    case TUMSGID_TULOCOD_ENC_CNT_RTPTS_REQ:
      enc_snd_cnt_rtpts(t, payload_as<tusumsg_cmn_t>(p).stream_id);
      break;
    case TUMSGID_TULOCOD_SET_SSRC: {
      const auto m = payload_as<tulo_value_msg_t>(p);
      dblog_printf(t->name, DBLOG_INFO, "codecif:recv TUMSGID_TULOCOD_SET_SSRC[%d][%u] snd_ssrc %u\n", mi,
                   m.cmn.stream_id, m.value);
      t->cnf.ssrc = m.value;
      t->pktz_cnf.ssrc = m.value;  // every later packet carries it
      // a refused send is logged there
      (void)tulo_snd_ack_ssrc(t->api, tulo_media_word(m.cmn.media_type, m.cmn.media_index), m.cmn.stream_id, 1);
      break;
    }
    case TUMSGID_CODCOD_RTPTS_SET:
      if (t->delayed_ack != 0) {
        dblog_printf(t->name, DBLOG_INFO,
                     "TUMSGID_TULOCOD_ENC_CNT_RTPTS_REQ[%s:%d]: ACK delay sent by notifying from other media", t->name,
                     mi);
        t->delayed_ack = 0;
        enc_snd_cnt_rtpts(t, t->delayed_ack_stream);
      }
      break;
    default:
      break;
  }
  return turn::next;
}

// The wait of the next turn in ms (-1: block). Outside dummy mode only
// messages wake the task. In dummy mode the wait runs to the next tick,
// counted from now at every turn, so messages arriving faster than the
// interval cannot hold the ticks off.
int32_t wait_ms(const enc_task_t* t) {
  if (t->cnf.dummy_mode != 1) return -1;
  if (t->state != ENC_STATE_STARTED || t->cnf.frame_interval_us <= 0) return ENC_IDLE_WAIT_MS;
  tmv now{};
  tmv_get(&now);
  tmv d{};
  tmv_sub(&t->next_tick, &now, &d);
  if (d.sec < 0) return 0;
  const int64_t us = d.sec * 1000000 + d.usec;
  // Rounded up: waking before the tick would count it as passed.
  return static_cast<int32_t>(std::min<int64_t>((us + 999) / 1000, INT32_MAX));
}

void on_timeout(enc_task_t* t, loop_state_t* ls) {
  if (t->state != ENC_STATE_STARTED || t->cnf.frame_interval_us <= 0) return;
  tmv now{};
  tmv_get(&now);
  t->missed_ticks = enc_task_dummy_tick(&t->next_tick, &now, t->cnf.frame_interval_us);
  ls->pending = 1;
}

// After ENC_FIN: every frame or captured-audio message still queued gets
// its semaphore posted, so a push racing the stop returns.
void drain(enc_task_t* t, uint8_t* buf, uint32_t buf_size) {
  for (;;) {
    pollfd pfd{t->fd, POLLIN, 0};
    if (poll(&pfd, 1, 0) < 1) return;
    uint32_t msgid, src, dst, size;
    uint8_t* p = nullptr;
    const int32_t r = tulo_msg_api_recv_parse(t->api, buf, buf_size, &msgid, &src, &dst, &p, &size);
    if (r != 1) {
      if ((pfd.revents & POLLIN) == 0) return;
      continue;
    }
    if (tulo_msgid_carries_pointer(msgid) && payload_ok(t, msgid, src, size)) {
      loop_state_t ls;
      ls.post = owed_slot(msgid, p);
      ls.frame_result = msgid == TUMSGID_CNFCOD_CODED_DATA ? -1 : 0;  // never packetized
      release(t, &ls, __LINE__);
    }
  }
}

}  // namespace

uint32_t enc_codec_clock_rate(int32_t codec_id) {
  return codec_id >= 0 && codec_id < ENC_CODEC_NUM ? CODECS[codec_id].clock : 0;
}

int32_t enc_codec_payload_type(int32_t codec_id) {
  return codec_id >= 0 && codec_id < ENC_CODEC_NUM ? CODECS[codec_id].pt : -1;
}

int32_t enc_task_dummy_tick(tmv* next_tick, const tmv* now, int32_t interval_us) {
  if (interval_us <= 0) return 0;
  tmv_add_usec(next_tick, static_cast<uint32_t>(interval_us), next_tick);
  if (tmv_cmp(now, next_tick) < 0) return 0;
  // Counted, not looped: a long stall with a short interval costs nothing.
  tmv late{};
  tmv_sub(now, next_tick, &late);
  const int64_t late_us = late.sec * 1000000 + late.usec;
  const int64_t missed = late_us / interval_us + 1;
  const int64_t step = missed * interval_us;
  tmv adv{step / 1000000, static_cast<int32_t>(step % 1000000)};
  tmv_add(next_tick, &adv, next_tick);
  return static_cast<int32_t>(std::min<int64_t>(missed, INT32_MAX));
}

int32_t enc_task_init(enc_task_cnf_t* cnf, uint32_t fec_marking, tulo_msg_cmn_t* cmn, const tulo_obj_t* shm,
                      uint32_t* thread_id_out) {
  // Every frame is placed on the group's line: a task without one could
  // not stamp it.
  if (cnf == nullptr || shm == nullptr || cnf->group == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  auto* t = new (std::nothrow) enc_task_t{};
  if (t == nullptr) {
    const int e = ENOMEM;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: malloc error[%d][%s]", TULO_FN3, "ENC", cnf->media_index, e,
                 tulo_strerror(e));
    return -1;
  }
  t->cnf = *cnf;
  t->cnf.enc_thread = nullptr;
  t->media_index = cnf->media_index;
  t->fec_marking = fec_marking;
  t->cmn = cmn;
  t->shm = *shm;
  t->external_ts = cnf->external_ts;
  snprintf(t->name, sizeof t->name, "%s_%s", "ENC", tulo_media_name(cnf->media_type));
  if (tulo_rtp_ts_init(&t->gen) != 1) {
    task_free(t);
    return -1;
  }
  if (t->external_ts == 1) {
    *t->gen = cnf->rtp_ts;
  } else {
    // refused only for a null generator, made above
    (void)tulo_rtp_ts_start(t->gen, enc_codec_clock_rate(cnf->codec_id), TS_TYPE_CLOCK, 0);
  }
  if (cnf->dummy_mode == 1) {
    std::lock_guard<std::mutex> lock(cnf->group->mtx);
    cnf->group->set = 1;
    t->ts_base_set = 1;
  }
  auto* h = new (std::nothrow) enc_task_thread_t{};
  int err = h == nullptr ? ENOMEM : 0;
  if (h != nullptr && (h->wake = tulo_plat_wake_create()) == nullptr) err = errno != 0 ? errno : ENOMEM;
  if (err == 0) {
    t->stop = &h->stop;
    t->stop_fd = tulo_plat_wake_fd(h->wake);
    try {
      h->th = std::thread(enc_task_loop, t);
    } catch (const std::system_error& e) {
      err = e.code().value();
    }
  }
  if (err != 0) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]create thread error [%d][%s]\n", TULO_FN3, t->name, cnf->media_index,
                 err, tulo_strerror(err));
    delete h;
    task_free(t);
    return -1;
  }
  uint64_t id = 0;
  auto native = h->th.native_handle();
  memcpy(&id, &native, std::min(sizeof id, sizeof native));
  cnf->enc_thread = h;
  if (thread_id_out != nullptr) *thread_id_out = static_cast<uint32_t>(id);
  return 1;
}

int32_t enc_task_stop(enc_task_cnf_t* cnf) {
  if (cnf == nullptr || cnf->enc_thread == nullptr) return -1;
  cnf->enc_thread->stop.store(1, std::memory_order_release);
  tulo_plat_wake_signal(cnf->enc_thread->wake);
  return 1;
}

int32_t enc_task_join(enc_task_cnf_t* cnf) {
  if (cnf == nullptr) return -1;
  if (cnf->enc_thread != nullptr) {
    if (cnf->enc_thread->th.joinable()) cnf->enc_thread->th.join();
    delete cnf->enc_thread;
    cnf->enc_thread = nullptr;
  }
  return 1;
}

void enc_snd_cnt_rtpts(enc_task_t* t, uint8_t stream_id) {
  tmv tmv_base{};
  uint32_t ts_base = 0;
  int32_t set = 0;
  {
    std::lock_guard<std::mutex> lock(t->cnf.group->mtx);
    set = t->cnf.group->set;
    tmv_base = t->cnf.group->tmv_base;
    ts_base = t->cnf.group->ts_base;
  }
  if (set == 0) {
    dblog_printf("ENC_V", DBLOG_INFO, "%c%c_%c[%s:%d]: rtp ts is not initialized yet.", TULO_FN3, t->name,
                 t->cnf.media_index);
    t->delayed_ack = 1;
    t->delayed_ack_stream = stream_id;
    return;
  }
  tmv now{};
  tmv_get(&now);
  tmv cnt_time = now;
  if (t->cnf.dummy_mode != 1) {
    if (t->ts_base_set == 0) {
      // The group's first frame came through another media: start from it.
      t->gen->start = tmv_base;
      t->gen->rtp_ts_base = ts_base;
      t->tmv_calc = tmv_base;
      t->ts_base_set = 1;
    }
    tmv since{};
    tmv_sub(&now, &t->gen->start, &since);
    tmv_add(&t->tmv_calc, &since, &cnt_time);
    if (tmv_cmp(&cnt_time, &t->ntp_prev) <= 0) {
      dblog_printf(t->name, DBLOG_WARNING,
                   "%c%c_%c[%s:%d]: ntp time was upside down. tmv_ntp:%lu.%06lu tmv_ntp_prev:%lu.%06lu", TULO_FN3,
                   t->name, t->cnf.media_index, static_cast<unsigned long>(cnt_time.sec),
                   static_cast<unsigned long>(cnt_time.usec), static_cast<unsigned long>(t->ntp_prev.sec),
                   static_cast<unsigned long>(t->ntp_prev.usec));
    }
    t->ntp_prev = cnt_time;
  }
  const uint64_t cnt = codec_cnt_calc(t->cnf.codec_cnt_snd, &cnt_time);
  uint32_t rtpts = 0;
  if (tulo_rtp_ts_calc(t->gen, &now, 1, &rtpts) == -1) {
    dblog_printf(t->name, DBLOG_ERR, "%c%c_%c[%s:%d]: ts calc error. rtpts = %u", TULO_FN3, t->name,
                 t->cnf.media_index, rtpts);
  }
  tulo_enc_cnt_rtpts_msg_t m{};
  tulo_msg_set_tulomsg_cmn(&m.cmn, TUMSGID_CODTULO_ACK_ENC_CNT_RTPTS, media_word(t), TULO_MSG_NONE, stream_id);
  m.cnt_hi = static_cast<uint32_t>(cnt >> 32);
  m.cnt_lo = static_cast<uint32_t>(cnt);
  m.rtp_ts = rtpts;
  m.one = 1;
  (void)tulo_snd_enc_cnt_rtpts(t->api, &m);  // a refused send is logged there; the SR asks again
}

void enc_task_loop(enc_task_t* t) {
  dblog_add_tid(t->cnf.dblog, tulo_gettid());
  tulo_set_thread_name("tuEncT");
  const uint8_t mi = t->cnf.media_index;
  loop_state_t ls;
  // Lines of the frames' encode steps: a host pushing faster than the ring
  // drains has every frame refused, so each site logs once a second.
  dblog_sites_t frame_sites{};
  bool exit_line = true;
  alignas(8) uint8_t buf[TULO_MSG_BUF_SIZE];
  if (t->cnf.media_type > TULO_MEDIA_FECC) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%d]: unsupported media type %d", TULO_FN3, mi, t->cnf.media_type);
    goto out;
  }
  if (init_codec_if(t) != 1) {
    dblog_printf(t->name, DBLOG_ERR, "%c%c_%c[%s:%d]: tulo_init_codec_if fail", TULO_FN3, t->name, mi);
    goto out;
  }
  dblog_printf(t->name, DBLOG_INFO, "%c%c_%c[%s:%d]: thread started: tid %u", TULO_FN3, t->name, mi, tulo_gettid());
  if (tulo_msg_api_init(tulo_msg_api_get_enc_taskid(mi), nullptr, &t->api, t->cmn, t->cnf.dec_map) != 1) {
    t->api = nullptr;
  }
  t->fd = tulo_msg_api_get_fd(t->api);
  if (t->fd < 0) {
    dblog_printf(t->name, DBLOG_ERR, "%c%c_%c[%s:%d]: tulo_msg_init err fd %d", TULO_FN3, t->name, mi, t->fd);
    exit_line = false;
    goto out;
  }
  dblog_printf(t->name, DBLOG_INFO, "%c%c_%c[%s:%d]: initiate input", TULO_FN3, t->name, mi);
  if (init_input(t) != 1) goto out;
  {
    const int32_t pt = enc_codec_payload_type(t->cnf.codec_id);
    t->rtp.pt = static_cast<uint8_t>(pt < 0 ? 0 : pt);
    t->rtp.seq = static_cast<uint16_t>(random());
    t->rtp.tmpl = rtphdr_init(t->cnf.ssrc);
    t->rtp.hdr_size = RTPHDR_MIN_SIZE;
    t->enc_rate_bps = t->cnf.enc_rate_bps;
    t->missed_ticks = 0;
    t->state = ENC_STATE_READY;
  }
  (void)tulo_snd_ack_enc_init(t->api, media_word(t), 0);  // a refused send is logged there
  for (;;) {
    // The frame of the last turn is no longer read: release its host thread.
    if (ls.post != nullptr) {
      release(t, &ls, __LINE__);
      t->frame = nullptr;
    }
    if (t->stop != nullptr && t->stop->load(std::memory_order_acquire) != 0) {
      dblog_printf(t->name, DBLOG_INFO, "%c%c_%c[%s:%d]: stopped without ENC_FIN", TULO_FN3, t->name, mi);
      break;
    }
    // Only a message, the stop signal or the dummy-mode tick ends the wait.
    pollfd pfd[2] = {{t->fd, POLLIN, 0}, {t->stop_fd, POLLIN, 0}};
    const int r = poll(pfd, 2, wait_ms(t));  // a negative descriptor is skipped
    if (r == 0) {
      on_timeout(t, &ls);
    } else if (r < 0) {
      const int e = errno;
      if (ls.pending == 0 && e == EINTR) {
        dblog_printf(TAG, DBLOG_WARNING, "encoder[%d]: select error[%d][%s] ret[%d]", mi, e, tulo_strerror(e), r);
        continue;
      }
    } else if ((pfd[1].revents & POLLIN) != 0) {
      continue;  // the stop flag is read at the top of the turn
    } else {
      uint32_t msgid, src, dst, size;
      uint8_t* p = nullptr;
      if (tulo_msg_api_recv_parse(t->api, buf, sizeof buf, &msgid, &src, &dst, &p, &size) == 1) {
        if (on_message(t, &ls, msgid, src, p, size) == turn::fin) break;
      }
    }
    if (ls.pending > 0) {
      dblog_packet_scope per_frame(&frame_sites);
      if (!encode_step(t) && ls.frame_result != 0) ls.frame_result = -1;
      ls.pending = 0;
    }
  }
  drain(t, buf, sizeof buf);
out:
  if (ls.post != nullptr) release(t, &ls, __LINE__);
  if (exit_line) dblog_printf(t->name, DBLOG_INFO, "%c%c_%c[%s:%d]: exit", TULO_FN3, t->name, mi);
  t->state = ENC_STATE_ENDED;
  if (t->api != nullptr) tulo_msg_api_fin(t->api);
  packetizer_fin(t->pktz);
  tulo_fin_codec_if();
  task_free(t);
}
