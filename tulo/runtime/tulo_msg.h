// Inter-task message transport: one UDP datagram on the loopback interface
// per message, a 16-byte header and 1 to 4096 payload bytes, between the
// tasks (threads) of one library instance. Each task id owns the port
// port_low + id of a 13-port range. Log tag TU_MSG.
//
// The instance binds all 13 ports when it creates its shared record and
// holds them until tulo_msg_cmn_fin: a task takes over its port's socket,
// the ports no task uses stay bound, and a task accepts a datagram only from
// 127.0.0.1 at a port that this instance holds. Several messages carry raw
// pointers, so no other process may be able to speak for a task.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "tulo_common_lin.h"
#include "tulo/runtime/tulo_util.h"

constexpr uint32_t TULO_MSG_TASK_NUM = 13;
constexpr uint32_t TULO_MSG_HDR_SIZE = 16;
constexpr uint32_t TULO_MSG_DATA_MAX = 4096;
constexpr uint32_t TULO_MSG_BUF_SIZE = TULO_MSG_HDR_SIZE + TULO_MSG_DATA_MAX;  // 4112
constexpr uint32_t TULO_MSG_SOCKBUF_SIZE = 0x69000;
constexpr uint32_t TULO_MSG_PORT_DEFAULT = 43000;

// Task ids: the index into the shared record and the port offset.
enum tulo_task_id_t : uint32_t {
  kiv_cnf = 0,    // library main thread; host threads send through its socket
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
// before any task starts. After that each task writes only its own fd slot;
// every task reads the addresses and (for the source check) the slots.
struct tulo_msg_cmn_t {
  sockaddr_storage address[TULO_MSG_TASK_NUM];  // 127.0.0.1 : port_low + id
  std::atomic<int32_t> fd[TULO_MSG_TASK_NUM];   // held socket of each port; 0 none
  uint32_t initialised;                         // 1 once the addresses are filled
  uint32_t port_low;
  uint32_t port_high;  // port_low + 12
  mutable tulo_ratelimit_t drop_rl;  // lines for datagrams from outside the instance
};

// Base of the range: port_begin, or seed mod 55000 + 10000 for port_begin 0.
uint32_t tulo_msg_cmn_port_base(uint32_t port_begin, uint32_t seed);

// Creates the record and binds the 13 ports of the range. -1 when any port
// is taken (no record, nothing left open): the caller retries with base 0
// and a fresh seed.
int32_t tulo_msg_cmn_init(uint32_t port_begin, tulo_msg_cmn_t** out, uint32_t seed);
// Closes every socket of the record and frees it; null is accepted. 1.
int32_t tulo_msg_cmn_fin(tulo_msg_cmn_t* cmn);

// The socket of one task (taken over from the record, configured with
// 0x69000-byte buffers and non-blocking). Descriptor, or -1.
int32_t tulo_msg_init(tulo_msg_cmn_t* cmn, uint32_t task_id);
// Closes one task's socket; its port then no longer counts as the
// instance's. 0 when the task has none, else the close result.
int32_t tulo_msg_fin(tulo_msg_cmn_t* cmn, uint32_t task_id);

// Sends one message from `fd`. 1 sent; -1 refused (destination or size),
// nothing sent; -2 the socket failed. Waits for socket-buffer space when the
// buffer is full. Any thread may send through any task's socket.
int32_t tulo_msg_send(const tulo_msg_cmn_t* cmn, int32_t fd, uint32_t src, uint32_t dst, uint32_t msgid,
                      const void* payload, uint32_t size);

// Receives one datagram into buf (at least 4112 bytes) and splits it; the
// payload pointer is buf + 16, valid until the next receive into buf.
// -1 (the datagram consumed and dropped) for a receive error, a source
// outside the instance, or a bad size. *src is the header's word, which any
// sending task may fill freely; *port_task (when given) is the task whose
// port the datagram came from.
int32_t tulo_msg_recv_parse(const tulo_msg_cmn_t* cmn, int32_t fd, uint8_t* buf, uint32_t buf_size, uint32_t* msgid,
                            uint32_t* src, uint32_t* dst, uint8_t** payload, uint32_t* size,
                            uint32_t* port_task = nullptr);
// The split of a datagram already in memory.
int32_t tulo_msg_parse(uint8_t* data, uint32_t len, uint32_t* msgid, uint32_t* src, uint32_t* dst, uint8_t** payload,
                       uint32_t* size);

// Fills a tusumsg_cmn_t at hdr (msgid is context only).
int32_t tulo_msg_set_tulomsg_cmn(void* hdr, uint32_t msgid, uint16_t media_word, uint8_t conn_id, uint8_t stream_id);
// The common header at the payload start, when the payload holds one.
int32_t tulo_msg_get_tulomsg_cmn(tusumsg_cmn_t** out, uint32_t msgid, uint8_t* payload, uint32_t size);
