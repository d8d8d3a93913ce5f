// What the transmitter and the receiver objects share: the small platform
// helpers (bounded copies, local time, environment, free-port search), the
// default log folder, the QoS-preset and media records they fill the
// configuration from, the guard that refuses re-entry from a host callback
// and the test seam of their Start. Log tag SKEIN_IF (a host thread has no
// instance log: its lines go to standard error).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "interface/libSkein.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/control/tulo_lib_main.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/platform.h"
#include "tulo/runtime/tulo_fork.h"
#include "tulo/runtime/tulo_lock.h"

// Layouts a managed host declares field by field.
static_assert(sizeof(RtpCallbackTable) == 56);
static_assert(offsetof(RtpCallbackTable, on_encoder_rate) == 0);
static_assert(offsetof(RtpCallbackTable, on_intra_request) == 8);
static_assert(offsetof(RtpCallbackTable, on_receive_stats) == 16);
static_assert(offsetof(RtpCallbackTable, on_send_stats) == 24);
static_assert(offsetof(RtpCallbackTable, on_notice) == 32);
static_assert(offsetof(RtpCallbackTable, reserved) == 40);
static_assert(offsetof(RtpCallbackTable, user) == 48);
static_assert(sizeof(RtpTransmitterParams) == 92);
static_assert(offsetof(RtpTransmitterParams, video_bps) == 52);
static_assert(offsetof(RtpTransmitterParams, multicast) == 56);
static_assert(offsetof(RtpTransmitterParams, ports) == 60);
static_assert(offsetof(RtpTransmitterParams, mode) == 76);
static_assert(offsetof(RtpTransmitterParams, qos_preset) == 80);
static_assert(offsetof(RtpTransmitterParams, log_level) == 84);
static_assert(offsetof(RtpTransmitterParams, test_mode) == 88);
static_assert(sizeof(RtpSendStats) == 44);
static_assert(offsetof(RtpSendStats, last) == 36);
static_assert(offsetof(RtpSendStats, dropped_frames) == 40);
static_assert(offsetof(RtpSendStats, rtt_us) == 16);
static_assert(offsetof(RtpSendStats, decoder_loss) == 20);
static_assert(offsetof(RtpSendStats, ip_loss) == 24);
static_assert(sizeof(RtpReceiveStats) == 36);
static_assert(offsetof(RtpReceiveStats, ip_loss) == 20);
static_assert(offsetof(RtpReceiveStats, decoder_loss) == 24);
static_assert(offsetof(RtpReceiveStats, frame_rate) == 32);
static_assert(sizeof(RtpReceiverParams) == 84);
static_assert(offsetof(RtpReceiverParams, multicast) == 50);
static_assert(offsetof(RtpReceiverParams, ports) == 52);
static_assert(offsetof(RtpReceiverParams, mode) == 68);
static_assert(offsetof(RtpReceiverParams, qos_preset) == 72);
static_assert(offsetof(RtpReceiverParams, log_level) == 76);
static_assert(offsetof(RtpReceiverParams, test_mode) == 80);
static_assert(sizeof(RtpReceiverStartInfo) == 24);
static_assert(offsetof(RtpReceiverStartInfo, mode) == 16);
static_assert(offsetof(RtpReceiverStartInfo, qos_preset) == 20);
static_assert(sizeof(bool) == 1);

constexpr const char* RTP_IF_TAG = "SKEIN_IF";
constexpr int64_t RTP_IF_TIME_MAX = 32535244800;  // first second local_time_s refuses
constexpr uint32_t RTP_IF_ADDR_MAX = 50;
constexpr uint32_t RTP_IF_PORT_FIRST = 10000;     // free-port search range
constexpr uint32_t RTP_IF_PORT_END = 20000;
constexpr uint32_t RTP_IF_FRAME_INTVAL_US = 33367;
constexpr int32_t RTP_IF_LOG_INTVAL_S = 10;
// First word of both objects: a pointer of the other kind is refused.
constexpr uint32_t RTP_IF_MAGIC_TX = 0x534B5458;  // "SKTX"
constexpr uint32_t RTP_IF_MAGIC_RX = 0x534B5258;  // "SKRX"

// Copies the smaller of dest_size and count bytes; 0.
int32_t copy_bytes_s(void* dest, size_t dest_size, const void* src, size_t count);
// Copies at most min(dest_size, count) characters, up to the source's
// terminator; the caller zeroes dest first (and leaves room for the
// terminator). 0.
int32_t copy_text_s(char* dest, size_t dest_size, const char* src, size_t count);
// 22 for null arguments or a time outside 0 .. RTP_IF_TIME_MAX - 1 (out
// untouched); else the local time and 0.
[[nodiscard]] int32_t local_time_s(std::tm* out, const std::time_t* t);
// Set: *out = a malloc'd copy of the value (free it), *len its length.
// Unset: null and 0. 0, or the error number of a failed allocation.
[[nodiscard]] int32_t dup_env_s(char** out, size_t* len, const char* name);
// n free UDP ports (bind on any IPv4 address succeeds), searched upwards
// from RTP_IF_PORT_FIRST below RTP_IF_PORT_END; 1 when all n were found.
[[nodiscard]] int32_t tulo_find_free_ports(uint32_t* ports, uint32_t n);

// "<LOGUTILITY_OUTDIR or ./Logs>/YYYY-MM-DD/" for now.
[[nodiscard]] std::string rtp_if_default_log_folder();
// A new transmitter or receiver object holding the host's callbacks and the
// default log folder; false when an argument is null or memory runs out.
template <class Obj>
[[nodiscard]] bool rtp_if_create_object(void** out, const RtpCallbackTable* callbacks) {
  if (out == nullptr || callbacks == nullptr) return false;
  auto* o = new (std::nothrow) Obj;
  if (o == nullptr) return false;
  o->cb = *callbacks;
  try {
    o->log_folder = rtp_if_default_log_folder();
  } catch (...) {
    delete o;
    return false;
  }
  *out = o;
  return true;
}
// prefix + "%H-%M-%S" of now ("00-00-00" when it cannot be converted).
void rtp_if_log_prefix(char (&out)[TULO_CNF_TEXT_SIZE], const char* prefix);

// One row of a QoS-preset table; a field left out keeps the configuration's
// default.
struct rtp_if_preset_t {
  uint32_t q[5]{};            // ARQ, FEC, ARC, shaper, sync
  uint8_t fec_mode = FEC_MODE_PLAIN;
  uint32_t buftime = 0;       // ms
  int32_t shp_ref_del = -1;   // -1 keeps the default
  int32_t reorder_num = -1;   // -1 keeps
  int32_t snd_opt = -1;       // -1 keeps
  int32_t fix_mfrm_num = -1;  // -1 keeps
  float shp_turbo = -1.0f;    // below 0 keeps
};
void rtp_if_apply_preset(tulo_cnf_t* cnf, const rtp_if_preset_t& p);
// One media entry: type, codec and the four ports.
void rtp_if_set_media(tulo_cnf_t* cnf, uint8_t m, uint8_t type, uint8_t codec, int32_t local_rtp,
                      int32_t remote_rtp, int32_t local_rtcp, int32_t remote_rtcp);
// cid0_addr, or cid0_mcast_addr when multicast bit 0 is set: at most 50
// characters of address.
void rtp_if_set_address(tulo_cnf_t* cnf, const char (&address)[RTP_IF_ADDR_MAX], uint8_t multicast);
// log_dir from the object's folder. Start refuses a folder of more than 255
// characters unless test_mode is 0xFFFFFFFF, which writes no file: only
// that unused folder is cut to 255.
void rtp_if_set_log_dir(tulo_cnf_t* cnf, const std::string& folder);
// Where both objects' configurations start: the library defaults, a frame
// every 33,367 us, a statistics line every 10 s, a remote peer, the
// direction (TULO_FLG_SND or _RCV), the host's log level and test mode,
// and the object's event callback.
void rtp_if_cnf_begin(tulo_cnf_t* cnf, uint32_t flg_snd_rcv, uint32_t log_level, uint32_t test_mode, void* cb_ctx,
                      tulo_usr_cb_t cb);
// And where they end: the preset row (the last one for a preset above 3),
// the log folder, the log-file prefix with the time of day, the address.
void rtp_if_cnf_end(tulo_cnf_t* cnf, const rtp_if_preset_t (&presets)[5], uint32_t qos_preset,
                    const std::string& folder, const char* prefix, const char (&address)[RTP_IF_ADDR_MAX],
                    uint8_t multicast);
// False, after a line naming the field, for a test_mode other than 0
// (normal) and 0xFFFFFFFF (no debug log), the two a host may give.
[[nodiscard]] bool rtp_if_test_mode_ok(uint32_t test_mode, const char* fn);
// False, after a line on stderr naming the limit, when the folder is longer
// than the 255 characters a start accepts and the run would write logs
// (test_mode not 0xFFFFFFFF).
[[nodiscard]] bool rtp_if_log_folder_ok(const std::string& folder, uint32_t test_mode, const char* fn);

// Host records from the library's statistics events: the first 28 bytes of
// event 6 (five u32, two f32; the rest zero) and, from a record of len 40
// (events 6 and 14), its last-statistics flag and dropped frames at 32 and
// 36; and the nine words of event 5, whose losses come in the order
// decoder, IP.
constexpr uint32_t RTP_IF_SND_STATS_SIZE = 28;
constexpr uint32_t RTP_IF_SND_LAST_SIZE = 40;
constexpr uint32_t RTP_IF_RCV_STATS_SIZE = 36;
[[nodiscard]] RtpSendStats rtp_if_send_stats(const uint8_t* data, uint32_t len);
[[nodiscard]] RtpReceiveStats rtp_if_receive_stats(const uint8_t* data);
// Event 5 to the host's on_receive_stats, when it has one and the event
// is whole.
void rtp_if_deliver_receive_stats(const RtpCallbackTable& cb, const void* data, uint32_t len);

// Set on a library thread while it runs a host callback: Stop, Delete and
// the pushes refuse to run there (Stop would join the thread it runs on).
[[nodiscard]] bool rtp_if_in_callback();
class rtp_if_cb_scope {
 public:
  rtp_if_cb_scope();
  ~rtp_if_cb_scope();
  rtp_if_cb_scope(const rtp_if_cb_scope&) = delete;
  rtp_if_cb_scope& operator=(const rtp_if_cb_scope&) = delete;
};

// Held through every exported call: the call is no cancellation point. A
// host thread cancelled while inside one (its sends and waits are such
// points) would leave the call's counts, turns and waits behind and the
// object's Stop and Delete waiting for them for good; the cancel takes
// effect at the thread's next cancellation point after the call.
class rtp_if_no_cancel {
 public:
  rtp_if_no_cancel() : old_(tulo_plat_cancel_off()) {}
  ~rtp_if_no_cancel() { tulo_plat_cancel_restore(old_); }
  rtp_if_no_cancel(const rtp_if_no_cancel&) = delete;
  rtp_if_no_cancel& operator=(const rtp_if_no_cancel&) = delete;

 private:
  int old_;
};

// One waiter for an object's call turn, on the stack of the call that
// waits (see rtp_if_calls_t).
struct rtp_if_waiter_t {
  rtp_if_waiter_t* next = nullptr;
  bool deleter = false;  // Delete's own: it does not leave when Delete begins
};

// How a call's wait for its turn ended.
enum class rtp_if_turn_result {
  held,
  busy,      // from inside a callback while another call runs or waits
  timeout,   // its bound was spent waiting
  deleting,  // Delete of the object began
};

// What orders one object's exported calls and limits their lines.
// Start, Stop, Update, SetLogFolder and Delete of one object run one at a
// time, served in the order they arrived: each call queues a waiter of its
// own and holds the turn while its waiter is the first of the queue. Stop
// and Delete count themselves as closers before they queue, so that the
// instance's gate is closed before they wait (see rtp_if_stop) and a Start
// ahead of them closes it on the instance it started. Every export,
// pushes included, uses the object between enter() and leave(); Delete
// marks the object, the calls still waiting then leave (false), and
// Delete frees the object once nobody uses it. The lines of refused calls
// go through the per-line limiter (one a second each, the suppressed
// counted), so a host that repeats a refused call thousands of times a
// second writes a few. The object belongs to the process that created it:
// a forked child's calls are refused before they touch anything (a lock
// the child inherited may be held by a parent's thread that the child
// does not have).
class rtp_if_calls_t {
 public:
  dblog_sites_t sites{};

  // True, after one line on standard error per process and object, when
  // the calling process is not the one that created the object.
  bool foreign(const char* fn);
  // A use of the object by one export, false once Delete has begun; each
  // enter, refused or not, is paired with one leave.
  bool enter();
  void leave();
  // Queues w and waits until it is first: until (library clock) bounds
  // the wait, null waits for every call ahead. From inside a host callback
  // (in_cb) only an object nobody else calls gives its turn: the call that
  // runs may be waiting for that very thread.
  rtp_if_turn_result take(rtp_if_waiter_t* w, const tmv* until, bool in_cb);
  void release(rtp_if_waiter_t* w);
  // Calls in the queue for the turn, its holder included.
  uint32_t queued();
  // Exports between enter and leave now.
  int32_t users();
  // Delete: marks the object (false when another Delete did first) and
  // makes the waiting calls leave.
  bool begin_delete();
  // Delete, once it holds no turn and has left: returns when no other
  // export uses the object.
  void wait_unused();
  // Stop and Delete from before they queue until they have run.
  void closer_begin() { closers_.fetch_add(1); }
  void closer_end() { closers_.fetch_sub(1); }
  bool closer_waiting() const { return closers_.load() > 0; }

 private:
  void unlink(rtp_if_waiter_t* w) TULO_REQUIRES(mtx_);

  const pid_t owner_ = tulo_fork_pid();
  std::atomic<pid_t> told_{0};  // the last foreign process told
  tulo_mutex_t mtx_;
  // Predicates: head_ changed, deleting_ set, users_ fell.
  std::condition_variable cv_;
  rtp_if_waiter_t* head_ TULO_GUARDED_BY(mtx_) = nullptr;  // holds the turn once it is first
  rtp_if_waiter_t* tail_ TULO_GUARDED_BY(mtx_) = nullptr;
  int32_t users_ TULO_GUARDED_BY(mtx_) = 0;        // exports between enter and leave
  bool deleting_ TULO_GUARDED_BY(mtx_) = false;    // set once by Delete, never cleared
  // Stop and Delete calls between closer_begin and closer_end; seq_cst,
  // paired with Start's store of the handle (one of them sees the other).
  std::atomic<int32_t> closers_{0};
};

// One export's use of the object (rtp_if_calls_t::enter), left at the end
// of its scope unless Delete took it over.
class rtp_if_object_use {
 public:
  explicit rtp_if_object_use(rtp_if_calls_t* calls, const char* fn);
  ~rtp_if_object_use() { leave(); }
  rtp_if_object_use(const rtp_if_object_use&) = delete;
  rtp_if_object_use& operator=(const rtp_if_object_use&) = delete;
  explicit operator bool() const { return in_; }
  void leave();

 private:
  rtp_if_calls_t* calls_;
  bool in_ = false;
};

// The turn of one exported call, held for the rest of its scope (after a
// limited line when it was not taken).
class rtp_if_call_turn {
 public:
  // until: null (for every call ahead), or the call's deadline on the
  // library clock. tell false: the caller writes the line of a turn not
  // taken (say_why), where it logs.
  rtp_if_call_turn(rtp_if_calls_t* calls, const char* fn, const tmv* until, bool deleter = false, bool tell = true);
  ~rtp_if_call_turn();
  rtp_if_call_turn(const rtp_if_call_turn&) = delete;
  rtp_if_call_turn& operator=(const rtp_if_call_turn&) = delete;
  explicit operator bool() const { return held_; }
  // Why the turn was not taken: one line, limited on the object's sites.
  void say_why() const;
  // Gives the turn back before the object goes away (Delete).
  void release();

 private:
  rtp_if_calls_t* calls_;
  const char* fn_;
  rtp_if_waiter_t w_;
  rtp_if_turn_result result_;
  bool held_ = false;
};
constexpr const tmv* RTP_IF_TURN_UNBOUNDED = nullptr;
// Update's bound: the whole call, its wait for its turn and every wait it
// makes in the library, ends within this much of the library clock.
constexpr int32_t RTP_IF_UPDATE_MS = 1000;

// Stop and Delete from their first step to their last: counted as closers.
class rtp_if_closer {
 public:
  explicit rtp_if_closer(rtp_if_calls_t* calls) : calls_(calls) { calls_->closer_begin(); }
  ~rtp_if_closer() { calls_->closer_end(); }
  rtp_if_closer(const rtp_if_closer&) = delete;
  rtp_if_closer& operator=(const rtp_if_closer&) = delete;

 private:
  rtp_if_calls_t* calls_;
};

// The lifecycle steps transmitter and receiver share. fn names the public
// function in the lines logged; their refusals are limited per line on the
// object's sites.
// The object behind a host's pointer: null for a null pointer, and for one
// of the other kind after a line "not a <what>".
[[nodiscard]] bool rtp_if_magic_ok(uint32_t magic, uint32_t want, const char* what, const char* fn);
template <class Obj>
[[nodiscard]] Obj* rtp_if_object_from(void* p, uint32_t want, const char* what, const char* fn) {
  auto* o = static_cast<Obj*>(p);
  if (o == nullptr || !rtp_if_magic_ok(o->magic.load(), want, what, fn) || o->calls.foreign(fn)) return nullptr;
  return o;
}
// True, after a line, when a host callback is running on this thread.
[[nodiscard]] bool rtp_if_refused_in_callback(const char* fn, dblog_sites_t* sites);
// True, after a line, when the object runs an instance already.
[[nodiscard]] bool rtp_if_already_started(const tulo_lib_handle_t* handle, const char* fn, dblog_sites_t* sites);
// True, after a line, when the object runs no instance.
[[nodiscard]] bool rtp_if_not_running(const tulo_lib_handle_t* handle, const char* fn, dblog_sites_t* sites);
// Stop and Delete close the instance's gate (close: no host callback starts
// and nothing enters the instance from then on) before they wait for their
// turn, and wait for every call that came before them, each of which ends
// soon with the gate closed; none that comes later overtakes them.
// Delete: the calls still waiting leave (false), a running instance ends,
// and the object is freed once no export uses it.
template <class Obj, class Close, class Stop>
[[nodiscard]] bool rtp_if_delete(Obj* o, const char* fn, Close close, Stop stop) {
  if (o == nullptr || rtp_if_refused_in_callback(fn, &o->calls.sites)) return false;
  rtp_if_object_use use(&o->calls, fn);
  if (!use) return false;
  {
    rtp_if_closer closer(&o->calls);
    close(o);
    if (!o->calls.begin_delete()) return false;
    rtp_if_call_turn turn(&o->calls, fn, RTP_IF_TURN_UNBOUNDED, true);
    if (o->handle.load() != nullptr) stop(o);
    o->magic.store(0);
  }
  use.leave();
  o->calls.wait_unused();
  delete o;
  return true;
}
template <class Obj, class Close, class Stop>
[[nodiscard]] bool rtp_if_stop(Obj* o, const char* fn, Close close, Stop stop) {
  if (o == nullptr || rtp_if_refused_in_callback(fn, &o->calls.sites)) return false;
  rtp_if_object_use use(&o->calls, fn);
  if (!use) return false;
  rtp_if_closer closer(&o->calls);
  close(o);
  rtp_if_call_turn turn(&o->calls, fn, RTP_IF_TURN_UNBOUNDED);
  if (!turn || rtp_if_not_running(o->handle.load(), fn, &o->calls.sites)) return false;
  return stop(o);
}
template <class Obj>
[[nodiscard]] bool rtp_if_set_log_folder(Obj* o, const char* folder, const char* fn) {
  if (o == nullptr || folder == nullptr) return false;
  rtp_if_object_use use(&o->calls, fn);
  if (!use) return false;
  rtp_if_call_turn turn(&o->calls, fn, RTP_IF_TURN_UNBOUNDED);
  if (!turn) return false;
  try {
    o->log_folder = folder;
  } catch (...) {
    return false;
  }
  return true;
}

// What a test may replace in an object's Start: the library start's seam
// and a last edit of the configuration record. Null: the library's own.
struct rtp_if_seam_t {
  tulo_lib_main_seam_t lib;
  void (*edit_cnf)(void* user, tulo_cnf_t* cnf);
  void* user;
};
// The library start of an object's Start, through the object's seam when a
// test set one.
template <class Obj>
[[nodiscard]] tulo_lib_handle_t* rtp_if_start_instance(const Obj* o, tulo_cnf_t* cnf) {
  if (o->seam != nullptr && o->seam->edit_cnf != nullptr) o->seam->edit_cnf(o->seam->user, cnf);
  return tulo_lib_main_start_ex(cnf, -1, o->seam != nullptr ? &o->seam->lib : nullptr);
}
