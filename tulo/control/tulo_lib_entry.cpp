#include "tulo/control/tulo_lib_entry.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "tulo/control/tulo_app_task.h"
#include "tulo/control/tulo_cnf_file.h"
#include "tulo/control/tulo_cnf_snd.h"
#include "tulo/runtime/tulo_msg.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "MAIN";
constexpr uint32_t FRAME_SIZE_MAX = 0x7FFFFFFFu;

uint8_t n_media(const tulo_app_main_handle_t* ctx) {
  return ctx->cnf.n_media < TULO_MEDIA_NUM ? ctx->cnf.n_media : TULO_MEDIA_NUM;
}
bool snd_bit(const tulo_app_main_handle_t* ctx) { return (ctx->cnf.flg_snd_rcv & TULO_FLG_SND) != 0; }

// Holds the instance for one entry: the stop waits until it is released.
class entered {
 public:
  explicit entered(tulo_app_main_handle_t* ctx)
      : ctx_(tulo_lib_main_push_enter(ctx) == 1 ? ctx : nullptr), log_(ctx_ != nullptr ? ctx_->p_dblog : nullptr) {}
  ~entered() { tulo_lib_main_push_leave(ctx_); }
  entered(const entered&) = delete;
  entered& operator=(const entered&) = delete;
  explicit operator bool() const { return ctx_ != nullptr; }

 private:
  tulo_app_main_handle_t* ctx_;
  dblog_scope log_;  // the thread logs to the instance while it is held
};

// Step 4 of the frame send: 0 ready, 1 the instance's channels are not all
// up, 2 the media itself is not encoding.
int32_t not_ready(const tulo_app_main_handle_t* ctx, uint32_t m) {
  if (snd_bit(ctx) && n_media(ctx) > 0) {
    for (uint8_t k = 0; k < n_media(ctx); k++) {
      if (ctx->enc_tid[k].load() != 0 && ctx->snd_ch_state[k].load() != TULO_CH_STARTED &&
          ctx->stop_reason[k].load() != TULO_STOP_REASON_LOW_RATE) {
        return 1;
      }
    }
  }
  if (ctx->enc_state[m].load() != TULO_CODEC_STARTED || ctx->media_req[m].load() != TULO_MEDIA_REQ_START) return 2;
  return 0;
}

// Grows the media's copy buffer to size; false after the malloc line.
[[nodiscard]] bool reserve(tulo_frame_buf_t* f, uint32_t m, uint32_t size) {
  if (f->cap < size) {
    free(f->buf);
    f->buf = nullptr;
    f->cap = 0;
  }
  if (f->buf == nullptr) {
    f->buf = static_cast<uint8_t*>(malloc(size));
    if (f->buf == nullptr) {
      const int e = errno;
      dblog_printf(TAG, DBLOG_ERR, "%s[%d]: malloc error[%d][%s]", "tulo_lib_main_send_coded_data",
                   static_cast<int>(m), e, tulo_strerror(e));
      return false;
    }
    f->cap = size;
  }
  return true;
}

// The payload checks of ids 1 to 8: buffer, size, media index (unsigned,
// below n_media).
[[nodiscard]] bool dyn_prm_ok(const tulo_app_main_handle_t* ctx, const char* fn, const char* name, const void* buf,
                              int32_t size, int32_t want) {
  if (buf == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: %s: p_buf is NULL", fn, name);
    return false;
  }
  if (size != want) {
    dblog_printf(TAG, DBLOG_ERR, "%s: %s: size [%d] is not equal [%d]", fn, name, size, want);
    return false;
  }
  uint32_t m;
  memcpy(&m, buf, sizeof m);
  if (m >= n_media(ctx)) {
    // Printed as the host's signed value: an index of -1 reads as -1.
    dblog_printf(TAG, DBLOG_ERR, "%s: %s: media_id [%d] is wrong", fn, name, static_cast<int32_t>(m));
    return false;
  }
  return true;
}

template <typename T>
T payload(const void* buf) {
  T v;
  memcpy(&v, buf, sizeof v);
  return v;
}

uint16_t mword(const tulo_app_main_handle_t* ctx, uint32_t m) {
  return tulo_media_word(ctx->cnf.media[m].type, static_cast<uint8_t>(m));
}

// Takes m within TULO_MSG_HOST_WAIT_MS of the library clock, or by the
// call's deadline when that comes first, trying every millisecond; false
// when another thread kept it that long.
[[nodiscard]] bool lock_bounded(std::mutex& m, const tmv* deadline) {
  tmv until{};
  tmv_get(&until);
  tmv_add_usec(&until, static_cast<uint32_t>(TULO_MSG_HOST_WAIT_MS) * 1000, &until);
  if (deadline != nullptr && tmv_cmp(deadline, &until) < 0) until = *deadline;
  while (!m.try_lock()) {
    tmv now{};
    tmv_get(&now);
    if (tmv_cmp(&now, &until) >= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

[[nodiscard]] int32_t set_encrate(tulo_app_main_handle_t* ctx, const tulib_dyn_prm_encrate_t& p, const tmv* deadline) {
  const char* fn = "tulo_lib_main_dyn_prm_set_encrate";
  const char* name = "TULIB_DYN_PRM_SET_ENC_BITRATE";
  if (p.max_bps < -1) {
    dblog_printf(TAG, DBLOG_ERR, "%s: %s: maxrate [%d] is wrong.", fn, name, p.max_bps);
    return -1;
  }
  if (p.min_bps < -1) {
    dblog_printf(TAG, DBLOG_ERR, "%s: %s: minrate [%d] is wrong.", fn, name, p.min_bps);
    return -1;
  }
  const uint32_t m = p.media_id;
  // The application task reads the record under the same lock when it
  // starts the media. tuMain holds it while it waits for room in tuCtrM's
  // queue: the wait is bounded, as for room in a queue.
  if (!lock_bounded(ctx->media_mutex, deadline)) {
    dblog_printf(TAG, DBLOG_ERR, "%s: %s: media_id [%d]: media start or stop in progress: refused", fn, name,
                 static_cast<int>(m));
    return -2;
  }
  // Held through the send: the rates are written into the record before it
  // and put back under the same hold when it fails, so the put-back has no
  // wait of its own, and a media start sees either rates (the send's wait
  // for room ends by the call's deadline, or TULO_MSG_HOST_WAIT_MS).
  std::lock_guard<std::mutex> lk(ctx->media_mutex, std::adopt_lock);
  startchannel_param_t& sc = ctx->startch[m];
  const uint32_t max_bps = p.max_bps == -1 ? sc.max_rate : static_cast<uint32_t>(p.max_bps);
  int64_t min = p.min_bps;
  if (ctx->cnf.media[m].type == TULO_MEDIA_AUDIO) min = max_bps;
  const uint32_t min_bps = min < 0 ? sc.min_rate : static_cast<uint32_t>(min);
  if (max_bps < min_bps) {
    // The session would refuse it and keep the rate in force: say so here.
    dblog_printf(TAG, DBLOG_ERR, "%s: %s: media_id [%d] maxrate [%u] is below the minimum rate [%u]: refused", fn,
                 name, static_cast<int>(m), max_bps, min_bps);
    return -1;
  }
  const uint32_t old_max = sc.max_rate, old_min = sc.min_rate;
  sc.max_rate = max_bps;
  sc.min_rate = min_bps;
  dblog_printf(TAG, DBLOG_INFO, "%s: %s: media_id [%d] maxrate [%d] minrate [%d]", fn, name, static_cast<int>(m),
               static_cast<int32_t>(max_bps), static_cast<int32_t>(min_bps));
  const int32_t r = tulo_cnf_snd_setmaxminrate(ctx->p_msg_api, mword(ctx, m), 0, max_bps, min_bps,
                                               tulo_rate_answer_scope::active() ? 1 : 0);
  if (r != 1) {
    // Not sent: the rates in force stay, also for the media's next start.
    sc.max_rate = old_max;
    sc.min_rate = old_min;
    dblog_printf(TAG, DBLOG_ERR, "%s: %s: media_id [%d]: the session did not take the rates (%d): maxrate [%d] "
                 "minrate [%d] kept",
                 fn, name, static_cast<int>(m), r, static_cast<int32_t>(old_max), static_cast<int32_t>(old_min));
  }
  return r;
}

}  // namespace

int32_t tulo_lib_main_send_coded_data(tulo_lib_handle_t* h, uint32_t m, const coded_data_t* frame,
                                      int32_t timeout_ms) {
  const char* fn = "tulo_lib_main_send_coded_data";
  if (m >= TULO_MEDIA_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "%s: media_id [%d] is wrong. Range: 0-%d", fn, static_cast<int32_t>(m),
                 TULO_MEDIA_NUM - 1);
    return -1;
  }
  tulo_app_main_handle_t* ctx = tulo_lib_main_check_handle(h);
  if (ctx == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%d]: main handler is NULL", fn, static_cast<int>(m));
    return -1;
  }
  entered in(ctx);
  if (!in) return -1;  // the stop has begun
  return tulo_lib_main_send_coded_data_ctx(ctx, m, frame, timeout_ms);
}

int32_t tulo_lib_main_send_coded_data_ctx(tulo_app_main_handle_t* ctx, uint32_t m, const coded_data_t* frame,
                                          int32_t timeout_ms) {
  const char* fn = "tulo_lib_main_send_coded_data";
  if (ctx == nullptr || m >= TULO_MEDIA_NUM) return -1;
  if (ctx->cnf.bl_dummy != 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: not support (DUMMY)", fn);
    return -1;
  }
  if (const int32_t which = not_ready(ctx, m); which != 0) {
    if (ctx->stop_reason[m].load() == TULO_STOP_REASON_LOW_RATE) return -2;
    dblog_printf(TAG, DBLOG_WARNING, "%s[%s][%d]: NOT READY to send -> Removed. state: enc %d app %d ready %d", fn,
                 tulo_media_name(ctx->cnf.media[m].type), static_cast<int>(m),
                 static_cast<int>(ctx->enc_state[m].load()), static_cast<int>(ctx->media_req[m].load()),
                 which == 1 ? 0 : 1);
    return -2;
  }
  if (frame == nullptr || frame->data == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%d]: coded data is NULL", fn, static_cast<int>(m));
    return -1;
  }
  if (frame->size == 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%d]: coded data size is 0", fn, static_cast<int>(m));
    return -1;
  }
  if (frame->size > FRAME_SIZE_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%d]: coded data size %u exceed framebuf size MAX", fn, static_cast<int>(m),
                 frame->size);
    return -1;
  }
  tulo_frame_buf_t& f = ctx->frame_buf[m];
  tusem_t* sem = ctx->send_sem[m];
  if (sem == nullptr) return -1;
  // Another thread's send of this media may be between its copy and its
  // semaphore wait: its buffer and its post are not ours to touch.
  tulo_push_turn_hold turn(&ctx->push_turn[m], TULO_MAIN_PUSH_TURN_MS);
  if (!turn) {
    if (tulo_ratelimit_period(&ctx->push_turn_rl[m], 1))
      dblog_printf(TAG, DBLOG_ERR, "%s[%d]: another send of the media still runs after %d ms -> refused", fn,
                   static_cast<int>(m), TULO_MAIN_PUSH_TURN_MS);
    return -2;
  }
  if (f.post_owed.load() != 0) {
    // The post of the frame whose wait timed out must be taken first, or
    // this frame's wait would end on it while the encoder reads the buffer.
    if (tusem_wait(sem, TUSEM_TRY) != 1) {
      dblog_printf(TAG, DBLOG_ERR, "%s[%d]: tusem_wait after previous tusem_wait was timeout.", fn,
                   static_cast<int>(m));
      return -1;
    }
    f.post_owed.store(0);
  }
  if (!reserve(&f, m, frame->size)) return -1;
  memcpy(f.buf, frame->data, frame->size);
  // The encoder stores the frame's result before its post; a post without
  // a result (the stop releasing the thread) leaves 0: not sent.
  ctx->push_result[m].store(0, std::memory_order_relaxed);
  tmv now{};
  tmv_get(&now);
  const int32_t r = tulo_app_call_codec_send_data(ctx, static_cast<uint8_t>(m), f.buf, frame->size,
                                                  frame->timestamp, &ctx->send_sem[m], &now);
  if (r != 1) return r;
  f.post_owed.store(1);
  // A positive time-out bounds the wait on the library clock; the post owed
  // is then taken by the media's next frame.
  const int32_t w = timeout_ms > 0 ? tusem_wait_bounded(sem, timeout_ms) : tusem_wait(sem, timeout_ms);
  if (w == -3) {
    if (tulo_ratelimit_period(&ctx->push_wait_rl[m], 1))
      dblog_printf(TAG, DBLOG_WARNING, "%s: Connection timed out. timeout_ms %d", fn, timeout_ms);
    return -3;
  }
  f.post_owed.store(0);
  if (w != 1) return w;
  return ctx->push_result[m].load(std::memory_order_acquire) == 1 ? 1 : -1;
}

int32_t tulo_lib_main_set_dyn_prm(tulo_lib_handle_t* h, int32_t id, void* buf, int32_t size) {
  return tulo_lib_main_set_dyn_prm_by(h, id, buf, size, nullptr);
}

int32_t tulo_lib_main_set_dyn_prm_by(tulo_lib_handle_t* h, int32_t id, void* buf, int32_t size, const tmv* deadline) {
  if (id == TULIB_DYN_PRM_GET_TULO_VER) {
    const char* fn = "tulo_lib_main_dyn_prm_get_tulo_ver";
    const char* name = "TULIB_DYN_PRM_GET_TULO_VER";
    if (buf == nullptr) {
      dblog_printf(TAG, DBLOG_ERR, "%s: %s: p_buf is NULL", fn, name);
      return -1;
    }
    if (size != static_cast<int32_t>(sizeof(tulib_dyn_prm_ver_t))) {
      dblog_printf(TAG, DBLOG_ERR, "%s: %s: size [%d] is not equal [%d]", fn, name, size,
                   static_cast<int>(sizeof(tulib_dyn_prm_ver_t)));
      return -1;
    }
    const tulib_dyn_prm_ver_t v{TULO_VERSION_WORD, 0, TULO_VERSION_TEXT};
    memcpy(buf, &v, sizeof v);
    return 1;
  }
  tulo_app_main_handle_t* ctx = tulo_lib_main_check_handle(h);
  if (ctx == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: main handler is NULL", "tulo_lib_main_set_dyn_prm");
    return -1;
  }
  entered in(ctx);
  if (!in) return -1;
  struct entry_t {
    int32_t id;
    const char* fn;
    const char* name;
    int32_t size;
  };
  static constexpr entry_t entries[] = {
      {TULIB_DYN_PRM_START_MEDIA, "tulo_lib_main_dyn_prm_start_media", "TULIB_DYN_PRM_START_MEDIA", 4},
      {TULIB_DYN_PRM_STOP_MEDIA, "tulo_lib_main_dyn_prm_stop_media", "TULIB_DYN_PRM_STOP_MEDIA", 4},
      {TULIB_DYN_PRM_SET_ENC_BITRATE, "tulo_lib_main_dyn_prm_set_encrate", "TULIB_DYN_PRM_SET_ENC_BITRATE", 12},
      {TULIB_DYN_PRM_SET_IDR_ONLY, "tulo_lib_main_dyn_prm_set_idr_only", "TULIB_DYN_PRM_SET_IDR_ONLY", 8},
      {TULIB_DYN_PRM_LOW_TRANS_RATE, "tulo_lib_main_dyn_prm_low_trans_rate", "TULIB_DYN_PRM_LOW_TRANS_RATE", 4},
      {TULIB_DYN_PRM_INC_TRANS_RATE, "tulo_lib_main_dyn_prm_inc_trans_rate", "TULIB_DYN_PRM_INC_TRANS_RATE", 4},
      {TULIB_DYN_PRM_SET_R_BUFTIME, "tulo_lib_main_dyn_prm_set_r_buftime", "TULIB_DYN_PRM_SET_R_BUFTIME", 12},
      {TULIB_DYN_PRM_SET_PKTSIZE, "tulo_lib_main_dyn_prm_set_pktsize", "TULIB_DYN_PRM_SET_PKTSIZE", 8},
  };
  const entry_t* e = nullptr;
  for (const entry_t& x : entries) {
    if (x.id == id) e = &x;
  }
  if (e == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: unknown parame_id [%d]", "tulo_lib_main_set_dyn_prm", id);
    return -1;
  }
  if (!dyn_prm_ok(ctx, e->fn, e->name, buf, size, e->size)) return -1;
  // The senders need tuMain's endpoint (a start without automatic start
  // returns before it exists).
  tulo_lib_main_wait_setup(ctx);
  const uint32_t m = payload<uint32_t>(buf);
  const auto m8 = static_cast<uint8_t>(m);
  tulo_msg_host_deadline by(deadline);  // every wait for room below
  switch (id) {
    case TULIB_DYN_PRM_START_MEDIA:
      if (ctx->media_req[m].load() == TULO_MEDIA_REQ_START) {
        dblog_printf(TAG, DBLOG_INFO, "%s: %s: media_id [%d] is alreay started", e->fn, e->name, m8);
        return 1;
      }
      dblog_printf(TAG, DBLOG_INFO, "%s[%d][%d]: %s", e->fn, m8, 0, e->name);
      return tulo_app_call_startmedia(ctx, 0, m8, TULO_START_REASON_NORMAL);
    case TULIB_DYN_PRM_STOP_MEDIA:
      if (ctx->media_req[m].load() == TULO_MEDIA_REQ_STOP) {
        dblog_printf(TAG, DBLOG_INFO, "%s: %s: media_id [%d] is alreay stopped", e->fn, e->name, m8);
        return 1;
      }
      dblog_printf(TAG, DBLOG_INFO, "%s[%d][%d]: %s", e->fn, m8, 0, e->name);
      return tulo_app_call_stopmedia(ctx, 0, m8, TULO_STOP_REASON_NORMAL);
    case TULIB_DYN_PRM_SET_ENC_BITRATE:
      return set_encrate(ctx, payload<tulib_dyn_prm_encrate_t>(buf), deadline);
    case TULIB_DYN_PRM_SET_IDR_ONLY:
      return tulo_cnf_snd_use_only_idr_pic(ctx->p_msg_api, mword(ctx, m), payload<tulib_dyn_prm_value_t>(buf).value);
    case TULIB_DYN_PRM_LOW_TRANS_RATE:
      return tulo_app_call_startarc(ctx, m8);
    case TULIB_DYN_PRM_INC_TRANS_RATE:
      return tulo_app_call_stoparc(ctx, m8);
    case TULIB_DYN_PRM_SET_R_BUFTIME: {
      const auto p = payload<tulib_dyn_prm_buftime_t>(buf);
      return tulo_cnf_snd_r_buftime(ctx->p_msg_api, mword(ctx, m), 0, static_cast<int32_t>(p.first),
                                    static_cast<int32_t>(p.second));
    }
    case TULIB_DYN_PRM_SET_PKTSIZE:
      return tulo_cnf_snd_pktsize(ctx->p_msg_api, mword(ctx, m), 0, payload<tulib_dyn_prm_value_t>(buf).value);
    default:
      return -1;
  }
}

namespace {
thread_local bool t_rate_answer = false;
}  // namespace

tulo_rate_answer_scope::tulo_rate_answer_scope(bool on) : was_(t_rate_answer) { t_rate_answer = on; }
tulo_rate_answer_scope::~tulo_rate_answer_scope() { t_rate_answer = was_; }
bool tulo_rate_answer_scope::active() { return t_rate_answer; }

int32_t tulo_lib_main_send_packet_data(tulo_lib_handle_t* h, int32_t m, const uint8_t* data, uint32_t size,
                                       uint32_t value_a, uint32_t value_b) {
  const char* fn = "tulo_lib_main_send_packet_data";
  if (m < 0 || m >= static_cast<int32_t>(TULO_MEDIA_NUM)) {
    dblog_printf(TAG, DBLOG_ERR, "%s: media_id [%d] is wrong. Range: 0-%d", fn, m, TULO_MEDIA_NUM - 1);
    return -1;
  }
  tulo_app_main_handle_t* ctx = tulo_lib_main_check_handle(h);
  if (ctx == nullptr) return -1;
  entered in(ctx);
  if (!in) return -1;
  bool ready = true;
  if (snd_bit(ctx)) {
    for (uint8_t k = 0; k < n_media(ctx); k++) {
      if (ctx->snd_ch_state[k].load() != TULO_CH_STARTED && ctx->stop_reason[k].load() != TULO_STOP_REASON_LOW_RATE)
        ready = false;
    }
  }
  if (ready && ctx->media_req[m].load() != TULO_MEDIA_REQ_START) ready = false;
  if (!ready) {
    if (ctx->stop_reason[m].load() == TULO_STOP_REASON_LOW_RATE) return -2;
    dblog_printf(TAG, DBLOG_WARNING, "%s[%s][%d]: NOT READY to send -> Removed. state: app %d ready %d", fn,
                 tulo_media_name(ctx->cnf.media[m].type), m, static_cast<int>(ctx->media_req[m].load()), 0);
    return -2;
  }
  tulo_lib_main_wait_setup(ctx);
  return tulo_app_call_send_pktdata(ctx, static_cast<uint8_t>(m), data, size, value_a, value_b);
}

int32_t tulo_lib_main_send_picture(tulo_lib_handle_t* h, const uint8_t* picture, uint32_t* rtp_ts) {
  tulo_app_main_handle_t* ctx = tulo_lib_main_check_handle(h);
  if (ctx == nullptr || picture == nullptr || rtp_ts == nullptr) return -1;
  entered in(ctx);
  if (!in) return -1;
  const uint8_t m = picture[0];
  if (m >= TULO_MEDIA_NUM || ctx->enc_tid[m].load() == 0) return -1;
  *rtp_ts = tulo_app_get_rtp_ts(ctx, m);
  return tulo_app_call_codec_send_video_data(ctx, picture, *rtp_ts);
}

int32_t tulo_lib_main_send_audio_captured(tulo_lib_handle_t* h, uint64_t value_a, uint32_t value_b, int32_t m) {
  tulo_app_main_handle_t* ctx = tulo_lib_main_check_handle(h);
  if (ctx == nullptr) return -1;
  entered in(ctx);
  if (!in) return -1;
  if (m < 0 || m >= static_cast<int32_t>(TULO_MEDIA_NUM) || ctx->enc_tid[m].load() == 0) return -1;
  const int32_t r = tulo_cnf_snd_audio_captured(ctx->p_msg_api, static_cast<uint8_t>(m),
                                                reinterpret_cast<const void*>(static_cast<uintptr_t>(value_a)),
                                                value_b, &ctx->send_sem[m]);
  if (r != 1) return r;
  return tusem_wait(ctx->send_sem[m], -1);
}

int32_t tulo_lib_main_read_cnffile(tulo_cnf_t* cnf, const char* path) {
  return tulo_app_main_config_read_cnffile(path, cnf);
}
