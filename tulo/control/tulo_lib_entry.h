// Library entries that host threads call while an instance runs: the frame
// send, which hands one encoded frame to its media's encoder task and
// blocks until the task has packetized it, and the dynamic parameters
// (media start and stop, encoder rates, IDR-only mode, ARC on and off,
// receive buffer time, packet size, the library version). The packet,
// picture and captured-audio sends and the configuration-file wrapper have
// no caller in this library. Log tags MAIN (handle checks TU_COMM).
//
// Threads: any host thread. Frame sends of one media take turns
// (push_turn[m]: the holder owns the copy buffer and the semaphore wait); a
// send that does not get its turn within TULO_MAIN_PUSH_TURN_MS is refused
// with -2. Different media are fed at once. Every entry enters the instance (tulo_lib_main_push_enter)
// so a concurrent stop waits for it and then frees the context.
#pragma once

#include <cstdint>

#include "tulo/control/tulo_cnf.h"
#include "tulo/control/tulo_lib_main.h"
#include "tulo_common_lin.h"

// Dynamic parameter ids of tulo_lib_main_set_dyn_prm.
constexpr int32_t TULIB_DYN_PRM_GET_TULO_VER = static_cast<int32_t>(0x80000001u);
enum : int32_t {
  TULIB_DYN_PRM_START_MEDIA = 1,
  TULIB_DYN_PRM_STOP_MEDIA = 2,
  TULIB_DYN_PRM_SET_ENC_BITRATE = 3,
  TULIB_DYN_PRM_SET_IDR_ONLY = 4,
  TULIB_DYN_PRM_LOW_TRANS_RATE = 5,
  TULIB_DYN_PRM_INC_TRANS_RATE = 6,
  TULIB_DYN_PRM_SET_R_BUFTIME = 7,
  TULIB_DYN_PRM_SET_PKTSIZE = 8,
};

// Payloads, in the sizes the entry checks.
struct tulib_dyn_prm_ver_t {  // out
  uint32_t version;
  uint32_t reserved;
  const char* text;
};
struct tulib_dyn_prm_media_t {
  uint32_t media_id;
};
struct tulib_dyn_prm_encrate_t {
  uint32_t media_id;
  int32_t max_bps;  // -1: keep the current value
  int32_t min_bps;  // -1: keep; an audio media takes the maximum
};
struct tulib_dyn_prm_value_t {  // IDR-only flag, packet size
  uint32_t media_id;
  uint32_t value;
};
struct tulib_dyn_prm_buftime_t {
  uint32_t media_id;
  uint32_t first;
  uint32_t second;
};
static_assert(sizeof(tulib_dyn_prm_ver_t) == 16);
static_assert(sizeof(tulib_dyn_prm_media_t) == 4);
static_assert(sizeof(tulib_dyn_prm_encrate_t) == 12);
static_assert(sizeof(tulib_dyn_prm_value_t) == 8);
static_assert(sizeof(tulib_dyn_prm_buftime_t) == 12);

// One frame of media m to its encoder task; blocks until the task posts
// the media's send semaphore. 1 when the frame's packets went out; -1 for a
// bad argument, a refused handle, a stop under way or a frame the encoder
// could not packetize (too large, malformed, or released by the stop); -2
// when the media is not ready (silently after a stop for low rate) or
// another send of the media kept it busy past TULO_MAIN_PUSH_TURN_MS; -3
// when the wait timed out (one line a second per media). timeout_ms: above
// 0 bounds the wait on the library clock (the interface objects pass
// TULO_MAIN_PUSH_WAIT_MS); -1 waits without limit.
[[nodiscard]] int32_t tulo_lib_main_send_coded_data(tulo_lib_handle_t* h, uint32_t m, const coded_data_t* frame,
                                                    int32_t timeout_ms);
// The same for a context the caller has already entered with
// tulo_lib_main_push_enter (and leaves afterwards): for callers that must
// know the instance is held before they let go of the handle.
[[nodiscard]] int32_t tulo_lib_main_send_coded_data_ctx(tulo_app_main_handle_t* ctx, uint32_t m,
                                                        const coded_data_t* frame, int32_t timeout_ms);

// 1, -1, or the result of the message send or media start or stop. The
// version (TULIB_DYN_PRM_GET_TULO_VER) needs no handle. A rate change
// (TULIB_DYN_PRM_SET_ENC_BITRATE) waits for the media lock and for room in
// the session's queue at most TULO_MSG_HOST_WAIT_MS each (-2 when the lock
// was not had); when the rates could not be sent the record keeps the ones
// in force.
[[nodiscard]] int32_t tulo_lib_main_set_dyn_prm(tulo_lib_handle_t* h, int32_t id, void* buf, int32_t size);
// The same with one deadline (library clock; null: none) for a host call's
// waits: the rate change's wait for the media lock and every wait for room
// in a task's queue end by it. The media start and stop (ids 1 and 2) wait
// for the media lock as long as it takes.
[[nodiscard]] int32_t tulo_lib_main_set_dyn_prm_by(tulo_lib_handle_t* h, int32_t id, void* buf, int32_t size,
                                                   const tmv* deadline);

// While one lives on a thread, the rate changes it makes
// (TULIB_DYN_PRM_SET_ENC_BITRATE) answer a rate report: the host's encoder
// rate callback sets another rate. The session tells the encoder rate that
// comes of such a change as it tells its own changes, only for a step that
// matters, not at once whatever it is as after the host's own change.
class tulo_rate_answer_scope {
 public:
  explicit tulo_rate_answer_scope(bool on);
  ~tulo_rate_answer_scope();
  tulo_rate_answer_scope(const tulo_rate_answer_scope&) = delete;
  tulo_rate_answer_scope& operator=(const tulo_rate_answer_scope&) = delete;
  [[nodiscard]] static bool active();

 private:
  bool was_;
};

// No caller in this library.
[[nodiscard]] int32_t tulo_lib_main_send_packet_data(tulo_lib_handle_t* h, int32_t m, const uint8_t* data,
                                                     uint32_t size, uint32_t value_a, uint32_t value_b);
// picture: TULO_PICT_SIZE bytes, the first the media index.
[[nodiscard]] int32_t tulo_lib_main_send_picture(tulo_lib_handle_t* h, const uint8_t* picture, uint32_t* rtp_ts);
[[nodiscard]] int32_t tulo_lib_main_send_audio_captured(tulo_lib_handle_t* h, uint64_t value_a, uint32_t value_b,
                                                        int32_t m);
[[nodiscard]] int32_t tulo_lib_main_read_cnffile(tulo_cnf_t* cnf, const char* path);
