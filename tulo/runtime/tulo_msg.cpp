#include "tulo/runtime/tulo_msg.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/platform.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tusock.h"

namespace {

constexpr const char* TAG = "TU_MSG";
constexpr int32_t ROOM_SLICE_MS = 50;  // a host thread looks at its bound this often

thread_local bool t_task_thread = false;
// The queue the calling thread reads (tulo_msg_init): only this thread
// drains it, so a send to it from here never waits for room.
thread_local const tulo_msg_cmn_t* t_own_cmn = nullptr;
thread_local uint32_t t_own_task = TULO_TASK_INVALID;
// A host call's deadline for its waits for room (tulo_msg_host_deadline).
thread_local const tmv* t_host_until = nullptr;

bool runs_task(uint32_t id) { return id == kiv_cnf || id == tulo_base || (id >= tulo_1e && id <= tulo_4e); }

[[nodiscard]] int32_t make_pair(tulo_msg_cmn_t* cmn, uint32_t id) {
  int32_t sv[2] = {-1, -1};
  const int32_t e = tulo_plat_dgram_pair(sv);
  if (e != 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: socketpair error[%d][%s] task_id %u", "tulo_msg_init", e, tulo_strerror(e), id);
    return -1;
  }
  // Descriptor 0 is "none" in the record; it is never held as a task end.
  for (int i = 0; i < 2; i++) {
    if (sv[i] == 0) {
      const int32_t moved = fcntl(0, F_DUPFD_CLOEXEC, 1);
      close(0);
      sv[i] = moved;
    }
  }
  if (sv[0] <= 0 || sv[1] <= 0) {
    if (sv[0] > 0) close(sv[0]);
    if (sv[1] > 0) close(sv[1]);
    return -1;
  }
  // The sender's buffer bounds the bytes queued for the task; the host
  // threads get half of it.
  // the size kept is read back just below
  (void)tusock_set_bufsize(sv[1], static_cast<int32_t>(TULO_MSG_SOCKBUF_SIZE), 0);
  int sndbuf = 0;
  socklen_t optlen = sizeof sndbuf;
  if (getsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, &optlen) != 0 || sndbuf <= 0) sndbuf = 0;
  cmn->host_room[id] = sndbuf / 2;
  cmn->tx[id].store(sv[1]);
  cmn->fd[id].store(sv[0]);
  return sv[0];
}

void close_task(tulo_msg_cmn_t* cmn, uint32_t id, bool log) {
  const int32_t rx = cmn->fd[id].exchange(0);
  const int32_t tx = cmn->tx[id].exchange(0);
  if (rx <= 0 && tx <= 0) return;
  if (log) dblog_printf(TAG, DBLOG_INFO, "%s[%d]", "tulo_msg_fin", static_cast<int>(id));
  if (rx > 0) close(rx);
  if (tx > 0) close(tx);
}

// A host thread's share of the queue behind `to` is used up.
bool host_share_full(int32_t to, int32_t room) {
  return room > 0 && !t_task_thread && tulo_plat_dgram_queued(to) >= room;
}

// Milliseconds of the library clock from now until a host thread's wait
// for room ends: TULO_MSG_HOST_WAIT_MS after `begin`, or its call's
// deadline when that is sooner; 0 or less once it has.
int32_t host_wait_left_ms(const tmv& begin) {
  tmv now{};
  tmv_get(&now);
  int32_t waited = 0;
  if (tmv_sub_2msec(&now, &begin, &waited) != 1) return 0;
  int32_t left = TULO_MSG_HOST_WAIT_MS - waited;
  if (t_host_until != nullptr) {
    int32_t to_deadline = 0;
    if (tmv_sub_2msec(t_host_until, &now, &to_deadline) != 1) return 0;
    if (tmv_cmp(t_host_until, &now) <= 0) return 0;
    left = std::min(left, std::max(to_deadline, 1));
  }
  return left;
}

// EAGAIN: waits for room and sends again, a host thread at most
// TULO_MSG_HOST_WAIT_MS of the library clock (less when its call's
// deadline comes first), a task thread while the receiving task runs
// (`gone` is looked at every slice). A host thread's room is its share
// (`room` bytes queued at most), which no readiness reports: it looks
// again every millisecond. The send's result.
ssize_t send_waiting(int32_t fd, const uint8_t* buf, size_t len, const std::atomic<bool>& gone, int32_t room) {
  tmv begin{};
  tmv_get(&begin);
  for (;;) {
    // A deadline already spent gives no slice.
    const int32_t left = t_task_thread ? ROOM_SLICE_MS : host_wait_left_ms(begin);
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (host_share_full(fd, room)) {
      poll(nullptr, 0, 1);
    } else {
      pollfd p{fd, POLLOUT, 0};
      const int r = poll(&p, 1, std::min(ROOM_SLICE_MS, left));
      if (r < 0 && errno != EINTR) return -1;
      const ssize_t n = send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
    if (gone.load(std::memory_order_acquire)) {
      errno = EPIPE;
      return -1;
    }
  }
}

}  // namespace

void tulo_msg_task_thread() { t_task_thread = true; }

tulo_msg_host_scope::tulo_msg_host_scope() : was_task_(t_task_thread) { t_task_thread = false; }
tulo_msg_host_scope::~tulo_msg_host_scope() { t_task_thread = was_task_; }

tulo_msg_host_deadline::tulo_msg_host_deadline(const tmv* until) : was_(t_host_until) {
  // An outer deadline that comes first stays in force.
  if (until != nullptr && (was_ == nullptr || tmv_cmp(until, was_) < 0)) t_host_until = until;
}
tulo_msg_host_deadline::~tulo_msg_host_deadline() { t_host_until = was_; }

int32_t tulo_msg_cmn_init(uint32_t, tulo_msg_cmn_t** out, uint32_t) {
  if (out == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  auto* cmn = new (std::nothrow) tulo_msg_cmn_t{};
  if (cmn == nullptr) {
    int e = ENOMEM;
    dblog_printf(TAG, DBLOG_ERR, "tulo_msg_cmn_init: tulo_msg_cmn_t malloc error[%d][%s]\n", e, tulo_strerror(e));
    return -1;
  }
  for (uint32_t i = 0; i < TULO_MSG_TASK_NUM; i++) {
    if (!runs_task(i)) continue;
    if (make_pair(cmn, i) < 0) {
      for (uint32_t k = 0; k < TULO_MSG_TASK_NUM; k++) close_task(cmn, k, false);
      delete cmn;
      return -1;
    }
  }
  cmn->initialised = 1;
  dblog_printf(TAG, DBLOG_INFO, "%s: msg socket pairs of tasks 0, 3, 5 - 8 made", "tulo_msg_cmn_init");
  *out = cmn;
  return 1;
}

int32_t tulo_msg_cmn_fin(tulo_msg_cmn_t* cmn) {
  if (cmn == nullptr) return 1;
  for (uint32_t i = 0; i < TULO_MSG_TASK_NUM; i++) close_task(cmn, i, true);
  delete cmn;
  return 1;
}

int32_t tulo_msg_init(tulo_msg_cmn_t* cmn, uint32_t task_id) {
  if (cmn == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  if (task_id >= TULO_MSG_TASK_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_msg_init: pid %d tid %d invalid task_id %d", static_cast<int>(getpid()),
                 static_cast<int>(tulo_gettid()), static_cast<int>(task_id));
    return -1;
  }
  int32_t fd = cmn->fd[task_id].load();
  if (fd <= 0) fd = make_pair(cmn, task_id);  // a reserved id, or after tulo_msg_fin
  if (fd <= 0) return -1;
  dblog_printf(TAG, DBLOG_INFO, "tulo_msg_init: create socket fd[%d] task_id %d pid %d tid %d", fd,
               static_cast<int>(task_id), static_cast<int>(getpid()), static_cast<int>(tulo_gettid()));
  tulo_msg_task_thread();
  t_own_cmn = cmn;
  t_own_task = task_id;
  cmn->gone[task_id].store(false, std::memory_order_release);
  return fd;
}

int32_t tulo_msg_fin(tulo_msg_cmn_t* cmn, uint32_t task_id) {
  if (cmn == nullptr || task_id >= TULO_MSG_TASK_NUM) return -1;
  if (cmn->fd[task_id].load() <= 0 && cmn->tx[task_id].load() <= 0) return 0;
  close_task(cmn, task_id, true);
  return 1;
}

void tulo_msg_task_gone(tulo_msg_cmn_t* cmn, uint32_t task_id) {
  if (cmn == nullptr || task_id >= TULO_MSG_TASK_NUM) return;
  cmn->gone[task_id].store(true, std::memory_order_release);
}

int32_t tulo_msg_send(const tulo_msg_cmn_t* cmn, int32_t fd, uint32_t src, uint32_t dst, uint32_t msgid,
                      const void* payload, uint32_t size) {
  if (cmn == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  if (dst >= TULO_MSG_TASK_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "%s: Invalid dest taskid %02x\n", "tulo_msg_send", dst);
    return -1;
  }
  const unsigned long s = src, d = dst, m = msgid;
  if (size == 0 || size > TULO_MSG_DATA_MAX || payload == nullptr) {
    dblog_printf(TAG, DBLOG_ERR,
                 "tulo_msg_snd(): Invalid msg datasize: fd[%d] size %d src_task_id:0x%02lx dst_task_id:0x%02lx msg=%lx",
                 fd, static_cast<int>(size), s, d, m);
    return -1;
  }
  const int32_t to = cmn->tx[dst].load(std::memory_order_acquire);
  if (to <= 0) return 1;  // no task behind the id: lost, as a decoder slot's messages are
  alignas(8) uint8_t buf[TULO_MSG_BUF_SIZE];
  const tulo_msg_hdr_t hdr{msgid, src, dst, size};
  memcpy(buf, &hdr, sizeof hdr);
  memcpy(buf + TULO_MSG_HDR_SIZE, payload, size);
  const size_t len = TULO_MSG_HDR_SIZE + size;

  const int32_t room = cmn->host_room[dst];
  ssize_t n = -1;
  int e = EAGAIN;  // a host thread's share used up counts as a full queue
  if (!host_share_full(to, room)) {
    do {
      n = send(to, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return 1;
    e = errno;
  }
  if ((e == EAGAIN || e == EWOULDBLOCK) &&
      ((t_own_cmn == cmn && t_own_task == dst) || cmn->gone[dst].load(std::memory_order_acquire))) {
    // The task's own queue is full, and only this thread reads it (a host
    // callback on the task calling back into the library), or the task has
    // ended: waiting would never end.
    if (tulo_ratelimit_period(&cmn->refuse_rl, 1))
      dblog_printf(TAG, DBLOG_WARNING,
                   "tulo_msg_snd(): fd[%d] msg_queue of %s task is full -> not sent: task_id:0x%02lx msg=%lx", fd,
                   cmn->gone[dst].load() ? "an ended" : "the own", d, m);
    return -2;
  }
  if (e == EAGAIN || e == EWOULDBLOCK) {
    // A task that falls behind fills its queue again and again: the lines
    // of one second are one pair.
    cmn->waits.fetch_add(1, std::memory_order_relaxed);
    const bool log = tulo_ratelimit_period(&cmn->block_rl, 1);
    if (log) {
      dblog_printf(TAG, DBLOG_WARNING, "tulo_msg_snd(): fd[%d] msg_queue is full -> send with BLOCKING", fd);
      dblog_printf(TAG, DBLOG_WARNING, "tulo_msg_snd(): fd[%d] src_task_id:0x%02lx dst_task_id:0x%02lx msg=%lx", fd,
                   s, d, m);
    }
    tmv t0{}, t1{};
    tmv_get(&t0);
    n = send_waiting(to, buf, len, cmn->gone[dst], room);
    e = errno;
    tmv_get(&t1);
    int32_t diff_us = 0;
    if (tmv_sub_2usec(&t1, &t0, &diff_us) != 1) {
      dblog_printf(TAG, DBLOG_ERR, "tulo_msg_snd(): tmv_sub_2usec error -> diff_us = 0");
      diff_us = 0;
    }
    if (log || n < 0) {
      dblog_printf(TAG, DBLOG_WARNING,
                   "tulo_msg_snd(): fd[%d] BLOCKING released:e_time:%d(us) src_task_id:0x%02lx dst_task_id:0x%02lx "
                   "msg=%lx",
                   fd, diff_us, s, d, m);
    }
    if (n >= 0) return 1;
  } else {
    dblog_printf(TAG, DBLOG_ERR, "tulo_msg_snd(): fd[%d] src_task_id:0x%02lx dst_task_id:0x%02lx msg=%lx\n", fd, s, d,
                 m);
  }
  dblog_printf(TAG, DBLOG_ERR, "tulo_msg_snd(): sendto error: %d (%s)\n", e, tulo_strerror(e));
  return -2;
}

int32_t tulo_msg_recv_parse(const tulo_msg_cmn_t* cmn, int32_t fd, uint8_t* buf, uint32_t buf_size, uint32_t* msgid,
                            uint32_t* src, uint32_t* dst, uint8_t** payload, uint32_t* size) {
  if (cmn == nullptr || buf == nullptr || msgid == nullptr || src == nullptr || dst == nullptr || payload == nullptr ||
      size == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  if (buf_size < TULO_MSG_BUF_SIZE) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_msg_recv_parse:bufsize is too small:%d", static_cast<int>(buf_size));
    return -1;
  }
  iovec iov{buf, TULO_MSG_BUF_SIZE};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  ssize_t n;
  do {
    n = recvmsg(fd, &mh, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "tulo_msg_recv_parse:recv error[%d][%d] %s src:0x%02lx dst:0x%02lx msg=%lx", fd, e,
                 tulo_strerror(e), static_cast<unsigned long>(*src), static_cast<unsigned long>(*dst),
                 static_cast<unsigned long>(*msgid));
    return -1;
  }
  // A datagram longer than the buffer was cut: refuse it rather than hand
  // out a part that might still agree with its size field.
  if ((mh.msg_flags & MSG_TRUNC) != 0) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_msg_parse: invalid message size %d", static_cast<int>(n));
    return -1;
  }
  return tulo_msg_parse(buf, static_cast<uint32_t>(n), msgid, src, dst, payload, size);
}

int32_t tulo_msg_parse(uint8_t* data, uint32_t len, uint32_t* msgid, uint32_t* src, uint32_t* dst, uint8_t** payload,
                       uint32_t* size) {
  if (data == nullptr || msgid == nullptr || src == nullptr || dst == nullptr || payload == nullptr ||
      size == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  tulo_msg_hdr_t hdr{};
  if (len >= TULO_MSG_HDR_SIZE) memcpy(&hdr, data, sizeof hdr);
  if (len < TULO_MSG_HDR_SIZE || hdr.size == 0 || hdr.size > TULO_MSG_DATA_MAX || hdr.size != len - TULO_MSG_HDR_SIZE) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_msg_parse: invalid message size %d", static_cast<int>(len));
    return -1;
  }
  *msgid = hdr.msgid;
  *src = hdr.src_task_id;
  *dst = hdr.dst_task_id;
  *size = hdr.size;
  *payload = data + TULO_MSG_HDR_SIZE;
  return 1;
}

int32_t tulo_msg_set_tulomsg_cmn(void* hdr, uint32_t, uint16_t media_word, uint8_t conn_id, uint8_t stream_id) {
  if (hdr == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    dblog_printf(TAG, DBLOG_ERR, "%s: validation error", "tulo_msg_set_tulomsg_cmn");
    return -1;
  }
  auto* c = static_cast<tusumsg_cmn_t*>(hdr);
  c->media_index = tulo_media_index(media_word);
  c->media_type = tulo_media_type(media_word);
  c->conn_id = conn_id;
  c->stream_id = stream_id;
  return 1;
}

int32_t tulo_msg_get_tulomsg_cmn(tusumsg_cmn_t** out, uint32_t, uint8_t* payload, uint32_t size) {
  if (out == nullptr || payload == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  if (size < sizeof(tusumsg_cmn_t)) {
    dblog_printf(TAG, DBLOG_ERR, "%s: msgsize %d < sizeof(tusumsg_cmn_t)", "tulo_msg_get_tulomsg_cmn",
                 static_cast<int>(size));
    return -1;
  }
  *out = reinterpret_cast<tusumsg_cmn_t*>(payload);
  return 1;
}
