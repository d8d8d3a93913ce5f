/*
 * Helpers shared by an RTP interface layer: they find free UDP ports, fill a tulo_cnf_t, unpack
 * statistics buffers and decide whether a call on an object may run. A configuration goes through
 * rtp_if_cnf_begin and later rtp_if_cnf_end, whose preset and texts overwrite the engine defaults
 * set by the first. Calls on an object are counted by rtp_if_object_use and put in arrival order
 * by rtp_if_call_turn, both working on one rtp_if_calls_t whose mutex guards the user count, the
 * waiter queue and the deleting flag. A per-thread depth counter tells whether the caller is
 * inside a callback.
 */
#include "interface/rtp_if_common.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/platform.h"
#include "tulo/runtime/tusock.h"

namespace {

// A depth rather than a flag, so that nested scopes work: leaving an inner scope takes 2 back to 1
// and the thread still counts as being in a callback.
thread_local int32_t t_cb_depth = 0;

// Tests by binding a UDP socket on all IPv4 interfaces. The probe is closed before returning, so
// the port is not held for the caller.
[[nodiscard]] bool port_is_free(uint32_t port) {
  const int32_t fd = tulo_plat_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  (void)tusock_close(fd);  // a probe socket: the bind's answer is all it gives
  return ok;
}

}  // namespace

// Clips to dest_size and returns 0 in every case, so the result tells the caller neither of a
// clipped copy nor of a null argument.
int32_t copy_bytes_s(void* dest, size_t dest_size, const void* src, size_t count) {
  if (dest == nullptr || src == nullptr) return 0;
  memcpy(dest, src, count < dest_size ? count : dest_size);
  return 0;
}

// Adds no terminator: "abcdef" with dest_size 4 and count 6 writes just "abcd". Callers here zero
// the field first and pass its size less one, which leaves the last byte as the terminator.
int32_t copy_text_s(char* dest, size_t dest_size, const char* src, size_t count) {
  if (dest == nullptr || src == nullptr) return 0;
  // strnlen stops at the smaller bound, so a source that fills its array without a terminator is
  // not read past count.
  const size_t n = strnlen(src, count < dest_size ? count : dest_size);
  memcpy(dest, src, n);
  return 0;
}

int32_t local_time_s(std::tm* out, const std::time_t* t) {
  // The range is checked before the conversion, and *out is written only on success, so a caller's
  // earlier value survives a failure.
  if (out == nullptr || t == nullptr || *t < 0 || static_cast<int64_t>(*t) >= RTP_IF_TIME_MAX) return 22;
  std::tm tmp{};
  if (localtime_r(t, &tmp) == nullptr) return 22;
  *out = tmp;
  return 0;
}

// On success the caller owns *out and gives it back with free(); *len leaves out the terminator.
// An unset variable also returns 0, with *out null, so callers must test the pointer as well as
// the result.
int32_t dup_env_s(char** out, size_t* len, const char* name) {
  if (out == nullptr || len == nullptr || name == nullptr) return EINVAL;
  *out = nullptr;
  *len = 0;
  const char* v = getenv(name);  // NOLINT(concurrency-mt-unsafe): the library never writes the environment
  if (v == nullptr) return 0;
  const size_t n = strlen(v);
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) return errno != 0 ? errno : ENOMEM;
  memcpy(copy, v, n + 1);
  *out = copy;
  *len = n;
  return 0;
}

// Returns 1 when all n slots were filled (also for n = 0), else -1. After a failure the slots
// filled so far keep their ports.
int32_t tulo_find_free_ports(uint32_t* ports, uint32_t n) {
  if (ports == nullptr) return -1;
  uint32_t candidate = RTP_IF_PORT_FIRST;
  uint32_t found = 0;
  for (uint32_t i = 0; i < n; i++) {
    while (candidate < RTP_IF_PORT_END) {
      // The candidate moves on whether or not the port is free and is never reset between slots,
      // so the same port cannot be given out twice.
      const uint32_t p = candidate++;
      if (port_is_free(p)) {
        ports[i] = p;
        found++;
        break;
      }
    }
  }
  return found == n ? 1 : -1;
}

std::string rtp_if_default_log_folder() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // '/' as separator: the only one a POSIX path takes (the Windows build's
  // backslashes would be part of a name here).
  char date[32] = "/YYYY-MM-DD/";
  // If the time cannot be converted, the literal placeholder stays in date and becomes the
  // folder's last part.
  if (local_time_s(&tm, &now) == 0) strftime(date, sizeof date, "/%Y-%m-%d/", &tm);
  char* env = nullptr;
  size_t len = 0;
  std::string folder;
  try {
    // An empty variable counts as unset: the result is then "./Logs" plus the date part.
    if (dup_env_s(&env, &len, "LOGUTILITY_OUTDIR") == 0 && env != nullptr && len > 0) {
      folder.assign(env, len);
    } else {
      folder = "./Logs";
    }
    folder += date;
  } catch (...) {
    // A failed allocation gives an empty string instead of an exception; env is still freed below,
    // and free() takes null.
    folder.clear();
  }
  free(env);
  return folder;
}

void rtp_if_log_prefix(char (&out)[TULO_CNF_TEXT_SIZE], const char* prefix) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // Without a valid time the zeroed tm makes the suffix "00-00-00".
  if (local_time_s(&tm, &now) != 0) tm = std::tm{};
  char hms[16] = "";
  strftime(hms, sizeof hms, "%H-%M-%S", &tm);
  memset(out, 0, sizeof out);
  snprintf(out, sizeof out, "%s%s", prefix, hms);
}

// In the signed fields tested below, a negative value means "keep what cnf already holds", so the
// defaults must be in place first. The qosconf entries, fec_mode and buftime are overwritten
// regardless.
void rtp_if_apply_preset(tulo_cnf_t* cnf, const rtp_if_preset_t& p) {
  for (uint32_t i = 0; i < 5; i++) cnf->qosconf[i] = p.q[i];
  cnf->fec_mode = p.fec_mode;
  cnf->buftime = p.buftime;
  if (p.shp_ref_del >= 0) cnf->shp_ref_del = static_cast<uint32_t>(p.shp_ref_del);
  if (p.reorder_num >= 0) cnf->reorder_num = static_cast<uint32_t>(p.reorder_num);
  if (p.snd_opt >= 0) cnf->snd_opt = static_cast<uint32_t>(p.snd_opt);
  if (p.fix_mfrm_num >= 0) cnf->fix_mfrm_num = static_cast<uint32_t>(p.fix_mfrm_num);
  if (p.shp_turbo >= 0) cnf->shp_turbo = p.shp_turbo;
}

void rtp_if_set_media(tulo_cnf_t* cnf, uint8_t m, uint8_t type, uint8_t codec, int32_t local_rtp,
                      int32_t remote_rtp, int32_t local_rtcp, int32_t remote_rtcp) {
  cnf->media[m].type = type;
  cnf->media[m].codec = codec;
  cnf->local_port[m] = local_rtp;
  cnf->remote_port[m] = remote_rtp;
  cnf->rtcp_local_port[m] = local_rtcp;
  cnf->rtcp_remote_port[m] = remote_rtcp;
}

void rtp_if_set_address(tulo_cnf_t* cnf, const char (&address)[RTP_IF_ADDR_MAX], uint8_t multicast) {
  // Bit 0 alone selects the field; the other address field is left as it was.
  char* dst = (multicast & 1) != 0 ? cnf->cid0_mcast_addr : cnf->cid0_addr;
  memset(dst, 0, TULO_CNF_TEXT_SIZE);
  copy_text_s(dst, TULO_CNF_TEXT_SIZE - 1, address, RTP_IF_ADDR_MAX);
}

void rtp_if_set_log_dir(tulo_cnf_t* cnf, const std::string& folder) {
  memset(cnf->log_dir, 0, sizeof cnf->log_dir);
  copy_text_s(cnf->log_dir, sizeof cnf->log_dir - 1, folder.c_str(), folder.size());
}

void rtp_if_cnf_begin(tulo_cnf_t* cnf, uint32_t flg_snd_rcv, uint32_t log_level, uint32_t test_mode, void* cb_ctx,
                      tulo_usr_cb_t cb) {
  memset(cnf, 0, sizeof *cnf);
  // The order matters: the defaults go onto zeroed memory, and the assignments below then replace
  // some of them.
  tulo_lib_main_set_default(cnf);
  cnf->frame_intval = RTP_IF_FRAME_INTVAL_US;
  cnf->log_level = static_cast<int32_t>(log_level);
  cnf->testmode = static_cast<int32_t>(test_mode);
  cnf->log_intval = RTP_IF_LOG_INTVAL_S;
  cnf->bl_remote = 1;
  cnf->flg_snd_rcv = flg_snd_rcv;
  cnf->usr_cb_ctx = cb_ctx;
  cnf->usr_cb = cb;
}

void rtp_if_cnf_end(tulo_cnf_t* cnf, const rtp_if_preset_t (&presets)[5], uint32_t qos_preset,
                    const std::string& folder, const char* prefix, const char (&address)[RTP_IF_ADDR_MAX],
                    uint8_t multicast) {
  // Presets 0 to 3 pick their own entry and anything larger falls back to the last: 9 uses index
  // 4.
  rtp_if_apply_preset(cnf, presets[qos_preset < 4 ? qos_preset : 4]);
  rtp_if_set_log_dir(cnf, folder);
  rtp_if_log_prefix(cnf->log_prefix, prefix);
  rtp_if_set_address(cnf, address, multicast);
}

bool rtp_if_log_folder_ok(const std::string& folder, uint32_t test_mode, const char* fn) {
  // A test_mode with its top bit set, such as 0xFFFFFFFF, turns negative here and skips the length
  // check. A folder of exactly TULO_LOG_DIR_MAX characters passes.
  if (static_cast<int32_t>(test_mode) < 0 || folder.size() <= TULO_LOG_DIR_MAX) return true;
  fprintf(stderr, "%s: log folder of %zu characters refused: at most %u\n", fn, folder.size(), TULO_LOG_DIR_MAX);
  return false;
}

// data must hold at least RTP_IF_SND_STATS_SIZE bytes, which is not checked here. The fields at
// offsets 32 and 36 are read only when len says the longer form arrived.
RtpSendStats rtp_if_send_stats(const uint8_t* data, uint32_t len) {
  RtpSendStats s{};
  memcpy(&s, data, RTP_IF_SND_STATS_SIZE);
  if (len >= RTP_IF_SND_LAST_SIZE) {
    memcpy(&s.last, data + 32, sizeof s.last);
    memcpy(&s.dropped_frames, data + 36, sizeof s.dropped_frames);
  }
  return s;
}

// Reads 36 bytes: a block of 20, then four fields of 4 bytes each. rtp_if_deliver_receive_stats
// checks the length before calling. memcpy puts no alignment demand on data.
RtpReceiveStats rtp_if_receive_stats(const uint8_t* data) {
  RtpReceiveStats s{};
  memcpy(&s, data, 20);
  memcpy(&s.decoder_loss, data + 20, 4);
  memcpy(&s.ip_loss, data + 24, 4);
  memcpy(&s.send_loss, data + 28, 4);
  memcpy(&s.frame_rate, data + 32, 4);
  return s;
}

void rtp_if_deliver_receive_stats(const RtpCallbackTable& cb, const void* data, uint32_t len) {
  if (cb.on_receive_stats == nullptr || data == nullptr || len < RTP_IF_RCV_STATS_SIZE) return;
  const RtpReceiveStats s = rtp_if_receive_stats(static_cast<const uint8_t*>(data));
  // s lives on this stack frame, so the pointer is valid only until the callback returns.
  cb.on_receive_stats(&s, cb.user);
}

bool rtp_if_in_callback() { return t_cb_depth > 0; }
rtp_if_cb_scope::rtp_if_cb_scope() { t_cb_depth++; }
rtp_if_cb_scope::~rtp_if_cb_scope() { t_cb_depth--; }

bool rtp_if_magic_ok(uint32_t magic, uint32_t want, const char* what, const char* fn) {
  if (magic == want) return true;
  dblog_printf(RTP_IF_TAG, DBLOG_ERR, "%s: not a %s", fn, what);
  return false;
}

bool rtp_if_refused_in_callback(const char* fn, dblog_sites_t* sites) {
  if (!rtp_if_in_callback()) return false;
  dblog_packet_scope lines(sites);
  dblog_printf(RTP_IF_TAG, DBLOG_ERR, "%s: called from a callback: refused", fn);
  return true;
}

bool rtp_if_already_started(const tulo_lib_handle_t* handle, const char* fn, dblog_sites_t* sites) {
  if (handle == nullptr) return false;
  dblog_packet_scope lines(sites);
  dblog_printf(RTP_IF_TAG, DBLOG_ERR, "%s: already started; Stop it first", fn);
  return true;
}

bool rtp_if_not_running(const tulo_lib_handle_t* handle, const char* fn, dblog_sites_t* sites) {
  if (handle != nullptr) return false;
  dblog_packet_scope lines(sites);
  dblog_printf(RTP_IF_TAG, DBLOG_ERR, "%s: not running", fn);
  return true;
}

// The header documents only these two; any other value would switch on the
// engine's internal debug levels (plots, packet logs, ARC logs) unannounced.
bool rtp_if_test_mode_ok(uint32_t test_mode, const char* fn) {
  if (test_mode == 0 || test_mode == 0xFFFFFFFFu) return true;
  dblog_printf(RTP_IF_TAG, DBLOG_ERR, "%s: test_mode %u is not 0 (normal) or 4294967295 (no debug log): refused", fn,
               test_mode);
  return false;
}

// True means the caller must refuse: the process id differs from the owner's, as in a forked
// child.
bool rtp_if_calls_t::foreign(const char* fn) {
  const pid_t me = tulo_fork_pid();
  if (me == owner_) return false;
  // No lock and no log object here: the child may have inherited either
  // held by a thread of the parent.
  if (told_.exchange(me) != me) {
    // The exchange lets one thread per process print: the first stores its pid, later ones find it
    // there. The text is built on the stack and goes out by write(), past stdio's buffers and
    // locks. snprintf may return more than fits, hence the clip to 159 bytes.
    char line[160];
    const int n = snprintf(line, sizeof line,
                           "%s: the object belongs to process %d, not to this one (%d): refused; create one here\n", fn,
                           static_cast<int>(owner_), static_cast<int>(me));
    if (n > 0) (void)!write(STDERR_FILENO, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
  }
  return true;
}

// Each enter() needs one leave(), even when it returned false.
bool rtp_if_calls_t::enter() {
  tulo_lock_t lk(mtx_);
  users_++;  // also when refused: its line is written before it leaves
  return !deleting_;
}

void rtp_if_calls_t::leave() {
  tulo_lock_t lk(mtx_);
  users_--;
  // Under the lock: once it is given back, Delete may free the object.
  if (deleting_) cv_.notify_all();
}

// The caller holds mtx_. Removing the sole entry leaves head_ and tail_ both null; a waiter that
// is not queued changes nothing.
void rtp_if_calls_t::unlink(rtp_if_waiter_t* w) {
  rtp_if_waiter_t* prev = nullptr;
  for (rtp_if_waiter_t* at = head_; at != nullptr; prev = at, at = at->next) {
    if (at != w) continue;
    (prev != nullptr ? prev->next : head_) = w->next;
    if (tail_ == w) tail_ = prev;
    w->next = nullptr;
    return;
  }
}

// First come, first served: the waiter at head_ has the turn and stays linked until release(), so
// *w must stay alive and in place until then. A null until waits without a bound. Once deletion
// has begun, only a waiter marked deleter can still get the turn.
rtp_if_turn_result rtp_if_calls_t::take(rtp_if_waiter_t* w, const tmv* until, bool in_cb) {
  tulo_lock_t lk(mtx_);
  if (deleting_ && !w->deleter) return rtp_if_turn_result::deleting;
  // A callback never queues behind another call; with an empty queue it goes straight to the head
  // and gets the turn.
  if (in_cb && head_ != nullptr) return rtp_if_turn_result::busy;
  w->next = nullptr;
  (tail_ != nullptr ? tail_->next : head_) = w;
  tail_ = w;
  const auto settled = [this, w]() TULO_REQUIRES(mtx_) { return head_ == w || (deleting_ && !w->deleter); };
  if (until == nullptr) {
    while (!settled()) lk.wait(cv_);
  } else {
    // Slices of the system's wait, the bound on the library clock (so a
    // test's shift of a frozen clock is seen within a slice).
    constexpr int32_t SLICE_MS = 20;
    while (!settled()) {
      tmv now{};
      tmv_get(&now);
      int32_t left = 0;
      // With 50 ms left the wait is 20 ms; with 0 left but the bound not yet reached it is 1 ms,
      // so the loop does not spin.
      if (tmv_cmp(&now, until) >= 0 || tmv_sub_2msec(until, &now, &left) != 1) break;
      (void)lk.wait_for(cv_, std::chrono::milliseconds(std::clamp(left, 1, SLICE_MS)));  // looked at above
    }
  }
  // Being first is not enough: an ordinary waiter that reaches the head after deletion began gives
  // the turn up.
  if (head_ == w && !(deleting_ && !w->deleter)) return rtp_if_turn_result::held;
  const bool first = head_ == w;
  unlink(w);
  // Leaving from the head makes the next waiter first, and it has to be woken to see that. Leaving
  // from further back changes nobody's turn.
  if (first) cv_.notify_all();
  return deleting_ && !w->deleter ? rtp_if_turn_result::deleting : rtp_if_turn_result::timeout;
}

void rtp_if_calls_t::release(rtp_if_waiter_t* w) {
  tulo_lock_t lk(mtx_);
  unlink(w);
  cv_.notify_all();
}

// Counts the holder of the turn along with those waiting.
uint32_t rtp_if_calls_t::queued() {
  tulo_lock_t lk(mtx_);
  uint32_t n = 0;
  for (const rtp_if_waiter_t* at = head_; at != nullptr; at = at->next) n++;
  return n;
}

int32_t rtp_if_calls_t::users() {
  tulo_lock_t lk(mtx_);
  return users_;
}

// True for the first caller alone, so one deletion proceeds. The wake-up lets ordinary waiters in
// take() leave with a refusal.
bool rtp_if_calls_t::begin_delete() {
  tulo_lock_t lk(mtx_);
  if (deleting_) return false;
  deleting_ = true;
  cv_.notify_all();
  return true;
}

// Needs begin_delete() first, since leave() signals only while deleting_ is set. A caller still
// counted in users_ itself would wait for its own leave().
void rtp_if_calls_t::wait_unused() {
  tulo_lock_t lk(mtx_);
  while (users_ != 0) lk.wait(cv_);
}

rtp_if_object_use::rtp_if_object_use(rtp_if_calls_t* calls, const char* fn) : calls_(calls) {
  in_ = calls_->enter();
  if (in_) return;
  {
    dblog_packet_scope lines(&calls_->sites);
    dblog_printf(RTP_IF_TAG, DBLOG_ERR, "%s: the object is being deleted: refused", fn);
  }
  // Given back only after the line is logged, because the count keeps the object, and its sites,
  // alive until then. in_ is false, so a later leave() does not count down twice.
  calls_->leave();
}

void rtp_if_object_use::leave() {
  if (!in_) return;
  in_ = false;
  calls_->leave();
}

rtp_if_call_turn::rtp_if_call_turn(rtp_if_calls_t* calls, const char* fn, const tmv* until, bool deleter, bool tell)
    : calls_(calls), fn_(fn) {
  // Set before take(), which reads it to decide who may still queue during deletion.
  w_.deleter = deleter;
  result_ = calls_->take(&w_, until, rtp_if_in_callback());
  held_ = result_ == rtp_if_turn_result::held;
  // With tell false the refusal stays silent, and the caller can still log it through say_why().
  if (!held_ && tell) say_why();
}

void rtp_if_call_turn::say_why() const {
  if (result_ == rtp_if_turn_result::held) return;
  dblog_packet_scope lines(&calls_->sites);
  switch (result_) {
    case rtp_if_turn_result::busy:
      dblog_printf(RTP_IF_TAG, DBLOG_ERR,
                   "%s: called from a callback while another call on the object runs: refused", fn_);
      break;
    case rtp_if_turn_result::timeout:
      dblog_printf(RTP_IF_TAG, DBLOG_ERR, "%s: no turn within its bound (other calls on the object came first): refused",
                   fn_);
      break;
    default:
      dblog_printf(RTP_IF_TAG, DBLOG_ERR, "%s: the object is being deleted: refused", fn_);
      break;
  }
}

rtp_if_call_turn::~rtp_if_call_turn() { release(); }

// Can be called early: held_ is cleared first, so the destructor's call then does nothing. A
// refused turn was already unlinked, or never linked, by take().
void rtp_if_call_turn::release() {
  if (!held_) return;
  held_ = false;
  calls_->release(&w_);
}
