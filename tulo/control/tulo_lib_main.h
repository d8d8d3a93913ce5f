// One library instance: its context tulo_app_main_handle_t, the handle
// tulo_lib_handle_t every library entry takes, the instance start and stop,
// and the library-wide module initialisation and shutdown. Log tags TU_COMM
// (handle checks) and MAIN.
//
// Threads: the start and the stop run on host threads; the main thread
// tuMain runs the main loop and the application task's handlers; host
// threads push frames and change media through the library entries. The
// per-media state words and the instance flags are atomics shared by all of
// them; the stop publishes stop_deadline before stop_req (release) and the
// main loop reads stop_req before the deadline (acquire). media_mutex
// serialises media start and stop. The start semaphore, the send semaphores,
// the messaging endpoint and the debug log belong to the instance until the
// stop has joined tuMain.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "tulo/control/startchannel.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/control/tulo_codec_init.h"
#include "tulo/control/tulo_host_cb.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/control/tulo_trans_stopchannel.h"
#include "tulo/media/enc/codec_cnt.h"
#include "tulo/media/enc/enc_task.h"
#include "tulo/media/enc/rtpts_group.h"
#include "tulo/rtp/tulo_rtp_ts.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_ev.h"
#include "tulo/runtime/tulo_msg.h"
#include "tulo/runtime/tulo_msg_api.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo/runtime/tusem.h"
#include "tulo_common_lin.h"

struct tulo_plat_wake;

// Start limits, sized for a loaded 2-core machine under sanitizers (a
// start that gives up early fails for nothing): the encoder tasks' init
// acknowledgements, then the channels' after the automatic start.
constexpr int32_t TULO_MAIN_START_LIMIT_MS = 10000;
constexpr int32_t TULO_MAIN_CHSTART_LIMIT_MS = 10000;
// The stop's wait for the channels' acknowledgements: theirs, after the
// send side's drain (tulo_trans_stopchannel.h) of at most
// TULO_STOP_DRAIN_US.
constexpr uint32_t TULO_MAIN_STOP_DEADLINE_US = 300000 + TULO_STOP_DRAIN_US;
constexpr int32_t TULO_MAIN_PUSH_TURN_MS = 1000;  // a frame send's wait for the media's previous one
constexpr int32_t TULO_MAIN_PUSH_WAIT_MS = 10000;  // a push's wait for its frame (a 30 MiB frame on a loaded machine)

// media_req values.
enum : uint32_t {
  TULO_MEDIA_REQ_NONE = 0,
  TULO_MEDIA_REQ_STOP = 1,
  TULO_MEDIA_REQ_START = 2,
};
// snd_ch_state / rcv_ch_state values.
enum : uint32_t {
  TULO_CH_NONE = 0,
  TULO_CH_IDLE = 1,
  TULO_CH_STARTED = 2,
  TULO_CH_START_REQ = 3,  // receive side only
};
// enc_state / dec_state values.
enum : uint32_t {
  TULO_CODEC_NONE = 0,
  TULO_CODEC_READY = 1,    // initialised or stopped
  TULO_CODEC_STARTED = 2,  // ENC_START sent
};

struct tulo_app_main_handle_t;

// The handle returned by the start; every entry checks both fields.
struct tulo_lib_handle_t {
  tulo_app_main_handle_t* p;
  uint32_t size;  // sizeof(tulo_app_main_handle_t)
};

// What a start may replace, for tests of the start and stop protocol. A
// zero record (or none) gives the library's own behaviour.
struct tulo_lib_main_seam_t {
  tulo_session_comp_t session;  // null callbacks: the library's session
  // Replaces tulo_msg_cmn_init in the messaging attempts.
  int32_t (*msg_cmn_init)(uint32_t port_begin, tulo_msg_cmn_t** out, uint32_t seed);
  // Called on tuMain for every message received; 0 drops it unhandled.
  int32_t (*rx_filter)(void* user, uint32_t msgid, uint32_t src);
  void* user;
};

// Hand-over "set-up ended" from tuMain to the host threads that need its
// endpoint and encoder tasks (the stop, media start and stop).
struct tulo_setup_latch_t {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;                // under m
  std::atomic<bool> done_seen{false};  // the waiters' fast path once done
};

// Frame copy buffer of one media (malloc'd by the frame send, freed by the
// stop once no push is inside the library).
struct tulo_frame_buf_t {
  std::atomic<uint32_t> post_owed{0};
  uint8_t* buf = nullptr;
  uint32_t cap = 0;
};

// Turns of the frame sends of one media ("turn taken"): the holder owns
// the media's copy buffer and semaphore wait; the others wait for it, at
// most a bound. A mutex and a condition variable rather than a timed
// mutex, whose timed lock ThreadSanitizer does not see.
struct tulo_push_turn_t {
  std::mutex m;
  std::condition_variable cv;
  bool taken = false;  // under m
  // True once the caller holds the turn; false after ms without it.
  bool take(int32_t ms) {
    std::unique_lock<std::mutex> lk(m);
    if (!cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return !taken; })) return false;
    taken = true;
    return true;
  }
  void give() {
    {
      std::lock_guard<std::mutex> lk(m);
      taken = false;
    }
    cv.notify_one();
  }
};
// Holds a turn for one scope once take succeeded.
class tulo_push_turn_hold {
 public:
  tulo_push_turn_hold(tulo_push_turn_t* t, int32_t ms) : t_(t->take(ms) ? t : nullptr) {}
  ~tulo_push_turn_hold() {
    if (t_ != nullptr) t_->give();
  }
  tulo_push_turn_hold(const tulo_push_turn_hold&) = delete;
  tulo_push_turn_hold& operator=(const tulo_push_turn_hold&) = delete;
  explicit operator bool() const { return t_ != nullptr; }

 private:
  tulo_push_turn_t* t_;
};

// One-slot picture buffer of the picture entry.
constexpr uint32_t TULO_PICT_SIZE = 48;
struct tulo_pict_slot_t {
  uint8_t pict[TULO_PICT_SIZE];
  uint32_t ts;
  std::atomic<uint32_t> widx{0};
  std::atomic<uint32_t> ridx{0};
  uint32_t count;  // pictures offered
};

// The library context of one instance. new-allocated zeroed by
// tulo_app_main_init_handle, freed by tulo_app_main_fin_handle.
struct tulo_app_main_handle_t {
  tulo_msg_api_t* p_msg_api;  // endpoint of task 0; kept until the stop
  tulo_msg_cmn_t* p_msg_cmn;  // the instance's shared messaging record
  tulo_ev_t* p_ev_buf;        // event-box pool of task 0
  std::thread tid_main;
  tusem_t* p_start_sem;       // count 0; closed by the stop only
  int32_t msg_fd;
  int32_t extra_fd;           // stays 0
  // Ends tuMain's wait when the stop begins: once the start is done the
  // loop waits for messages only. Null: it looks once a second.
  tulo_plat_wake* loop_wake;
  // Per-media state words (index = media index).
  std::atomic<uint32_t> media_req[TULO_MEDIA_NUM];
  std::atomic<uint32_t> snd_ch_state[TULO_MEDIA_NUM];
  std::atomic<uint32_t> rcv_ch_state[TULO_MEDIA_NUM];
  std::atomic<uint32_t> enc_state[TULO_MEDIA_NUM];
  std::atomic<uint32_t> dec_state[TULO_MEDIA_NUM];
  std::atomic<uint32_t> stop_reason[TULO_MEDIA_NUM];
  // Instance flags.
  std::atomic<uint32_t> all_up;          // every sending channel acknowledged its start
  std::atomic<uint32_t> start_post_owed; // all_up seen: post once ENC_START went out everywhere
  std::atomic<uint32_t> stop_req;        // end the loop once the channels are stopped or the deadline passed
  std::atomic<uint32_t> stop_sent;       // the stop's channel requests are out (with stop_req)
  std::atomic<uint32_t> stop;            // the loop ends at its next check
  std::atomic<uint32_t> failed;          // the start failed
  std::atomic<uint32_t> start_waiting;   // the start waits on p_start_sem (automatic start)
  tmv loop_start;                        // tuMain only
  tmv auto_start_time;                   // tuMain only: the automatic start was issued
  std::atomic<int64_t> stop_deadline_us; // 0, or the latest end of the loop (tmv in microseconds)
  tulo_cnf_t cnf;
  tulo_mcu_table_t mcu_table[TULO_MEDIA_NUM];
  startchannel_param_t startch[TULO_MEDIA_NUM];
  tulo_mcu_info_t mcu_info[TULO_MEDIA_NUM];
  uint32_t ctr_tid;
  std::atomic<uint32_t> enc_tid[TULO_MEDIA_NUM];  // non-zero: the media has an encoder task
  uint32_t dec_tid[TULO_MEDIA_NUM];               // always 0
  enc_task_cnf_t enc_cnf[TULO_MEDIA_NUM];
  uint32_t rtp_ts_prm[5];
  tulo_rtp_ts_t* p_rtp_ts[TULO_MEDIA_NUM];
  uint32_t bl_external_ts[TULO_MEDIA_NUM];  // stays 0
  rtpts_group_t codec_grp[TULO_MEDIA_NUM];
  uint8_t codec_grp_type[TULO_MEDIA_NUM];
  uint32_t n_codec_grp;
  codec_cnt_t* p_codec_cnt_snd;
  codec_cnt_t* p_codec_cnt_rcv;
  tulo_session_prm_t session_prm;
  tulo_session_comp_t session_comp;
  tulo_pict_slot_t pict_slot;
  tusem_t* send_sem[TULO_MEDIA_NUM];
  tulo_frame_buf_t frame_buf[TULO_MEDIA_NUM];
  // One frame send of a media at a time: its holder owns frame_buf[m] and
  // the send_sem[m] wait. A second send waits its turn for at most
  // TULO_MAIN_PUSH_TURN_MS, then is refused (push_turn_rl: its line).
  tulo_push_turn_t push_turn[TULO_MEDIA_NUM];
  tulo_ratelimit_t push_turn_rl[TULO_MEDIA_NUM];
  // Result of each media's last frame, stored by its encoder task before
  // the send_sem post (enc_task_cnf_t.push_result): 1 sent, -1 not sent.
  std::atomic<int32_t> push_result[TULO_MEDIA_NUM];
  uint32_t dec_map[TULO_DEC_MAP_NUM];  // all zero
  // tuMain holds it while it sends to tuCtrM; a rate change (a host thread
  // or a callback on tuCtrM) waits for it at most TULO_MSG_HOST_WAIT_MS.
  std::mutex media_mutex;
  std::mutex codec_mtx;  // codec initiation and codec finish (tuMain, the stop)
  // Set once the encoder tasks are joined: a late encoder acknowledgement
  // on tuMain may still raise enc_state, but nobody is left to answer.
  std::atomic<uint32_t> codec_done;
  tulo_setup_latch_t setup;  // tuMain's set-up has ended (either way)
  dblog_handler_t* p_dblog;
  uint32_t tid_host;
  tulo_lib_main_seam_t seam;
  // Pushes inside the library; the stop frees the frame buffers and the
  // context only once it is 0 with `closing` set.
  std::atomic<int32_t> n_push;
  std::atomic<uint32_t> closing;
  // The host's event callback. cnf.usr_cb is the gate in front of it
  // (tulo_lib_main_host_event): it posts events 5 to 9 and the last send
  // statistics to host_q, whose thread tuHost calls the host, and calls the
  // host itself for the rest. The stop closes host_q first: no host
  // callback starts after that but each sending media's last statistics,
  // which the stop raises, and the stop waits for them and for the
  // callback that runs.
  tulo_usr_cb_t host_cb;
  void* host_cb_ctx;
  tulo_host_cb_t host_q;
  tulo_ratelimit_t push_wait_rl[TULO_MEDIA_NUM];  // a push's wait for its frame timed out
};

// Library-wide services (Skein_Initialize, Skein_Shutdown): clock base,
// socket layer, random seed. Counted: nested pairs are allowed and a
// shutdown without a matching initialisation does nothing. Both return 1.
[[nodiscard]] int32_t tulo_lib_main_module_init();
int32_t tulo_lib_main_module_fin();

// Starts an instance on a copy of *cnf (log_intval <= 0 is set in *cnf).
// With bl_auto_start 1 it returns once every sending channel is up and
// ENC_START went out to every encoder, so a frame may be pushed at once;
// null when the start failed, with every thread of the instance ended and
// everything freed. timeout_ms is logged only (the interface objects pass -1).
[[nodiscard]] tulo_lib_handle_t* tulo_lib_main_start(tulo_cnf_t* cnf, int32_t timeout_ms);
[[nodiscard]] tulo_lib_handle_t* tulo_lib_main_start_ex(tulo_cnf_t* cnf, int32_t timeout_ms,
                                                        const tulo_lib_main_seam_t* seam);
// Finishes the encoder tasks, stops the channels, ends tuMain within the
// 300 ms deadline after its next wake-up, waits for the pushes still inside
// the library and frees the context and the handle. 1, or -1 when the
// handle fails its checks (nothing freed). Not twice, and not while another
// host thread is inside an entry of the instance other than a frame push.
[[nodiscard]] int32_t tulo_lib_main_stop(tulo_lib_handle_t* h);

// The stop's first step, for a host that must wait before it may stop: no
// host callback starts and no entry is let in from now on (pushes and
// dynamic parameters are refused). Only tulo_lib_main_stop ends the
// instance. Nothing for a handle that fails its checks.
void tulo_lib_main_close(tulo_lib_handle_t* h);

// The handle checks in their order: null ("%c%c_%c:%d: obj is NULL"), size
// word, context pointer. The context, or null after the check's line.
[[nodiscard]] tulo_app_main_handle_t* tulo_lib_main_check_handle(const tulo_lib_handle_t* h);

// A host entry (frame push, dynamic parameter) enters and leaves the
// instance through these: enter refuses (-1) once the stop has begun; each
// enter that returned 1 is paired with one leave. The stop waits for the
// pairs in flight.
[[nodiscard]] int32_t tulo_lib_main_push_enter(tulo_app_main_handle_t* ctx);
void tulo_lib_main_push_leave(tulo_app_main_handle_t* ctx);

// Blocks until tuMain has ended its set-up (messaging, controller,
// encoder tasks), successful or not. Media start and stop and the push
// entry call it, so a host entry right after a start without automatic
// start never reads a half-made endpoint.
void tulo_lib_main_wait_setup(tulo_app_main_handle_t* ctx);
// tuMain: the set-up has ended.
void tulo_lib_main_setup_done(tulo_app_main_handle_t* ctx);

// The instance's event callback in front of the host's (user = the
// context): drops the event, returning 0, once the stop has begun; queues
// events 5 to 9 for tuHost (0), so the thread that raises one never waits
// for the host; calls the host's callback at once with any other event.
[[nodiscard]] int32_t tulo_lib_main_host_event(void* user, uint32_t ev_id, void* data, uint32_t len,
                                               uint8_t media_index);

// 1, or -1 after "ERROR:%s: malloc error \n" on the standard error stream.
[[nodiscard]] int32_t tulo_app_main_init_handle(tulo_app_main_handle_t** out);
// Frees the context; 1, or -1 for null.
int32_t tulo_app_main_fin_handle(tulo_app_main_handle_t* ctx);
