#include "tulo/runtime/tulo_msg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tusock.h"

namespace {

constexpr const char* TAG = "TU_MSG";
constexpr uint32_t PORT_MAX = 65535;

void fill_addresses(tulo_msg_cmn_t* cmn) {
  for (uint32_t i = 0; i < TULO_MSG_TASK_NUM; i++) tusock_local_set_addr(&cmn->address[i], cmn->port_low + i);
  cmn->initialised = 1;
}

void close_held(tulo_msg_cmn_t* cmn, bool log) {
  for (uint32_t i = 0; i < TULO_MSG_TASK_NUM; i++) {
    int32_t fd = cmn->fd[i].exchange(0);
    if (fd <= 0) continue;
    if (log) dblog_printf(TAG, DBLOG_INFO, "%s[%d]", "tulo_msg_fin", static_cast<int>(i));
    tusock_local_close(fd);
  }
}

// The sender of a datagram speaks for the instance only from 127.0.0.1 at a
// port whose socket the instance holds.
bool from_instance(const tulo_msg_cmn_t* cmn, const sockaddr_storage& from, socklen_t len) {
  if (from.ss_family != AF_INET || len < sizeof(sockaddr_in)) return false;
  const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
  if (a->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return false;
  uint32_t port = ntohs(a->sin_port);
  if (port < cmn->port_low || port > cmn->port_high) return false;
  return cmn->fd[port - cmn->port_low].load(std::memory_order_relaxed) > 0;
}

// Waits for buffer space and sends again, without switching the shared
// socket to blocking mode (another thread may be sending through it).
ssize_t send_waiting(int32_t fd, const uint8_t* buf, size_t len, const sockaddr* to, socklen_t tolen) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, -1);
    if (r < 0 && errno != EINTR) return -1;
    ssize_t n = sendto(fd, buf, len, MSG_DONTWAIT, to, tolen);
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  }
}

}  // namespace

uint32_t tulo_msg_cmn_port_base(uint32_t port_begin, uint32_t seed) {
  return port_begin != 0 ? port_begin : seed % 55000 + 10000;
}

int32_t tulo_msg_cmn_init(uint32_t port_begin, tulo_msg_cmn_t** out, uint32_t seed) {
  if (out == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  const uint32_t base = tulo_msg_cmn_port_base(port_begin, seed);
  // A range that runs past 65535 would wrap into port 0 (any port).
  if (base < 1 || base > PORT_MAX - (TULO_MSG_TASK_NUM - 1)) {
    dblog_printf(TAG, DBLOG_ERR, "%s: msg socket: invalid local port range %u - %u", "tulo_msg_cmn_init", base,
                 base + TULO_MSG_TASK_NUM - 1);
    return -1;
  }
  auto* cmn = new (std::nothrow) tulo_msg_cmn_t{};
  if (cmn == nullptr) {
    int e = ENOMEM;
    dblog_printf(TAG, DBLOG_ERR, "tulo_msg_cmn_init: tulo_msg_cmn_t malloc error[%d][%s]\n", e, tulo_strerror(e));
    return -1;
  }
  cmn->port_low = base;
  cmn->port_high = base + TULO_MSG_TASK_NUM - 1;
  fill_addresses(cmn);
  for (uint32_t i = 0; i < TULO_MSG_TASK_NUM; i++) {
    int32_t fd = tusock_local_create(&cmn->address[i]);
    if (fd <= 0) {
      if (fd == 0) close(fd);  // never hold descriptor 0 as a task socket
      dblog_printf(TAG, DBLOG_DEBUG, "%s: msg socket: cannot bind local port: %d", "tulo_msg_cmn_init",
                   static_cast<int>(base + i));
      close_held(cmn, false);
      delete cmn;
      return -1;
    }
    cmn->fd[i].store(fd);
  }
  dblog_printf(TAG, DBLOG_INFO, "%s: msg socket local port num range %d - %d", "tulo_msg_cmn_init",
               static_cast<int>(cmn->port_low), static_cast<int>(cmn->port_high));
  *out = cmn;
  return 1;
}

int32_t tulo_msg_cmn_fin(tulo_msg_cmn_t* cmn) {
  if (cmn == nullptr) return 1;
  close_held(cmn, true);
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
  if (cmn->initialised == 0) fill_addresses(cmn);
  int32_t fd = cmn->fd[task_id].load();
  if (fd <= 0) {
    // Only after tulo_msg_fin gave the port up: bind it again.
    fd = tusock_local_create(&cmn->address[task_id]);
  }
  if (fd > 0) {
    dblog_printf(TAG, DBLOG_INFO, "tulo_msg_init: create socket fd[%d] task_id %d pid %d tid %d", fd,
                 static_cast<int>(task_id), static_cast<int>(getpid()), static_cast<int>(tulo_gettid()));
    tusock_set_bufsize(fd, static_cast<int32_t>(TULO_MSG_SOCKBUF_SIZE), static_cast<int32_t>(TULO_MSG_SOCKBUF_SIZE));
    tusock_set_blocking(fd, 0);
  } else {
    fd = -1;
  }
  cmn->fd[task_id].store(fd > 0 ? fd : 0);
  return fd;
}

int32_t tulo_msg_fin(tulo_msg_cmn_t* cmn, uint32_t task_id) {
  if (cmn == nullptr || task_id >= TULO_MSG_TASK_NUM) return -1;
  // Cleared so tulo_msg_cmn_fin cannot close the number again after the
  // system has reused it.
  int32_t fd = cmn->fd[task_id].exchange(0);
  if (fd <= 0) return 0;
  dblog_printf(TAG, DBLOG_INFO, "%s[%d]", "tulo_msg_fin", static_cast<int>(task_id));
  return tusock_local_close(fd);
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
  alignas(8) uint8_t buf[TULO_MSG_BUF_SIZE];
  const tulo_msg_hdr_t hdr{msgid, src, dst, size};
  memcpy(buf, &hdr, sizeof hdr);
  memcpy(buf + TULO_MSG_HDR_SIZE, payload, size);
  const size_t len = TULO_MSG_HDR_SIZE + size;
  const auto* to = reinterpret_cast<const sockaddr*>(&cmn->address[dst]);
  const socklen_t tolen = tusock_local_addrlen();

  if (sendto(fd, buf, len, MSG_DONTWAIT, to, tolen) >= 0) return 1;
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
    dblog_printf(TAG, DBLOG_WARNING, "tulo_msg_snd(): fd[%d] msg_queue is full -> send with BLOCKING", fd);
    dblog_printf(TAG, DBLOG_WARNING, "tulo_msg_snd(): fd[%d] src_task_id:0x%02lx dst_task_id:0x%02lx msg=%lx", fd, s,
                 d, m);
    tmv t0{}, t1{};
    tmv_get(&t0);
    ssize_t n = send_waiting(fd, buf, len, to, tolen);
    e = errno;
    tmv_get(&t1);
    int32_t diff_us = 0;
    if (tmv_sub_2usec(&t1, &t0, &diff_us) != 1) {
      dblog_printf(TAG, DBLOG_ERR, "tulo_msg_snd(): tmv_sub_2usec error -> diff_us = 0");
      diff_us = 0;
    }
    dblog_printf(TAG, DBLOG_WARNING,
                 "tulo_msg_snd(): fd[%d] BLOCKING released:e_time:%d(us) src_task_id:0x%02lx dst_task_id:0x%02lx msg=%lx",
                 fd, diff_us, s, d, m);
    if (n >= 0) return 1;
  } else {
    dblog_printf(TAG, DBLOG_ERR, "tulo_msg_snd(): fd[%d] src_task_id:0x%02lx dst_task_id:0x%02lx msg=%lx\n", fd, s, d,
                 m);
  }
  dblog_printf(TAG, DBLOG_ERR, "tulo_msg_snd(): sendto error: %d (%s)\n", e, tulo_strerror(e));
  return -2;
}

int32_t tulo_msg_recv_parse(const tulo_msg_cmn_t* cmn, int32_t fd, uint8_t* buf, uint32_t buf_size, uint32_t* msgid,
                            uint32_t* src, uint32_t* dst, uint8_t** payload, uint32_t* size, uint32_t* port_task) {
  if (cmn == nullptr || buf == nullptr || msgid == nullptr || src == nullptr || dst == nullptr || payload == nullptr ||
      size == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  if (buf_size < TULO_MSG_BUF_SIZE) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_msg_recv_parse:bufsize is too small:%d", static_cast<int>(buf_size));
    return -1;
  }
  sockaddr_storage from{};
  iovec iov{buf, TULO_MSG_BUF_SIZE};
  msghdr mh{};
  mh.msg_name = &from;
  mh.msg_namelen = sizeof from;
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
  if (!from_instance(cmn, from, mh.msg_namelen)) {
    // A local process may send anything at any rate: keep the log bounded.
    if (tulo_ratelimit_nth(&cmn->drop_rl, 100)) {
      const char* a = from.ss_family == AF_INET ? tusock_get_addrstr(reinterpret_cast<const sockaddr*>(&from)) : nullptr;
      int port = from.ss_family == AF_INET ? tusock_get_addrport(reinterpret_cast<const sockaddr*>(&from)) : -1;
      dblog_printf(TAG, DBLOG_ERR, "tulo_msg_recv_parse: drop message from %s:%d: not a task of ports %u - %u",
                   a != nullptr ? a : "?", port, cmn->port_low, cmn->port_high);
    }
    return -1;
  }
  // A datagram longer than the buffer was cut: refuse it rather than hand
  // out a part that might still agree with its size field.
  if ((mh.msg_flags & MSG_TRUNC) != 0) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_msg_parse: invalid message size %d", static_cast<int>(n));
    return -1;
  }
  const int32_t r = tulo_msg_parse(buf, static_cast<uint32_t>(n), msgid, src, dst, payload, size);
  if (r == 1 && port_task != nullptr) {
    *port_task = ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port) - cmn->port_low;
  }
  return r;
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
