/*
 * Runs the socket calls against the real kernel and checks their effect from outside, through
 * getsockopt, fcntl, getsockname and datagrams that arrive, beside the return values and the text
 * written to stderr. Tests that need a free port bind port 0 and go on with the number written
 * back. A stderr capture is ended before the next one starts, and descriptor counts taken around a
 * call show whether it left a socket open. Where the host lacks IPv6, UDP-Lite or multicast, the
 * test concerned is skipped. The batch tests at the end send through GSO and through sendmmsg and
 * expect the same datagrams from both.
 */
#include "tulo/runtime/tusock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/fds.h"
#include "support/net_if.h"
#include "support/param_name.h"
#include "support/sock_addr.h"
#include "support/tools.h"

using ::testing::HasSubstr;

namespace {

#ifndef UDPLITE_SEND_CSCOV
// Stand in where the system headers leave out the UDP-Lite option names; the values are those of
// the Linux kernel.
constexpr int UDPLITE_SEND_CSCOV = 10;
constexpr int UDPLITE_RECV_CSCOV = 11;
#endif

// A failure comes back as -1000 - errno, so a failed comparison prints the cause: error 9 gives
// -1009, which no option value expected here can be confused with.
int int_opt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (getsockopt(fd, level, name, &v, &len) != 0) return -1000 - errno;
  return v;
}

// Creating the socket is not enough, since that can work on a host without any IPv6 address. The
// bind to ::1, on whatever port is free, shows that the loopback address exists.
bool have_ipv6() {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Going through void lets the address structures and the raw address bytes of a list entry be
// passed without a cast. Nothing is checked, so the object must start with a socket address.
const sockaddr* sa(const void* p) { return static_cast<const sockaddr*>(p); }

// The port is both input and output: zero lets the system choose, and the choice is written back.
// It is compared in three places, the variable, the address kept in the list entry and what
// getsockname reports, as a caller may use the first two without asking the kernel.
TEST(SockList, PortZeroBindsOneSocketAndWritesThePortBack) {
  int before = test_open_fd_count();
  socklist_t list;
  uint16_t port = 0;
  testing::internal::CaptureStderr();
  ASSERT_EQ(tusock_create_udp_socklist(&list, &port, AF_INET, 64000, 64000, 1), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("is binded by your operating system"));
  EXPECT_THAT(err, HasSubstr("block=NONBLOCK"));
  ASSERT_EQ(list.count, 1);
  EXPECT_GT(port, 0);
  EXPECT_EQ(list.max_fd, list.ent[0].fd);
  EXPECT_EQ(list.ent[0].family, AF_INET);
  EXPECT_EQ(list.ent[0].addrlen, sizeof(sockaddr_in));
  EXPECT_EQ(tusock_get_addrport(sa(list.ent[0].addr)), port);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(list.ent[0].fd, reinterpret_cast<sockaddr*>(&bound), &len);
  EXPECT_EQ(ntohs(bound.sin_port), port);
  EXPECT_EQ(int_opt(list.ent[0].fd, SOL_SOCKET, SO_REUSEADDR), 0) << "unicast sockets never share their port";
  EXPECT_NE(fcntl(list.ent[0].fd, F_GETFL) & O_NONBLOCK, 0);
  // Without close-on-exec the socket would stay open in a program started from this process, and
  // its port would stay taken.
  EXPECT_NE(fcntl(list.ent[0].fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(close_socklist(&list), 1);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(test_open_fd_count(), before);
}

// A second program cannot bind a media port that is in use: the list comes
// back empty (every bind skipped) and nothing stays open.
TEST(SockList, TakenPortGivesAnEmptyList) {
  // The second create still returns 1 although it bound nothing, so a caller has to look at count
  // before it uses an entry.
  socklist_t a, b;
  uint16_t port = 0;
  ASSERT_EQ(tusock_create_udp_socklist(&a, &port, AF_INET, 0, 0, 0), 1);
  // Counted after the first list is open, so that only descriptors left behind by the second one
  // can change the number.
  int before = test_open_fd_count();
  uint16_t same = port;
  EXPECT_EQ(tusock_create_udp_socklist(&b, &same, AF_INET, 0, 0, 0), 1);
  EXPECT_EQ(b.count, 0);
  // An entry without a socket holds descriptor 0, not -1.
  EXPECT_EQ(b.ent[0].fd, 0);
  EXPECT_EQ(test_open_fd_count(), before);
  close_socklist(&a);
}

TEST(SockList, BadArgumentsRefused) {
  socklist_t list;
  uint16_t port = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(create_socklist(nullptr, &port, AF_INET, 0, 0, 0, TUSOCK_TYPE_UDP), -1);
  EXPECT_EQ(create_socklist(&list, &port, AF_INET, 0, 0, 0, 3), -1);
  EXPECT_EQ(close_socklist(nullptr), -1);
  // The count is set by hand and no entry holds a socket of this test, so the close has to refuse
  // the count before it acts on the entries.
  list.count = 10;
  EXPECT_EQ(close_socklist(&list), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("create_socklist: socklist or l_port is NULL"));
  EXPECT_THAT(err, HasSubstr("create_sock: bad socket type 3"));
  EXPECT_THAT(err, HasSubstr("close_socklist: sock_num exceed SOCKLIST_LISTNUM 10"));

  // A family the resolver has no datagram sockets of fails the list: the
  // resolver's line, then the list's; the port stays as asked.
  uint16_t asked = 5004;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tusock_create_udp_socklist(&list, &asked, AF_UNIX, 0, 0, 0), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("create_sock_sport: getaddrinfo: "));
  EXPECT_THAT(err, HasSubstr("create_socklist: create_socklist_sport:SOCK:UDP FAM:UKN      l_port:5004"));
  EXPECT_EQ(asked, 5004);
  EXPECT_EQ(list.count, 0);
}

TEST(SockList, Ipv6ListIsV6Only) {
  if (!have_ipv6()) GTEST_SKIP() << "no IPv6 here";
  socklist_t list;
  uint16_t port = 0;
  ASSERT_EQ(tusock_create_udp_socklist(&list, &port, AF_INET6, 0, 0, 0), 1);
  ASSERT_EQ(list.count, 1);
  EXPECT_EQ(list.ent[0].family, AF_INET6);
  // With the v6-only option on, an IPv4 socket can be bound to the same port number beside this
  // one.
  EXPECT_EQ(int_opt(list.ent[0].fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
  EXPECT_EQ(tusock_get_addrport(sa(list.ent[0].addr)), port);
  close_socklist(&list);
}

TEST(SockList, UdpLiteCoverageReadsBack) {
  socklist_t list;
  uint16_t port = 0;
  // Missing support can show up as a failed create or as a list whose binds were all skipped, so
  // both lead to the skip.
  if (tusock_create_udplite_socklist(&list, &port, AF_INET, 0, 0, 0) != 1 || list.count == 0)
    GTEST_SKIP() << "no UDP-Lite here";
  int fd = list.ent[0].fd;
  EXPECT_EQ(int_opt(fd, SOL_SOCKET, SO_PROTOCOL), IPPROTO_UDPLITE);
  // One call sets the coverage for both directions. Eight bytes is the length of the UDP-Lite
  // header, so the checksum then leaves the payload out.
  EXPECT_EQ(tusock_set_udplite_cscov(fd, 8), 1);
  EXPECT_EQ(int_opt(fd, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV), 8);
  EXPECT_EQ(int_opt(fd, IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV), 8);
  close_socklist(&list);

  // port still holds the number written back for the UDP-Lite list, so this list asks for that
  // same number.
  ASSERT_EQ(tusock_create_udp_socklist(&list, &port, AF_INET, 0, 0, 0), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tusock_set_udplite_cscov(list.ent[0].fd, 8), -1) << "not on a plain UDP socket";
  testing::internal::GetCapturedStderr();
  close_socklist(&list);
}

TEST(SockLocal, LoopbackSocketBindsOncePerPort) {
  sockaddr_in a{};
  ASSERT_EQ(tusock_set_loopback_addr(&a, 0), 1);
  int fd = tusock_create_udp_local_sock(&a);
  ASSERT_GT(fd, 0);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // The address was set with port 0, so the real port is known only from the kernel. The second
  // bind needs it to collide on purpose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  int before = test_open_fd_count();
  sockaddr_in again{};
  EXPECT_EQ(tusock_set_loopback_addr(&again, ntohs(bound.sin_port)), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tusock_create_udp_local_sock(&again), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("bind failed"));
  // The failed create has to close the socket it opened before its bind was refused.
  EXPECT_EQ(test_open_fd_count(), before);
  EXPECT_EQ(tusock_local_addrlen(), 16u);
  EXPECT_EQ(tusock_local_close(fd), 1);
}

TEST(SockClose, DescriptorZeroIsNeverClosed) {
  // The dup succeeds only if descriptor 0 is open now, and only then can the test tell that it
  // survived. The refusal matters because an unused list entry holds 0, and closing that would
  // take away standard input.
  int probe = dup(0);
  EXPECT_EQ(tusock_close(0), -1);
  EXPECT_EQ(tusock_close(-5), -1);
  if (probe >= 0) {
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    close(probe);
  }
}

TEST(SockOptions, TimeoutsPerDirection) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // A time-out of -1 leaves its direction alone, so the send side keeps the kernel's default of
  // zero, which means no time-out. The other value is in microseconds: 2500000 splits into 2
  // seconds and 500000 microseconds. With -1 for both there is nothing to set, and the call still
  // succeeds.
  ASSERT_EQ(tusock_set_timeouts(fd, -1, 2500000), 1);
  timeval snd{}, rcv{};
  socklen_t len = sizeof snd;
  getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, &len);
  getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, &len);
  EXPECT_EQ(snd.tv_sec, 0);
  EXPECT_EQ(snd.tv_usec, 0);
  EXPECT_EQ(rcv.tv_sec, 2);
  EXPECT_EQ(rcv.tv_usec, 500000);
  EXPECT_EQ(tusock_set_timeouts(fd, -1, -1), 1);
  close(fd);
}

TEST(SockOptions, BufferSizesAndBlocking) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(tusock_set_bufsize(fd, 0, 0), -1);
  EXPECT_EQ(tusock_set_bufsize(fd, 0, 100000), 1);
  // Linux stores twice the requested size to cover its own bookkeeping, so the value is compared
  // as a lower bound.
  EXPECT_GE(int_opt(fd, SOL_SOCKET, SO_RCVBUF), 100000);
  // Zero makes the socket non-blocking and one makes it blocking again. The flag is read after
  // each call, so the second check shows that it was really cleared.
  EXPECT_EQ(tusock_set_blocking(fd, 0), 1);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(tusock_set_blocking(fd, 1), 1);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tusock_set_blocking(-1, 1), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("F_GETFL errno"));
}

TEST(SockOptions, TypeOfServiceReadsBack) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // IPv4 and IPv6 keep this byte under different options, IP_TOS and IPV6_TCLASS, so the family
  // passed has to match the socket.
  EXPECT_EQ(set_tos(fd, AF_INET, 0xB8, 0), 1);
  EXPECT_EQ(int_opt(fd, IPPROTO_IP, IP_TOS), 0xB8);
  close(fd);
  if (have_ipv6()) {
    int fd6 = socket(AF_INET6, SOCK_DGRAM, 0);
    EXPECT_EQ(set_tos(fd6, AF_INET6, 0xB8, 0), 1);
    EXPECT_EQ(int_opt(fd6, IPPROTO_IPV6, IPV6_TCLASS), 0xB8);
    close(fd6);
  }
  testing::internal::CaptureStderr();
  // Descriptor -1 makes the kernel answer EBADF, the 9 in the line. The value is logged in
  // decimal, so 0x10 appears as 16.
  EXPECT_EQ(set_tos(-1, AF_INET, 0x10, 0), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("set_tos: socket -1 p_family 2 string 16 error[9]"));
}

// The traffic class set on an IPv6 socket is the one its datagrams carry:
// a receiver on the loopback reads it back from each packet.
TEST(SockOptions, Ipv6TrafficClassIsOnTheWire) {
  if (!have_ipv6()) GTEST_SKIP() << "no IPv6 loopback";
  int rx = socket(AF_INET6, SOCK_DGRAM, 0);
  int tx = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  // The bind used port 0, so the address is read back with the real port and then serves as the
  // destination.
  ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  int on = 1;
  // Without this option the kernel hands over no traffic class with a received message, and the
  // loop below would find nothing.
  ASSERT_EQ(setsockopt(rx, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on), 0);
  ASSERT_EQ(set_tos(tx, AF_INET6, 0xB8, 0), 1);
  // The class sits above the 20-bit flow label, so 0xB8 becomes 0x0B800000 before the change to
  // network byte order.
  a.sin6_flowinfo = htonl(0xB8u << 20);  // as the channel stores the remote address
  ASSERT_EQ(sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 1);
  char byte = 0;
  alignas(cmsghdr) char ctl[128];
  iovec iov{&byte, 1};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  ASSERT_EQ(recvmsg(rx, &m, 0), 1);
  // Starting at -1 keeps a missing control message apart from a received class of zero.
  int tclass = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
  EXPECT_EQ(tclass, 0xB8);
  close(rx);
  close(tx);
}

// Joining makes the port shareable with other receivers of the group; the
// leave frees the kept record and clears it, also when the drop fails.
TEST(SockMulticast, Ipv4JoinAndLeave) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in group = test_v4("239.255.77.1", 0);
  sockaddr_in ifaddr = test_v4("127.0.0.1", 0);
  tulo_obj_t keep{nullptr, 0};
  testing::internal::CaptureStderr();
  int32_t joined = tusock_mcast_join(fd, sa(&group), sa(&ifaddr), 0, 0, &keep);
  std::string err = testing::internal::GetCapturedStderr();
  if (joined != 1) {
    close(fd);
    GTEST_SKIP() << "multicast join not allowed here: " << err;
  }
  ASSERT_NE(keep.ptr, nullptr);
  // The record is a plain ip_mreq, two IPv4 addresses of four bytes each. It is kept so that the
  // leave can name the same group and interface as the join did.
  EXPECT_EQ(keep.size, 8u);
  ip_mreq rec{};
  memcpy(&rec, keep.ptr, sizeof rec);
  EXPECT_EQ(rec.imr_multiaddr.s_addr, group.sin_addr.s_addr);
  EXPECT_EQ(rec.imr_interface.s_addr, ifaddr.sin_addr.s_addr);
  EXPECT_EQ(int_opt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(set_sock_mcast_hops(fd, 64, 0), 1);
  EXPECT_EQ(tusock_mcast_set_sndif(fd, sa(&ifaddr), 0, 0), 1);

  EXPECT_EQ(tusock_mcast_leave(fd, &keep), 1);
  EXPECT_EQ(keep.ptr, nullptr);
  EXPECT_EQ(keep.size, 0u);
  // The first leave cleared the record, so a repeated call is refused instead of freeing the
  // memory twice.
  EXPECT_EQ(tusock_mcast_leave(fd, &keep), -1);

  // A second leave of a membership already dropped fails but still frees.
  ASSERT_EQ(tusock_mcast_join(fd, sa(&group), sa(&ifaddr), 0, 0, &keep), 1);
  ASSERT_EQ(tusock_mcast_join(fd, sa(&group), sa(&ifaddr), 0, 0, nullptr), -1) << "already a member";
  // The copy comes from malloc because the leave frees the record it is given. After keep has
  // dropped the membership, the copy names one that no longer exists, so the kernel refuses it.
  tulo_obj_t copy{malloc(8), 8};
  memcpy(copy.ptr, keep.ptr, 8);
  EXPECT_EQ(tusock_mcast_leave(fd, &keep), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tusock_mcast_leave(fd, &copy), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("tusock_mcast_leave: setsockopt error"));
  EXPECT_EQ(copy.ptr, nullptr);
  close(fd);
}

// An IPv6 group on a multicast interface: the 20-byte record names the
// interface by index, the hop limit and the sending interface are the
// ones set, and a datagram sent to the group reaches the member (the
// system loops it back). The refusals carry the system's error.
TEST(SockMulticast, Ipv6JoinSendAndLeave) {
  SKEIN_TEST_IN_OWN_NETNS();  // the group is joined and sent to on a real interface
  if (!have_ipv6()) GTEST_SKIP() << "no IPv6 here";
  // Interface indexes start at 1, so 0 can mean that none was found.
  const unsigned ifx = testsupport::multicast_ifindex();
  if (ifx == 0) GTEST_SKIP() << "no interface here is up with multicast";
  socklist_t rx;
  uint16_t port = 0;
  ASSERT_EQ(tusock_create_udp_socklist(&rx, &port, AF_INET6, 0, 0, 1), 1);
  ASSERT_EQ(rx.count, 1);
  const int fd = rx.ent[0].fd;
  // The group address takes the port written back by the list, because the member receives only
  // what is sent to the port it is bound to.
  const sockaddr_in6 group = test_v6("ff02::1:7e57", port);
  tulo_obj_t keep{nullptr, 0};
  testing::internal::CaptureStderr();
  const int32_t joined = tusock_mcast_join(fd, sa(&group), nullptr, ifx, 1, &keep);
  std::string err = testing::internal::GetCapturedStderr();
  if (joined != 1) {
    close_socklist(&rx);
    GTEST_SKIP() << "IPv6 multicast join not allowed here: " << err;
  }
  // An ipv6_mreq is the 16-byte group address followed by a 4-byte interface index. Its size
  // differs from the 8 bytes of the IPv4 record.
  ASSERT_EQ(keep.size, 20u);
  ipv6_mreq rec{};
  memcpy(&rec, keep.ptr, sizeof rec);
  EXPECT_EQ(memcmp(&rec.ipv6mr_multiaddr, &group.sin6_addr, sizeof rec.ipv6mr_multiaddr), 0);
  EXPECT_EQ(rec.ipv6mr_interface, ifx);

  const int tx = socket(AF_INET6, SOCK_DGRAM, 0);
  EXPECT_EQ(set_sock_mcast_hops(tx, 64, 1), 1);
  EXPECT_EQ(int_opt(tx, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 64);
  // A link-local group exists on every link, so the address alone does not say where to send. The
  // index picks the interface on which the member has joined.
  EXPECT_EQ(tusock_mcast_set_sndif(tx, nullptr, ifx, 1), 1);
  EXPECT_EQ(int_opt(tx, IPPROTO_IPV6, IPV6_MULTICAST_IF), static_cast<int>(ifx));
  ASSERT_EQ(tusock_send(tx, "grp", 3, sa(&group), sizeof group, 0, nullptr, 0), 3);
  ASSERT_TRUE(test_wait_readable(fd, 10000)) << "the member gets what is sent to the group";
  char buf[8];
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 3);

  tulo_obj_t copy{malloc(20), 20};
  memcpy(copy.ptr, keep.ptr, 20);
  EXPECT_EQ(tusock_mcast_leave(fd, &keep), 1);
  EXPECT_EQ(keep.ptr, nullptr);
  EXPECT_EQ(keep.size, 0u);

  testing::internal::CaptureStderr();
  EXPECT_EQ(tusock_mcast_leave(fd, &copy), -1) << "already left";
  EXPECT_EQ(copy.ptr, nullptr);
  const unsigned none = 0x7FFFFFF0u;  // no interface has this index
  // The null record pointer does not keep the join from reaching the kernel, as its error in the
  // captured text shows.
  EXPECT_EQ(tusock_mcast_join(fd, sa(&group), nullptr, none, 1, nullptr), -1);
  // A hop limit is at most 255, so 300 gets EINVAL, the error 22 in the text. The 19 of the two
  // interface calls is ENODEV.
  EXPECT_EQ(set_sock_mcast_hops(tx, 300, 1), -1);
  EXPECT_EQ(tusock_mcast_set_sndif(tx, nullptr, none, 1), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("tusock_mcast_leave: setsockopt error"));
  EXPECT_THAT(err, HasSubstr("tusock_mcast_join: setsockopt(IP_ADD_MEMBERSHIP) error 19"));
  EXPECT_THAT(err, HasSubstr("ifindex 2147483632"));
  EXPECT_THAT(err, HasSubstr("set_sock_mcast_hops: setsockopt HOPS(300) error 22"));
  EXPECT_THAT(err, HasSubstr("tusock_mcast_set_sndif: setsockopt IP*_MUTICAST_IF error 19"));
  close(tx);
  close_socklist(&rx);
}

TEST(SockMulticast, BadRecordsRefused) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Twelve bytes fit neither the 8-byte IPv4 record nor the 20-byte IPv6 one, so the leave refuses
  // the record by its size. The pointer is cleared in this case too.
  tulo_obj_t odd{malloc(12), 12};
  testing::internal::CaptureStderr();
  EXPECT_EQ(tusock_mcast_leave(fd, &odd), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Invalid object size (12)"));
  EXPECT_EQ(odd.ptr, nullptr);
  sockaddr_in6 g6 = test_v6("ff02::1", 0);
  tulo_obj_t keep{nullptr, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(tusock_mcast_join(fd, sa(&g6), nullptr, 0, 0, &keep), -1) << "IPv6 group on the IPv4 form";
  testing::internal::GetCapturedStderr();
  // A failed join stores no record, so the caller has nothing to leave or free afterwards.
  EXPECT_EQ(keep.ptr, nullptr);
  close(fd);
}

TEST(SockAddr, EqualityIgnoresFlowinfoScopeAndPadding) {
  sockaddr_in6 a = test_v6("fd00::2", 5004), b = test_v6("fd00::2", 5004);
  // A stored remote address may carry traffic class bits here, and it still has to match the same
  // peer's address without them.
  b.sin6_flowinfo = htonl(0x0B800000);
  b.sin6_scope_id = 3;
  EXPECT_EQ(tusock_addr_equal(sa(&a), sa(&b)), 1);
  b.sin6_port = htons(5005);
  EXPECT_EQ(tusock_addr_equal(sa(&a), sa(&b)), 0);
  sockaddr_in c = test_v4("192.0.2.9", 5004), d = test_v4("192.0.2.9", 5004);
  // The filled padding makes a byte-wise comparison of the whole structure fail, so only field by
  // field can these two come out equal.
  memset(d.sin_zero, 0x77, sizeof d.sin_zero);
  EXPECT_EQ(tusock_addr_equal(sa(&c), sa(&d)), 1);
  d.sin_addr.s_addr ^= 1;
  EXPECT_EQ(tusock_addr_equal(sa(&c), sa(&d)), 0);
  EXPECT_EQ(tusock_addr_equal(sa(&a), sa(&c)), 0);
  EXPECT_EQ(tusock_addr_equal(sa(&a), nullptr), 0);
  sockaddr_un u1{}, u2{};
  u1.sun_family = u2.sun_family = AF_UNIX;
  // Two identical Unix addresses still count as different, since only the IPv4 and IPv6 families
  // are compared. A null address or a mix of families likewise gives 0 and not an error.
  EXPECT_EQ(tusock_addr_equal(sa(&u1), sa(&u2)), 0);
}

TEST(SockAddr, PortsTextsAndFamilies) {
  sockaddr_in a = test_v4("192.0.2.9", 5004);
  sockaddr_in6 b = test_v6("fd00::2", 6000);
  EXPECT_EQ(tusock_get_addrport(sa(&a)), 5004);
  EXPECT_EQ(tusock_set_addrport(reinterpret_cast<sockaddr*>(&b), 6002), 1);
  EXPECT_EQ(tusock_get_addrport(sa(&b)), 6002);
  EXPECT_STREQ(tusock_get_addrstr(sa(&a)), "192.0.2.9");
  EXPECT_STREQ(tusock_get_addrstr(sa(&b)), "fd00::2");
  EXPECT_EQ(tusock_get_addrfamily(sa(&b)), AF_INET6);
  sockaddr_un u{};
  u.sun_family = AF_UNIX;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tusock_get_addrport(sa(&u)), -1);
  EXPECT_EQ(tusock_set_addrport(reinterpret_cast<sockaddr*>(&u), 1), -1);
  EXPECT_EQ(tusock_get_addrstr(sa(&u)), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("tusock_get_addrport: sa is not AF_INET or AF_INET6"));
  EXPECT_THAT(err, HasSubstr("tusock_set_addrport: sa is not AF_INET or AF_INET6"));

  uint8_t fam = 0;
  uint32_t ip4 = 0;
  uint16_t port = 0;
  // The IPv4 address comes out in network byte order, just as it is stored, while the port is
  // converted to host order. The null second argument is accepted for an IPv4 address.
  EXPECT_EQ(get_sockinfo(&fam, nullptr, &ip4, &port, sa(&a)), 1);
  EXPECT_EQ(fam, AF_INET);
  EXPECT_EQ(ip4, a.sin_addr.s_addr);
  EXPECT_EQ(port, 5004);
}

TEST(SockAddr, Resolution) {
  tulo_addrinfo_t ai{};
  ASSERT_EQ(tulo_get_addrinfo(&ai, "127.0.0.1", "5004", AF_UNSPEC, SOCK_DGRAM, 0), 1);
  EXPECT_EQ(ai.family, AF_INET);
  EXPECT_EQ(ai.addrlen, sizeof(sockaddr_in));
  EXPECT_EQ(tusock_get_addrport(sa(ai.addr)), 5004);
  // One numeric host with one socket type has a single result, so no further one is announced.
  EXPECT_EQ(ai.has_next, 0);
  EXPECT_EQ(tusock_get_host_family("127.0.0.1", 1), AF_INET);
  EXPECT_EQ(tusock_get_host_family("::1", 1), AF_INET6);
  sockaddr_storage ss{};
  EXPECT_EQ(tusock_get_sockaddr(&ss, "::1", "7", AF_INET6), 1);
  EXPECT_EQ(tusock_get_addrport(sa(&ss)), 7);
  testing::internal::CaptureStderr();
  // AI_NUMERICHOST keeps the resolver from asking the network, so the bad name fails at once and
  // also on a host without name service.
  EXPECT_EQ(tulo_get_addrinfo(&ai, "no such host name.invalid", "1", AF_UNSPEC, SOCK_DGRAM, AI_NUMERICHOST), -1);
  EXPECT_EQ(tulo_get_addrinfo(nullptr, "127.0.0.1", "1", AF_UNSPEC, SOCK_DGRAM, 0), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("tulo_get_addrinfo: getaddrinfo error (host no such host name.invalid, serv 1)"));
  EXPECT_THAT(err, HasSubstr("tulo_get_addrinfo: res:1 or result:0 is NULL"));
}

// Each interface once, with its first IPv4 address; indexes are positions.
TEST(SockIfaddrs, Ipv4InterfaceList) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  tusock_ifaddr_t* list = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(tusock_get_ifaddrs(fd, &list, &count, 0), 1);
  ASSERT_GE(count, 1u);
  bool lo = false;
  std::set<std::string> names;
  for (uint32_t i = 0; i < count; i++) {
    EXPECT_EQ(list[i].index, i);
    EXPECT_EQ(list[i].addrlen, 16u);
    EXPECT_EQ(tusock_get_addrfamily(sa(list[i].addr)), AF_INET);
    // The insert reports false for a name already in the set, which is how an interface listed
    // twice is caught.
    EXPECT_TRUE(names.insert(list[i].name).second) << list[i].name;
    const char* ip = tusock_get_addrstr(sa(list[i].addr));
    if (ip != nullptr && strcmp(ip, "127.0.0.1") == 0) lo = true;
  }
  EXPECT_TRUE(lo);
  // The list is allocated by the call and belongs to the caller, who releases it with free.
  free(list);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tusock_get_ifaddrs(fd, &list, &count, 1), -1);
  EXPECT_EQ(tusock_get_ifaddrs(fd, nullptr, &count, 0), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("tusock_get_ifaddrs: IPv6 is not supported."));
  EXPECT_THAT(err, HasSubstr("tusock_get_ifaddrs: Bad pointer."));
  close(fd);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tusock_get_ifaddrs(-1, &list, &count, 0), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Failed to call ioctl(SIOCGIFCONF): 9"));
}

TEST(SockIo, SendAndReceiveWithAndWithoutControlData) {
  socklist_t rx;
  uint16_t port = 0;
  ASSERT_EQ(tusock_create_udp_socklist(&rx, &port, AF_INET, 0, 0, 0), 1);
  int on = 1;
  // Packet information is switched on so that control data exists for each datagram. The first
  // receive gives no buffer for it and must therefore set the length to 0, whatever it held
  // before.
  setsockopt(rx.ent[0].fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = test_v4("127.0.0.1", port);
  const char msg[] = "rtp";
  EXPECT_EQ(tusock_send(tx, msg, 3, sa(&to), sizeof to, 0, nullptr, 0), 3);

  char buf[64];
  sockaddr_in from{};
  uint32_t fromlen = sizeof from;
  uint32_t ctl_len = 99;
  EXPECT_EQ(tusock_recv(rx.ent[0].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen, nullptr,
                        &ctl_len),
            3);
  EXPECT_EQ(ctl_len, 0u);
  EXPECT_EQ(fromlen, sizeof(sockaddr_in));
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  alignas(cmsghdr) uint8_t ctl[128];
  EXPECT_EQ(tusock_send(tx, msg, 3, sa(&to), sizeof to, 0, nullptr, 0), 3);
  // Both lengths are capacities going in and actual sizes coming out. They have to be set again
  // before each receive, or the zero left by the previous call would leave no room for control
  // data.
  ctl_len = sizeof ctl;
  fromlen = sizeof from;
  EXPECT_EQ(tusock_recv(rx.ent[0].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen, ctl, &ctl_len),
            3);
  EXPECT_GT(ctl_len, 0u);
  EXPECT_EQ(reinterpret_cast<cmsghdr*>(ctl)->cmsg_type, IP_PKTINFO);

  // Control data given to the send travels with that datagram only: its
  // hop limit is the one the receiver reads.
  setsockopt(rx.ent[0].fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  // CMSG_SPACE counts the padding after the data and sizes the buffer, while the length stored in
  // the header is CMSG_LEN, which leaves that padding out.
  alignas(cmsghdr) uint8_t out[CMSG_SPACE(sizeof(int))] = {};
  auto* c = reinterpret_cast<cmsghdr*>(out);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_TTL;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int ttl = 7;
  memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
  EXPECT_EQ(tusock_send(tx, msg, 3, sa(&to), sizeof to, 0, out, sizeof out), 3);
  EXPECT_EQ(tusock_send(tx, msg, 3, sa(&to), sizeof to, 0, nullptr, 0), 3);
  // The two entries belong to the two datagrams in the order they were sent, and -1 stays if no
  // hop limit arrived. Packet information is still on, so each message's type has to be checked.
  int seen[2] = {-1, -1};
  for (int& t : seen) {
    ctl_len = sizeof ctl;
    fromlen = sizeof from;
    ASSERT_EQ(tusock_recv(rx.ent[0].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen, ctl,
                          &ctl_len),
              3);
    // This header is never passed to the kernel. It only lets the CMSG macros walk the bytes that
    // were actually received.
    msghdr m{};
    m.msg_control = ctl;
    m.msg_controllen = ctl_len;
    for (cmsghdr* k = CMSG_FIRSTHDR(&m); k != nullptr; k = CMSG_NXTHDR(&m, k))
      if (k->cmsg_level == IPPROTO_IP && k->cmsg_type == IP_TTL) memcpy(&t, CMSG_DATA(k), sizeof t);
  }
  EXPECT_EQ(seen[0], 7);
  // The expected value is read from the sending socket, as the default hop limit is a setting of
  // the system.
  EXPECT_EQ(seen[1], int_opt(tx, IPPROTO_IP, IP_TTL)) << "the next datagram has the socket's own hop limit";
  close(tx);
  close_socklist(&rx);
}

TEST(SockUnix, StaleSocketFileReplacedOtherFilesKept) {
  // mkdtemp replaces the X characters in place, so the name has to be a writable array.
  char dir[] = "/tmp/tusockXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/ctl";
  sockaddr_un a{};
  ASSERT_EQ(tusock_set_unix_addr(&a, path.c_str(), static_cast<int32_t>(path.size()), 0), 1);
  int fd = create_udp_usock(&a);
  ASSERT_GT(fd, 0);
  // Closing a Unix socket does not remove its file, and a plain bind to that path would fail from
  // then on.
  close(fd);  // leaves the socket file behind
  fd = create_udp_usock(&a);
  EXPECT_GT(fd, 0) << "stale socket file removed";
  close(fd);
  unlink(path.c_str());

  FILE* f = fopen(path.c_str(), "w");
  fputs("keep", f);
  fclose(f);
  testing::internal::CaptureStderr();
  EXPECT_EQ(create_udp_usock(&a), -1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("create_udp_usock: bind error"));
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  // The bind fails because the path exists, but that alone would not show that the file was kept.
  // The type check rules out that it was replaced by a socket.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  unlink(path.c_str());
  rmdir(dir);

  sockaddr_un abs{};
  // With the last argument set the name goes into the abstract namespace: a zero byte comes first,
  // the name starts at offset 1, and no file is created.
  ASSERT_EQ(tusock_set_unix_addr(&abs, "tulo", 4, 1), 1);
  EXPECT_EQ(abs.sun_path[0], '\0');
  EXPECT_EQ(memcmp(abs.sun_path + 1, "tulo", 4), 0);
}

TEST(SockConnect, NonBlockingConnectToListener) {
  socklist_t srv;
  uint16_t port = 0;
  ASSERT_EQ(tusock_create_tcp_socklist(&srv, &port, AF_INET, 0, 0, 0), 1);
  // No accept is needed, because the kernel completes the connection for a listening socket by
  // itself.
  ASSERT_EQ(listen(srv.ent[0].fd, 1), 0);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = test_v4("127.0.0.1", port);
  EXPECT_EQ(connect_nob(c, sa(&to), sizeof to, 2), 1);
  // The call leaves the socket blocking again, so the caller's later reads and writes wait as
  // usual.
  EXPECT_EQ(fcntl(c, F_GETFL) & O_NONBLOCK, 0);
  close(c);
  close_socklist(&srv);
}

}  // namespace

namespace {

enum class batch_path { gso, mmsg, refused };

// One row of the table: what names the case, sizes are the payload lengths in sending order, and
// path selects how the sending socket and the GSO switch are set up.
struct BatchCase {
  std::string what;
  std::vector<uint32_t> sizes;
  batch_path path;
};

// The batch's sizes: runs of one size with a shorter last datagram (a
// frame's fragments), other mixes, more than one call's worth and more than
// one GSO message's bytes; each through GSO, through sendmmsg alone
// (GSO off), and through a socket whose GSO the kernel refuses (no UDP
// checksum), which falls back to sendmmsg.
std::vector<BatchCase> batch_cases() {
  // In one GSO message all segments have the same size except the last, which may be shorter. The
  // second shape can therefore go as 30, then 41, then 1200 1200 1200 700, then 90, then 1200 1200
  // 1200. The third splits after 500 500, because 900 is larger. The fifth comes to 60 * 1400 =
  // 84000 bytes, more than the 65507 that one UDP datagram can carry over IPv4.
  const std::vector<std::pair<std::string, std::vector<uint32_t>>> shapes = {
      {"fragments and a shorter last",
       [] {
         std::vector<uint32_t> v(20, 1200);
         v.push_back(517);
         return v;
       }()},
      {"headers then fragments", {30, 41, 1200, 1200, 1200, 700, 90, 1200, 1200, 1200}},
      {"a longer last starts a run", {500, 500, 900, 900, 12}},
      {"more than one call",
       [] {
         // These 111 datagrams come to only 22150 bytes, so it is their number that calls for a
         // split and not their size.
         std::vector<uint32_t> v(110, 200);
         v.push_back(150);
         return v;
       }()},
      {"more than one message's bytes", std::vector<uint32_t>(60, 1400)},
      {"one datagram", {800}},
  };
  const std::pair<std::string, batch_path> paths[] = {
      {"gso", batch_path::gso}, {"sendmmsg", batch_path::mmsg}, {"refused gso", batch_path::refused}};
  std::vector<BatchCase> out;
  // Three paths times six shapes give 18 cases, with names such as "gso one datagram".
  for (const auto& [pname, path] : paths)
    for (const auto& [sname, sizes] : shapes) out.push_back({pname + " " + sname, sizes, path});
  return out;
}

class SockSendBatch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(SockSendBatch, ReceiverGetsTheSameDatagramsInOrder) {
  const BatchCase& c = GetParam();
  socklist_t rx{};
  uint16_t port = 0;
  // The whole batch is sent before the first datagram is read, so a large receive buffer is asked
  // for; a full one would drop datagrams without an error. The socket is non-blocking for the sake
  // of the last check.
  ASSERT_EQ(tusock_create_udp_socklist(&rx, &port, AF_INET, 0, 4 << 20, 1), 1);
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(tx, 0);
  if (c.path == batch_path::refused) {
    const int on = 1;
    ASSERT_EQ(setsockopt(tx, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  }
  sockaddr_in to = test_v4("127.0.0.1", port);
  std::vector<std::vector<uint8_t>> sent;
  std::vector<tusock_dgram_t> d;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) {
    std::vector<uint8_t> b(c.sizes[i]);
    // The start value moves by 7 from one datagram to the next: the first begins 0, 1, 2 and the
    // second 7, 8, 9. Datagrams of equal size thus differ, and a swap or a cut in the wrong place
    // shows up.
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(i * 7 + k);
    sent.push_back(std::move(b));
  }
  // The entries hold bare pointers into sent, so that vector has to stay alive and unchanged
  // during the send. The two zeros are the result and the error, which are read after the call.
  for (const auto& b : sent) d.push_back({b.data(), static_cast<uint32_t>(b.size()), 0, 0});
  // The switch works both ways: 1 going in keeps the batch off GSO, and the call sets it to 1
  // itself when the kernel refuses GSO.
  uint32_t gso_off = c.path == batch_path::mmsg ? 1 : 0;
  EXPECT_EQ(tusock_send_batch(tx, d, sa(&to), sizeof to, &gso_off), static_cast<int32_t>(d.size()));
  for (std::size_t i = 0; i < d.size(); ++i) {
    // Each datagram reports its own byte count, even if it travelled as a segment of a larger
    // message.
    EXPECT_EQ(d[i].result, static_cast<int32_t>(c.sizes[i])) << i;
    EXPECT_EQ(d[i].err, 0) << i;
  }
  // The kernel refused GSO only where a message carried a run.
  const bool has_run = c.sizes.size() > 1;
  EXPECT_EQ(gso_off, c.path == batch_path::mmsg || (c.path == batch_path::refused && has_run) ? 1u : 0u);

  std::vector<uint8_t> buf(70000);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(test_wait_readable(rx.ent[0].fd, 10000)) << "datagram " << i << " of " << sent.size();
    const int32_t n = tusock_recv(rx.ent[0].fd, buf.data(), buf.size(), 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(n, static_cast<int32_t>(sent[i].size())) << "datagram " << i;
    EXPECT_EQ(memcmp(buf.data(), sent[i].data(), sent[i].size()), 0) << "datagram " << i;
  }
  // The socket does not block, so a negative result means that the queue is empty. This would
  // catch a datagram sent twice, for example once more after the fallback to sendmmsg.
  EXPECT_LT(tusock_recv(rx.ent[0].fd, buf.data(), buf.size(), 0, nullptr, nullptr, nullptr, nullptr), 0)
      << "nothing more came";
  close(tx);
  close_socklist(&rx);
}

INSTANTIATE_TEST_SUITE_P(Table, SockSendBatch, ::testing::ValuesIn(batch_cases()), testsupport::name_by_what{});

// A datagram the kernel refuses on its own gets its error; the others go.
// With bl_stop the batch ends there instead, as a sender that stops at its
// first failed send: the rest stay untried.
TEST(SockSendBatchErrors, ARefusedDatagramLeavesTheOthersOrStopsTheBatch) {
  socklist_t rx{};
  uint16_t port = 0;
  ASSERT_EQ(tusock_create_udp_socklist(&rx, &port, AF_INET, 0, 1 << 20, 1), 1);
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = test_v4("127.0.0.1", port);
  // 70000 bytes are more than any UDP datagram over IPv4 can hold, so the kernel rejects this one
  // with EMSGSIZE whichever path is used.
  std::vector<uint8_t> small(100, 1), huge(70000, 2);
  for (uint32_t stop : {0u, 1u}) {
    // The loop variable is a copy, so a change the call makes to the switch does not reach the
    // next round.
    for (uint32_t gso_off : {0u, 1u}) {
      SCOPED_TRACE(std::string(gso_off != 0 ? "sendmmsg" : "gso") + (stop != 0 ? ", stop" : ""));
      std::vector<tusock_dgram_t> d = {{small.data(), 100, 0, 0},
                                       {huge.data(), static_cast<uint32_t>(huge.size()), 0, 0},
                                       {small.data(), 100, 0, 0},
                                       {small.data(), 100, 0, 0}};
      // The return value counts the datagrams that were sent: three of four when the batch goes
      // on, one when it stops at the second.
      EXPECT_EQ(tusock_send_batch(tx, d, sa(&to), sizeof to, &gso_off, stop), stop != 0 ? 1 : 3);
      EXPECT_EQ(d[0].result, 100);
      EXPECT_EQ(d[1].result, -1);
      EXPECT_EQ(d[1].err, EMSGSIZE);
      // An untried datagram keeps result 0, while a refused one has -1 and an error, so a caller
      // can tell which ones may still be sent.
      for (int i = 2; i < 4; ++i) EXPECT_EQ(d[i].result, stop != 0 ? 0 : 100) << i << (stop != 0 ? " untried" : "");
      uint8_t buf[200];
      // Reading exactly the datagrams that were sent empties the queue for the next round.
      // Anything beyond them would show up in the check after the loops.
      for (int i = 0; i < (stop != 0 ? 1 : 3); ++i) {
        ASSERT_TRUE(test_wait_readable(rx.ent[0].fd, 10000));
        EXPECT_EQ(tusock_recv(rx.ent[0].fd, buf, sizeof buf, 0, nullptr, nullptr, nullptr, nullptr), 100);
      }
    }
  }
  EXPECT_LT(tusock_recv(rx.ent[0].fd, small.data(), small.size(), 0, nullptr, nullptr, nullptr, nullptr), 0)
      << "nothing more came";
  close(tx);
  close_socklist(&rx);
}

// A blocking socket without a send time-out that a slow link keeps full (a
// token bucket of 1 kbit/s on the loopback of a namespace of its own): the
// sends that must not wait are refused at once, a batch's at the first
// message (its datagrams share the refusal; with bl_stop only its first
// carries it), the rest untried. A wait would last until the link drained
// half the buffer, minutes: the guard fails it.
TEST(SockSendFull, NoWaitSendsAreRefusedAtOnce) {
  // The long queue limit makes the link hold packets rather than drop them. Packets that wait
  // there still count against the socket's send buffer, and that is what fills it.
  SKEIN_TEST_IN_SHAPED_NETNS("tbf rate 1kbit burst 4kb limit 4mb");
  // Each step that fails returns a number of its own, from 1 to 7, so the status tells which one
  // it was.
  const int status = testsupport::run_bounded(
      [] {
        socklist_t rx{};
        uint16_t port = 0;
        if (tusock_create_udp_socklist(&rx, &port, AF_INET, 0, 1 << 20, 1) != 1) return 1;
        const int tx = socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in to = test_v4("127.0.0.1", port);
        std::vector<uint8_t> b(1200, 3);
        int filled = 0;
        while (tusock_send_nowait(tx, b.data(), static_cast<int32_t>(b.size()), sa(&to), sizeof to) > 0) ++filled;
        // errno is read right after the refused send, before another call can change it. If not
        // even one send went through, the buffer was never filled and the rest would prove
        // nothing.
        if (filled == 0 || errno != EAGAIN) return 2;
        for (uint32_t stop : {0u, 1u}) {
          // The first three form one message, two of 1200 and a shorter last of 700. The fourth is
          // larger than 700, so it starts a second message, which is not tried after the refusal.
          std::vector<tusock_dgram_t> d = {
              {b.data(), 1200, 0, 0}, {b.data(), 1200, 0, 0}, {b.data(), 700, 0, 0}, {b.data(), 1200, 0, 0}};
          uint32_t gso_off = 0;
          // The last argument asks for a send that does not wait. The return value is 0 because no
          // datagram went out, and the refusal itself is found in the entries.
          if (tusock_send_batch(tx, d, sa(&to), sizeof to, &gso_off, stop, 1) != 0) return 3;
          if (d[0].result != -1 || d[0].err != EAGAIN) return 4;
          for (uint32_t i : {1u, 2u}) {  // the rest of the first message
            // Without stop all three datagrams of the refused message carry EAGAIN. With stop only
            // the first does, and the other two keep result 0 as untried.
            if (stop == 0 && (d[i].result != -1 || d[i].err != EAGAIN)) return 5;
            if (stop != 0 && d[i].result != 0) return 6;
          }
          if (d[3].result != 0) return 7;
        }
        close(tx);
        close_socklist(&rx);
        return 0;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << "-1: a send waited";
}

}  // namespace
