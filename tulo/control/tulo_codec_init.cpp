/*
 * Prepares an instance's session record, starts its controller and brings up its encoder tasks.
 * The session record is reset and given its ids first, then handed to the controller start, which
 * copies its fields into the controller's configuration. Codec initiation works in passes over the
 * media: timestamp generators, then counters, then one configuration entry per media, and the
 * tasks last. The main handle ties the steps together, and the encoder entries hold pointers into
 * it, so it must outlive the tasks. Thread ids left in the handle serve the log and the processor
 * choice.
 */
#include "tulo/control/tulo_codec_init.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "tulo/control/tulo_lib_main.h"
#include "tulo/control/tulo_session.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "MAIN";

// The codec group of media m: its own, or with bonding the one of its type.
[[nodiscard]] rtpts_group_t* attach_group(tulo_app_main_handle_t* ctx, uint8_t type) {
  // With bonding, the first media of a type opens a group and later ones of that type join it:
  // types 0, 1, 1 give groups 0, 1, 1 and n_codec_grp 2. Without bonding the search is skipped and
  // those media get groups 0, 1, 2. The count must be 0 before the first media of a run.
  if (ctx->cnf.bonding != 0) {
    for (uint32_t g = 0; g < ctx->n_codec_grp; g++) {
      if (ctx->codec_grp_type[g] == type) return &ctx->codec_grp[g];
    }
  }
  if (ctx->n_codec_grp >= TULO_MEDIA_NUM) return nullptr;
  const uint32_t g = ctx->n_codec_grp++;
  ctx->codec_grp_type[g] = type;
  return &ctx->codec_grp[g];
}

void fill_enc_cnf(tulo_app_main_handle_t* ctx, uint8_t m, uint8_t n, rtpts_group_t* group) {
  const tulo_cnf_t& c = ctx->cnf;
  enc_task_cnf_t& e = ctx->enc_cnf[m];
  // Fields not assigned below, such as external_ts and rtp_ts, start from their defaults and not
  // from an earlier run; the caller sets them by media type afterwards.
  e = enc_task_cnf_t{};
  e.codec_id = c.media[m].codec;
  e.stream_id = ctx->startch[m].hdr.stream_id;
  e.ssrc = static_cast<uint32_t>(random());
  e.frame_interval_us = static_cast<int32_t>(ctx->startch[m].frame_intval);
  e.enc_rate_bps = static_cast<int32_t>(ctx->startch[m].max_rate);
  e.width = c.width;
  e.height = c.height;
  e.skip_count = static_cast<int32_t>(c.enc_prm_b);
  e.skip_period = static_cast<int32_t>(c.enc_prm_a);
  e.rate_factor = c.enc_ratio;
  e.shmid = c.shmid;
  e.video_value = c.enc_prm_c;
  memcpy(e.enc_link_prm, c.enc_link_prm, sizeof e.enc_link_prm);
  e.enc_prm_d = c.enc_prm_d;
  e.dec_thread = nullptr;
  e.media_index = m;
  e.media_type = c.media[m].type;
  e.dummy_mode = static_cast<int32_t>(c.bl_dummy);
  e.n_media = n;
  for (uint8_t i = 0; i < ENC_MEDIA_LIST_MAX; i++) e.media_list[i] = {i, c.media[i].type};
  // The host's debug-log settings, else their defaults (a descriptor of the
  // wrong size is refused by the caller).
  if (c.dblog_cnf.ptr != nullptr && c.dblog_cnf.size == sizeof(tulo_dblog_cnf_t))
    memcpy(&e.dblog_cnf, c.dblog_cnf.ptr, sizeof e.dblog_cnf);
  else
    tulo_dblog_cnf_set_default(&e.dblog_cnf);
  // Stored as an untyped pointer, so it has to be cast back to tulo_usr_cb_t before a call.
  e.usr_cb_fn = reinterpret_cast<void*>(c.usr_cb);
  e.usr_cb_ctx = c.usr_cb_ctx;
  // The counter pointers are copied as they are now, so the counters have to be created before
  // this function runs.
  e.codec_cnt_snd = ctx->p_codec_cnt_snd;
  e.codec_cnt_rcv = ctx->p_codec_cnt_rcv;
  e.group = group;
  e.n_dst = ctx->startch[m].n_dst;
  e.dblog = ctx->p_dblog;
  e.bonding = c.bonding;
  e.bl_enc_flag = c.bl_enc_flag;
  e.dec_map = ctx->dec_map;
  e.push_result = &ctx->push_result[m];
}

}  // namespace

int32_t tulo_app_main_session_config(tulo_app_main_handle_t* ctx) {
  if (ctx == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  // Wipes the whole record, so fields filled before this call are lost; call it ahead of the code
  // that sets the others.
  ctx->session_prm = tulo_session_prm_t{};
  ctx->session_prm.msg_cmn = ctx->p_msg_cmn;
  if (ctx->cnf.shmid == 0) {
    // Runs on tuMain: its own handle, as the starter stores it.
    uint64_t id = 0;
    const pthread_t self = pthread_self();
    // pthread_t is an opaque type, so its bytes are copied, at most as many as both sides hold.
    // The mask then clears the top bit: low bits 0xF1234700 give the id 0x71234700.
    memcpy(&id, &self, sizeof id < sizeof self ? sizeof id : sizeof self);
    ctx->cnf.shmid = static_cast<uint32_t>(id) & 0x7FFFFFFFu;
  }
  ctx->session_prm.shmid = ctx->cnf.shmid;
  return 1;
}

int32_t tulo_app_main_ctr_start(tulo_session_prm_t* prm, const tulo_session_comp_t* comp, uint32_t* tid) {
  if (prm == nullptr || tid == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  tulo_ev_cb_t init = tulo_session_init_cb;
  tulo_ev_cb_t fin = tulo_session_fin_cb;
  // The two callbacks are replaced as a pair. A component without init is ignored along with its
  // fin, and one with init brings its own fin even if that is null, so the library's fin is not
  // run against a foreign session.
  if (comp != nullptr && comp->init != nullptr) {
    init = comp->init;
    fin = comp->fin;
  }
  tulo_ctr_config_t cfg{};
  cfg.task_id = tulo_base;
  cfg.run_inline = 0;
  cfg.scenario_test = 0;
  cfg.comp_num = 1;
  cfg.comp[0].comp_id = 1;
  const tulo_obj_t none{nullptr, 0};
  // Init gets the session record together with its size; fin is registered without any parameters.
  const tulo_obj_t prms{prm, sizeof *prm};
  tulo_ev_set_event(&cfg.comp[0].init, init, &none, &prms);
  tulo_ev_set_event(&cfg.comp[0].fin, fin, &none, &none);
  cfg.shmid = prm->shmid;
  cfg.shm = prm->shm;
  cfg.msg_cmn = prm->msg_cmn;
  cfg.usr_cb_ctx = prm->usr_cb_ctx;
  cfg.usr_cb = prm->usr_cb;
  cfg.usr_cb_mask = prm->usr_cb_mask;
  cfg.channel_cb = prm->channel_cb;
  cfg.dblog = prm->dblog;
  cfg.decoder_map = prm->dec_map;
  *tid = 0;
  const int32_t r = tulo_ctr_start(&cfg, tid);
  // The controller is recorded only after a successful start that also reported a thread id;
  // otherwise ctr_thread keeps its former value.
  if (r == 1 && *tid != 0) prm->ctr_thread = cfg.thread;
  return r;
}

int32_t tulo_app_main_init_codec(tulo_app_main_handle_t* ctx) {
  if (ctx == nullptr) return -1;
  const tulo_cnf_t& c = ctx->cnf;
  const uint8_t n = c.n_media < TULO_MEDIA_NUM ? c.n_media : TULO_MEDIA_NUM;
  const bool snd = (c.flg_snd_rcv & TULO_FLG_SND) != 0;
  const bool rcv = (c.flg_snd_rcv & TULO_FLG_RCV) != 0;
  int32_t result = 1;
  for (uint8_t m = 0; m < n; m++) {
    // Cleared for all media up front, so that after an early return or a failed task the untouched
    // slots read as "no task".
    ctx->enc_tid[m].store(0);
    ctx->dec_tid[m] = 0;
  }
  dblog_printf(TAG, DBLOG_INFO, "codec initiation: media_num %d connect_num %d codec_num %d", n, 1, 1);
  for (uint8_t m = 0; m < n; m++) {
    if (tulo_rtp_ts_init(&ctx->p_rtp_ts[m]) != 1) {
      dblog_printf(TAG, DBLOG_ERR, "media[%s] task tulo_rtp_ts_init error, return NULL\n",
                   tulo_media_name(c.media[m].type));
      // A null slot is how the video case below learns that it has no generator; it then falls
      // back to external_ts 0.
      ctx->p_rtp_ts[m] = nullptr;
      result = -1;
    }
  }
  if (snd) {
    ctx->p_codec_cnt_snd = codec_cnt_init(CODEC_CNT_RATE);
    if (ctx->p_codec_cnt_snd == nullptr) return -1;
  }
  if (rcv) {
    ctx->p_codec_cnt_rcv = codec_cnt_init(CODEC_CNT_RATE);
    if (ctx->p_codec_cnt_rcv == nullptr) return -1;
  }
  ctx->n_codec_grp = 0;
  uint32_t const_mode = 0;
  for (uint8_t m = 0; m < n; m++) {
    rtpts_group_t* group = attach_group(ctx, c.media[m].type);
    fill_enc_cnf(ctx, m, n, group);
    enc_task_cnf_t& e = ctx->enc_cnf[m];
    if (c.dblog_cnf.ptr != nullptr && c.dblog_cnf.size != sizeof(tulo_dblog_cnf_t)) {
      dblog_printf("TU_COMM", DBLOG_ERR, "%c%c_%c:%d: invalid obj size: obj->size %d size %d", TULO_FN3, __LINE__,
                   static_cast<int>(c.dblog_cnf.size), static_cast<int>(sizeof(tulo_dblog_cnf_t)));
      return -1;
    }
    switch (c.media[m].type) {
      case TULO_MEDIA_AUDIO:
        if (c.media[m].bl_rtp_ts_const_mode != 0) {
          dblog_printf(TAG, DBLOG_WARNING, "bl_rtp_ts_const_mode currently not supported for m:%d ", m);
        }
        e.external_ts = 0;
        // Replaces the configured enc_ratio that fill_enc_cnf has just stored.
        e.rate_factor = 0.5f;
        break;
      case TULO_MEDIA_VIDEO:
        // Declared outside the loop: once a video media asks for this mode, it also holds for the
        // video media that follow.
        if (c.media[m].bl_rtp_ts_const_mode != 0) const_mode = 1;
        if (ctx->bl_external_ts[m] != 0 && ctx->p_rtp_ts[m] != nullptr) {
          e.external_ts = 1;
          // refused only for a null generator, checked above
          (void)tulo_rtp_ts_start(ctx->p_rtp_ts[m], enc_codec_clock_rate(e.codec_id), const_mode,
                                  static_cast<uint32_t>(e.frame_interval_us));
          // Read after the start, so that the encoder's entry holds the started state.
          e.rtp_ts = *ctx->p_rtp_ts[m];
        } else {
          e.external_ts = 0;
        }
        dblog_printf(TAG, DBLOG_INFO, "RTP_TS_CALC_PARAM_APP m:%d bl_external_ts:%d bl_rtp_ts_const_mode[V]:%d ", m,
                     e.external_ts, static_cast<int>(const_mode));
        memcpy(ctx->rtp_ts_prm, c.rtp_ts_calc_prm, sizeof ctx->rtp_ts_prm);
        break;
      case TULO_MEDIA_FECC:
        break;
      default:
        dblog_printf(TAG, DBLOG_ERR, "no such media type %d", c.media[m].type);
        return -1;
    }
    // Tested this late because fill_enc_cnf merely stores the pointer. A media opens at most one
    // group and n is capped at TULO_MEDIA_NUM, so the groups suffice as long as the count was
    // reset above.
    if (group == nullptr) return -1;
  }
  // Tasks start in a loop of their own, once every entry is complete, so a refused configuration
  // returns before any thread exists. The first failure ends the loop and its result is returned;
  // media after it keep thread id 0.
  if (snd && n > 0) {
    result = 1;
    for (uint8_t m = 0; m < n; m++) {
      uint32_t tid = 0;
      const int32_t r = enc_task_init(&ctx->enc_cnf[m], 0, ctx->p_msg_cmn, &ctx->session_prm.shm, &tid);
      if (r != 1) {
        result = r;
        break;
      }
      // A thread id of 0 would read as "no encoder task".
      ctx->enc_tid[m].store(tid != 0 ? tid : 1);
    }
  }
  // Set after the encoder loop, so an instance that both sends and receives has its encoders
  // running when it gets this -1.
  if (rcv) result = -1;  // no decoder task in this library
  if (n > 0 && result != 1) {
    for (uint8_t m = 0; m < n; m++) {
      if (snd) dblog_printf(TAG, DBLOG_ERR, "enc[%d] task init error, return %d", m, result);
      if (rcv) dblog_printf(TAG, DBLOG_ERR, "dec[%d] task init error, return %d", m, result);
    }
  }
  return result;
}

int32_t tulo_app_main_tid_log(const tulo_app_main_handle_t* ctx) {
  if (ctx == nullptr) return -1;
  dblog_printf(TAG, DBLOG_NOTICE, "tulo process(thread) ID : tulo[%u]", ctx->ctr_tid);
  const uint8_t n = ctx->cnf.n_media < TULO_MEDIA_NUM ? ctx->cnf.n_media : TULO_MEDIA_NUM;
  for (uint8_t m = 0; m < n; m++) {
    // An id of 0 means no task was started for that side of the media.
    dblog_printf(TAG, DBLOG_NOTICE, "[%s] codec process(thread) ID : enc[%u] dec[%u]",
                 tulo_media_name(ctx->cnf.media[m].type), ctx->enc_tid[m].load(), ctx->dec_tid[m]);
  }
  return 1;
}

int32_t tulo_app_main_set_cpu_affinity(const tulo_app_main_handle_t* ctx) {
  if (ctx == nullptr) return -1;
  const int32_t nproc = tulo_get_nprocs();
  dblog_printf(TAG, DBLOG_INFO, "CPU_SET: Num. of Processors: %d", nproc);
  const uint8_t n = ctx->cnf.n_media < TULO_MEDIA_NUM ? ctx->cnf.n_media : TULO_MEDIA_NUM;
  if (nproc < 2 || n == 0) return 1;
  const int32_t tulo_cpu = ctx->cnf.tulo_cpuid < 0 ? 0 : ctx->cnf.tulo_cpuid;
  int32_t result = 1;
  for (uint8_t m = 0; m < n; m++) {
    const tulo_cnf_media_t& md = ctx->cnf.media[m];
    const bool video = md.type == TULO_MEDIA_VIDEO;
    int32_t enc_cpu = md.enc_cpuid;
    int32_t dec_cpu = md.dec_cpuid;
    // A negative id asks for the default. With four or more processors, video encodes on 3 and
    // decodes on 2, and other media use 1 for both; with two or three, the video encoder gets 1
    // and the rest 0.
    if (enc_cpu < 0) enc_cpu = video ? (nproc >= 4 ? 3 : 1) : (nproc >= 4 ? 1 : 0);
    if (dec_cpu < 0) dec_cpu = video ? (nproc >= 4 ? 2 : 0) : (nproc >= 4 ? 1 : 0);
    result = 1;
    // The value 2 is receive only and 1 is send only, so the thread of a direction not in use is
    // left out.
    if (ctx->cnf.flg_snd_rcv != 2 &&
        tulo_set_thread_cpu(ctx->enc_tid[m].load(), enc_cpu, video ? "enc video" : "enc audio") != 1) {
      result = -1;
      continue;
    }
    if (ctx->cnf.flg_snd_rcv != 1 &&
        tulo_set_thread_cpu(ctx->dec_tid[m], dec_cpu, video ? "dec video" : "dec audio") != 1) {
      result = -1;
      continue;
    }
    // Controller and calling thread do not depend on the media; setting them again on each pass
    // gives the same processor. The caller is taken for the main thread, so this has to run there.
    if (tulo_set_thread_cpu(ctx->ctr_tid, tulo_cpu, "tulo") != 1 ||
        tulo_set_thread_cpu(tulo_gettid(), tulo_cpu, "main") != 1) {
      result = -1;
    }
  }
  return result;
}
