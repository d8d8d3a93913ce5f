// Inter-task message transport: one datagram per message, a 16-byte header
// and 1 to 4096 payload bytes, between the tasks (threads) of one library
// instance. Log tag TU_MSG.
//
// Each task id with a task owns one AF_UNIX datagram socket pair, made
// with the instance's shared record: the task reads one end (fd[id]); every
// sender writes the other end (tx[id]), without waiting. A full queue
// gives EAGAIN; the sender then logs the "msg_queue is full" line, waits
// for room (poll for POLLOUT) and sends again, so no message is dropped
// and messages from one sender arrive in the order sent. A host thread
// waits at most TULO_MSG_HOST_WAIT_MS for room (less when its call's
// deadline comes first, tulo_msg_host_deadline), a task thread (one that
// made its endpoint, tulo_msg_task_thread) as long as the receiving task
// runs, except for its own queue: only it reads that one (a host callback
// it runs may call back into the library), so a full own queue fails the
// send at once, as does the full queue of a task that has ended.
//
// A host thread fills at most half of a task's queue (host_room): it waits
// for its share as for room. The tasks wait on each other without a bound
// and in a cycle (tuEncT's packet lists to tuCtrM, tuCtrM's answers to
// tuMain, tuMain's requests to tuEncT): a host that calls in faster than
// the tasks answer (Update after Update) would otherwise fill a queue of
// that cycle, and once each task of it waits for room in the next one's
// queue none reads its own again. What the tasks send each other is paced
// by what the host and the peer do, so the half left to them has room.
//
// Decision: the tasks do not talk over loopback UDP. A loopback port can
// be reached by every local process (several messages carry raw
// pointers, and a flood of foreign datagrams fills the queues), and on
// Linux a non-blocking send to a full UDP receive queue succeeds while the
// kernel drops the datagram: there is no back-pressure and messages are
// lost. A socket pair has no name, so only the instance can address it,
// and its queue pushes back on the sender. With no address there is no
// port range to choose, probe or retry, and instances cannot collide.
#pragma once

#include <atomic>
#include <cstdint>

#include "tulo_common_lin.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_util.h"

constexpr uint32_t TULO_MSG_TASK_NUM = 13;
constexpr uint32_t TULO_MSG_HDR_SIZE = 16;
constexpr uint32_t TULO_MSG_DATA_MAX = 4096;
constexpr uint32_t TULO_MSG_BUF_SIZE = TULO_MSG_HDR_SIZE + TULO_MSG_DATA_MAX;  // 4112
constexpr uint32_t TULO_MSG_SOCKBUF_SIZE = 0x69000;  // send buffer of a task's queue
constexpr int32_t TULO_MSG_HOST_WAIT_MS = 1000;     // a host thread's wait for room

// Task ids: the index into the shared record.
enum tulo_task_id_t : uint32_t {
  kiv_cnf = 0,    // library main thread; host threads send as it
  kiv_cod = 1,    // reserved
  kiv_fecc = 2,   // reserved
  tulo_base = 3,  // controller thread hosting the session
  tulo_ppr = 4,   // reserved
  tulo_1e = 5,    // encoder tasks of media index 0 to 3
  tulo_2e = 6,
  tulo_3e = 7,
  tulo_4e = 8,
  tulo_1d = 9,  // decoder slots; no decoder task exists
  tulo_2d = 10,
  tulo_3d = 11,
  tulo_4d = 12,
  TULO_TASK_INVALID = 255,
};

// Datagram header, host byte order. The payload follows directly.
struct tulo_msg_hdr_t {
  uint32_t msgid;
  uint32_t src_task_id;
  uint32_t dst_task_id;
  uint32_t size;  // payload bytes, 1 to 4096
};
static_assert(sizeof(tulo_msg_hdr_t) == TULO_MSG_HDR_SIZE);

// Common header at the start of most payloads; 0xFF means none. Bytes 0
// and 1 are the media word (type << 8 | index) in host order.
struct tusumsg_cmn_t {
  uint8_t media_index;
  uint8_t media_type;
  uint8_t conn_id;
  uint8_t stream_id;
};
static_assert(sizeof(tusumsg_cmn_t) == 4);

// The shared messaging record of one instance, made by the main thread
// before any task starts and freed after every task has ended. The pairs
// of the task ids that run tasks (0, 3, 5 to 8) exist from the start, so a
// message to a task that is still starting waits in its queue.
struct tulo_msg_cmn_t {
  std::atomic<int32_t> fd[TULO_MSG_TASK_NUM];  // the end the task reads; 0 none
  std::atomic<int32_t> tx[TULO_MSG_TASK_NUM];  // the end every sender writes; 0 none
  uint32_t initialised;                        // 1 once the record is made
  mutable tulo_ratelimit_t block_rl;           // "msg_queue is full" lines
  mutable std::atomic<uint64_t> waits;         // sends that found a queue full and waited
  mutable tulo_ratelimit_t refuse_rl;          // "not sent" lines of a full queue nobody reads
  std::atomic<bool> gone[TULO_MSG_TASK_NUM];   // the task has ended: nothing reads its queue
  int32_t host_room[TULO_MSG_TASK_NUM];        // bytes of the queue a host thread may fill; 0 no limit
};

// Creates the record and the socket pairs of the task ids that run tasks.
// port_begin and seed are not used (no ports). -1 when a pair cannot be
// made (no record, nothing left open).
[[nodiscard]] int32_t tulo_msg_cmn_init(uint32_t port_begin, tulo_msg_cmn_t** out, uint32_t seed);
// Closes every socket of the record and frees it; null is accepted. 1.
int32_t tulo_msg_cmn_fin(tulo_msg_cmn_t* cmn);

// The reading end of one task (the pair is made here for a reserved id).
// Descriptor, or -1. The calling thread becomes a task thread.
[[nodiscard]] int32_t tulo_msg_init(tulo_msg_cmn_t* cmn, uint32_t task_id);
// Closes one task's pair; messages to it are lost from then on. Not while
// another thread sends to it. 0 when the task has none, else the close
// result.
int32_t tulo_msg_fin(tulo_msg_cmn_t* cmn, uint32_t task_id);
// The task has ended (its endpoint is released, or for tuMain its loop has
// ended): nothing reads its queue any more, so a send that finds it full
// fails at once (-2) and one waiting for room gives up. The pair stays until the record goes;
// tulo_msg_init makes the id a running task again.
void tulo_msg_task_gone(tulo_msg_cmn_t* cmn, uint32_t task_id);

// Marks the calling thread as a task thread of an instance (its sends wait
// for room as long as it takes); tulo_msg_init does it.
void tulo_msg_task_thread();
// While it lives the calling thread sends as a host thread (room waited
// for at most TULO_MSG_HOST_WAIT_MS): held around a host callback, whose
// calls into a library instance may wait for a task that is itself inside
// a callback calling back.
class tulo_msg_host_scope {
 public:
  tulo_msg_host_scope();
  ~tulo_msg_host_scope();
  tulo_msg_host_scope(const tulo_msg_host_scope&) = delete;
  tulo_msg_host_scope& operator=(const tulo_msg_host_scope&) = delete;

 private:
  bool was_task_;
};

// While it lives, the calling host thread's waits for room end by
// `until` (library clock) when that comes before their own bound: a host
// call with one deadline for all its waits (Update). Null: no deadline. A
// task thread's waits are not touched.
class tulo_msg_host_deadline {
 public:
  explicit tulo_msg_host_deadline(const tmv* until);
  ~tulo_msg_host_deadline();
  tulo_msg_host_deadline(const tulo_msg_host_deadline&) = delete;
  tulo_msg_host_deadline& operator=(const tulo_msg_host_deadline&) = delete;

 private:
  const tmv* was_;
};

// Sends one message to task dst (fd names the sender in log lines only).
// 1 sent, or lost for a task id without a pair (a decoder slot); -1
// refused (destination or size), nothing sent; -2 the socket failed, a
// host thread found no room within TULO_MSG_HOST_WAIT_MS (or by its
// deadline, tulo_msg_host_deadline), or the queue is full and is this thread's own or that of a task that has ended. Any
// thread may send to any task.
[[nodiscard]] int32_t tulo_msg_send(const tulo_msg_cmn_t* cmn, int32_t fd, uint32_t src, uint32_t dst, uint32_t msgid,
                                    const void* payload, uint32_t size);

// Receives one datagram into buf (at least 4112 bytes) and splits it; the
// payload pointer is buf + 16, valid until the next receive into buf.
// -1 (the datagram consumed and dropped) for a receive error or a bad
// size. Only the instance's own threads can write to fd, so *src is the
// sending task as it states itself.
[[nodiscard]] int32_t tulo_msg_recv_parse(const tulo_msg_cmn_t* cmn, int32_t fd, uint8_t* buf, uint32_t buf_size,
                                          uint32_t* msgid, uint32_t* src, uint32_t* dst, uint8_t** payload,
                                          uint32_t* size);
// The split of a datagram already in memory.
[[nodiscard]] int32_t tulo_msg_parse(uint8_t* data, uint32_t len, uint32_t* msgid, uint32_t* src, uint32_t* dst,
                                     uint8_t** payload, uint32_t* size);

// Fills a tusumsg_cmn_t at hdr (msgid is context only).
int32_t tulo_msg_set_tulomsg_cmn(void* hdr, uint32_t msgid, uint16_t media_word, uint8_t conn_id, uint8_t stream_id);
// The common header at the payload start, when the payload holds one.
[[nodiscard]] int32_t tulo_msg_get_tulomsg_cmn(tusumsg_cmn_t** out, uint32_t msgid, uint8_t* payload, uint32_t size);
