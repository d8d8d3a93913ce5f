/*
 * Opens a messaging endpoint per task on one shared record, and checks messages by sending them
 * from one endpoint and receiving them at another. test_send_table::check ties the parts together:
 * it sends a row, takes the message with recv and compares its payload with the expected image
 * through diff. A test should ask ok() first, because the constructor can leave endpoints null.
 */
#include "support/msg_tasks.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/fds.h"
#include "support/msg_fixture.h"
#include "tulo/control/tulo_msgid.h"

test_msg_tasks::test_msg_tasks() {
  cmn = test_msg_cmn_new();
  if (cmn == nullptr) return;
  for (uint32_t t = 0; t < TULO_MSG_TASK_NUM; t++) EXPECT_EQ(tulo_msg_api_init(t, nullptr, &api[t], cmn, dec_map), 1);
}

test_msg_tasks::~test_msg_tasks() {
  // Endpoints go before the record they were opened on.
  for (tulo_msg_api_t* a : api) tulo_msg_api_fin(a);
  tulo_msg_cmn_fin(cmn);
}

bool test_msg_tasks::ok() const {
  if (cmn == nullptr) return false;
  for (const tulo_msg_api_t* a : api)
    if (a == nullptr) return false;
  return true;
}

test_msg_tasks::msg test_msg_tasks::recv(uint32_t task) {
  msg m;
  // Waiting first bounds the call: when nothing arrives, the message returns with result still 0.
  if (!test_wait_readable(api[task]->fd)) return m;
  uint8_t buf[TULO_MSG_BUF_SIZE];
  uint8_t* payload = nullptr;
  m.result = tulo_msg_api_recv_parse(api[task], buf, sizeof buf, &m.msgid, &m.src, &m.dst, &payload, &m.size);
  // The bytes are copied out before buf goes out of scope, and only after a successful receive.
  if (m.result == 1) m.payload.assign(payload, payload + m.size);
  return m;
}

bool test_msg_tasks::nothing_queued(uint32_t task) {
  constexpr uint32_t marker = 0x7e57e57e;
  const uint8_t one = 1;
  if (tulo_msg_api_send(api[kiv_cnf], kiv_cnf, task, marker, &one, 1) != 1) return false;
  // One message is taken. If another was queued ahead of the marker, that one is consumed and the
  // marker stays in the queue.
  msg m = recv(task);
  return m.result == 1 && m.msgid == marker;
}

test_payload& test_payload::u8(size_t o, uint8_t v) { return raw(o, &v, 1); }
test_payload& test_payload::u16(size_t o, uint16_t v) { return raw(o, &v, 2); }
test_payload& test_payload::u32(size_t o, uint32_t v) { return raw(o, &v, 4); }
test_payload& test_payload::u64(size_t o, uint64_t v) { return raw(o, &v, 8); }
test_payload& test_payload::f64(size_t o, double v) { return raw(o, &v, 8); }

test_payload& test_payload::raw(size_t o, const void* p, size_t n) {
  // A write that would pass the end is dropped whole: u32 at offset 6 of an 8-byte payload changes
  // nothing. The payload keeps the size it was built with.
  if (o + n <= bytes.size() && n > 0) memcpy(bytes.data() + o, p, n);
  return *this;
}

test_payload& test_payload::hdr(uint8_t index, uint8_t type, uint8_t cid, uint8_t sid) {
  return u8(0, index).u8(1, type).u8(2, cid).u8(3, sid);
}

test_payload& test_payload::any(size_t o, size_t n) {
  unknown.emplace_back(o, n);
  return *this;
}

std::string test_payload::diff(const std::vector<uint8_t>& got) const {
  if (got.size() != bytes.size())
    return "size " + std::to_string(got.size()) + " instead of " + std::to_string(bytes.size());
  std::string out;
  // At most eight differing bytes are listed, to keep the failure message short.
  int shown = 0;
  for (size_t i = 0; i < bytes.size() && shown < 8; i++) {
    bool skip = false;
    // A region covers o up to but not including o + n, so any(4, 8) leaves bytes 4 to 11
    // uncompared.
    for (const auto& [o, n] : unknown) skip = skip || (i >= o && i < o + n);
    if (skip || got[i] == bytes[i]) continue;
    char line[64];
    snprintf(line, sizeof line, "[%zu] %02x != %02x; ", i, got[i], bytes[i]);
    out += line;
    shown++;
  }
  return out;
}

void test_send_table::check(test_msg_tasks& t, uint32_t from,
                            const std::function<void(const row&, const test_msg_tasks::msg&)>& more) {
  for (auto& c : rows) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT returns from check, so later rows are not sent. The EXPECTs below let the
    // remaining rows run.
    ASSERT_EQ(c.send(t.api[from]), 1);
    auto m = t.recv(c.dst);
    ASSERT_EQ(m.result, 1);
    EXPECT_EQ(m.msgid, c.msgid);
    EXPECT_EQ(m.src, from) << "the sender's own task";
    EXPECT_EQ(m.dst, c.dst);
    EXPECT_EQ(c.want.diff(m.payload), "");
    EXPECT_EQ(tulo_msgid_check("TEST", m.msgid, m.src, m.dst, m.size), 1) << "the catalogue agrees with the sender";
    if (more) more(c, m);
  }
}
