// Socket layer: bound socket lists for the RTP/RTCP channels, the loopback
// datagram sockets of inter-task messaging, address helpers, multicast and
// sending options. No state of its own; sockets belong to the thread that
// uses them. Log tag TU_SOCK.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <span>

#include "tulo_common_lin.h"

constexpr int32_t SOCKLIST_LISTNUM = 10;

// Socket types of a list.
enum : uint32_t {
  TUSOCK_TYPE_UDP = 1,
  TUSOCK_TYPE_TCP = 2,
  TUSOCK_TYPE_UDPLITE = 4,
};

struct socklist_ent_t {
  int32_t fd;
  int32_t family;
  uint64_t addrlen;
  uint8_t addr[128];  // bound local address
};

// Zeroed before use. Holds at most SOCKLIST_LISTNUM - 1 sockets.
struct socklist_t {
  socklist_ent_t ent[SOCKLIST_LISTNUM];
  int32_t count;
  int32_t max_fd;
};

// First result of a resolution.
struct tulo_addrinfo_t {
  uint8_t addr[128];
  int32_t family;
  int32_t socktype;
  int32_t protocol;
  uint64_t addrlen;
  int32_t has_next;  // 1 when the resolver returned further results
};

// One IPv4 interface.
struct tusock_ifaddr_t {
  uint32_t reserved;  // 0
  uint32_t index;     // position in the list
  uint64_t addrlen;   // 16
  uint8_t addr[128];  // sockaddr_in, zero beyond its 16 bytes
  char name[16];
};
static_assert(sizeof(tusock_ifaddr_t) == 160);

// Membership records kept for the later leave; the kept size tells them apart.
constexpr uint32_t TUSOCK_MREQ4_SIZE = 8;   // {group, local interface address}
constexpr uint32_t TUSOCK_MREQ6_SIZE = 20;  // {group, interface index}
static_assert(sizeof(ip_mreq) == TUSOCK_MREQ4_SIZE);
static_assert(sizeof(ipv6_mreq) == TUSOCK_MREQ6_SIZE);

// Socket lists. `port` 0 lets the system choose; the chosen port is written
// back. 1 (possibly with an empty list: check ent[0].fd), or -1 with the list
// zeroed and nothing left open. The sockets never carry SO_REUSEADDR: only a
// multicast join turns it on (tusock_mcast_join).
[[nodiscard]] int32_t create_socklist(socklist_t* list, uint16_t* port, uint32_t family, int32_t sbuf, int32_t rbuf,
                                      int32_t nonblock, uint32_t type);
[[nodiscard]] int32_t tusock_create_udp_socklist(socklist_t* list, uint16_t* port, uint32_t family, int32_t sbuf,
                                                 int32_t rbuf, int32_t nonblock);
[[nodiscard]] int32_t tusock_create_udplite_socklist(socklist_t* list, uint16_t* port, uint32_t family, int32_t sbuf,
                                                     int32_t rbuf, int32_t nonblock);
[[nodiscard]] int32_t tusock_create_tcp_socklist(socklist_t* list, uint16_t* port, uint32_t family, int32_t sbuf,
                                                 int32_t rbuf, int32_t nonblock);
int32_t close_socklist(socklist_t* list);

// IPv4 UDP socket bound to `addr`, or -1.
[[nodiscard]] int32_t tusock_create_udp_local_sock(const sockaddr_in* addr);
// 127.0.0.1:port; 1.
[[nodiscard]] int32_t tusock_set_loopback_addr(sockaddr_in* addr, uint32_t port);

// The local datagram transport of inter-task messaging.
[[nodiscard]] int32_t tusock_local_create(const sockaddr_storage* addr);
[[nodiscard]] int32_t tusock_local_set_addr(sockaddr_storage* addr, uint32_t port);
[[nodiscard]] uint32_t tusock_local_addrlen();
[[nodiscard]] int32_t tusock_local_close(int32_t fd);

// Unix-domain datagram sockets, the alternative local transport (unused).
[[nodiscard]] int32_t create_udp_usock(const sockaddr_un* addr);
[[nodiscard]] int32_t tusock_set_unix_addr(sockaddr_un* addr, const char* name, int32_t len, int32_t abstract);

// -1 for fd below 1 (descriptor 0 is never closed here).
[[nodiscard]] int32_t tusock_close(int32_t fd);
int32_t tusock_init();
int32_t tusock_fin();

// Settings.
[[nodiscard]] int32_t tusock_set_bufsize(int32_t fd, int32_t sbuf, int32_t rbuf);
[[nodiscard]] int32_t tusock_set_udplite_cscov(int32_t fd, uint16_t coverage);
// A negative time-out leaves that direction alone.
[[nodiscard]] int32_t tusock_set_timeouts(int32_t fd, int32_t send_us, int32_t recv_us);
int32_t tusock_set_blocking(int32_t fd, int32_t blocking);
// IPv4: IP_TOS. IPv6: the traffic class of the sent packets.
// Decision: IPv6 sets IPV6_TCLASS rather than switching on the sending of
// the remote address's flow information (IPV6_FLOWINFO_SEND). Linux takes
// only the flow label from that address and sends traffic class 0 whatever
// its flow information holds; IPV6_TCLASS with the value the channel puts
// there gives the same traffic class on the wire.
[[nodiscard]] int32_t set_tos(int32_t fd, uint32_t family, uint32_t tos, int32_t unused);

// Multicast. A successful join hands its membership record to `keep` as
// {record, 8 or 20} (freed by the leave), or frees it when keep is null.
[[nodiscard]] int32_t tusock_mcast_join(int32_t fd, const sockaddr* group, const sockaddr* ifaddr, uint32_t ifindex,
                                        int32_t ipv6, tulo_obj_t* keep);
// Frees the kept record and clears the descriptor, also when the drop fails.
[[nodiscard]] int32_t tusock_mcast_leave(int32_t fd, tulo_obj_t* kept);
[[nodiscard]] int32_t set_sock_mcast_hops(int32_t fd, uint32_t hops, int32_t ipv6);
[[nodiscard]] int32_t tusock_mcast_set_sndif(int32_t fd, const sockaddr* ifaddr, uint32_t ifindex, int32_t ipv6);

// Addresses.
[[nodiscard]] int32_t tulo_get_addrinfo(tulo_addrinfo_t* out, const char* host, const char* service, uint32_t family,
                                        uint32_t socktype, uint32_t flags);
[[nodiscard]] int32_t tusock_get_sockaddr(sockaddr_storage* out, const char* host, const char* service,
                                          uint32_t family);
[[nodiscard]] int32_t tusock_get_host_family(const char* host, int32_t port);
[[nodiscard]] int32_t tusock_get_addrfamily(const sockaddr* sa);
// Port in host order, or -1 for a family other than IPv4/IPv6.
[[nodiscard]] int32_t tusock_get_addrport(const sockaddr* sa);
[[nodiscard]] int32_t tusock_set_addrport(sockaddr* sa, int32_t port);
// Numeric text in a per-thread 64-byte buffer (valid until the thread's
// next call), or null.
[[nodiscard]] const char* tusock_get_addrstr(const sockaddr* sa);
// Every output optional; ipv4 in network order, port in host order.
[[nodiscard]] int32_t get_sockinfo(uint8_t* family, in6_addr* ipv6, uint32_t* ipv4, uint16_t* port, const sockaddr* sa);
// 1 when both are IPv4 or both IPv6 with the same address and port
// (flowinfo, scope and padding do not count); 0 otherwise.
[[nodiscard]] int32_t tusock_addr_equal(const sockaddr* a, const sockaddr* b);
// IPv4 interfaces, the first address of each; the caller frees *list.
[[nodiscard]] int32_t tusock_get_ifaddrs(int32_t fd, tusock_ifaddr_t** list, uint32_t* count, int32_t ipv6);

[[nodiscard]] int32_t connect_nob(int32_t fd, const sockaddr* addr, uint32_t addrlen, int32_t timeout_s);

// Bytes sent or received, or -1. A control buffer of positive length makes
// them use sendmsg/recvmsg.
[[nodiscard]] int32_t tusock_send(int32_t fd, const void* data, int32_t len, const sockaddr* to, uint32_t tolen,
                                  int32_t unused, void* control, uint32_t controllen);
// As tusock_send without a control buffer, but never waiting for room, also
// on a blocking socket (MSG_DONTWAIT): a full socket refuses it at once
// (-1, EAGAIN).
[[nodiscard]] int32_t tusock_send_nowait(int32_t fd, const void* data, int32_t len, const sockaddr* to, uint32_t tolen);
[[nodiscard]] int32_t tusock_recv(int32_t fd, void* buf, uint64_t size, int32_t flags, sockaddr* from,
                                  uint32_t* fromlen, void* control, uint32_t* controllen);

// One datagram of a batch send. The send sets result (the bytes sent, or -1
// with err) for every datagram it tried; one it never reached keeps 0.
struct tusock_dgram_t {
  const uint8_t* data;
  uint32_t len;
  int32_t result;
  int32_t err;
};

// Largest run one UDP GSO message carries: below the kernel's segment limit
// and the 64 KiB of one IP datagram.
constexpr uint32_t TUSOCK_GSO_SEGS_MAX = 64;
constexpr uint32_t TUSOCK_GSO_BYTES_MAX = 65000;

// The datagrams to `to`, in order, with one sendmmsg for up to 100 of them.
// A run of equal-size datagrams whose last one may be shorter goes as one
// UDP GSO message (UDP_SEGMENT): the kernel cuts it into the same datagrams.
// With *gso_off set every datagram is a message of its own; a kernel that
// refuses a GSO message (no GSO, UDP-Lite, no checksum, a segment over the
// path MTU) sets *gso_off and the run goes again that way. A datagram the
// kernel refuses for itself gets -1 and the rest still go; a full socket
// (EAGAIN, EINTR) stops the batch there: that message's datagrams get -1
// with the error and the rest stay untried. With bl_stop any refusal stops
// it: the first datagram of the refused message gets -1, the rest stay
// untried (as a sender that stops at its first failed send). With bl_nowait
// the batch never waits for room, also on a blocking socket (MSG_DONTWAIT):
// a full socket refuses at once. The number of datagrams sent.
int32_t tusock_send_batch(int32_t fd, std::span<tusock_dgram_t> d, const sockaddr* to, uint32_t tolen,
                          uint32_t* gso_off, uint32_t bl_stop = 0, uint32_t bl_nowait = 0);
