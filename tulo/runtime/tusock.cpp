/*
 * Creates, configures and uses the engine's sockets: lists of bound UDP, TCP or UDP-Lite sockets,
 * loopback and Unix-domain sockets, multicast membership, address helpers, a connect with
 * time-out, and single or batched sends. The list creators pass through create_socklist(), which
 * resolves wildcard addresses, binds a socket for each usable result and undoes the whole list on
 * failure. Functions with a plain status return 1 or -1, while the creators of single sockets
 * return the descriptor and the send and receive calls a byte count. The batch sender joins
 * equal-sized datagrams into segmented messages and falls back to single ones when the kernel
 * refuses. Address texts share one buffer per thread.
 */
#include "tulo/runtime/tusock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/platform.h"
#include "tulo/runtime/tulo_util.h"

#ifndef UDP_SEGMENT
// Some system headers do not define this Linux socket option, so its number is supplied here.
#define UDP_SEGMENT 103
#endif

namespace {

constexpr const char* TAG = "TU_SOCK";
// Overwritten by the next tusock_get_addrstr() call on the same thread. An IPv6 text needs at most
// 46 bytes with its terminator.
thread_local char t_addrstr[64];

const char* type_label(uint32_t type) {
  switch (type) {
    case TUSOCK_TYPE_UDP: return "UDP";
    case TUSOCK_TYPE_TCP: return "TCP";
    case TUSOCK_TYPE_UDPLITE: return "UDL";
    default: return "UKN";
  }
}

// The labels are padded to eight characters so that log columns line up.
const char* family_label(uint32_t family) {
  if (family == AF_INET) return "PF_INET ";
  if (family == AF_INET6) return "PF_INET6";
  return "UKN     ";
}

// Closes a descriptor on every early return of the list builder.
struct fd_guard {
  int fd;
  ~fd_guard() {
    if (fd >= 0) close(fd);
  }
  // Passes ownership to the caller: the destructor then finds -1 and closes nothing.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Descriptor 0 counts as an empty slot, because a zeroed list has 0 in its unused entries.
// Clearing the list afterwards means that a second call finds nothing to close.
void close_entries(socklist_t* list) {
  for (int32_t i = 0; i < list->count && i < SOCKLIST_LISTNUM; i++)
    if (list->ent[i].fd > 0) close(list->ent[i].fd);
  memset(list, 0, sizeof *list);
}

// Builds every socket of the list; the caller logs a failure and cleans up.
[[nodiscard]] int32_t create_socklist_sport(socklist_t* list, uint16_t* port, uint32_t family, int32_t sbuf,
                                            int32_t rbuf, int32_t nonblock, uint32_t type) {
  char sname[NI_MAXSERV];
  snprintf(sname, sizeof sname, "%u", *port);
  // Port 0 asks the system to choose a port. It must then be read back from the first bound
  // socket, so that the remaining sockets can use the same one.
  bool read_back = *port == 0;

  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = static_cast<int>(family);
  hints.ai_socktype = type == TUSOCK_TYPE_TCP ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  // A null host together with AI_PASSIVE yields wildcard addresses, one result for each available
  // family when the family is left open.
  int gai = getaddrinfo(nullptr, sname, &hints, &res);
  if (gai != 0) {
    dblog_printf(TAG, DBLOG_ERR, "create_sock_sport: getaddrinfo: %s\n", gai_strerror(gai));
    return -1;
  }
  // Frees the result list on each of the returns below.
  struct res_guard {
    addrinfo* r;
    ~res_guard() { freeaddrinfo(r); }
  } rg{res};

  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // UDP-Lite is a datagram socket of its own protocol where the platform
    // has one; elsewhere the list behaves as a UDP list.
    int proto = ai->ai_protocol;
    if (type == TUSOCK_TYPE_UDPLITE && tulo_plat_udplite_protocol() != 0) proto = tulo_plat_udplite_protocol();
    fd_guard s{tulo_plat_socket(ai->ai_family, ai->ai_socktype, proto)};
    // An address that cannot get a socket, or cannot be bound further down, is passed over and the
    // next one is tried. list->count tells how many were bound.
    if (s.fd < 0) continue;
    if (ai->ai_family == AF_UNIX) continue;
    // a refusal is logged; the kernel's default size serves
    if (sbuf > 0 || rbuf > 0) (void)tusock_set_bufsize(s.fd, sbuf, rbuf);
    if (ai->ai_family == AF_INET6) {
      int on = 1;
      // Limits the socket to IPv6. Without this, a wildcard IPv6 socket may also claim the IPv4
      // port and collide with the IPv4 socket of the same list.
      if (setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
        int e = errno;
        dblog_printf(TAG, DBLOG_ERR, "create_sock_sport: setsockopt(IPV6_V6ONLY): [%d][%s] sname:%s\n", e,
                     tulo_strerror(e), sname);
        return -1;
      }
    }
    if (nonblock == 1) tusock_set_blocking(s.fd, 0);
    if (bind(s.fd, ai->ai_addr, ai->ai_addrlen) != 0) continue;

    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    if (ai->ai_addrlen <= sizeof bound) {
      memcpy(&bound, ai->ai_addr, ai->ai_addrlen);
      bound_len = ai->ai_addrlen;
    }
    if (read_back) {
      // The resolved address still has port 0, so the real one is fetched from the socket, and the
      // length is reset to the full buffer size first.
      bound_len = sizeof bound;
      if (getsockname(s.fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
        dblog_printf(TAG, DBLOG_ERR, "tusock_create_socklist_sport: fail to getsockname()");
        return -1;
      }
    }
    char hname[NI_MAXHOST] = "";
    char bname[NI_MAXSERV] = "";
    // Numeric output avoids name lookups. If the call fails, bname stays empty, atoi gives 0 and
    // the port check below rejects it.
    getnameinfo(reinterpret_cast<sockaddr*>(&bound), bound_len, hname, sizeof hname, bname, sizeof bname,
                NI_NUMERICHOST | NI_NUMERICSERV);
    const char* tl = ai->ai_socktype == SOCK_DGRAM ? "UDP" : ai->ai_socktype == SOCK_STREAM ? "TCP" : "UNKNOWN";
    dblog_printf(TAG, DBLOG_DEBUG, "create_sock_sport: hname:%s sname:%s family:%d type:%s", hname, bname,
                 ai->ai_family, tl);
    if (read_back) {
      int chosen = atoi(bname);
      if (chosen < 1 || chosen > 65535) {
        dblog_printf(TAG, DBLOG_ERR, "create_sock_sport: Bad port num: %d", chosen);
        return -1;
      }
      dblog_printf(TAG, DBLOG_INFO, "create_sock_sport[%d]: port %d is binded by your operating system", s.fd,
                   chosen);
      *port = static_cast<uint16_t>(chosen);
      // Keeps the service text in step with the port for later log lines; the addresses themselves
      // are changed in the loop below.
      snprintf(sname, sizeof sname, "%d", chosen);
      read_back = false;  // later results bind the chosen port
      // the list holds the family just chosen
      for (addrinfo* n = ai->ai_next; n != nullptr; n = n->ai_next) (void)tusock_set_addrport(n->ai_addr, chosen);
    }

    socklist_ent_t& e = list->ent[list->count];
    e.family = ai->ai_family;
    e.addrlen = bound_len;
    memcpy(e.addr, &bound, bound_len <= sizeof e.addr ? bound_len : sizeof e.addr);
    // From here on the list owns the descriptor. Every earlier exit from the loop body leaves it
    // to the guard, which closes it.
    e.fd = s.release();
    list->count++;
    if (e.fd > list->max_fd) list->max_fd = e.fd;
    // Reaching the capacity counts as failure, so a list that was built successfully holds at most
    // SOCKLIST_LISTNUM - 1 sockets. close_socklist() relies on the same bound.
    if (list->count >= SOCKLIST_LISTNUM) {
      dblog_printf(TAG, DBLOG_ERR, "create_sock_sport: socket num exceed socklist %d", list->count);
      return -1;
    }
  }
  return 1;
}

}  // namespace

// Builds a complete list or none: on failure the sockets made so far are closed and *port gets its
// requested value back. On success with *port 0, *port receives the port that the system chose.
// The list is zeroed without closing anything, so it must not hold open sockets on entry.
int32_t create_socklist(socklist_t* list, uint16_t* port, uint32_t family, int32_t sbuf, int32_t rbuf,
                        int32_t nonblock, uint32_t type) {
  if (list == nullptr || port == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "create_socklist: socklist or l_port is NULL");
    return -1;
  }
  if (type != TUSOCK_TYPE_UDP && type != TUSOCK_TYPE_TCP && type != TUSOCK_TYPE_UDPLITE) {
    dblog_printf(TAG, DBLOG_ERR, "create_sock: bad socket type %d", static_cast<int>(type));
    return -1;
  }
  memset(list, 0, sizeof *list);
  // Saved because the builder may already have written the chosen port before a later socket
  // fails.
  uint16_t requested = *port;
  if (create_socklist_sport(list, port, family, sbuf, rbuf, nonblock, type) != 1) {
    close_entries(list);
    *port = requested;
    dblog_printf(TAG, DBLOG_ERR, "create_socklist: create_socklist_sport:SOCK:%s FAM:%s l_port:%u", type_label(type),
                 family_label(family), requested);
    if (family == AF_INET6)
      dblog_printf(TAG, DBLOG_ERR,
                   "create_socklist: error may occurred since because IPv6 socket is tried to be created on no-IPv6 "
                   "environment");
    return -1;
  }
  for (int32_t i = 0; i < list->count; i++) {
    const socklist_ent_t& e = list->ent[i];
    // The text lives in the per-thread buffer, so it has to be logged before the next address is
    // formatted.
    const char* ip = tusock_get_addrstr(reinterpret_cast<const sockaddr*>(e.addr));
    dblog_printf(TAG, DBLOG_INFO,
                 "create_socklist[%d]: fd=%d type=%s socket_local IP=%s, port=%d, sbufsize=%d, rbufsize=%d, block=%s",
                 i, e.fd, type_label(type), ip != nullptr ? ip : "", tusock_get_addrport(reinterpret_cast<const sockaddr*>(e.addr)),
                 sbuf, rbuf, nonblock != 0 ? "NONBLOCK" : "BLOCK");
  }
  return 1;
}

int32_t tusock_create_udp_socklist(socklist_t* list, uint16_t* port, uint32_t family, int32_t sbuf, int32_t rbuf,
                                   int32_t nonblock) {
  return create_socklist(list, port, family, sbuf, rbuf, nonblock, TUSOCK_TYPE_UDP);
}

int32_t tusock_create_udplite_socklist(socklist_t* list, uint16_t* port, uint32_t family, int32_t sbuf,
                                       int32_t rbuf, int32_t nonblock) {
  return create_socklist(list, port, family, sbuf, rbuf, nonblock, TUSOCK_TYPE_UDPLITE);
}

int32_t tusock_create_tcp_socklist(socklist_t* list, uint16_t* port, uint32_t family, int32_t sbuf, int32_t rbuf,
                                   int32_t nonblock) {
  return create_socklist(list, port, family, sbuf, rbuf, nonblock, TUSOCK_TYPE_TCP);
}

int32_t close_socklist(socklist_t* list) {
  if (list == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "close_socklist: socklist is NULL");
    return -1;
  }
  // A count outside the range of a successfully built list points to damaged or uninitialised
  // memory, so none of its numbers are closed as descriptors.
  if (list->count > SOCKLIST_LISTNUM - 1 || list->count < 0) {
    dblog_printf(TAG, DBLOG_ERR, "close_socklist: sock_num exceed SOCKLIST_LISTNUM %d", list->count);
    return -1;
  }
  close_entries(list);
  return 1;
}

// Returns the bound IPv4 datagram descriptor, which the caller must close, or -1. A port of 0 in
// addr lets the system choose one.
int32_t tusock_create_udp_local_sock(const sockaddr_in* addr) {
  if (addr == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", TULO_FN3, __LINE__);
    return -1;
  }
  int fd = tulo_plat_socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%s: socket create error[%d][%s]\n", "tusock_create_udp_local_sock", e,
                 tulo_strerror(e));
    return -1;
  }
  // No SO_REUSEADDR/SO_REUSEPORT: a second bind of a messaging port must fail.
  if (bind(fd, reinterpret_cast<const sockaddr*>(addr), sizeof *addr) != 0) {
    dblog_printf(TAG, DBLOG_WARNING, "%s: bind failed[%d]: fd[%d] l_port %d\n", "tusock_create_udp_local_sock", errno,
                 fd, ntohs(addr->sin_port));
    close(fd);
    return -1;
  }
  return fd;
}

// The port is given in host order and cut to its low 16 bits, so 65616 becomes 80.
int32_t tusock_set_loopback_addr(sockaddr_in* addr, uint32_t port) {
  if (addr == nullptr) return -1;
  memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr->sin_port = htons(static_cast<uint16_t>(port));
  return 1;
}

// The storage must hold an IPv4 address, as tusock_local_set_addr() writes it, because it is read
// as sockaddr_in without a look at the family. Null is refused by the called function.
int32_t tusock_local_create(const sockaddr_storage* addr) {
  return tusock_create_udp_local_sock(reinterpret_cast<const sockaddr_in*>(addr));
}

int32_t tusock_local_set_addr(sockaddr_storage* addr, uint32_t port) {
  if (addr == nullptr) return -1;
  // Clears the whole storage, while the call below clears just the leading part that an IPv4
  // address occupies.
  memset(addr, 0, sizeof *addr);
  return tusock_set_loopback_addr(reinterpret_cast<sockaddr_in*>(addr), port);
}

// The length to pass with an address from tusock_local_set_addr(): the IPv4 structure, not the
// larger storage around it.
uint32_t tusock_local_addrlen() { return sizeof(sockaddr_in); }

int32_t tusock_local_close(int32_t fd) { return tusock_close(fd); }

int32_t create_udp_usock(const sockaddr_un* addr) {
  if (addr == nullptr) return -1;
  int fd = tulo_plat_socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "create_udp_usock: bind error[%d][%s]: fd[%d] sun_path %s\n", e, tulo_strerror(e),
                 fd, "");
    return -1;
  }
  // sun_path may be filled to its last byte without a terminator, so a copy with one extra byte is
  // used for the file calls and the log.
  char path[sizeof addr->sun_path + 1];
  memcpy(path, addr->sun_path, sizeof addr->sun_path);
  path[sizeof addr->sun_path] = '\0';
  // A stale socket file of an earlier run is removed; any other kind of file
  // at that path is left alone and the bind fails.
  struct stat st {};
  // This has to happen before bind, which fails if the path exists. lstat looks at a symbolic link
  // itself, so a link that leads to a socket is not removed. An abstract name starts with a zero
  // byte and has no file, hence the first test.
  if (path[0] != '\0' && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
  dblog_printf(TAG, DBLOG_DEBUG, "create_udp_usock: socket create fd[%d] sun_path %s", fd, path);
  // The length covers the whole structure. On Linux the trailing zero bytes are thereby part of an
  // abstract name, and a sender has to use the same length to reach it.
  if (bind(fd, reinterpret_cast<const sockaddr*>(addr), sizeof *addr) != 0) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "create_udp_usock: bind error[%d][%s]: fd[%d] sun_path %s\n", e, tulo_strerror(e), fd,
                 path);
    close(fd);
    return -1;
  }
  return fd;
}

// Fills a Unix-domain address from at most len characters of name, stopping early at a terminator.
// Names that are too long are cut without an error, so two long names with the same beginning can
// give the same address.
int32_t tusock_set_unix_addr(sockaddr_un* addr, const char* name, int32_t len, int32_t abstract) {
  if (addr == nullptr || name == nullptr || len < 0) return -1;
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // An abstract name begins after a leading zero byte, which the memset above has already put
  // there.
  size_t off = abstract != 0 ? 1 : 0;
  // With a sun_path of 108 bytes this leaves 107 characters for a file path and 106 for an
  // abstract name.
  size_t room = sizeof addr->sun_path - off - 1;  // keep a terminator
  size_t n = strnlen(name, static_cast<size_t>(len));
  memcpy(addr->sun_path + off, name, n < room ? n : room);
  return 1;
}

int32_t tusock_close(int32_t fd) {
  // Descriptor 0 is refused along with negative numbers, in line with close_entries(), which
  // treats 0 as an empty slot.
  if (fd < 1) return -1;
  return close(fd) == 0 ? 1 : -1;
}

int32_t tusock_init() { return 1; }
int32_t tusock_fin() { return 1; }

// Sizes of 0 or less leave that direction alone, and the result is -1 if neither is positive. The
// sizes are read back because the kernel may adjust a request: Linux doubles it for its own
// bookkeeping and caps it at a system limit. A -1 in the log means not asked for or not readable.
int32_t tusock_set_bufsize(int32_t fd, int32_t sbuf, int32_t rbuf) {
  int32_t result = -1;
  int snd = -1, rcv = -1;
  socklen_t len = sizeof(int);
  if (sbuf > 0) {
    result = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sbuf, sizeof sbuf) == 0 ? 1 : -1;
    len = sizeof snd;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len) != 0) {
      dblog_printf(TAG, DBLOG_ERR, "tusock_set_bufsize: getsockopt error");
      snd = -1;
    }
  }
  if (rbuf > 0) {
    result = setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rbuf, sizeof rbuf) == 0 ? 1 : -1;
    len = sizeof rcv;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len) != 0) {
      dblog_printf(TAG, DBLOG_ERR, "tusock_set_bufsize: getsockopt error");
      rcv = -1;
    }
  }
  dblog_printf(TAG, DBLOG_INFO, "%s: socket[%d] buffer size snd %d rcv %d\n", "tusock_set_bufsize", fd, snd, rcv);
  return result;
}

int32_t tusock_set_udplite_cscov(int32_t fd, uint16_t coverage) {
  int32_t se = 0, re = 0;
  int32_t r = tulo_plat_set_udplite_cscov(fd, coverage, &se, &re);
  dblog_printf(TAG, DBLOG_INFO, "%s: socket[%d] set UDP-Lite checksum coverage 0x%04x\n", "tusock_set_udplite_cscov",
               fd, coverage);
  return r == 0 ? 1 : -1;
}

// A negative time leaves that direction as it is, while 0 removes the time-out, so calls block
// without limit. The microseconds are split for timeval: 1,500,000 becomes 1 second and 500,000
// microseconds.
int32_t tusock_set_timeouts(int32_t fd, int32_t send_us, int32_t recv_us) {
  int32_t result = 1;
  if (send_us >= 0) {
    timeval tv{send_us / 1000000, send_us % 1000000};
    result = setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 ? 1 : -1;
  }
  if (recv_us >= 0) {
    timeval tv{recv_us / 1000000, recv_us % 1000000};
    result = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 1 : -1;
  }
  return result;
}

int32_t tusock_set_blocking(int32_t fd, int32_t blocking) {
  // The present flags are read first so that changing O_NONBLOCK keeps the others.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: fd[%d] F_GETFL errno %d", "tusock_set_blocking", fd, errno);
    return -1;
  }
  flags = blocking != 0 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(fd, F_SETFL, flags) < 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: fd[%d] F_SETFL errno %d", "tusock_set_blocking", fd, errno);
    return -1;
  }
  return 1;
}

// Sets the traffic class byte of outgoing packets. Each branch reduces its outcome to an errno
// value with 0 for success, so one block below can log them. A family other than IPv4 or IPv6
// fails without touching the socket.
int32_t set_tos(int32_t fd, uint32_t family, uint32_t tos, int32_t) {
  int err = 0;
  if (family == AF_INET) {
    int v = static_cast<int>(tos);
    err = setsockopt(fd, IPPROTO_IP, IP_TOS, &v, sizeof v) == 0 ? 0 : errno;
  } else if (family == AF_INET6) {
    err = tulo_plat_set_ipv6_tclass(fd, tos);
  } else {
    err = EAFNOSUPPORT;
  }
  if (err != 0) {
    dblog_printf(TAG, DBLOG_ERR, "set_tos: socket %d p_family %d string %d error[%d][%s]\n", fd,
                 static_cast<int>(family), static_cast<int>(tos), err, tulo_strerror(err));
    return -1;
  }
  return 1;
}

// Joins a group and, if keep is given, hands over the membership record that tusock_mcast_leave()
// needs later. IPv4 selects the interface by the address in ifaddr, IPv6 by ifindex. A previous
// pointer in keep is overwritten, not freed, and keep is left alone on failure.
int32_t tusock_mcast_join(int32_t fd, const sockaddr* group, const sockaddr* ifaddr, uint32_t ifindex,
                          int32_t ipv6, tulo_obj_t* keep) {
  static constexpr const char* FN = "tusock_mcast_join";
  int want = ipv6 != 0 ? AF_INET6 : AF_INET;
  // The family must match ipv6, because group is read below as the matching structure without a
  // further check.
  if (group == nullptr || group->sa_family != want || (ipv6 == 0 && ifaddr != nullptr && ifaddr->sa_family != AF_INET)) {
    dblog_printf(TAG, DBLOG_ERR, "%s: setsockopt(IP_ADD_MEMBERSHIP) error %d(%s): ifindex %d\n", FN, EINVAL,
                 tulo_strerror(EINVAL), ifindex);
    return -1;
  }
  // Other receivers of the group may bind this port too; unicast sockets
  // never allow that.
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: fail to setsockopt(SO_REUSEADDR)", FN);
    return -1;
  }
  uint32_t size = ipv6 != 0 ? TUSOCK_MREQ6_SIZE : TUSOCK_MREQ4_SIZE;
  void* rec = calloc(1, size);
  if (rec == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: malloc error", FN);
    return -1;
  }
  int r;
  if (ipv6 != 0) {
    auto* m = static_cast<ipv6_mreq*>(rec);
    m->ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(group)->sin6_addr;
    m->ipv6mr_interface = ifindex;
    r = setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, m, sizeof *m);
  } else {
    auto* m = static_cast<ip_mreq*>(rec);
    m->imr_multiaddr = reinterpret_cast<const sockaddr_in*>(group)->sin_addr;
    // Without an interface address the system picks the interface from its routing.
    m->imr_interface.s_addr =
        ifaddr != nullptr ? reinterpret_cast<const sockaddr_in*>(ifaddr)->sin_addr.s_addr : htonl(INADDR_ANY);
    r = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, m, sizeof *m);
  }
  if (r != 0) {
    // Saved before logging and free(), which may change errno.
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%s: setsockopt(IP_ADD_MEMBERSHIP) error %d(%s): ifindex %d\n", FN, e,
                 tulo_strerror(e), ifindex);
    free(rec);
    return -1;
  }
  if (keep != nullptr) {
    // Ownership moves to the caller. The size is also the only mark of the family, as
    // tusock_mcast_leave() picks its socket option by it.
    keep->ptr = rec;
    keep->size = size;
  } else {
    free(rec);
  }
  return 1;
}

// Leaves the group with the record kept from the join. The record is freed and cleared even when
// the system refuses, so the call cannot be repeated with it: a second one finds a null pointer
// and returns -1. kept->ptr must be memory that free() accepts.
int32_t tusock_mcast_leave(int32_t fd, tulo_obj_t* kept) {
  static constexpr const char* FN = "tusock_mcast_leave";
  if (kept == nullptr || kept->ptr == nullptr) return -1;
  int32_t result = 1;
  if (kept->size == TUSOCK_MREQ4_SIZE) {
    if (setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, kept->ptr, TUSOCK_MREQ4_SIZE) != 0) {
      dblog_printf(TAG, DBLOG_ERR, "%s: setsockopt error %d", FN, errno);
      result = -1;
    }
  } else if (kept->size == TUSOCK_MREQ6_SIZE) {
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_LEAVE_GROUP, kept->ptr, TUSOCK_MREQ6_SIZE) != 0) {
      dblog_printf(TAG, DBLOG_ERR, "%s: setsockopt error %d", FN, errno);
      result = -1;
    }
  } else {
    dblog_printf(TAG, DBLOG_ERR, "%s: Invalid object size (%d)", FN, static_cast<int>(kept->size));
    result = -1;
  }
  free(kept->ptr);
  kept->ptr = nullptr;
  kept->size = 0;
  return result;
}

int32_t set_sock_mcast_hops(int32_t fd, uint32_t hops, int32_t ipv6) {
  int r;
  if (ipv6 != 0) {
    int v = static_cast<int>(hops);
    r = setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &v, sizeof v);
  } else {
    // The IPv4 option traditionally takes a single byte where IPv6 takes an int. A count above 255
    // therefore keeps its low 8 bits here.
    unsigned char v = static_cast<unsigned char>(hops);
    r = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v);
  }
  if (r != 0) {
    dblog_printf(TAG, DBLOG_ERR, "set_sock_mcast_hops: setsockopt HOPS(%d) error %d", static_cast<int>(hops), errno);
    return -1;
  }
  return 1;
}

// Chooses the interface for outgoing multicast. IPv6 names it by index and ignores ifaddr; IPv4
// names it by one of its addresses and ignores ifindex.
int32_t tusock_mcast_set_sndif(int32_t fd, const sockaddr* ifaddr, uint32_t ifindex, int32_t ipv6) {
  int r;
  if (ipv6 != 0) {
    unsigned int v = ifindex;
    r = setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &v, sizeof v);
  } else if (ifaddr == nullptr || ifaddr->sa_family != AF_INET) {
    r = -1;
    // No system call was made, so errno is set by hand for the log line below.
    errno = EINVAL;
  } else {
    in_addr a = reinterpret_cast<const sockaddr_in*>(ifaddr)->sin_addr;
    r = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
  }
  if (r != 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: setsockopt IP*_MUTICAST_IF error %d", "tusock_mcast_set_sndif", errno);
    return -1;
  }
  return 1;
}

// Resolves a name and copies the first result into out, so nothing has to be freed by the caller.
// has_next tells that the resolver offered more addresses, which are dropped. The call can block
// while a name is looked up.
int32_t tulo_get_addrinfo(tulo_addrinfo_t* out, const char* host, const char* service, uint32_t family,
                          uint32_t socktype, uint32_t flags) {
  addrinfo hints{};
  hints.ai_family = static_cast<int>(family);
  hints.ai_socktype = static_cast<int>(socktype);
  hints.ai_flags = static_cast<int>(flags);
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host, service, &hints, &res);
  if (gai != 0) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_get_addrinfo: getaddrinfo error (host %s, serv %s):%s",
                 host != nullptr ? host : "(null)", service != nullptr ? service : "(null)", gai_strerror(gai));
    return -1;
  }
  if (res == nullptr || out == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "tulo_get_addrinfo: res:%d or result:%d is NULL\n", res != nullptr,
                 out != nullptr);
    if (res != nullptr) freeaddrinfo(res);
    return -1;
  }
  memset(out, 0, sizeof *out);
  // Limits the copy to the room in out. Shorter addresses are followed by zeros from the memset.
  size_t n = res->ai_addrlen < sizeof out->addr ? res->ai_addrlen : sizeof out->addr;
  memcpy(out->addr, res->ai_addr, n);
  out->family = res->ai_family;
  out->socktype = res->ai_socktype;
  out->protocol = res->ai_protocol;
  out->addrlen = n;
  out->has_next = res->ai_next != nullptr ? 1 : 0;
  freeaddrinfo(res);
  return 1;
}

// Resolves for datagram sockets and copies the whole zero-padded buffer, so no part of out keeps
// old content after a success. On failure out is not changed.
int32_t tusock_get_sockaddr(sockaddr_storage* out, const char* host, const char* service, uint32_t family) {
  tulo_addrinfo_t ai{};
  int32_t r = tulo_get_addrinfo(&ai, host, service, family, SOCK_DGRAM, 0);
  if (r == 1 && out != nullptr) {
    // The copy takes its length from the source, so the two sizes must agree; this stops the build
    // if they ever differ.
    static_assert(sizeof(sockaddr_storage) == sizeof ai.addr);
    memcpy(out, ai.addr, sizeof ai.addr);
  }
  return r;
}

// Returns the address family of the first result. For a name with both IPv4 and IPv6 addresses,
// the resolver's order decides.
int32_t tusock_get_host_family(const char* host, int32_t port) {
  char serv[16];
  snprintf(serv, sizeof serv, "%d", port);
  tulo_addrinfo_t ai{};
  if (tulo_get_addrinfo(&ai, host, serv, AF_UNSPEC, SOCK_DGRAM, 0) != 1) return -1;
  return ai.family;
}

int32_t tusock_get_addrfamily(const sockaddr* sa) { return sa != nullptr ? sa->sa_family : -1; }

// Returns the port in host order, or -1 for null and for other families.
int32_t tusock_get_addrport(const sockaddr* sa) {
  if (sa != nullptr && sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  if (sa != nullptr && sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  dblog_printf(TAG, DBLOG_ERR, "tusock_get_addrport: sa is not AF_INET or AF_INET6");
  return -1;
}

// Changes the port in place and leaves the address alone. The port is given in host order, and its
// low 16 bits are stored in network order.
int32_t tusock_set_addrport(sockaddr* sa, int32_t port) {
  if (sa != nullptr && sa->sa_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(static_cast<uint16_t>(port));
    return 1;
  }
  if (sa != nullptr && sa->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(static_cast<uint16_t>(port));
    return 1;
  }
  dblog_printf(TAG, DBLOG_ERR, "tusock_set_addrport: sa is not AF_INET or AF_INET6");
  return -1;
}

// Returns null for a null pointer or another family, so callers that print the result need a
// replacement text, as create_socklist() has.
const char* tusock_get_addrstr(const sockaddr* sa) {
  const void* src = nullptr;
  if (sa != nullptr && sa->sa_family == AF_INET) src = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  if (sa != nullptr && sa->sa_family == AF_INET6) src = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (src == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "tusock_get_addrstr: sa is not AF_INET or AF_INET6");
    return nullptr;
  }
  if (inet_ntop(sa->sa_family, src, t_addrstr, sizeof t_addrstr) == nullptr) return nullptr;
  return t_addrstr;
}

// Takes an address apart into whichever outputs are not null. The port comes back in host order,
// but the IPv4 address stays in network order. Only the output of the matching family is written,
// so the caller has to look at *family before using either address.
int32_t get_sockinfo(uint8_t* family, in6_addr* ipv6, uint32_t* ipv4, uint16_t* port, const sockaddr* sa) {
  if (sa == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "get_sockinfo: sa is NULL");
    return -1;
  }
  if (sa->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    if (ipv4 != nullptr) *ipv4 = a->sin_addr.s_addr;
    if (port != nullptr) *port = ntohs(a->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    if (ipv6 != nullptr) *ipv6 = a->sin6_addr;
    if (port != nullptr) *port = ntohs(a->sin6_port);
  } else {
    dblog_printf(TAG, DBLOG_ERR, "get_sockinfo: sa is not AF_INET or AF_INET6");
    return -1;
  }
  if (family != nullptr) *family = static_cast<uint8_t>(sa->sa_family);
  return 1;
}

// Compares family, port and address. For IPv6 the scope id and flow information are left out, so
// the same link-local address on two interfaces counts as equal. Null is equal to nothing, not
// even to null.
int32_t tusock_addr_equal(const sockaddr* a, const sockaddr* b) {
  if (a == nullptr || b == nullptr || a->sa_family != b->sa_family) return 0;
  if (a->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr ? 1 : 0;
  }
  if (a->sa_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 ? 1 : 0;
  }
  // The length of other families is unknown here: never read past the header.
  return 0;
}

// Lists the interfaces that have an IPv4 address. On success the caller owns *list and must free()
// it. With no interfaces *count is 0, yet *list still points to an allocated block.
int32_t tusock_get_ifaddrs(int32_t fd, tusock_ifaddr_t** list, uint32_t* count, int32_t ipv6) {
  static constexpr const char* FN = "tusock_get_ifaddrs";
  constexpr uint32_t IFCONF_BUF = 1024;
  constexpr uint32_t REC_MAX = IFCONF_BUF / 32;  // more than the smallest record size allows
  if (list == nullptr || count == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: Bad pointer.", FN);
    return -1;
  }
  if (ipv6 != 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: IPv6 is not supported.", FN);
    return -1;
  }
  tulo_plat_ifrec_t recs[REC_MAX];
  uint32_t n = 0;
  int32_t err = tulo_plat_ipv4_ifconf(fd, IFCONF_BUF, recs, REC_MAX, &n);
  if (err != 0) {
    dblog_printf(TAG, DBLOG_ERR, "%s: Failed to call ioctl(SIOCGIFCONF): %d", FN, err);
    return -1;
  }
  // Each interface once, with its first IPv4 address (the system lists an
  // interface's addresses one after another).
  bool take[REC_MAX] = {};
  uint32_t accepted = 0;
  const char* last = nullptr;
  for (uint32_t i = 0; i < n; i++) {
    // Comparing with the last accepted name is enough because the records of one interface are
    // adjacent. For eth0, eth0, wlan0 the entries 0 and 2 are taken.
    if (last != nullptr && strncmp(last, recs[i].name, sizeof recs[i].name) == 0) continue;
    take[i] = true;
    last = recs[i].name;
    accepted++;
  }
  *count = accepted;
  auto* out = static_cast<tusock_ifaddr_t*>(calloc(accepted > 0 ? accepted : 1, sizeof(tusock_ifaddr_t)));
  if (out == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: Memory allocation failed.", FN);
    return -1;
  }
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (!take[i]) continue;
    tusock_ifaddr_t& r = out[k];
    // This is the position in the returned list, not the system's interface index.
    r.index = k;
    r.addrlen = sizeof(sockaddr_in);
    memcpy(r.addr, recs[i].addr, sizeof recs[i].addr);
    tulo_strncpy_wnull(r.name, sizeof r.name, recs[i].name, sizeof recs[i].name);
    k++;
  }
  *list = out;
  return 1;
}

// Connects with a limit in seconds; below 1 there is none. A socket that connects is set back to
// blocking, whatever its mode was before. A time-out and a connection error found after the wait
// close fd here, so the caller must not use or close it again in those cases. The other failures
// leave it open.
int32_t connect_nob(int32_t fd, const sockaddr* addr, uint32_t addrlen, int32_t timeout_s) {
  if (tusock_set_blocking(fd, 0) != 1) return -1;
  if (connect(fd, addr, addrlen) == 0) {
    tusock_set_blocking(fd, 1);
    return 1;
  }
  // EINPROGRESS means that the connection is still being set up; any other error is final.
  if (errno != EINPROGRESS) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "connect_nob: conncet error[%d][%s]\n", e, tulo_strerror(e));
    return -1;
  }
  dblog_printf(TAG, DBLOG_INFO, "connect_nob: non-blocking connection failed : %d retry with a connection less session ",
               errno);
  // poll rather than select: any descriptor number is fine.
  pollfd p{fd, POLLIN | POLLOUT, 0};
  int r;
  // A signal restarts the wait with the full time-out, so the total can exceed timeout_s.
  do {
    r = poll(&p, 1, timeout_s < 1 ? -1 : timeout_s * 1000);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    close(fd);
    // Set after close(), which may change errno itself.
    errno = ETIMEDOUT;
    dblog_printf(TAG, DBLOG_ERR, "connect_nob: timeout");
    return -1;
  }
  dblog_printf(TAG, DBLOG_DEBUG, "connect_nob: select return value : %d", r);
  if (r < 0 || (p.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) == 0) {
    dblog_printf(TAG, DBLOG_ERR, "connect_nob: select error, sfd not set\n");
    return -1;
  }
  // Being ready does not mean being connected, as a refused connection also wakes the poll. The
  // pending socket error tells the two apart, and reading it clears it.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
    dblog_printf(TAG, DBLOG_ERR, "connect_nob: setsockopt error");
    return -1;
  }
  dblog_printf(TAG, DBLOG_DEBUG, "connect_nob: getsockopt value : %d", soerr);
  tusock_set_blocking(fd, 1);
  if (soerr != 0) {
    close(fd);
    errno = soerr;
    return -1;
  }
  return 1;
}

// Sends one datagram or a piece of a stream, with ancillary data if control is given. Returns the
// bytes taken, which on a stream can be fewer than len. An empty datagram may have null data.
int32_t tusock_send(int32_t fd, const void* data, int32_t len, const sockaddr* to, uint32_t tolen, int32_t,
                    void* control, uint32_t controllen) {
  if (len < 0 || (data == nullptr && len > 0)) return -1;
  ssize_t r;
  if (control != nullptr && controllen > 0) {
    iovec iov{const_cast<void*>(data), static_cast<size_t>(len)};
    msghdr m{};
    // msghdr has no const members, so the casts are needed; sendmsg does not write to the address
    // or the data.
    m.msg_name = const_cast<sockaddr*>(to);
    m.msg_namelen = tolen;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = controllen;
    r = sendmsg(fd, &m, 0);
  } else {
    r = sendto(fd, data, static_cast<size_t>(len), 0, to, tolen);
  }
  return r < 0 ? -1 : static_cast<int32_t>(r);
}

int32_t tusock_send_nowait(int32_t fd, const void* data, int32_t len, const sockaddr* to, uint32_t tolen) {
  if (len < 0 || (data == nullptr && len > 0)) return -1;
  // The flag makes this single call non-blocking and leaves the mode of the descriptor as it is. A
  // full send buffer gives -1 with errno EAGAIN.
  const ssize_t r = sendto(fd, data, static_cast<size_t>(len), MSG_DONTWAIT, to, tolen);
  return r < 0 ? -1 : static_cast<int32_t>(r);
}

// Receives one datagram or a piece of a stream. fromlen and controllen are both input and output:
// they bring the room available and return the length used, so they must be set again before each
// call. Both keep their value when the receive fails.
int32_t tusock_recv(int32_t fd, void* buf, uint64_t size, int32_t flags, sockaddr* from, uint32_t* fromlen,
                    void* control, uint32_t* controllen) {
  if (buf == nullptr && size > 0) return -1;
  // Caps the request so that the byte count fits the 32-bit return value.
  if (size > INT32_MAX) size = INT32_MAX;
  ssize_t r;
  if (control != nullptr && controllen != nullptr && *controllen > 0) {
    iovec iov{buf, static_cast<size_t>(size)};
    msghdr m{};
    m.msg_name = from;
    m.msg_namelen = from != nullptr && fromlen != nullptr ? *fromlen : 0;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = *controllen;
    r = recvmsg(fd, &m, flags);
    if (r >= 0) {
      if (fromlen != nullptr) *fromlen = m.msg_namelen;
      *controllen = static_cast<uint32_t>(m.msg_controllen);
    }
  } else {
    socklen_t fl = from != nullptr && fromlen != nullptr ? *fromlen : 0;
    // Without room for an address both arguments must be null, so the sender is simply not
    // reported.
    r = recvfrom(fd, buf, static_cast<size_t>(size), flags, fl > 0 ? from : nullptr, fl > 0 ? &fl : nullptr);
    if (r >= 0 && fromlen != nullptr && from != nullptr) *fromlen = fl;
    // Tells the caller that there is no ancillary data to parse.
    if (controllen != nullptr) *controllen = 0;
  }
  return r < 0 ? -1 : static_cast<int32_t>(r);
}

namespace {

// A packet list's most packets (SHMBUF_MAX_PKTNUM) in one call.
constexpr uint32_t BATCH_MSG_MAX = 100;

// Errors with which the kernel refuses a GSO message it would take as
// single datagrams.
bool gso_refused(int e) { return e == EINVAL || e == EIO || e == EMSGSIZE || e == ENOPROTOOPT || e == EOPNOTSUPP; }

// Datagrams [i, end) of the run that starts at i: equal sizes, the last
// one shorter or equal, within the GSO limits; 1 without GSO.
uint32_t gso_run_end(std::span<const tusock_dgram_t> d, uint32_t i, bool gso) {
  // The first datagram sets the segment size, since the kernel cuts the joined payload at that
  // length. Lengths 1200, 1200, 1200, 500, 1200 give a run of four: the 500 may end a run but not
  // continue it. An empty datagram travels alone.
  const uint32_t seg = d[i].len;
  if (!gso || seg == 0) return i + 1;
  uint32_t j = i + 1;
  uint32_t bytes = seg;
  while (j < d.size() && j - i < TUSOCK_GSO_SEGS_MAX && bytes + d[j].len <= TUSOCK_GSO_BYTES_MAX && d[j].len <= seg &&
         d[j].len > 0) {
    bytes += d[j].len;
    ++j;
    // A shorter segment is legal only at the end, because anything after it would be cut at the
    // wrong place.
    if (d[j - 1].len < seg) break;
  }
  return j;
}

// Working memory for one sendmmsg() call. iov has one entry for each datagram, msg and ctl one for
// each message. The messages point into iov and ctl of the same object, so it must not be copied
// or moved between building and sending.
struct batch_msgs_t {
  mmsghdr msg[BATCH_MSG_MAX];
  uint32_t first[BATCH_MSG_MAX + 1];  // datagram index of each message; first[n] is the end
  iovec iov[BATCH_MSG_MAX];
  alignas(cmsghdr) uint8_t ctl[BATCH_MSG_MAX][CMSG_SPACE(sizeof(uint16_t))];
  uint32_t n;
};

// Messages for datagrams from i on: at most BATCH_MSG_MAX datagrams.
void batch_build(batch_msgs_t& b, std::span<tusock_dgram_t> d, uint32_t i, const sockaddr* to, uint32_t tolen,
                 bool gso) {
  b.n = 0;
  const uint32_t end = d.size() - i > BATCH_MSG_MAX ? i + BATCH_MSG_MAX : static_cast<uint32_t>(d.size());
  // The span starts at 0 and is cut at end, so indices mean the same as in the caller's list while
  // a run cannot pass the batch limit.
  const std::span<const tusock_dgram_t> in(d.data(), end);
  uint32_t k = i;
  while (k < end) {
    const uint32_t run_end = gso_run_end(in, k, gso);
    mmsghdr& m = b.msg[b.n];
    m = mmsghdr{};
    m.msg_hdr.msg_name = const_cast<sockaddr*>(to);
    m.msg_hdr.msg_namelen = tolen;
    // The datagrams of a run are neighbours in iov, so the message just points to its first entry
    // and gives the length of the run.
    m.msg_hdr.msg_iov = &b.iov[k - i];
    m.msg_hdr.msg_iovlen = run_end - k;
    for (uint32_t j = k; j < run_end; ++j) b.iov[j - i] = iovec{const_cast<uint8_t*>(d[j].data), d[j].len};
    // A lone datagram goes out as a plain message without control data.
    if (run_end - k > 1) {
      m.msg_hdr.msg_control = b.ctl[b.n];
      // Has to be set before CMSG_FIRSTHDR, which returns null when the control length is too
      // small for a header.
      m.msg_hdr.msg_controllen = sizeof b.ctl[b.n];
      cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto seg = static_cast<uint16_t>(d[k].len);
      memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
    b.first[b.n++] = k;
    k = run_end;
  }
  // The extra end mark lets first[r] be read even when the kernel took all n messages.
  b.first[b.n] = k;
}

// Records one outcome for datagrams [from, to). On success each gets its own length, although the
// kernel reports just one result for the message.
void batch_mark(std::span<tusock_dgram_t> d, uint32_t from, uint32_t to, int32_t result, int err) {
  for (uint32_t j = from; j < to; ++j) {
    d[j].result = result < 0 ? -1 : static_cast<int32_t>(d[j].len);
    d[j].err = result < 0 ? err : 0;
  }
}

}  // namespace

// Returns the number of datagrams handed to the kernel; result and err in each entry tell its own
// fate. An entry never tried keeps 0 in both. gso_off must not be null. It is set to 1 once the
// kernel refuses segmentation, and a caller that passes the same variable again goes straight to
// single datagrams.
int32_t tusock_send_batch(int32_t fd, std::span<tusock_dgram_t> d, const sockaddr* to, uint32_t tolen,
                          uint32_t* gso_off, uint32_t bl_stop, uint32_t bl_nowait) {
  if (gso_off == nullptr || d.size() > INT32_MAX) return 0;
  for (tusock_dgram_t& g : d) {
    g.result = 0;
    g.err = 0;
    // Marked in advance, so that the loop steps over these entries and no message is built from
    // them.
    if (g.data == nullptr && g.len > 0) {
      g.result = -1;
      g.err = EINVAL;
    }
  }
  batch_msgs_t b;
  int32_t sent = 0;
  uint32_t i = 0;
  while (i < d.size()) {
    if (d[i].result != 0) {  // refused before the kernel
      ++i;
      continue;
    }
    // Takes the stretch up to the next refused entry, because a message must not span one.
    uint32_t stop = i;
    while (stop < d.size() && d[stop].result == 0) ++stop;
    batch_build(b, d.first(stop), i, to, tolen, *gso_off == 0);
    const int r = sendmmsg(fd, b.msg, b.n, bl_nowait != 0 ? MSG_DONTWAIT : 0);
    if (r > 0) {
      // The kernel counts messages, and first[] turns that into datagrams. In the run of four
      // followed by one, first is 0, 4, 5, so r = 1 means that datagrams 0 to 3 are done. The loop
      // goes on with whatever was not taken.
      const uint32_t done = b.first[r];
      batch_mark(d, i, done, 1, 0);
      sent += static_cast<int32_t>(done - i);
      i = done;
      continue;
    }
    // sendmmsg reports an error only if the first message failed, so e belongs to the datagrams
    // from i to first[1]. A return of 0 is treated as a full buffer, which ends the loop.
    const int e = r < 0 ? errno : EAGAIN;
    const uint32_t msg_end = b.first[1];
    // The same datagrams are tried again singly, without being marked as failed. This cannot
    // repeat for ever: with segmentation off, every message holds one datagram and the test is
    // false.
    if (msg_end - i > 1 && gso_refused(e)) {
      *gso_off = 1;
      continue;
    }
    // In this mode the first failure ends the call. Just the datagram at i is marked, and those
    // after it stay untried.
    if (bl_stop != 0) {
      batch_mark(d, i, i + 1, -1, e);
      break;
    }
    batch_mark(d, i, msg_end, -1, e);
    // A full buffer or a signal would most likely hit the next message too, so the call stops and
    // the rest stays untried. Other errors cost just this message, and sending continues behind
    // it.
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) break;
    i = msg_end;
  }
  return sent;
}
