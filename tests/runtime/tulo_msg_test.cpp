// label: threads
#include "tulo/runtime/tulo_msg.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/dblog_capture.h"
#include "support/fds.h"
#include "support/msg_fixture.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_msg_api.h"

using ::testing::HasSubstr;

namespace {

std::vector<uint8_t> datagram(uint32_t msgid, uint32_t src, uint32_t dst, uint32_t size_field, size_t payload) {
  std::vector<uint8_t> d(16 + payload, 0x5A);
  tulo_msg_hdr_t h{msgid, src, dst, size_field};
  memcpy(d.data(), &h, sizeof h);
  return d;
}

// A datagram written straight into a task's queue (what a sending task of
// the instance could put there).
void send_raw(const tulo_msg_cmn_t* cmn, uint32_t dst, const std::vector<uint8_t>& d) {
  ASSERT_EQ(send(cmn->tx[dst], d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
}

struct Instance {
  tulo_msg_cmn_t* cmn = test_msg_cmn_new();
  ~Instance() { tulo_msg_cmn_fin(cmn); }
};

struct Received {
  int32_t result;
  uint32_t msgid = 0, src = 0, dst = 0, size = 0;
  uint8_t* payload = nullptr;
};

Received recv_one(const tulo_msg_cmn_t* cmn, int fd, uint8_t* buf, uint32_t buf_size = TULO_MSG_BUF_SIZE) {
  Received r{};
  r.result = tulo_msg_recv_parse(cmn, fd, buf, buf_size, &r.msgid, &r.src, &r.dst, &r.payload, &r.size);
  return r;
}

std::set<int> open_fds() {
  std::set<int> s;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) s.insert(atoi(e->d_name));
  }
  closedir(d);
  return s;
}

// Inodes of the UDP sockets bound to 127.0.0.1 in the process's network
// namespace (/proc/self/net/udp, local address 0100007F).
std::set<unsigned long> loopback_udp_inodes() {
  std::set<unsigned long> s;
  std::ifstream f("/proc/self/net/udp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, q, tr, retr, uid, timeout;
    unsigned long inode = 0;
    in >> sl >> local >> remote >> st >> q >> tr >> retr >> uid >> timeout >> inode;
    if (local.rfind("0100007F:", 0) == 0) s.insert(inode);
  }
  return s;
}

unsigned long socket_inode(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

// The record's descriptors: one unnamed, close-on-exec local datagram pair
// per task id that runs a task, and no loopback UDP port anywhere. No other
// process can name an endpoint, and a child the host starts holds none.
TEST(MsgEndpoints, UnnamedCloseOnExecPairsOfTheRunningTasksOnly) {
  const std::set<int> before = open_fds();
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  const std::set<int> after = open_fds();
  std::set<int> made;
  for (int fd : after)
    if (before.count(fd) == 0) made.insert(fd);
  EXPECT_EQ(made.size(), 12u) << "tasks 0, 3, 5 to 8, two ends each";
  for (uint32_t id = 0; id < TULO_MSG_TASK_NUM; id++) {
    const bool task = id == 0 || id == 3 || (id >= 5 && id <= 8);
    EXPECT_EQ(in.cmn->fd[id].load() > 0, task) << id;
    EXPECT_EQ(in.cmn->tx[id].load() > 0, task) << id;
  }
  std::set<unsigned long> udp_now = loopback_udp_inodes();
  for (int fd : made) {
    int domain = -1, type = -1;
    socklen_t len = sizeof domain;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len), 0);
    len = sizeof type;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(domain, AF_UNIX) << fd;
    EXPECT_EQ(type, SOCK_DGRAM) << fd;
    sockaddr_un a{};
    len = sizeof a;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(len, sizeof(sa_family_t)) << "unnamed: no path, no abstract name";
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << fd;
    EXPECT_EQ(udp_now.count(socket_inode(fd)), 0u) << fd;
  }
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  getsockopt(in.cmn->tx[3], SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
  EXPECT_GE(sndbuf, static_cast<int>(TULO_MSG_SOCKBUF_SIZE)) << "the queue of a task holds a burst";
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_msg_cmn_fin(in.cmn), 1);
  in.cmn = nullptr;
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tulo_msg_fin[8]"));
  EXPECT_EQ(open_fds(), before);
  EXPECT_EQ(tulo_msg_cmn_fin(nullptr), 1);
}

TEST(MsgTask, EndpointOfATaskIsItsReadingEnd) {
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  const int32_t held = in.cmn->fd[3];
  const int before = test_open_fd_count();
  EXPECT_EQ(tulo_msg_init(in.cmn, 3), held);
  EXPECT_EQ(test_open_fd_count(), before);
  // A reserved id gets its pair on demand.
  const int32_t reserved = tulo_msg_init(in.cmn, 4);
  EXPECT_GT(reserved, 0);
  EXPECT_EQ(test_open_fd_count(), before + 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_msg_init(in.cmn, 13), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("invalid task_id 13"));
}

TEST(MsgTask, FinClosesOnePairOnce) {
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  const int before = test_open_fd_count();
  EXPECT_EQ(tulo_msg_fin(in.cmn, 5), 1);
  EXPECT_EQ(in.cmn->fd[5], 0);
  EXPECT_EQ(in.cmn->tx[5], 0);
  EXPECT_EQ(test_open_fd_count(), before - 2);
  EXPECT_EQ(tulo_msg_fin(in.cmn, 5), 0);
  uint8_t one = 1;
  EXPECT_EQ(tulo_msg_send(in.cmn, 0, 0, 5, 0x40001, &one, 1), 1) << "to a task without a queue: lost";
  // The numbers may be reused by anyone now; fin of the record must not close them.
  int reused = socket(AF_UNIX, SOCK_DGRAM, 0);
  tulo_msg_cmn_fin(in.cmn);
  in.cmn = nullptr;
  EXPECT_NE(fcntl(reused, F_GETFD), -1);
  close(reused);
}

TEST(MsgTransfer, LargestPayloadArrivesWhole) {
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  const int32_t b = tulo_msg_init(in.cmn, 3);
  std::vector<uint8_t> payload(4096);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(tulo_msg_send(in.cmn, in.cmn->fd[0], 0, 3, 0xf000f015, payload.data(), 4096), 1);
  ASSERT_TRUE(test_wait_readable(b));
  uint8_t peek[8192];
  EXPECT_EQ(recv(b, peek, sizeof peek, MSG_PEEK), 4112);

  alignas(8) uint8_t buf[TULO_MSG_BUF_SIZE];
  Received r = recv_one(in.cmn, b, buf);
  ASSERT_EQ(r.result, 1);
  EXPECT_EQ(r.msgid, 0xf000f015u);
  EXPECT_EQ(r.src, 0u);
  EXPECT_EQ(r.dst, 3u);
  EXPECT_EQ(r.size, 4096u);
  EXPECT_EQ(r.payload, buf + 16);
  EXPECT_EQ(memcmp(r.payload, payload.data(), 4096), 0);
}

TEST(MsgTransfer, RefusedSendsSendNothing) {
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  const int32_t b = tulo_msg_init(in.cmn, 3);
  std::vector<uint8_t> big(4097, 1);
  struct Case {
    const char* what;
    uint32_t dst, size;
    const char* line;
  } cases[] = {
      {"destination 13", 13, 4, "Invalid dest taskid 0d"},
      {"empty payload", 3, 0, "Invalid msg datasize"},
      {"4097 bytes", 3, 4097, "Invalid msg datasize"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(tulo_msg_send(in.cmn, 0, 0, c.dst, 0x40001, big.data(), c.size), -1) << c.what;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.line)) << c.what;
  }
  EXPECT_FALSE(test_wait_readable(b, 50));
  // A decoder slot has no task; the message is still sent (and lost).
  EXPECT_EQ(tulo_msg_send(in.cmn, 0, 0, 9, 0x30001, big.data(), 40), 1);
}

TEST(MsgTransfer, SmallReceiveBufferRefusedBeforeReading) {
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  const int32_t b = tulo_msg_init(in.cmn, 3);
  uint8_t one = 1;
  ASSERT_EQ(tulo_msg_send(in.cmn, 0, 0, 3, 0x40001, &one, 1), 1);
  ASSERT_TRUE(test_wait_readable(b));
  uint8_t buf[TULO_MSG_BUF_SIZE];
  testing::internal::CaptureStderr();
  EXPECT_EQ(recv_one(in.cmn, b, buf, 4111).result, -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("bufsize is too small:4111"));
  EXPECT_TRUE(test_wait_readable(b, 0));
  EXPECT_EQ(recv_one(in.cmn, b, buf).result, 1);
}

// Datagrams in a task's queue with bad lengths: each is consumed and
// refused with its line, the next good one still arrives.
TEST(MsgTransfer, SizeFieldMustMatchDatagram) {
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  const int32_t b = tulo_msg_init(in.cmn, 3);
  struct Case {
    const char* what;
    std::vector<uint8_t> d;
    const char* line;
  } cases[] = {
      {"15 bytes", std::vector<uint8_t>(15, 0), "invalid message size 15"},
      {"size field 0", datagram(0x40001, 0, 3, 0, 4), "invalid message size 20"},
      {"size field short", datagram(0x40001, 0, 3, 10, 20), "invalid message size 36"},
      {"size field long", datagram(0x40001, 0, 3, 30, 20), "invalid message size 36"},
      {"4097 payload bytes", datagram(0x40001, 0, 3, 4097, 4097), "invalid message size 4112"},
      {"cut to the buffer", datagram(0x40001, 0, 3, 4096, 5000), "invalid message size 4112"},
  };
  uint8_t buf[TULO_MSG_BUF_SIZE];
  for (const Case& c : cases) {
    send_raw(in.cmn, 3, c.d);
    ASSERT_TRUE(test_wait_readable(b)) << c.what;
    testing::internal::CaptureStderr();
    EXPECT_EQ(recv_one(in.cmn, b, buf).result, -1) << c.what;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.line)) << c.what;
  }
  send_raw(in.cmn, 3, datagram(0x40002, 10, 3, 1, 1));
  ASSERT_TRUE(test_wait_readable(b));
  Received r = recv_one(in.cmn, b, buf);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.msgid, 0x40002u);
  EXPECT_EQ(r.src, 10u);  // as the sender states it
  EXPECT_FALSE(test_wait_readable(b, 0));
}

TEST(MsgParse, SplitsADatagramInMemory) {
  std::vector<uint8_t> d = datagram(0x20001, 3, 0, 8, 8);
  uint32_t msgid = 0, src = 0, dst = 0, size = 0;
  uint8_t* payload = nullptr;
  EXPECT_EQ(tulo_msg_parse(d.data(), 24, &msgid, &src, &dst, &payload, &size), 1);
  EXPECT_EQ(payload, d.data() + 16);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(tulo_msg_parse(d.data(), 23, &msgid, &src, &dst, &payload, &size), -1);
}

// A task whose queue nobody reads any more: its endpoint was released when
// it ended (as the encoder task's is once Stop has joined it). A sending
// task already waiting for room gives up once it has ended, and later sends
// into the full queue fail at once: the sender ends instead of waiting for
// good (the stop joins it next).
TEST(MsgQueue, ASenderGivesUpOnTheFullQueueOfATaskThatHasEnded) {
  constexpr uint32_t N = 20000;
  DblogCapture cap;
  auto* in = new Instance;
  ASSERT_NE(in->cmn, nullptr);
  tulo_msg_api_t* api = nullptr;
  std::thread([&] { ASSERT_EQ(tulo_msg_api_init(tulo_1e, nullptr, &api, in->cmn, nullptr), 1); }).join();
  ASSERT_NE(api, nullptr);
  std::atomic<uint32_t> sent{0}, refused{0};
  std::atomic<bool> ended{false};
  std::thread sender([&] {
    dblog_scope log(cap.handler());
    tulo_msg_task_thread();
    for (uint32_t i = 0; i < N; i++) {
      const uint32_t word[2] = {i, ~i};
      (tulo_msg_send(in->cmn, 0, tulo_base, tulo_1e, 0x40009, word, sizeof word) == 1 ? sent : refused)++;
    }
    ended = true;
  });
  ASSERT_TRUE(cap.wait_for("msg_queue is full -> send with BLOCKING", 30000));
  EXPECT_FALSE(ended.load()) << "it waits while the task runs";
  tulo_msg_api_fin(api);  // the task ends without reading
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!ended.load()) {
    sender.detach();  // still blocked: the record must outlive it
    FAIL() << "the sender still waits for room in the queue of an ended task after " << sent.load() << " sends";
  }
  sender.join();
  EXPECT_EQ(sent.load() + refused.load(), N);
  EXPECT_GE(refused.load(), 1u);
  EXPECT_TRUE(cap.has("msg_queue of an ended task is full -> not sent"));
  printf("[ figure ] %u queued before the task ended, %u refused after\n", sent.load(), refused.load());
  delete in;
}

// A task that reads nothing for two seconds while another sends 20,000
// messages: the sender waits for room (the lines of a full queue) and
// every message arrives, in the order sent.
TEST(MsgQueue, TwentyThousandMessagesToATaskThatDoesNotReadAllArriveInOrder) {
  constexpr uint32_t N = 20000;
  DblogCapture cap;
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  const int32_t rx = in.cmn->fd[3];
  std::atomic<uint32_t> sent{0};
  std::atomic<int32_t> failed{0};
  std::thread sender([&] {
    dblog_scope log(cap.handler());
    tulo_msg_task_thread();  // a library task: it waits as long as it takes
    for (uint32_t i = 0; i < N; i++) {
      uint32_t seq[4] = {i, ~i, i * 3, 7};
      if (tulo_msg_send(in.cmn, 0, 0, 3, 0x40009, seq, sizeof seq) != 1) failed++;
      sent++;
    }
  });
  ASSERT_TRUE(cap.wait_for("msg_queue is full -> send with BLOCKING", 30000));
  const uint32_t queued = sent.load();
  // Nothing is read for two seconds (real time: this is the load, not an
  // assertion); the sender stays blocked meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(sent.load(), N) << "the sender waited for room";
  alignas(8) uint8_t buf[TULO_MSG_BUF_SIZE];
  uint32_t next = 0;
  while (next < N) {
    if (!test_wait_readable(rx, 10000)) break;
    Received r = recv_one(in.cmn, rx, buf);
    ASSERT_EQ(r.result, 1);
    ASSERT_EQ(r.size, 16u);
    uint32_t seq[4];
    memcpy(seq, r.payload, sizeof seq);
    ASSERT_EQ(seq[0], next) << "in order, none lost";
    ASSERT_EQ(seq[1], ~next);
    next++;
  }
  sender.join();
  EXPECT_EQ(next, N);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_FALSE(test_wait_readable(rx, 0));
  EXPECT_TRUE(cap.has("BLOCKING released:e_time:"));
  const uint64_t waits = in.cmn->waits.load();
  EXPECT_GE(waits, 1u);
  printf("[ figure ] %u messages, %u queued before the first wait, %llu sends waited for room\n", N, queued,
         static_cast<unsigned long long>(waits));
}

// A host thread's send to a task that never reads gives up after
// TULO_MSG_HOST_WAIT_MS of the library clock with -2 and its lines;
// everything sent before it is still there, in order.
TEST(MsgQueue, HostThreadWaitsForRoomAtMostItsBound) {
  DblogCapture cap;
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  std::atomic<uint32_t> ok{0};
  std::atomic<int32_t> last{0};
  std::thread host([&] {
    dblog_scope log(cap.handler());
    for (uint32_t i = 0;; i++) {
      const int32_t r = tulo_msg_send(in.cmn, 0, 0, 5, 0x40009, &i, sizeof i);
      last = r;
      if (r != 1) return;
      ok++;
    }
  });
  ASSERT_TRUE(cap.wait_for("msg_queue is full -> send with BLOCKING", 30000));
  tulo_clock_test_shift(int64_t{TULO_MSG_HOST_WAIT_MS} * 1000 + 100000);
  host.join();
  tulo_clock_test_reset();
  EXPECT_EQ(last.load(), -2);
  EXPECT_TRUE(cap.has("sendto error: 110"));
  alignas(8) uint8_t buf[TULO_MSG_BUF_SIZE];
  uint32_t next = 0;
  while (test_wait_readable(in.cmn->fd[5], 0)) {
    Received r = recv_one(in.cmn, in.cmn->fd[5], buf);
    ASSERT_EQ(r.result, 1);
    uint32_t v;
    memcpy(&v, r.payload, sizeof v);
    ASSERT_EQ(v, next);
    next++;
  }
  EXPECT_EQ(next, ok.load()) << "every send that returned 1 is queued";
}

// A host call's deadline (tulo_msg_host_deadline) ends its thread's wait
// for room before the thread's own bound; a deadline already spent gives
// no wait at all. The library clock is frozen and moved by the test (the
// deadline is set before the thread starts, so its start does not count).
TEST(MsgQueue, AHostCallsDeadlineEndsItsWaitForRoom) {
  DblogCapture cap;
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  // The host threads' half is filled from a thread of its own: a thread
  // that once opened a task's endpoint (tulo_msg_init, as earlier tests do
  // on this one) waits as a task does, without a bound.
  std::thread([&] {
    dblog_scope log(cap.handler());
    uint32_t i = 0;
    while (tulo_msg_send(in.cmn, 0, 0, 5, 0x40009, &i, sizeof i) == 1) i++;
  }).join();
  tulo_clock_test_freeze();
  struct Row {
    int32_t deadline_ms;  // from now
    int32_t ends_ms;      // when the wait ends
  };
  for (const Row& row : {Row{200, 200}, Row{TULO_MSG_HOST_WAIT_MS - 1, TULO_MSG_HOST_WAIT_MS - 1}, Row{0, 0}}) {
    SCOPED_TRACE(row.deadline_ms);
    tmv until{};
    tmv_get(&until);
    tmv_add_usec(&until, static_cast<uint32_t>(row.deadline_ms) * 1000, &until);
    std::atomic<bool> done{false};
    std::atomic<int32_t> result{0};
    std::thread host([&] {
      dblog_scope log(cap.handler());
      tulo_msg_host_deadline by(&until);
      const uint32_t v = 7;
      result = tulo_msg_send(in.cmn, 0, 0, 5, 0x40009, &v, sizeof v);
      done = true;
    });
    if (row.ends_ms > 0) {
      tulo_clock_test_shift(int64_t{row.ends_ms - 1} * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(done.load()) << "the wait ended before " << row.ends_ms << " ms";
      tulo_clock_test_shift(1000);
    }
    for (int i = 0; i < 60000 && !done.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(done.load()) << "the wait did not end at " << row.ends_ms << " ms";
    if (!done.load()) tulo_clock_test_shift(int64_t{TULO_MSG_HOST_WAIT_MS} * 1000);  // to end the thread
    host.join();
    EXPECT_EQ(result.load(), -2);
  }
  tulo_clock_test_reset();
}

// A host thread that fills a task's queue as far as it may stops at half of
// it: the tasks, which wait for room in each other's queues without a
// bound, still find the other half free.
TEST(MsgQueue, AHostThreadLeavesHalfOfAQueueToTheTasks) {
  DblogCapture cap;
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  ASSERT_GT(in.cmn->host_room[tulo_1e], 0);
  std::atomic<uint32_t> host_ok{0};
  std::thread host([&] {
    dblog_scope log(cap.handler());
    for (uint32_t i = 0;; i++) {
      if (tulo_msg_send(in.cmn, 0, 0, tulo_1e, 0x40009, &i, sizeof i) != 1) return;
      host_ok++;
    }
  });
  ASSERT_TRUE(cap.wait_for("msg_queue is full -> send with BLOCKING", 30000));
  tulo_clock_test_shift(int64_t{TULO_MSG_HOST_WAIT_MS} * 1000 + 100000);
  host.join();
  tulo_clock_test_reset();
  ASSERT_GT(host_ok.load(), 0u);
  const uint64_t waits = in.cmn->waits.load();
  // As many task messages as the host got in (but one: the host's last may
  // reach past its half), none of them waiting.
  const uint32_t want = host_ok.load() - 1;
  std::atomic<uint32_t> task_ok{0};
  std::atomic<bool> done{false};
  std::thread task([&] {
    tulo_msg_task_thread();
    for (uint32_t i = 0; i < want; i++) {
      if (tulo_msg_send(in.cmn, 0, tulo_base, tulo_1e, 0x40009, &i, sizeof i) == 1) task_ok++;
    }
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool finished = done.load();
  // A task blocked on the full queue: read it so that the thread can end.
  alignas(8) uint8_t buf[TULO_MSG_BUF_SIZE];
  while (!done.load()) recv_one(in.cmn, in.cmn->fd[tulo_1e], buf);
  task.join();
  EXPECT_TRUE(finished) << "a task waited for room the host threads had taken";
  EXPECT_EQ(task_ok.load(), want);
  EXPECT_EQ(in.cmn->waits.load(), waits) << "no task send waited";
  printf("[ figure ] host threads queued %u messages (%d bytes may be theirs), then the tasks %u more\n",
         host_ok.load(), in.cmn->host_room[tulo_1e], task_ok.load());
}

TEST(MsgCommonHeader, SetAndGet) {
  uint8_t hdr[4] = {};
  EXPECT_EQ(tulo_msg_set_tulomsg_cmn(hdr, 0x40001, 0x0102, 0, 0xFF), 1);
  const uint8_t want[4] = {0x02, 0x01, 0x00, 0xFF};
  EXPECT_EQ(memcmp(hdr, want, 4), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_msg_set_tulomsg_cmn(nullptr, 0x40001, 0x0102, 0, 0), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tulo_msg_set_tulomsg_cmn: validation error"));

  tusumsg_cmn_t* c = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_msg_get_tulomsg_cmn(&c, 0x40001, hdr, 3), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("msgsize 3 < sizeof(tusumsg_cmn_t)"));
  EXPECT_EQ(tulo_msg_get_tulomsg_cmn(&c, 0x40001, hdr, 4), 1);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(c), hdr);
  EXPECT_EQ(c->media_index, 2);
  EXPECT_EQ(c->media_type, 1);
  EXPECT_EQ(c->stream_id, 0xFF);
}

}  // namespace
