#include "tulo/control/tulo_main_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tulo/control/tulo_app_task.h"
#include "tulo/control/tulo_cnf_snd.h"
#include "tulo/control/tulo_codec_init.h"
#include "tulo/control/tulo_lib_main.h"
#include "tulo/runtime/tulo_shm.h"
#include "tulo/runtime/platform.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "MAIN";
constexpr int32_t LOOP_WAIT_MS = 1000;
constexpr int32_t STOP_WAIT_MS = 10;
// Messages handled in one wake-up before the state machine runs.
constexpr int32_t WAKE_BATCH_MAX = 64;

uint8_t n_media(const tulo_app_main_handle_t* ctx) {
  return ctx->cnf.n_media < TULO_MEDIA_NUM ? ctx->cnf.n_media : TULO_MEDIA_NUM;
}
bool snd_bit(const tulo_app_main_handle_t* ctx) { return (ctx->cnf.flg_snd_rcv & TULO_FLG_SND) != 0; }
bool rcv_bit(const tulo_app_main_handle_t* ctx) { return (ctx->cnf.flg_snd_rcv & TULO_FLG_RCV) != 0; }

int64_t tmv_us(const tmv& t) { return t.sec * 1000000 + t.usec; }

void post(tusem_t* s, int line) {
  if (s == nullptr) return;
  if (tusem_post_internal(s) != 1) {
    dblog_printf("UNKWN", DBLOG_WARNING, "%c%c_%c: line %d error tusem_post_internal", TULO_FN3, line);
  }
}

// Messaging of task 0: the instance's socket pairs and its endpoint. No
// port is chosen, so nothing can collide and one attempt is final.
[[nodiscard]] int32_t messaging_up(tulo_app_main_handle_t* ctx) {
  auto cmn_init = ctx->seam.msg_cmn_init != nullptr ? ctx->seam.msg_cmn_init : tulo_msg_cmn_init;
  tulo_msg_cmn_t* cmn = nullptr;
  if (cmn_init(0, &cmn, 0) == 1 && cmn != nullptr) {
    tulo_msg_api_t* api = nullptr;
    if (tulo_msg_api_init(kiv_cnf, ctx->p_ev_buf, &api, cmn, ctx->dec_map) == 1 && api != nullptr) {
      ctx->p_msg_cmn = cmn;
      ctx->p_msg_api = api;
      return 1;
    }
  }
  tulo_msg_cmn_fin(cmn);
  dblog_printf(TAG, DBLOG_ERR, "tulo main loop: failed to set up local messaging -> fin");
  return -1;
}

void fill_session_prm(tulo_app_main_handle_t* ctx) {
  tulo_session_prm_t& s = ctx->session_prm;
  const tulo_cnf_t& c = ctx->cnf;
  s.n_media = n_media(ctx);
  uint32_t srtp = 0;
  for (uint8_t m = 0; m < TULO_MEDIA_NUM; m++) {
    s.media_id[m] = {m, c.media[m].type};
    s.srtp_rtp_prm[m] = c.media[m].srtp_rtp_prm;
    for (uint32_t w = 0; w < 4; w++) srtp |= c.media[m].srtp_rtp[w] | c.media[m].srtp_rtcp[w];
  }
  s.bl_srtp = srtp != 0 ? 1 : 0;
  s.usr_cb_ctx = c.usr_cb_ctx;
  s.usr_cb = c.usr_cb;
  s.usr_cb_mask = static_cast<uint32_t>(c.session_prm_a);
  s.channel_cb = c.session_prm_b;
  s.dblog = ctx->p_dblog;
  s.log_dir = c.log_dir;
  s.log_prefix = c.log_prefix;
  s.bonding = c.bonding;
  s.dec_map = ctx->dec_map;
  s.flg_snd_rcv = c.flg_snd_rcv;
}

[[nodiscard]] int32_t set_up(tulo_app_main_handle_t* ctx) {
  tulo_cnf_t& c = ctx->cnf;
  // Refused before anything starts: without media the start would fail only
  // at the channel start's limit, and more than four overrun the records.
  if (c.n_media == 0 || c.n_media > TULO_MEDIA_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "%s: n_media %u is not 1 to %u: refused", "lib_main_loop",
                 static_cast<unsigned>(c.n_media), static_cast<unsigned>(TULO_MEDIA_NUM));
    return -1;
  }
  if (snd_bit(ctx)) {
    for (auto& s : ctx->send_sem) {
      if (tusem_create(&s, 0, 0) != 1) return -1;
    }
  }
  if (c.bonding != 0) {
    int video = 0, audio = 0;
    for (uint8_t m = 0; m < n_media(ctx); m++) {
      if (c.media[m].type == TULO_MEDIA_VIDEO) video++;
      if (c.media[m].type == TULO_MEDIA_AUDIO) audio++;
    }
    if (video <= 1 && audio <= 1) {
      c.bonding = 0;
      dblog_printf(TAG, DBLOG_INFO, "bonding OFF, video num [%d] audio num [%d]", video, audio);
    }
  }
  if (c.shp_turbo <= 0) {
    dblog_printf(TAG, DBLOG_ERR, "shaper turbo ratio max [%f] is wrong, set to [%f]", c.shp_turbo, 1.5);
    c.shp_turbo = 1.5f;
  }
  if (tulo_app_main_pre_check(ctx) != 1) return -1;
  dblog_printf(TAG, DBLOG_INFO, "tulo main loop thread started: pid[%d] tid[%d]", static_cast<int>(getpid()),
               static_cast<int>(tulo_gettid()));
  if (tulo_ev_init(&ctx->p_ev_buf) != 1) return -1;
  if (messaging_up(ctx) != 1) return -1;
  ctx->msg_fd = tulo_msg_api_get_fd(ctx->p_msg_api);
  tulo_app_main_set_msg(&ctx->cnf, ctx->mcu_info, ctx->mcu_table, ctx->startch);
  if (tulo_app_main_session_config(ctx) != 1) return -1;
  fill_session_prm(ctx);
  uint16_t media[TULO_MEDIA_NUM];
  for (uint8_t m = 0; m < n_media(ctx); m++) media[m] = tulo_media_word(c.media[m].type, m);
  if (tulo_shm_init(&ctx->session_prm.shm, ctx->session_prm.shmid, media, n_media(ctx)) != 1) return -1;
  if (tulo_app_main_ctr_start(&ctx->session_prm, &ctx->session_comp, &ctx->ctr_tid) != 1) return -1;
  {
    std::lock_guard<std::mutex> lk(ctx->codec_mtx);
    if (tulo_app_main_init_codec(ctx) != 1) return -1;
  }
  tulo_app_main_tid_log(ctx);
  if (c.peer_version != 0) {
    dblog_printf(TAG, DBLOG_INFO, "[cid:%d] Remote TULO Release Version: 0x%08x", 0, c.peer_version);
  }
  return 1;
}

// The per-media state machine of one pass.
void advance_media(tulo_app_main_handle_t* ctx) {
  for (uint8_t m = 0; m < n_media(ctx); m++) {
    const uint8_t t = ctx->cnf.media[m].type;
    const uint16_t w = tulo_media_word(t, m);
    const uint8_t sid = ctx->startch[m].hdr.stream_id;
    const uint32_t req = ctx->media_req[m].load();
    if (snd_bit(ctx)) {
      if (req == TULO_MEDIA_REQ_STOP && ctx->enc_state[m].load() == TULO_CODEC_READY &&
          ctx->snd_ch_state[m].load() == TULO_CH_STARTED) {
        // a refused send is logged there
        (void)tulo_cnf_snd_stopchannel(ctx->p_msg_api, w, 0, TULO_FLG_SND, ctx->stop_reason[m].load());
        ctx->snd_ch_state[m].store(TULO_CH_IDLE);
      } else if (req == TULO_MEDIA_REQ_START && ctx->snd_ch_state[m].load() == TULO_CH_STARTED &&
                 ctx->enc_state[m].load() == TULO_CODEC_READY) {
        (void)tulo_cnf_snd_enc_start(ctx->p_msg_api, w, sid);  // a refused send is logged there
        ctx->enc_state[m].store(TULO_CODEC_STARTED);
      }
    }
    if (rcv_bit(ctx)) {
      if (req == TULO_MEDIA_REQ_STOP && ctx->rcv_ch_state[m].load() == TULO_CH_IDLE &&
          ctx->dec_state[m].load() == TULO_CODEC_STARTED) {
        (void)tulo_cnf_snd_dec_stop(ctx->p_msg_api, w, sid);  // a refused send is logged there
        ctx->dec_state[m].store(TULO_CODEC_READY);
      } else if (req == TULO_MEDIA_REQ_START && ctx->dec_state[m].load() == TULO_CODEC_STARTED &&
                 ctx->rcv_ch_state[m].load() == TULO_CH_IDLE) {
        std::lock_guard<std::mutex> lk(ctx->media_mutex);
        ctx->startch[m].flg_sndrcv = TULO_FLG_RCV;
        ctx->startch[m].start_reason = TULO_START_REASON_NORMAL;
        (void)tulo_cnf_snd_startchannel(ctx->p_msg_api, &ctx->startch[m]);  // a refused send is logged there
        ctx->rcv_ch_state[m].store(TULO_CH_START_REQ);
      }
    }
  }
}

bool codec_side_ready(const tulo_app_main_handle_t* ctx) {
  const bool snd = snd_bit(ctx), rcv = rcv_bit(ctx);
  for (uint8_t m = 0; m < n_media(ctx); m++) {
    if (snd && ctx->enc_tid[m].load() != 0 && ctx->enc_state[m].load() != TULO_CODEC_READY) return false;
    if (rcv && ctx->dec_tid[m] != 0 && ctx->dec_state[m].load() != TULO_CODEC_READY) return false;
  }
  return true;
}

void automatic_start(tulo_app_main_handle_t* ctx) {
  if (ctx->cnf.bl_auto_start == 0 || !codec_side_ready(ctx)) return;
  ctx->cnf.bl_auto_start = 0;
  tmv_get(&ctx->auto_start_time);
  // To the debug log, not stderr (the library writes there only what cannot reach the log).
  dblog_printf(TAG, DBLOG_INFO, "Automatic start channel[%d]", 0);
  tulo_app_call_startmedia_all(ctx, 0);
}

// The start semaphore, once every sending channel is up and its encoder
// has been sent ENC_START (a frame pushed after the start returns then
// reaches a started encoder).
void start_post(tulo_app_main_handle_t* ctx) {
  if (ctx->start_post_owed.load() == 0) return;
  for (uint8_t m = 0; m < n_media(ctx); m++) {
    if (snd_bit(ctx) && ctx->enc_tid[m].load() != 0 && ctx->snd_ch_state[m].load() == TULO_CH_STARTED &&
        ctx->enc_state[m].load() != TULO_CODEC_STARTED) {
      return;
    }
  }
  ctx->start_post_owed.store(0);
  ctx->start_waiting.store(0);
  post(ctx->p_start_sem, __LINE__);
}

// 0: the loop ends.
int32_t stop_decision(tulo_app_main_handle_t* ctx) {
  if (ctx->stop_req.load(std::memory_order_acquire) == 0) return 1;
  bool any = false;
  for (uint8_t m = 0; m < n_media(ctx); m++) {
    if (ctx->snd_ch_state[m].load() == TULO_CH_STARTED || ctx->rcv_ch_state[m].load() == TULO_CH_STARTED) any = true;
  }
  if (!any) return ctx->stop_sent.load(std::memory_order_acquire) != 0 ? 0 : 1;
  const int64_t deadline = ctx->stop_deadline_us.load(std::memory_order_acquire);
  if (deadline != 0) {
    tmv now{};
    tmv_get(&now);
    if (tmv_us(now) > deadline) return 0;
  }
  return 1;
}

// Start limits, looked at every wake-up (a stream of messages must not
// hold them off): the encoder tasks' acknowledgements within 5000 ms of the
// loop's start, then the channels' within TULO_MAIN_CHSTART_LIMIT_MS of the
// automatic start. 0: the start fails.
int32_t start_limits(tulo_app_main_handle_t* ctx) {
  if (ctx->all_up.load() != 0) return 1;
  tmv now{};
  tmv_get(&now);
  int32_t ms = 0;
  if (ctx->cnf.bl_auto_start == 1) {
    if (tmv_sub_2msec(&now, &ctx->loop_start, &ms) != 1) {
      dblog_printf(TAG, DBLOG_ERR, "%s: tmv_sub_2msec() err", "lib_main_loop");
      return 0;
    }
    if (ms >= TULO_MAIN_START_LIMIT_MS) {
      dblog_printf(TAG, DBLOG_ERR, "%s: init is not done for %d msec", "lib_main_loop", ms);
      return 0;
    }
    return 1;
  }
  if (ctx->start_waiting.load() == 0) return 1;
  if (tmv_sub_2msec(&now, &ctx->auto_start_time, &ms) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "%s: tmv_sub_2msec() err", "lib_main_loop");
    return 0;
  }
  if (ms >= TULO_MAIN_CHSTART_LIMIT_MS) {
    dblog_printf(TAG, DBLOG_ERR, "%s: channel start is not acknowledged for %d msec", "lib_main_loop", ms);
    return 0;
  }
  return 1;
}

// Started, nothing owed: no limit or post is waiting on the clock.
bool settled(const tulo_app_main_handle_t* ctx) {
  return ctx->loop_wake != nullptr && ctx->all_up.load() != 0 && ctx->start_post_owed.load() == 0 &&
         ctx->start_waiting.load() == 0 && ctx->failed.load() == 0 && ctx->cnf.bl_auto_start == 0;
}

// One message; false when nothing could be received.
bool handle_one(tulo_app_main_handle_t* ctx, uint8_t* buf) {
  uint32_t msgid = 0, src = 0, dst = 0, size = 0;
  uint8_t* payload = nullptr;
  if (tulo_msg_api_recv_parse(ctx->p_msg_api, buf, TULO_MSG_BUF_SIZE, &msgid, &src, &dst, &payload, &size) != 1) {
    return false;
  }
  if (ctx->seam.rx_filter != nullptr && ctx->seam.rx_filter(ctx->seam.user, msgid, src) == 0) return true;
  tulo_obj_t data{payload, size};
  tulo_app_main_msg_callback(ctx, msgid, src, &data);
  return true;
}

void exit_sequence(tulo_app_main_handle_t* ctx) {
  dblog_printf(TAG, DBLOG_INFO, "Stopping tulo main loop...");
  // Nothing reads this task's queue any more, though its endpoint stays
  // until the stop has joined the thread: a task that finds the queue full
  // now (tuCtrM answering a late channel stop) fails its send at once
  // instead of waiting for room while this thread waits to join it.
  tulo_msg_task_gone(ctx->p_msg_cmn, kiv_cnf);
  // The encoders write into the packet rings, which end with the
  // controller: after a failed start they are finished here first.
  tulo_app_main_codec_fin(ctx);
  if (ctx->session_prm.ctr_thread != nullptr) {
    tulo_ctr_fin(ctx->p_msg_api, tulo_base, ctx->session_prm.ctr_thread);
    ctx->session_prm.ctr_thread = nullptr;
  }
  dblog_printf(TAG, DBLOG_INFO, "main finish, pid[%d] tid[%d]", static_cast<int>(getpid()),
               static_cast<int>(tulo_gettid()));
  for (auto* s : ctx->send_sem) post(s, __LINE__);
  ctx->start_waiting.store(0);
  post(ctx->p_start_sem, __LINE__);
}

}  // namespace

int32_t tulo_main_loop_wake(tulo_app_main_handle_t* ctx, int32_t readable) {
  if (readable != 0) {
    alignas(8) uint8_t buf[TULO_MSG_BUF_SIZE];
    if (!handle_one(ctx, buf)) return 1;  // this pass's state machine is skipped
    for (int32_t i = 1; i < WAKE_BATCH_MAX; i++) {
      pollfd pfd{ctx->msg_fd, POLLIN, 0};
      if (poll(&pfd, 1, 0) < 1 || (pfd.revents & POLLIN) == 0) break;
      handle_one(ctx, buf);
    }
  }
  advance_media(ctx);
  automatic_start(ctx);
  advance_media(ctx);  // ENC_START for a channel acknowledged in this pass
  start_post(ctx);
  if (ctx->failed.load() != 0 && ctx->start_waiting.load() != 0) return 0;
  if (stop_decision(ctx) == 0) {
    ctx->stop.store(1);
    return 0;
  }
  return 1;
}

int32_t lib_main_loop(tulo_app_main_handle_t* ctx) {
  if (ctx == nullptr) return -1;
  dblog_add_tid(ctx->p_dblog, tulo_gettid());
  tulo_set_thread_name("tuMain");
  tulo_seed_random();
  int32_t result = set_up(ctx);
  tulo_lib_main_setup_done(ctx);
  if (result != 1) {
    ctx->failed.store(1);
    exit_sequence(ctx);
    return result;
  }
  tmv_get(&ctx->loop_start);
  const int32_t wake_fd = ctx->loop_wake != nullptr ? tulo_plat_wake_fd(ctx->loop_wake) : -1;
  while (ctx->stop.load() == 0) {
    pollfd pfd[2] = {{ctx->msg_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};  // a negative descriptor is skipped
    // A stop under way looks again soon: its last acknowledgement may come
    // in before the stop's requests are all out. Once started, what moves
    // the state machine comes as a message, or the stop's wake.
    const int wait_ms = ctx->stop_req.load(std::memory_order_relaxed) != 0 ? STOP_WAIT_MS
                        : settled(ctx)                                      ? -1
                                                                            : LOOP_WAIT_MS;
    const int r = poll(pfd, 2, wait_ms);
    if (r < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      dblog_printf(TAG, DBLOG_ERR, "%s: select() err %d (%s)\n", "lib_main_loop", e, tulo_strerror(e));
      ctx->failed.store(1);
      result = -1;
      break;
    }
    if (start_limits(ctx) == 0) {
      ctx->failed.store(1);
      result = -1;
      break;
    }
    if (r > 0 && pfd[1].revents != 0) tulo_plat_wake_drain(ctx->loop_wake);
    if (tulo_main_loop_wake(ctx, r > 0 && pfd[0].revents != 0 ? 1 : 0) == 0) break;
  }
  if (ctx->failed.load() != 0) result = -1;
  exit_sequence(ctx);
  return result;
}
