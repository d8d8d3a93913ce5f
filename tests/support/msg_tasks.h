// One instance's messaging with an endpoint for every task, for tests that
// send control messages through real loopback sockets and read them back
// at the destination; and a payload image built from byte offsets, to
// compare a received payload with the layout its table gives.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tulo/runtime/tulo_msg_api.h"

struct test_msg_tasks {
  tulo_msg_cmn_t* cmn = nullptr;
  uint32_t dec_map[TULO_DEC_MAP_NUM] = {};  // all zero: every decoder slot is task 9
  tulo_msg_api_t* api[TULO_MSG_TASK_NUM] = {};

  test_msg_tasks();
  ~test_msg_tasks();
  test_msg_tasks(const test_msg_tasks&) = delete;
  test_msg_tasks& operator=(const test_msg_tasks&) = delete;
  bool ok() const;

  // One received message.
  struct msg {
    int32_t result = 0;  // of the receive; 0 when nothing arrived within a second
    uint32_t msgid = 0, src = 0, dst = 0, size = 0;
    std::vector<uint8_t> payload;
  };
  msg recv(uint32_t task);
  // Sends a marker message to `task` from the main task and receives from
  // `task` until it arrives: true when nothing else was queued before it.
  bool nothing_queued(uint32_t task);
};

// Expected payload bytes, little-endian (host order) writers at offsets
// and regions whose content the test cannot know (times).
struct test_payload {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, size_t>> unknown;  // offset, length
  explicit test_payload(size_t n) : bytes(n, 0) {}
  test_payload& u8(size_t o, uint8_t v);
  test_payload& u16(size_t o, uint16_t v);
  test_payload& u32(size_t o, uint32_t v);
  test_payload& u64(size_t o, uint64_t v);
  test_payload& f64(size_t o, double v);
  test_payload& raw(size_t o, const void* p, size_t n);
  test_payload& text(size_t o, const std::string& s) { return raw(o, s.data(), s.size()); }
  test_payload& hdr(uint8_t index, uint8_t type, uint8_t cid, uint8_t sid);
  test_payload& any(size_t o, size_t n);
  // Empty when `got` matches; else the first differing offsets.
  std::string diff(const std::vector<uint8_t>& got) const;
};

// A table of senders and the message each must put on the wire: every row
// is sent from one task's endpoint and read back at its destination.
struct test_send_table {
  struct row {
    const char* name;
    std::function<int32_t(const tulo_msg_api_t*)> send;
    uint32_t msgid;
    uint32_t dst;
    test_payload want;
  };
  std::vector<row> rows;
  void add(const char* name, std::function<int32_t(const tulo_msg_api_t*)> send, uint32_t msgid, uint32_t dst,
           test_payload want) {
    rows.push_back(row{name, std::move(send), msgid, dst, std::move(want)});
  }
  // Sends every row from `from` and checks the result, id, source,
  // destination, every payload byte and the message catalogue; `more` sees
  // each received message for checks of its own.
  void check(test_msg_tasks& t, uint32_t from,
             const std::function<void(const row&, const test_msg_tasks::msg&)>& more = nullptr);
};
