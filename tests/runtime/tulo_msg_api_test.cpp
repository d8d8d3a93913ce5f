// label: threads
#include "tulo/runtime/tulo_msg_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/fds.h"
#include "support/msg_fixture.h"

using ::testing::HasSubstr;

namespace {

// One instance with the main task (0) and the controller task (3), each
// with its own pool, as the two threads would hold them.
struct Tasks {
  tulo_msg_cmn_t* cmn = test_msg_cmn_new();
  uint32_t dec_map[TULO_DEC_MAP_NUM] = {};
  tulo_ev_t* pool0 = nullptr;
  tulo_ev_t* pool3 = nullptr;
  tulo_msg_api_t* main = nullptr;
  tulo_msg_api_t* ctrl = nullptr;
  Tasks() {
    EXPECT_NE(cmn, nullptr);
    EXPECT_EQ(tulo_ev_init(&pool0), 1);
    EXPECT_EQ(tulo_ev_init(&pool3), 1);
    EXPECT_EQ(tulo_msg_api_init(kiv_cnf, pool0, &main, cmn, dec_map), 1);
    EXPECT_EQ(tulo_msg_api_init(tulo_base, pool3, &ctrl, cmn, dec_map), 1);
  }
  // The endpoints end before the pools, because ending one hands the blocks of its registrations
  // back to its pool. The shared record goes after them too, as it owns the sockets they use.
  ~Tasks() {
    tulo_msg_api_fin(main);
    tulo_msg_api_fin(ctrl);
    tulo_msg_cmn_fin(cmn);
    tulo_ev_fin(pool0);
    tulo_ev_fin(pool3);
  }
  // The controller's queue event for its readable descriptor.
  int32_t deliver() {
    // -99 means that no message arrived; it differs from the results the tests expect of a
    // dispatch (1, 0, -1, -2), so a timeout cannot pass for one of them.
    if (!test_wait_readable(ctrl->fd)) return -99;
    tulo_ev_obj_t ev{};
    tulo_obj_t module{ctrl, sizeof(tulo_msg_api_t)};
    tulo_obj_t none{nullptr, 0};
    tulo_ev_set_event(&ev, tulo_msg_api_rcv_callback, &module, &none);
    return tulo_ev_dispatch(&ev);
  }
};

int32_t noop_event(tulo_ev_obj_t*) { return 1; }

// cids lists the pool blocks the event reserved. A successful registration takes them over and
// they are released with the entry; after a refusal they are still the caller's, so they are
// released here.
int32_t register_msg(tulo_msg_api_t* api, tulo_ev_t* pool, uint32_t msgid) {
  tulo_msg_api_ev ev{};
  tulo_ev_cidlist_t cids{};
  tulo_obj_t module{nullptr, 0}, user{nullptr, 0};
  if (tulo_msg_api_ev_set_event(pool, &ev, msgid, noop_event, &module, &user, &cids) != 1) return -1;
  int32_t r = tulo_msg_api_register_callback_ev(api, &ev, &cids);
  if (r != 1) tulo_ev_pbuf_cidlist_release(pool, &cids);
  return r;
}

TEST(MsgApiInit, EndpointTakesTheTaskSocket) {
  tulo_msg_cmn_t* cmn = test_msg_cmn_new();
  ASSERT_NE(cmn, nullptr);
  // Counted after the record has opened its sockets, so the later comparison covers only what the
  // endpoint itself opens or closes.
  int before = test_open_fd_count();
  tulo_msg_api_t* api = nullptr;
  ASSERT_EQ(tulo_msg_api_init(tulo_1e, nullptr, &api, cmn, nullptr), 1);
  EXPECT_EQ(tulo_msg_api_get_fd(api), cmn->fd[tulo_1e]);
  EXPECT_EQ(api->task_id, 5u);
  EXPECT_EQ(api->highest, 0);
  EXPECT_EQ(tulo_msg_api_fin(api), 1);
  EXPECT_EQ(test_open_fd_count(), before) << "the socket stays with the record";
  EXPECT_GT(cmn->fd[tulo_1e], 0);

  // A marker address that is only compared, never followed: a refused init has to leave the
  // caller's pointer as it was.
  tulo_msg_api_t* untouched = reinterpret_cast<tulo_msg_api_t*>(0x1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_msg_api_init(13, nullptr, &untouched, cmn, nullptr), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(untouched, reinterpret_cast<tulo_msg_api_t*>(0x1));
  EXPECT_EQ(tulo_msg_api_get_fd(nullptr), -1);
  tulo_msg_cmn_fin(cmn);
}

TEST(MsgApiTaskIds, Table) {
  uint32_t map[TULO_DEC_MAP_NUM] = {};
  EXPECT_EQ(tulo_msg_api_get_base_taskid(), 3u);
  EXPECT_EQ(tulo_msg_api_get_invalid_taskid(), 255u);
  // Encoder ids are 5 plus the index. Decoder ids are 9 plus the map's value for the index: the
  // zeroed map gives 9 for index 2, and storing 3 there gives 12. Index 4 is out of range and
  // yields 255, the invalid id.
  EXPECT_EQ(tulo_msg_api_get_enc_taskid(0), 5u);
  EXPECT_EQ(tulo_msg_api_get_enc_taskid(3), 8u);
  EXPECT_EQ(tulo_msg_api_get_dec_taskid(2, map), 9u);
  EXPECT_EQ(tulo_msg_api_set_dec_taskid(2, 3, map), 1);
  EXPECT_EQ(tulo_msg_api_get_dec_taskid(2, map), 12u);
  EXPECT_EQ(tulo_msg_api_get_dec_taskid(4, map), 255u);
  EXPECT_EQ(tulo_msg_api_set_dec_taskid(4, 0, map), -1);
  EXPECT_EQ(tulo_msg_api_get_dec_taskid(0, nullptr), 255u);
}

// 49 entries; once index 48 is used nothing more registers, even into a
// lower free entry, until index 48 is free again.
TEST(MsgApiRegistry, CapacityRules) {
  Tasks t;
  for (uint32_t i = 0; i < 49; i++) ASSERT_EQ(register_msg(t.ctrl, t.pool3, 0x30000 + i + 1), 1) << i;
  EXPECT_EQ(t.ctrl->highest, 48);
  testing::internal::CaptureStderr();
  EXPECT_EQ(register_msg(t.ctrl, t.pool3, 0x31000), -1);
  // The 48 in the message is the last index, not the number of entries, which is 49.
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("msg_evlist(48) is already full"));

  // Entry 5 is free now, yet registering still fails, because the refusal depends on highest being
  // 48 and not on a search for a gap.
  EXPECT_EQ(tulo_msg_api_unregister_callback_ev(t.ctrl, t.ctrl->msg_evlist[5].msgid), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(register_msg(t.ctrl, t.pool3, 0x31000), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("already full"));

  EXPECT_EQ(tulo_msg_api_unregister_callback_ev(t.ctrl, t.ctrl->msg_evlist[48].msgid), 1);
  EXPECT_EQ(t.ctrl->highest, 47);
  // With highest down to 47 the search runs again and takes the lowest free entry, 5. As that lies
  // below 47, highest does not move.
  EXPECT_EQ(register_msg(t.ctrl, t.pool3, 0x31000), 1);
  EXPECT_EQ(t.ctrl->msg_evlist[5].msgid, 0x31000u);
  EXPECT_EQ(t.ctrl->highest, 47);
}

TEST(MsgApiRegistry, UnregisterLowersHighest) {
  Tasks t;
  for (uint32_t id : {0x1u, 0x2u, 0x3u}) ASSERT_EQ(register_msg(t.ctrl, t.pool3, id), 1);
  ASSERT_EQ(tulo_msg_api_unregister_callback_ev(t.ctrl, 0x2), 1);
  // Freeing the middle entry leaves highest at 2. Freeing entry 2 then moves it past the gap at 1
  // down to 0, which is still in use. A new endpoint starts at 0 too, so highest alone does not
  // tell an empty table from one entry.
  EXPECT_EQ(t.ctrl->highest, 2);
  ASSERT_EQ(tulo_msg_api_unregister_callback_ev(t.ctrl, 0x3), 1);
  EXPECT_EQ(t.ctrl->highest, 0);
  // Removing an id that is not registered counts as success; id 0 does as well, but leaves a
  // message.
  EXPECT_EQ(tulo_msg_api_unregister_callback_ev(t.ctrl, 0x77), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_msg_api_unregister_callback_ev(t.ctrl, 0), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tulo_msg_api_unregister_callback_ev: msgid is 0"));
  ASSERT_EQ(tulo_msg_api_unregister_callback_ev(t.ctrl, 0x1), 1);
  EXPECT_EQ(t.pool3->reserved, 0u) << "every entry released its parameter block";
}

TEST(MsgApiRegistry, SameIdTwiceKeepsOneEntryWithTheSecondEvent) {
  Tasks t;
  ASSERT_EQ(register_msg(t.ctrl, t.pool3, 0x40001), 1);
  uint32_t one = t.pool3->reserved;
  tulo_msg_api_ev ev{};
  tulo_ev_cidlist_t cids{};
  // The first registration had a null module, so finding the address of marker in the entry proves
  // that the second event replaced it.
  int marker = 0;
  tulo_obj_t module{&marker, sizeof marker}, user{nullptr, 0};
  ASSERT_EQ(tulo_msg_api_ev_set_event(t.pool3, &ev, 0x40001, noop_event, &module, &user, &cids), 1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(tulo_msg_api_register_callback_ev(t.ctrl, &ev, &cids), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("ent:0 msgid:0x40001 is already registered. -> overwrite."));
  int n = 0;
  for (const tulo_msg_ev_ent_t& e : t.ctrl->msg_evlist) n += e.msgid == 0x40001;
  EXPECT_EQ(n, 1);
  EXPECT_EQ(t.ctrl->msg_evlist[0].event.module.ptr, &marker);
  EXPECT_EQ(t.pool3->reserved, one) << "the first registration's block was released";
}

TEST(MsgApiRegistry, RefusesIdZeroAndWrongParameterBlock) {
  Tasks t;
  tulo_msg_api_ev ev{};
  tulo_ev_cidlist_t cids{};
  tulo_obj_t none{nullptr, 0};
  // Building an event with id 0 works; only registering refuses it, since a msgid of 0 marks a
  // free entry in the table.
  ASSERT_EQ(tulo_msg_api_ev_set_event(t.pool3, &ev, 0, noop_event, &none, &none, &cids), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_msg_api_register_callback_ev(t.ctrl, &ev, &cids), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("msgid is 0"));
  ev.msgid = 0x40002;
  // The parameter block is recognised by its size, 48 bytes, so 40 is refused even though the
  // pointer is still the right one.
  ev.event.prms.size = 40;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_msg_api_register_callback_ev(t.ctrl, &ev, &cids), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("prms should be tulo_msg_api_prms_t"));
  EXPECT_EQ(t.ctrl->msg_evlist[0].msgid, 0u);
  // Both registrations were refused, so the blocks never passed to the table and have to be given
  // back here.
  tulo_ev_pbuf_cidlist_release(t.pool3, &cids);
}

struct HandlerLog {
  int calls = 0;
  tulo_obj_t arg{};
  tulo_msg_info_t info{};
  int32_t result = 1;
};
// The handler is a plain function, so its results go through this global. Each test that checks it
// resets it first, which also sets result back to 1.
HandlerLog g_h;

int32_t handler(tulo_obj_t* arg, tulo_obj_t* prms) {
  g_h.calls++;
  g_h.arg = *arg;
  EXPECT_EQ(prms->size, sizeof(tulo_msg_info_t));
  // The record is copied so that the test can check it after the dispatch; its data member still
  // points into the endpoint's receive buffer.
  memcpy(&g_h.info, prms->ptr, sizeof g_h.info);
  return g_h.result;
}

// prms stays empty because the wrapper supplies it: at dispatch the handler finds a
// tulo_msg_info_t there, and setting one beforehand is refused.
int32_t wrap_handler(Tasks& t, uint32_t msgid, void* arg_ptr) {
  tulo_msg_api_ev ev{};
  tulo_ev_cidlist_t cids{};
  tulo_obj_t arg{arg_ptr, 64}, prms{nullptr, 0};
  if (tulo_msg_api_ev_norm_cb_set_event(t.pool3, &ev, msgid, handler, &arg, &prms, &cids) != 1) return -1;
  EXPECT_EQ(cids.count, 2u) << "wrapper record and parameter block";
  return tulo_msg_api_register_callback_ev(t.ctrl, &ev, &cids);
}

TEST(MsgApiDispatch, PlainHandlerSeesTheMessage) {
  Tasks t;
  g_h = {};
  int session = 0;
  ASSERT_EQ(wrap_handler(t, 0x40001, &session), 1);
  std::vector<uint8_t> payload(4096, 0x3C);
  ASSERT_EQ(tulo_msg_api_send2(t.main, tulo_base, 0x40001, payload.data(), 4096), 1);
  EXPECT_EQ(t.deliver(), 1);
  EXPECT_EQ(g_h.calls, 1);
  EXPECT_EQ(g_h.arg.ptr, &session);
  EXPECT_EQ(g_h.info.msgid, 0x40001u);
  EXPECT_EQ(g_h.info.src_task_id, 0u);
  EXPECT_EQ(g_h.info.dst_task_id, 3u);
  // The payload is not copied: data points into the receive buffer, just past the 16 bytes that
  // come before it.
  EXPECT_EQ(g_h.info.data, t.ctrl->rx_buf + 16);
  EXPECT_EQ(g_h.info.size, 4096u);
  EXPECT_EQ(t.ctrl->msgid, 0x40001u);
  EXPECT_EQ(t.ctrl->size, 4096u);
}

TEST(MsgApiDispatch, HandlerResults) {
  struct Case {
    int32_t handler, callback;
    // Only -1 is turned into 1 and logged; 0 and -2 pass through unchanged and unlogged. The check
    // below compares both ways, so an unwanted message fails as well.
    bool logged;
  } cases[] = {{1, 1, false}, {-1, 1, true}, {0, 0, false}, {-2, -2, false}};
  Tasks t;
  ASSERT_EQ(wrap_handler(t, 0x40003, nullptr), 1);
  uint8_t one = 7;
  for (const Case& c : cases) {
    g_h = {};
    g_h.result = c.handler;
    // tulo_msg_api_send takes the source id as an argument, so the log must name 11 although the
    // endpoint belongs to task 0. send2 gives the endpoint's own id.
    ASSERT_EQ(tulo_msg_api_send(t.main, 11, tulo_base, 0x40003, &one, 1), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(t.deliver(), c.callback) << c.handler;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Failed to dispatch message event. msgid 40003 src_taskid 11 dst_taskid 3") !=
                  std::string::npos,
              c.logged)
        << err;
    EXPECT_EQ(g_h.calls, 1);
  }
}

TEST(MsgApiDispatch, UnregisteredIdDroppedSilently) {
  Tasks t;
  g_h = {};
  ASSERT_EQ(wrap_handler(t, 0x40001, nullptr), 1);
  uint8_t one = 1;
  ASSERT_EQ(tulo_msg_api_send2(t.main, tulo_base, 0x40009, &one, 1), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(t.deliver(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(g_h.calls, 0);
}

TEST(MsgApiDispatch, ReceiveFailureIsReported) {
  Tasks t;
  // Written straight to the controller's sending socket, since the send functions would add the 16
  // leading bytes; 15 is one too few to parse.
  uint8_t bad[15] = {};
  ASSERT_EQ(send(t.cmn->tx[3], bad, sizeof bad, 0), 15);
  testing::internal::CaptureStderr();
  EXPECT_EQ(t.deliver(), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tulo_msg_api_rcv_callback[3]: tulo_msg_rcv_parse error"));
}

TEST(MsgApiEvents, WrapperRefusesPrmsWithoutReserving) {
  Tasks t;
  tulo_msg_api_ev ev{};
  tulo_ev_cidlist_t cids{};
  int x = 0;
  tulo_obj_t arg{nullptr, 0}, prms{&x, 4};
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_msg_api_ev_norm_cb_set_event(t.pool3, &ev, 0x40001, handler, &arg, &prms, &cids), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("should not set prms"));
  // The refusal comes before anything is taken from the pool, so the caller has nothing to
  // release.
  EXPECT_EQ(t.pool3->reserved, 0u);
  EXPECT_EQ(cids.count, 0u);
  testing::internal::CaptureStderr();
  // The wrapper insists on a list for its block ids, whereas tulo_msg_api_ev_set_event accepts a
  // null one and leaves its block untracked.
  EXPECT_EQ(tulo_msg_api_ev_norm_cb_set_event(t.pool3, &ev, 0x40001, handler, &arg, &arg, nullptr), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("obj is NULL"));
}

TEST(MsgApiEvents, UserDataAndAccessors) {
  Tasks t;
  tulo_msg_api_ev ev{};
  int u = 0;
  tulo_obj_t none{nullptr, 0}, user{&u, 4};
  ASSERT_EQ(tulo_msg_api_ev_set_event(t.pool3, &ev, 0x50001, noop_event, &none, &user, nullptr), 1);
  EXPECT_EQ(ev.msgid, 0x50001u);
  EXPECT_EQ(ev.event.prms.size, 48u);
  tulo_obj_t* got = nullptr;
  ASSERT_EQ(tulo_msg_api_ev_get_user(&ev.event, &got), 1);
  EXPECT_EQ(got->ptr, &u);
  tulo_msg_api_prms_t* block = nullptr;
  ASSERT_EQ(tulo_msg_api_ev_get_prms(&ev.event, &block), 1);
  EXPECT_EQ(static_cast<void*>(block), ev.event.prms.ptr);
  EXPECT_EQ(t.pool3->reserved, 2u) << "tracked by nobody: stays until the pool ends";
}

TEST(MsgApiEvents, FinReleasesEveryRegistration) {
  Tasks t;
  for (uint32_t id = 1; id <= 5; id++) ASSERT_EQ(wrap_handler(t, id, nullptr), 1);
  // Three units for each of the five registrations. A plain event takes two, so the wrapper record
  // adds one; reserved is therefore not a count of block ids, of which wrap_handler sees two.
  EXPECT_EQ(t.pool3->reserved, 15u);
  tulo_msg_api_fin(t.ctrl);
  // Cleared so that the destructor of Tasks does not end the same endpoint twice.
  t.ctrl = nullptr;
  EXPECT_EQ(t.pool3->reserved, 0u);
}

TEST(MsgApiPolling, RecvParseThroughTheEndpoint) {
  Tasks t;
  uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(tulo_msg_api_send2(t.ctrl, kiv_cnf, 0x20001, payload, 8), 1);
  ASSERT_TRUE(test_wait_readable(t.main->fd));
  alignas(8) uint8_t buf[TULO_MSG_BUF_SIZE];
  uint32_t msgid = 0, src = 0, dst = 0, size = 0;
  uint8_t* p = nullptr;
  ASSERT_EQ(tulo_msg_api_recv_parse(t.main, buf, sizeof buf, &msgid, &src, &dst, &p, &size), 1);
  EXPECT_EQ(src, 3u);
  EXPECT_EQ(dst, 0u);
  EXPECT_EQ(memcmp(p, payload, 8), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_msg_api_recv_parse(nullptr, buf, sizeof buf, &msgid, &src, &dst, &p, &size), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tulo_msg_api_recv_parse: msg_api is NULL"));
}

// Several host threads send through the main task's endpoint at once; every
// message reaches the controller once, intact. (Kept below what a receive
// buffer of the default system limit holds, so nothing is dropped.)
TEST(MsgApiThreads, ConcurrentSendersThroughOneEndpoint) {
  Tasks t;
  constexpr int PER_THREAD = 100, THREADS = 3;
  std::atomic<int> failures{0};
  auto sender = [&](uint32_t tag) {
    for (int i = 0; i < PER_THREAD; i++) {
      uint32_t body[16];
      // All 16 words carry the same value, the sender's tag above its message number, so a message
      // mixed from two senders shows up as unequal words. Number 5 of sender 2 is 0x20005.
      for (uint32_t& w : body) w = tag << 16 | static_cast<uint32_t>(i);
      if (tulo_msg_api_send2(t.main, tulo_base, 0x40001, body, sizeof body) != 1) failures++;
    }
  };
  std::vector<std::thread> threads;
  for (uint32_t k = 0; k < THREADS; k++) threads.emplace_back(sender, k + 1);
  // Tags run from 1 to 3, so the array has one slot more than there are senders and slot 0 stays
  // unused.
  int got[THREADS + 1] = {};
  int received = 0;
  alignas(8) uint8_t buf[TULO_MSG_BUF_SIZE];
  // Receiving goes on while the senders run, which keeps the socket's buffer from filling. If a
  // message is lost the wait times out, and the counts below fail instead of the test hanging.
  while (received < PER_THREAD * THREADS && test_wait_readable(t.ctrl->fd, 2000)) {
    uint32_t msgid = 0, src = 0, dst = 0, size = 0;
    uint8_t* p = nullptr;
    ASSERT_EQ(tulo_msg_api_recv_parse(t.ctrl, buf, sizeof buf, &msgid, &src, &dst, &p, &size), 1);
    ASSERT_EQ(size, 64u);
    uint32_t body[16];
    memcpy(body, p, sizeof body);
    for (uint32_t w : body) ASSERT_EQ(w, body[0]);
    got[body[0] >> 16]++;
    received++;
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(received, PER_THREAD * THREADS);
  for (int k = 1; k <= THREADS; k++) EXPECT_EQ(got[k], PER_THREAD);
}

}  // namespace
