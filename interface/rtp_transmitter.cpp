#include "interface/rtp_transmitter.h"

#include <cstring>
#include <limits>
#include <new>
#include <thread>

#include "tulo/control/tulo_host_ev.h"
#include "tulo/control/tulo_lib_entry.h"
#include "tulo/runtime/dblog.h"

// The notice names of the public header are the engine's codes.
static_assert(RTP_NOTICE_LOWRATE_RESTART == TULIB_NOTICE_LOWRATE_RESTART &&
              RTP_NOTICE_LOWRATE_STOP == TULIB_NOTICE_LOWRATE_STOP && RTP_NOTICE_CHANNEL_GOOD == TULIB_NOTICE_COND_GOOD &&
              RTP_NOTICE_CHANNEL_BAD == TULIB_NOTICE_COND_BAD && RTP_NOTICE_CHANNEL_VERYBAD == TULIB_NOTICE_COND_VERYBAD &&
              RTP_NOTICE_FIRST_SENT == TULIB_NOTICE_FIRST_SENT && RTP_NOTICE_FIRST_PACKET == TULIB_NOTICE_FIRST_PKT &&
              RTP_NOTICE_NO_PACKET == TULIB_NOTICE_NO_PKT && RTP_NOTICE_SEND_ERROR == TULIB_NOTICE_SEND_ERR);

namespace {

// QoS presets 0 to 3, then every other value.
// q: ARQ, FEC, ARC, shaper, sync.
constexpr rtp_if_preset_t TX_PRESETS[5] = {
    {.q = {0, 0, 0, 0, 0}, .fec_mode = FEC_MODE_MARTEN, .buftime = 0},
    {.q = {0, 1, 0, 1, 0}, .fec_mode = FEC_MODE_PLAIN, .buftime = 80, .shp_ref_del = 0, .reorder_num = 1, .snd_opt = 6},
    {.q = {1, 1, 0, 1, 1},
     .fec_mode = FEC_MODE_MARTEN,
     .buftime = 150,
     .shp_ref_del = 0,
     .reorder_num = 1,
     .fix_mfrm_num = 3},
    {.q = {0, 1, 0, 1, 0}, .fec_mode = FEC_MODE_PLAIN, .buftime = 200, .shp_turbo = 100.0f},
    {.q = {1, 1, 1, 1, 1}, .fec_mode = FEC_MODE_MARTEN, .buftime = 0},
};

// Waits for the pushes and updates that read the handle before it was
// swapped out and have not yet entered the instance.
void wait_entering(const RtpTransmitter* tx) {
  while (tx->entering.load() != 0) std::this_thread::yield();
}

// Stop and Delete before they wait for their turn: the running instance,
// if any, lets no host callback start and no push or Update enter from now
// on. The handle is read as a push reads it (a Stop that holds the turn
// frees it only once no such reader is left).
void close_gate(RtpTransmitter* tx) {
  tx->entering.fetch_add(1);
  tulo_lib_handle_t* h = tx->handle.load();
  if (h != nullptr) tulo_lib_main_close(h);
  tx->entering.fetch_sub(1);
}

// With the object's call turn, with an instance running.
[[nodiscard]] bool stop_instance(RtpTransmitter* tx) {
  tulo_lib_handle_t* h = tx->handle.exchange(nullptr);
  wait_entering(tx);
  const bool stopped = tulo_lib_main_stop(h) == 1;
  tx->rates_told.clear();  // no callback runs any more
  return stopped;
}

// One frame of media m: true when it was packetized and sent.
[[nodiscard]] bool push(RtpTransmitter* tx, int32_t m, const uint8_t* data, int32_t size, uint64_t timestamp) {
  coded_data_t f{const_cast<uint8_t*>(data), static_cast<uint32_t>(size), static_cast<uint32_t>(timestamp)};
  // A host may push (or push refused frames) thousands of times a second:
  // what its pushes log, here or on stderr, is limited per line and medium.
  dblog_packet_scope per_push(&tx->push_sites[m == 1 ? 1 : 0]);
  tx->entering.fetch_add(1);
  tulo_lib_handle_t* h = tx->handle.load();
  if (h == nullptr) {
    tx->entering.fetch_sub(1);
    return tulo_lib_main_send_coded_data(nullptr, 0, &f, -1) == 1;  // its refusal line
  }
  if (m < 0) {
    tx->entering.fetch_sub(1);
    dblog_printf(RTP_IF_TAG, DBLOG_ERR, "%s: no video media in mode %u", "RtpTransmitter_PushEncodedVideoFrame",
                 tx->params.mode);
    return false;
  }
  tulo_app_main_handle_t* ctx = tulo_lib_main_check_handle(h);
  const bool in = ctx != nullptr && tulo_lib_main_push_enter(ctx) == 1;
  tx->entering.fetch_sub(1);
  if (!in) return false;
  int32_t r;
  {
    dblog_scope log(ctx->p_dblog);  // the refusals go to the instance's log
    r = tulo_lib_main_send_coded_data_ctx(ctx, static_cast<uint32_t>(m), &f, TULO_MAIN_PUSH_WAIT_MS);
  }
  tulo_lib_main_push_leave(ctx);
  return r == 1;
}

// A video rate the rate control can hold: 1 to 2^31 - 1 bits/s.
[[nodiscard]] bool rate_ok(uint32_t bps, const char* fn) {
  if (bps != 0 && bps <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return true;
  dblog_printf(RTP_IF_TAG, DBLOG_ERR, "%s: video_bps %u is not a rate (1 to 2147483647 bits/s): refused", fn, bps);
  return false;
}

// Runs f while the calling thread logs to the running instance, if any.
template <class F>
void with_instance_log(RtpTransmitter* tx, F f) {
  tx->entering.fetch_add(1);
  tulo_lib_handle_t* h = tx->handle.load();
  tulo_app_main_handle_t* ctx = h != nullptr ? h->p : nullptr;
  const bool in = ctx != nullptr && tulo_lib_main_push_enter(ctx) == 1;
  tx->entering.fetch_sub(1);
  {
    dblog_scope log(in ? ctx->p_dblog : nullptr);
    f();
  }
  if (in) tulo_lib_main_push_leave(ctx);
}

// The video pushes of one transmitter take turns (the Annex-B cache and the
// media's copy buffer are the holder's); one that does not get its turn in
// TULO_MAIN_PUSH_TURN_MS is refused.
template <class F>
[[nodiscard]] bool video_turn(RtpTransmitter* tx, const char* fn, F f) {
  tulo_push_turn_hold turn(&tx->video_turn, TULO_MAIN_PUSH_TURN_MS);
  if (!turn) {
    if (tulo_ratelimit_period(&tx->video_turn_rl, 1)) {
      with_instance_log(tx, [fn] {
        dblog_printf(RTP_IF_TAG, DBLOG_ERR, "%s: another video push still runs after %d ms: refused", fn,
                     TULO_MAIN_PUSH_TURN_MS);
      });
    }
    return false;
  }
  return f();
}

bool push_video(void* user, const uint8_t* data, int32_t size, uint64_t timestamp) {
  auto* tx = static_cast<RtpTransmitter*>(user);
  return push(tx, tx->video_media.load(), data, size, timestamp);
}

// Parameter records a valid host sends: mode 0, 1 or 2; for each medium of
// the mode its two peer ports 1 to 65535; a peer address; with video a
// video rate of 1 to 2^31 - 1 bits/s. Fields of a medium the mode leaves
// out are not looked at. False after a line naming the field.
[[nodiscard]] bool params_ok(const RtpTransmitterParams* p, const char* fn) {
  if (p->mode > RTP_MODE_VIDEO_AUDIO) {
    dblog_printf(RTP_IF_TAG, DBLOG_ERR, "%s: mode %u is not 0 (audio), 1 (video) or 2 (video and audio): refused", fn,
                 p->mode);
    return false;
  }
  const bool video = p->mode != RTP_MODE_AUDIO;
  const bool audio = p->mode != RTP_MODE_VIDEO;
  for (uint32_t i = 0; i < 4; i++) {
    if (!(i < 2 ? video : audio)) continue;
    if (p->ports[i] == 0 || p->ports[i] > 65535) {
      dblog_printf(RTP_IF_TAG, DBLOG_ERR, "%s: ports[%u] %u is not a port (1 to 65535): refused", fn, i, p->ports[i]);
      return false;
    }
  }
  if (p->address[0] == '\0') {
    dblog_printf(RTP_IF_TAG, DBLOG_ERR, "%s: address is empty: refused", fn);
    return false;
  }
  if (video && !rate_ok(p->video_bps, fn)) return false;
  return true;
}

}  // namespace

int32_t rtp_transmitter_video_media(uint32_t mode) { return mode == 0 ? -1 : 0; }
int32_t rtp_transmitter_audio_media(uint32_t mode) { return mode == 0 ? 0 : 1; }

void rtp_transmitter_fill_cnf(const RtpTransmitter* tx, const RtpTransmitterParams* p, tulo_cnf_t* c) {
  rtp_if_cnf_begin(c, TULO_FLG_SND, p->log_level, p->test_mode, const_cast<RtpTransmitter*>(tx),
                   RtpTransmitter_OnLibEvent);
  c->video_bps = p->video_bps;
  const auto port = [](uint32_t v) { return static_cast<int32_t>(v); };
  switch (p->mode) {
    case 0:
      c->n_media = 1;
      rtp_if_set_media(c, 0, TULO_MEDIA_AUDIO, TULO_CODEC_AAC, 0, port(p->ports[2]), 0, port(p->ports[3]));
      break;
    case 1:
      c->n_media = 1;
      rtp_if_set_media(c, 0, TULO_MEDIA_VIDEO, TULO_CODEC_H264, 0, port(p->ports[0]), 0, port(p->ports[1]));
      break;
    case 2:
      c->n_media = 2;
      rtp_if_set_media(c, 0, TULO_MEDIA_VIDEO, TULO_CODEC_H264, 0, port(p->ports[0]), 0, port(p->ports[1]));
      rtp_if_set_media(c, 1, TULO_MEDIA_AUDIO, TULO_CODEC_AAC, 0, port(p->ports[2]), 0, port(p->ports[3]));
      break;
    default:
      break;
  }
  rtp_if_cnf_end(c, TX_PRESETS, p->qos_preset, tx->log_folder, "tulo_tx_", p->address, p->multicast);
}

int32_t RtpTransmitter_OnLibEvent(void* user, uint32_t ev_id, void* data, uint32_t len, uint8_t media_index) {
  auto* tx = static_cast<RtpTransmitter*>(user);
  if (tx == nullptr) return 0;
  const RtpCallbackTable& cb = tx->cb;
  rtp_if_cb_scope scope;
  uint32_t word = 0;
  const bool has_word = data != nullptr && len >= sizeof word;
  if (has_word) memcpy(&word, data, sizeof word);
  switch (ev_id) {
    case TULIB_EV_RCV_INFO:
      rtp_if_deliver_receive_stats(cb, data, len);
      break;
    case TULIB_EV_SND_INFO:
    case TULIB_EV_SND_LAST:
      if (cb.on_send_stats != nullptr && data != nullptr && len >= RTP_IF_SND_STATS_SIZE) {
        RtpSendStats s = rtp_if_send_stats(static_cast<const uint8_t*>(data), len);
        // params.mode was set by Start before the library's threads began.
        s.medium = static_cast<int32_t>(media_index) == rtp_transmitter_video_media(tx->params.mode) ? RTP_MEDIUM_VIDEO
                                                                                                      : RTP_MEDIUM_AUDIO;
        s.reports = media_index < 4 && tx->reports[media_index].load() ? 1 : 0;
        cb.on_send_stats(&s, cb.user);
      }
      break;
    case TULIB_EV_NOTICE:
      if (has_word && word == TULIB_NOTICE_FIRST_PKT && media_index < 4) tx->reports[media_index].store(true);
      if (cb.on_notice != nullptr && has_word) cb.on_notice(word, cb.user);
      break;
    case TULIB_EV_ENC_RATE:
      if (cb.on_encoder_rate != nullptr && has_word) {
        // Before the host hears it: whichever thread it hands the rate
        // to, that thread's Update with it is its echo.
        tx->rates_told.add(word);
        const rtp_tx_telling_scope telling(tx, word);
        cb.on_encoder_rate(word, cb.user);
      }
      break;
    case TULIB_EV_IFRAME_REQ:
      if (cb.on_intra_request != nullptr) cb.on_intra_request(cb.user);
      break;
    default:
      break;
  }
  return 0;
}

namespace {
// The rate the callback running on this thread was given: its echo from
// inside the callback is one even when another thread moved the ceiling
// (and set the told list aside) between the report and the echo.
struct rtp_tx_telling_t {
  const RtpTransmitter* tx;
  uint32_t bps;
};
thread_local rtp_tx_telling_t t_telling{nullptr, 0};
}  // namespace

rtp_tx_telling_scope::rtp_tx_telling_scope(const RtpTransmitter* tx, uint32_t bps)
    : tx_(t_telling.tx), bps_(t_telling.bps) {
  t_telling = {tx, bps};
}
rtp_tx_telling_scope::~rtp_tx_telling_scope() { t_telling = {tx_, bps_}; }

bool rtp_tx_telling(const RtpTransmitter* tx, uint32_t bps) { return t_telling.tx == tx && t_telling.bps == bps; }
bool rtp_tx_in_rate_callback(const RtpTransmitter* tx) { return t_telling.tx == tx; }

// bps becomes the newest; the oldest goes when the list is full.
void rtp_tx_rates_told_t::add_to(rtp_tx_told_list_t* l, uint32_t bps) {
  uint32_t from = 0;  // the entry that leaves
  while (from < l->n && l->bps[from] != bps) from++;
  if (from == l->n) {
    if (l->n < RTP_TX_TOLD_MAX) {
      l->bps[l->n++] = bps;
      return;
    }
    from = 0;
  }
  memmove(l->bps + from, l->bps + from + 1, (l->n - from - 1) * sizeof l->bps[0]);
  l->bps[l->n - 1] = bps;
}

void rtp_tx_rates_told_t::add(uint32_t bps) {
  std::lock_guard<std::mutex> lk(mtx_);
  add_to(&list_, bps);
}

bool rtp_tx_rates_told_t::has(uint32_t bps) const {
  std::lock_guard<std::mutex> lk(mtx_);
  for (uint32_t i = 0; i < list_.n; i++)
    if (list_.bps[i] == bps) return true;
  return false;
}

rtp_tx_told_list_t rtp_tx_rates_told_t::forget() {
  std::lock_guard<std::mutex> lk(mtx_);
  const rtp_tx_told_list_t old = list_;
  list_.n = 0;
  return old;
}

void rtp_tx_rates_told_t::restore(const rtp_tx_told_list_t& old) {
  std::lock_guard<std::mutex> lk(mtx_);
  const rtp_tx_told_list_t since = list_;
  list_ = old;
  for (uint32_t i = 0; i < since.n; i++) add_to(&list_, since.bps[i]);
}

void rtp_tx_rates_told_t::clear() {
  std::lock_guard<std::mutex> lk(mtx_);
  list_.n = 0;
}

RtpTransmitter* rtp_transmitter_from(void* p, const char* fn) {
  return rtp_if_object_from<RtpTransmitter>(p, RTP_IF_MAGIC_TX, "transmitter", fn);
}

extern "C" {

SKEIN_API bool RtpTransmitter_Create(void** out, const RtpCallbackTable* callbacks) {
  rtp_if_no_cancel no_cancel;
  return rtp_if_create_object<RtpTransmitter>(out, callbacks);
}

SKEIN_API bool RtpTransmitter_Delete(void* transmitter) {
  rtp_if_no_cancel no_cancel;
  return rtp_if_delete(rtp_transmitter_from(transmitter, "RtpTransmitter_Delete"), "RtpTransmitter_Delete",
                       close_gate, stop_instance);
}

SKEIN_API bool RtpTransmitter_Start(void* transmitter, const RtpTransmitterParams* params) {
  rtp_if_no_cancel no_cancel;
  const char* fn = "RtpTransmitter_Start";
  RtpTransmitter* tx = rtp_transmitter_from(transmitter, fn);
  if (tx == nullptr || params == nullptr) return false;
  rtp_if_object_use use(&tx->calls, fn);
  if (!use) return false;
  rtp_if_call_turn turn(&tx->calls, fn, RTP_IF_TURN_UNBOUNDED);
  if (!turn) return false;
  {
    dblog_packet_scope lines(&tx->calls.sites);
    if (rtp_if_already_started(tx->handle.load(), fn, &tx->calls.sites) || !params_ok(params, fn) ||
        !rtp_if_test_mode_ok(params->test_mode, fn) || !rtp_if_log_folder_ok(tx->log_folder, params->test_mode, fn))
      return false;
  }
  tx->params = *params;
  for (auto& r : tx->reports) r.store(false);
  tx->rates_told.clear();
  tulo_cnf_t cnf;
  rtp_transmitter_fill_cnf(tx, &tx->params, &cnf);
  tulo_lib_handle_t* h = rtp_if_start_instance(tx, &cnf);
  if (h == nullptr) return false;
  tx->video_media.store(rtp_transmitter_video_media(tx->params.mode));
  tx->audio_media.store(rtp_transmitter_audio_media(tx->params.mode));
  tx->handle.store(h);
  // A Stop or Delete that came while this Start ran closed no gate: the
  // instance it will stop starts no callback from now on.
  if (tx->calls.closer_waiting()) tulo_lib_main_close(h);
  return true;
}

SKEIN_API bool RtpTransmitter_Stop(void* transmitter) {
  rtp_if_no_cancel no_cancel;
  return rtp_if_stop(rtp_transmitter_from(transmitter, "RtpTransmitter_Stop"), "RtpTransmitter_Stop", close_gate,
                     stop_instance);
}

SKEIN_API bool RtpTransmitter_SetLogFolder(void* transmitter, const char* folder) {
  rtp_if_no_cancel no_cancel;
  return rtp_if_set_log_folder(rtp_transmitter_from(transmitter, "RtpTransmitter_SetLogFolder"), folder,
                               "RtpTransmitter_SetLogFolder");
}

SKEIN_API bool RtpTransmitter_PushEncodedVideoFrame(void* transmitter, const uint8_t* data, int32_t size,
                                                    uint64_t timestamp) {
  rtp_if_no_cancel no_cancel;
  RtpTransmitter* tx = rtp_transmitter_from(transmitter, "RtpTransmitter_PushEncodedVideoFrame");
  if (tx == nullptr || rtp_if_refused_in_callback("RtpTransmitter_PushEncodedVideoFrame", &tx->calls.sites)) return false;
  rtp_if_object_use use(&tx->calls, "RtpTransmitter_PushEncodedVideoFrame");
  if (!use) return false;
  return video_turn(tx, "RtpTransmitter_PushEncodedVideoFrame",
                    [&] { return push(tx, tx->video_media.load(), data, size, timestamp); });
}

SKEIN_API bool RtpTransmitter_PushEncodedVideoFrameWithFormat(void* transmitter, const uint8_t* data, int32_t size,
                                                              uint64_t timestamp, int32_t format) {
  rtp_if_no_cancel no_cancel;
  RtpTransmitter* tx = rtp_transmitter_from(transmitter, "RtpTransmitter_PushEncodedVideoFrameWithFormat");
  if (tx == nullptr || rtp_if_refused_in_callback("RtpTransmitter_PushEncodedVideoFrameWithFormat", &tx->calls.sites)) return false;
  rtp_if_object_use use(&tx->calls, "RtpTransmitter_PushEncodedVideoFrameWithFormat");
  if (!use) return false;
  switch (format) {
    case RTP_FORMAT_PLAIN:
    case RTP_FORMAT_PLAIN_ALT:
      return video_turn(tx, "RtpTransmitter_PushEncodedVideoFrameWithFormat",
                        [&] { return push(tx, tx->video_media.load(), data, size, timestamp); });
    case RTP_FORMAT_ANNEXB:
      return video_turn(tx, "RtpTransmitter_PushEncodedVideoFrameWithFormat",
                        [&] { return avc_annexb_push(&tx->au, data, size, timestamp, push_video, tx); });
    default: {
      // Refused like any push, with its reason in the instance's log.
      dblog_packet_scope per_push(&tx->push_sites[0]);
      with_instance_log(tx, [format] {
        dblog_printf(RTP_IF_TAG, DBLOG_ERR,
                     "RtpTransmitter_PushEncodedVideoFrameWithFormat: format %d is no push format (1 or 3 plain, 2 "
                     "Annex-B): refused",
                     format);
      });
      return false;
    }
  }
}

SKEIN_API bool RtpTransmitter_PushEncodedAudioFrame(void* transmitter, const uint8_t* data, int32_t size,
                                                    uint64_t timestamp) {
  rtp_if_no_cancel no_cancel;
  RtpTransmitter* tx = rtp_transmitter_from(transmitter, "RtpTransmitter_PushEncodedAudioFrame");
  if (tx == nullptr || rtp_if_refused_in_callback("RtpTransmitter_PushEncodedAudioFrame", &tx->calls.sites)) return false;
  rtp_if_object_use use(&tx->calls, "RtpTransmitter_PushEncodedAudioFrame");
  if (!use) return false;
  return push(tx, tx->audio_media.load(), data, size, timestamp);
}

SKEIN_API bool RtpTransmitter_Update(void* transmitter, const RtpTransmitterParams* params) {
  rtp_if_no_cancel no_cancel;
  const char* fn = "RtpTransmitter_Update";
  RtpTransmitter* tx = rtp_transmitter_from(transmitter, fn);
  if (tx == nullptr || params == nullptr) return false;
  rtp_if_object_use use(&tx->calls, fn);
  if (!use) return false;
  // The echo of a rate told changes nothing, from whichever thread and
  // however late, so it reports nothing either (no callback loop, no
  // drift).
  if (params->video_bps != 0 && (rtp_tx_telling(tx, params->video_bps) || tx->rates_told.has(params->video_bps)))
    return true;
  // One deadline for the whole call: its wait for the turn and each of
  // its waits in the library count against it.
  tmv until{};
  tmv_get(&until);
  tmv_add_usec(&until, static_cast<uint32_t>(RTP_IF_UPDATE_MS) * 1000, &until);
  rtp_if_call_turn turn(&tx->calls, fn, &until, false, false);
  if (!turn) {
    with_instance_log(tx, [&] { turn.say_why(); });
    return false;
  }
  // A host may repeat a refused Update at any pace: its lines are limited.
  dblog_packet_scope lines(&tx->calls.sites);
  if (rtp_if_not_running(tx->handle.load(), fn, &tx->calls.sites)) return false;
  bool ok = false;
  with_instance_log(tx, [&] {
    if (tx->video_media.load() < 0) {
      dblog_printf(RTP_IF_TAG, DBLOG_ERR, "%s: no video media in mode %u", fn, tx->params.mode);
      return;
    }
    if (!rate_ok(params->video_bps, fn)) return;
    // Minimum -1: kept (see the header); a rate below it is refused.
    tulib_dyn_prm_encrate_t rate{static_cast<uint32_t>(tx->video_media.load()),
                                 static_cast<int32_t>(params->video_bps), -1};
    // A new ceiling: the rates told under the old one are no echoes of it
    // (set aside before the library can tell one under the new ceiling).
    const bool moves = params->video_bps != tx->params.video_bps;
    rtp_tx_told_list_t before{};
    if (moves) before = tx->rates_told.forget();
    // From inside on_encoder_rate: an answer to the report it was given,
    // told only for a step that matters (the header).
    const tulo_rate_answer_scope answering(rtp_tx_in_rate_callback(tx));
    ok = tulo_lib_main_set_dyn_prm_by(tx->handle.load(), TULIB_DYN_PRM_SET_ENC_BITRATE, &rate, sizeof rate,
                                      &until) == 1;
    if (!ok && moves) tx->rates_told.restore(before);
  });
  if (ok) tx->params.video_bps = params->video_bps;
  return ok;
}

}  // extern "C"
