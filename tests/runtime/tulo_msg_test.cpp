#include "tulo/runtime/tulo_msg.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/fds.h"
#include "support/msg_fixture.h"
#include "support/sock_addr.h"

using ::testing::HasSubstr;

namespace {

sockaddr_in loopback(uint32_t port, const char* ip = "127.0.0.1") { return test_v4(ip, static_cast<uint16_t>(port)); }

// A plain UDP socket of the test, outside the instance; -1 when the bind fails.
int bound_udp(uint32_t port, const char* ip = "127.0.0.1", bool reuse = false) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (reuse) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  sockaddr_in a = loopback(port, ip);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint32_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::vector<uint8_t> datagram(uint32_t msgid, uint32_t src, uint32_t dst, uint32_t size_field, size_t payload) {
  std::vector<uint8_t> d(16 + payload, 0x5A);
  tulo_msg_hdr_t h{msgid, src, dst, size_field};
  memcpy(d.data(), &h, sizeof h);
  return d;
}

void send_raw(int from_fd, const tulo_msg_cmn_t* cmn, uint32_t dst, const std::vector<uint8_t>& d) {
  ASSERT_EQ(sendto(from_fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&cmn->address[dst]),
                   sizeof(sockaddr_in)),
            static_cast<ssize_t>(d.size()));
}

struct Instance {
  tulo_msg_cmn_t* cmn = test_msg_cmn_new();
  ~Instance() { tulo_msg_cmn_fin(cmn); }
};

struct Received {
  int32_t result;
  uint32_t msgid = 0, src = 0, dst = 0, size = 0, port_task = 99;
  uint8_t* payload = nullptr;
};

Received recv_one(const tulo_msg_cmn_t* cmn, int fd, uint8_t* buf, uint32_t buf_size = TULO_MSG_BUF_SIZE) {
  Received r{};
  r.result = tulo_msg_recv_parse(cmn, fd, buf, buf_size, &r.msgid, &r.src, &r.dst, &r.payload, &r.size, &r.port_task);
  return r;
}

TEST(MsgPorts, BaseFromSeedOrConfiguredPort) {
  struct Case {
    uint32_t begin, seed, base;
  } cases[] = {
      {0, 123456, 23456},  // 123456 mod 55000 = 13456
      {0, 0, 10000},
      {0, 54999, 64999},
      {0, 0xFFFFFFFF, 0xFFFFFFFFu % 55000 + 10000},
      {50000, 123456, 50000},
  };
  for (const Case& c : cases) EXPECT_EQ(tulo_msg_cmn_port_base(c.begin, c.seed), c.base) << c.begin << "/" << c.seed;
}

TEST(MsgPorts, SeededRangeStartsAtSeedBase) {
  for (int i = 0; i < 20; i++) {
    uint32_t seed = test_random_seed();
    tulo_msg_cmn_t* cmn = nullptr;
    if (tulo_msg_cmn_init(0, &cmn, seed) != 1) continue;  // taken by someone else: next seed
    EXPECT_EQ(cmn->port_low, seed % 55000 + 10000);
    EXPECT_EQ(cmn->port_high, cmn->port_low + 12);
    sockaddr_in a{};
    memcpy(&a, &cmn->address[7], sizeof a);
    EXPECT_EQ(ntohs(a.sin_port), cmn->port_low + 7);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    tulo_msg_cmn_fin(cmn);
    return;
  }
  FAIL() << "no free range for 20 seeds";
}

// Nobody else may bind a port of the range while the instance lives, not
// even with SO_REUSEADDR/SO_REUSEPORT or on the wildcard address.
TEST(MsgPorts, InstanceHoldsAllThirteenPorts) {
  int before = test_open_fd_count();
  tulo_msg_cmn_t* cmn = test_msg_cmn_new();
  ASSERT_NE(cmn, nullptr);
  EXPECT_EQ(test_open_fd_count(), before + 13);
  for (uint32_t p = cmn->port_low; p <= cmn->port_high; p++) {
    EXPECT_EQ(bound_udp(p, "127.0.0.1", true), -1) << p;
    EXPECT_EQ(bound_udp(p, "0.0.0.0", true), -1) << p;
  }
  int on = -1;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(cmn->fd[9], SOL_SOCKET, SO_REUSEADDR, &on, &len), 0);
  EXPECT_EQ(on, 0);
  uint32_t low = cmn->port_low;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_msg_cmn_fin(cmn), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tulo_msg_fin[12]"));
  EXPECT_EQ(test_open_fd_count(), before);
  int again = bound_udp(low + 3);
  EXPECT_GT(again, 0) << "ports are free again after fin";
  if (again > 0) close(again);
}

// The range is taken: init fails leaving nothing open, and the main loop's
// retry with base 0 and fresh seeds finds another range.
TEST(MsgPorts, OccupiedRangeFailsCleanlyThenRetrySucceeds) {
  int blocker = bound_udp(0);
  ASSERT_GT(blocker, 0);
  uint32_t taken = bound_port(blocker);
  uint32_t base = taken > 20000 ? taken - 5 : taken;  // taken is the 6th port (or the first)
  int before = test_open_fd_count();

  tulo_msg_cmn_t* cmn = nullptr;
  EXPECT_EQ(tulo_msg_cmn_init(base, &cmn, 0), -1);
  EXPECT_EQ(cmn, nullptr);
  EXPECT_EQ(test_open_fd_count(), before);

  int attempts = 0;
  int32_t r = -1;
  while (r != 1 && attempts < 10) {
    attempts++;
    r = tulo_msg_cmn_init(0, &cmn, test_random_seed());
    EXPECT_EQ(test_open_fd_count(), r == 1 ? before + 13 : before);
  }
  ASSERT_EQ(r, 1);
  EXPECT_TRUE(taken < cmn->port_low || taken > cmn->port_high);
  tulo_msg_cmn_fin(cmn);
  EXPECT_EQ(test_open_fd_count(), before);
  close(blocker);
}

TEST(MsgPorts, RangePastLastPortRefused) {
  int before = test_open_fd_count();
  tulo_msg_cmn_t* cmn = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_msg_cmn_init(65530, &cmn, 0), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("invalid local port range 65530 - 65542"));
  EXPECT_EQ(cmn, nullptr);
  EXPECT_EQ(test_open_fd_count(), before);
  EXPECT_EQ(tulo_msg_cmn_fin(nullptr), 1);
}

TEST(MsgTask, TakesOverItsHeldSocketNonBlockingWithLargeBuffers) {
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  int held = in.cmn->fd[3];
  int before = test_open_fd_count();
  int32_t fd = tulo_msg_init(in.cmn, 3);
  EXPECT_EQ(fd, held);
  EXPECT_EQ(test_open_fd_count(), before);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  int rcv = 0, fresh = 0;
  socklen_t len = sizeof rcv;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
  int plain = socket(AF_INET, SOCK_DGRAM, 0);
  getsockopt(plain, SOL_SOCKET, SO_RCVBUF, &fresh, &len);
  close(plain);
  EXPECT_GT(rcv, fresh);  // raised towards 0x69000 (the system may cap it)
  EXPECT_EQ(bound_port(fd), in.cmn->port_low + 3);

  testing::internal::CaptureStderr();
  EXPECT_EQ(tulo_msg_init(in.cmn, 13), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("invalid task_id 13"));
}

TEST(MsgTask, FinClosesOneSocketOnce) {
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  int before = test_open_fd_count();
  EXPECT_EQ(tulo_msg_fin(in.cmn, 9), 1);
  EXPECT_EQ(in.cmn->fd[9], 0);
  EXPECT_EQ(test_open_fd_count(), before - 1);
  EXPECT_EQ(tulo_msg_fin(in.cmn, 9), 0);
  // The number may be reused by anyone now; fin of the record must not close it.
  int reused = socket(AF_INET, SOCK_DGRAM, 0);
  tulo_msg_cmn_fin(in.cmn);
  in.cmn = nullptr;
  EXPECT_NE(fcntl(reused, F_GETFD), -1);
  close(reused);
}

TEST(MsgTransfer, LargestPayloadArrivesWhole) {
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  int32_t a = tulo_msg_init(in.cmn, 0);
  int32_t b = tulo_msg_init(in.cmn, 3);
  std::vector<uint8_t> payload(4096);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(tulo_msg_send(in.cmn, a, 0, 3, 0xf000f015, payload.data(), 4096), 1);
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
  EXPECT_EQ(r.port_task, 0u);
}

TEST(MsgTransfer, SendingPortIsReportedWhateverTheHeaderClaims) {
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  int32_t enc = tulo_msg_init(in.cmn, 5);
  int32_t b = tulo_msg_init(in.cmn, 3);
  uint8_t one = 1;
  // Task 5's socket, a header naming the main task.
  ASSERT_EQ(tulo_msg_send(in.cmn, enc, 0, 3, 0x40001, &one, 1), 1);
  ASSERT_TRUE(test_wait_readable(b));
  alignas(8) uint8_t buf[TULO_MSG_BUF_SIZE];
  Received r = recv_one(in.cmn, b, buf);
  ASSERT_EQ(r.result, 1);
  EXPECT_EQ(r.src, 0u);
  EXPECT_EQ(r.port_task, 5u);
}

TEST(MsgTransfer, RefusedSendsSendNothing) {
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  int32_t a = tulo_msg_init(in.cmn, 0);
  int32_t b = tulo_msg_init(in.cmn, 3);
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
    EXPECT_EQ(tulo_msg_send(in.cmn, a, 0, c.dst, 0x40001, big.data(), c.size), -1) << c.what;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.line)) << c.what;
  }
  EXPECT_FALSE(test_wait_readable(b, 50));
  // A decoder slot has no task; the message is still sent.
  EXPECT_EQ(tulo_msg_send(in.cmn, a, 0, 9, 0x30001, big.data(), 40), 1);
}

TEST(MsgTransfer, SmallReceiveBufferRefusedBeforeReading) {
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  int32_t a = tulo_msg_init(in.cmn, 0);
  int32_t b = tulo_msg_init(in.cmn, 3);
  uint8_t one = 1;
  ASSERT_EQ(tulo_msg_send(in.cmn, a, 0, 3, 0x40001, &one, 1), 1);
  ASSERT_TRUE(test_wait_readable(b));
  uint8_t buf[TULO_MSG_BUF_SIZE];
  testing::internal::CaptureStderr();
  EXPECT_EQ(recv_one(in.cmn, b, buf, 4111).result, -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("bufsize is too small:4111"));
  EXPECT_TRUE(test_wait_readable(b, 0));
  EXPECT_EQ(recv_one(in.cmn, b, buf).result, 1);
}

// Datagrams from a port the instance holds, with bad lengths: each is
// consumed and refused, the next good one still arrives.
TEST(MsgTransfer, SizeFieldMustMatchDatagram) {
  Instance in;
  ASSERT_NE(in.cmn, nullptr);
  int32_t b = tulo_msg_init(in.cmn, 3);
  int from = in.cmn->fd[10];  // held, no task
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
    send_raw(from, in.cmn, 3, c.d);
    ASSERT_TRUE(test_wait_readable(b)) << c.what;
    testing::internal::CaptureStderr();
    EXPECT_EQ(recv_one(in.cmn, b, buf).result, -1) << c.what;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.line)) << c.what;
  }
  send_raw(from, in.cmn, 3, datagram(0x40002, 10, 3, 1, 1));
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

class MsgSource : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(in.cmn, nullptr);
    b = tulo_msg_init(in.cmn, 3);
    ASSERT_GT(b, 0);
  }
  // A well-formed message sent to task 3 from `fd` must be dropped.
  void expect_dropped(int fd, const char* what) {
    send_raw(fd, in.cmn, 3, datagram(0x40001, 0, 3, 4, 4));
    ASSERT_TRUE(test_wait_readable(b)) << what;
    uint8_t buf[TULO_MSG_BUF_SIZE];
    testing::internal::CaptureStderr();
    EXPECT_EQ(recv_one(in.cmn, b, buf).result, -1) << what;
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("drop message from")) << what;
  }
  Instance in;
  int32_t b = -1;
};

TEST_F(MsgSource, PortOutsideTheRangeIsDropped) {
  int fd = bound_udp(0);
  expect_dropped(fd, "outside port");
  close(fd);
}

TEST_F(MsgSource, OtherLoopbackAddressIsDropped) {
  // Same port number as a task of the range, but not 127.0.0.1.
  int fd = bound_udp(in.cmn->port_low + 9, "127.0.0.2");
  if (fd < 0) GTEST_SKIP() << "127.0.0.2 not bindable here";
  expect_dropped(fd, "127.0.0.2");
  close(fd);
}

TEST_F(MsgSource, PortGivenUpByTheInstanceIsDropped) {
  ASSERT_EQ(tulo_msg_fin(in.cmn, 9), 1);
  int fd = bound_udp(in.cmn->port_low + 9);
  ASSERT_GT(fd, 0);
  expect_dropped(fd, "released port");
  close(fd);
}

// Another process cannot take a port of the range, and what it sends from
// its own port is dropped.
TEST_F(MsgSource, ForgedDatagramFromAnotherProcessIsDropped) {
  uint32_t low = in.cmn->port_low;
  sockaddr_in to = loopback(low + 3);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    for (uint32_t p = low; p <= low + 12; p++)
      if (bound_udp(p, "127.0.0.1", true) >= 0) code = 2;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<uint8_t> d = datagram(0x40001, 0, 3, 4, 4);
    if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 20) code = 3;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a port of the range was bindable, 3: send failed";
  ASSERT_TRUE(test_wait_readable(b));
  uint8_t buf[TULO_MSG_BUF_SIZE];
  testing::internal::CaptureStderr();
  EXPECT_EQ(recv_one(in.cmn, b, buf).result, -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("drop message from 127.0.0.1"));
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
