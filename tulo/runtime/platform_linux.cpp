#include "tulo/runtime/platform.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

uint64_t tulo_plat_ticks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void tulo_plat_timebase(uint32_t* numer, uint32_t* denom) {
  *numer = 1;
  *denom = 1;
}

uint32_t tulo_plat_gettid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

int32_t tulo_plat_set_thread_name(const char* name) {
  if (name == nullptr) return -1;
  char buf[16];
  std::strncpy(buf, name, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  return pthread_setname_np(pthread_self(), buf) == 0 ? 1 : -1;
}

int tulo_plat_cancel_off() {
  int old = PTHREAD_CANCEL_ENABLE;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);  // fails only for a state not one of the two
  return old;
}

void tulo_plat_cancel_restore(int state) {
  int ignored = 0;
  (void)pthread_setcancelstate(state, &ignored);  // the state came from tulo_plat_cancel_off
}

int32_t tulo_plat_nprocs() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int32_t>(n) : 1;
}

// A count behind a mutex and a condition variable rather than sem_t: the
// bounded wait must run on the monotonic clock (sem_timedwait takes a wall
// clock deadline, so a clock set back lengthens it by the step), and
// std::condition_variable's timed wait is pthread_cond_clockwait on
// CLOCK_MONOTONIC, which ThreadSanitizer sees (sem_clockwait it does not).
struct tulo_plat_sem {
  std::mutex m;
  std::condition_variable cv;  // predicate: count > 0
  uint32_t count = 0;          // under m
};

tulo_plat_sem* tulo_plat_sem_create(uint32_t value) {
  if (value > static_cast<uint32_t>(SEM_VALUE_MAX)) {
    errno = EINVAL;
    return nullptr;
  }
  auto* s = new (std::nothrow) tulo_plat_sem;
  if (s == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  s->count = value;
  return s;
}

void tulo_plat_sem_destroy(tulo_plat_sem* s) { delete s; }

int tulo_plat_sem_wait(tulo_plat_sem* s, bool try_only) {
  std::unique_lock<std::mutex> lk(s->m);
  if (try_only && s->count == 0) return EAGAIN;
  s->cv.wait(lk, [s] { return s->count > 0; });
  s->count--;
  return 0;
}

int tulo_plat_sem_wait_ms(tulo_plat_sem* s, int32_t ms) {
  std::unique_lock<std::mutex> lk(s->m);
  if (!s->cv.wait_for(lk, std::chrono::milliseconds(ms < 0 ? 0 : ms), [s] { return s->count > 0; })) return ETIMEDOUT;
  s->count--;
  return 0;
}

int tulo_plat_sem_post(tulo_plat_sem* s) {
  // Notified under the lock, as a sem_post may be followed at once by the
  // waiter's destroy: once the lock is given back the post touches nothing.
  std::lock_guard<std::mutex> lk(s->m);
  if (s->count >= static_cast<uint32_t>(SEM_VALUE_MAX)) return EOVERFLOW;
  s->count++;
  s->cv.notify_one();
  return 0;
}

int32_t tulo_plat_socket(int32_t domain, int32_t type, int32_t protocol) {
  return socket(domain, type | SOCK_CLOEXEC, protocol);
}

int32_t tulo_plat_dgram_pair(int32_t sv[2]) {
  int fds[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return errno;
  sv[0] = fds[0];
  sv[1] = fds[1];
  return 0;
}

int32_t tulo_plat_dgram_queued(int32_t fd) {
  int n = 0;
  if (ioctl(fd, SIOCOUTQ, &n) != 0) return -1;
  return n;
}

int32_t tulo_plat_udplite_protocol() { return IPPROTO_UDPLITE; }

int32_t tulo_plat_set_udplite_cscov(int32_t fd, uint16_t coverage, int32_t* send_err, int32_t* recv_err) {
#ifndef UDPLITE_SEND_CSCOV
  constexpr int UDPLITE_SEND_CSCOV = 10;
  constexpr int UDPLITE_RECV_CSCOV = 11;
#endif
  int v = coverage;
  *send_err = setsockopt(fd, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, &v, sizeof v) == 0 ? 0 : errno;
  *recv_err = setsockopt(fd, IPPROTO_UDPLITE, UDPLITE_RECV_CSCOV, &v, sizeof v) == 0 ? 0 : errno;
  return *send_err != 0 ? *send_err : *recv_err;
}

int32_t tulo_plat_set_ipv6_tclass(int32_t fd, uint32_t tclass) {
  int v = static_cast<int>(tclass);
  return setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &v, sizeof v) == 0 ? 0 : errno;
}

// Linux gives fixed-size struct ifreq records.
int32_t tulo_plat_ipv4_ifconf(int32_t fd, uint32_t buf_size, tulo_plat_ifrec_t* out, uint32_t max,
                              uint32_t* count) {
  *count = 0;
  std::vector<ifreq> recs(buf_size / sizeof(ifreq) > 0 ? buf_size / sizeof(ifreq) : 1);
  ifconf ifc{};
  ifc.ifc_len = static_cast<int>(recs.size() * sizeof(ifreq));
  ifc.ifc_req = recs.data();
  if (ioctl(fd, SIOCGIFCONF, &ifc) < 0) return errno;
  size_t n = static_cast<size_t>(ifc.ifc_len) / sizeof(ifreq);
  for (size_t i = 0; i < n && i < recs.size() && *count < max; i++) {
    if (recs[i].ifr_addr.sa_family != AF_INET) continue;
    tulo_plat_ifrec_t& r = out[(*count)++];
    memcpy(r.name, recs[i].ifr_name, sizeof r.name);
    static_assert(sizeof(r.name) == IFNAMSIZ);
    static_assert(sizeof(sockaddr_in) == sizeof(r.addr));
    memcpy(r.addr, &recs[i].ifr_addr, sizeof r.addr);
  }
  return 0;
}

void* tulo_plat_pages_map(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void tulo_plat_pages_unmap(void* p, size_t size) {
  if (p != nullptr) munmap(p, size);
}

struct tulo_plat_wake {
  int fd;
};

tulo_plat_wake* tulo_plat_wake_create() {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* w = new (std::nothrow) tulo_plat_wake{fd};
  if (w == nullptr) {
    close(fd);
    errno = ENOMEM;
  }
  return w;
}

void tulo_plat_wake_destroy(tulo_plat_wake* w) {
  if (w == nullptr) return;
  close(w->fd);
  delete w;
}

int32_t tulo_plat_wake_fd(const tulo_plat_wake* w) { return w != nullptr ? w->fd : -1; }

void tulo_plat_wake_signal(tulo_plat_wake* w) {
  if (w == nullptr) return;
  uint64_t one = 1;
  // A full counter (never reached) is readable already.
  ssize_t r;
  do r = write(w->fd, &one, sizeof one);
  while (r < 0 && errno == EINTR);
}

void tulo_plat_wake_drain(tulo_plat_wake* w) {
  if (w == nullptr) return;
  uint64_t v = 0;
  ssize_t r;
  do r = read(w->fd, &v, sizeof v);
  while (r < 0 && errno == EINTR);
}

struct tulo_plat_waitset {
  int epfd = -1;
  bool no_pwait2 = false;  // kernel before 5.11: ppoll on the set, then collect
  std::vector<epoll_event> ev;
};

tulo_plat_waitset* tulo_plat_waitset_create() {
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* w = new (std::nothrow) tulo_plat_waitset;
  if (w == nullptr) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  w->epfd = fd;
  return w;
}

void tulo_plat_waitset_destroy(tulo_plat_waitset* w) {
  if (w == nullptr) return;
  close(w->epfd);
  delete w;
}

int32_t tulo_plat_waitset_add(tulo_plat_waitset* w, int32_t fd) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = fd;
  return epoll_ctl(w->epfd, EPOLL_CTL_ADD, fd, &e) == 0 ? 0 : errno;
}

int32_t tulo_plat_waitset_del(tulo_plat_waitset* w, int32_t fd) {
  return epoll_ctl(w->epfd, EPOLL_CTL_DEL, fd, nullptr) == 0 ? 0 : errno;
}

int tulo_plat_waitset_wait(tulo_plat_waitset* w, int32_t* ready, uint32_t max, int64_t timeout_us) {
  const uint32_t cap = max == 0 ? 1 : max;
  if (w->ev.size() < cap) {
    try {
      w->ev.resize(cap);
    } catch (...) {
      errno = ENOMEM;
      return -1;
    }
  }
  timespec ts{static_cast<time_t>(timeout_us / 1000000), static_cast<long>(timeout_us % 1000000) * 1000};
  timespec* to = timeout_us < 0 ? nullptr : &ts;
  int n = -1;
  if (!w->no_pwait2) {
    n = epoll_pwait2(w->epfd, w->ev.data(), static_cast<int>(cap), to, nullptr);
    if (n < 0 && errno == ENOSYS) w->no_pwait2 = true;
  }
  if (w->no_pwait2) {
    pollfd p{w->epfd, POLLIN, 0};
    n = ppoll(&p, 1, to, nullptr);
    if (n > 0) n = epoll_wait(w->epfd, w->ev.data(), static_cast<int>(cap), 0);
  }
  if (n <= 0) return n;
  if (static_cast<uint32_t>(n) > max) n = static_cast<int>(max);
  for (int i = 0; i < n; i++) ready[i] = w->ev[static_cast<size_t>(i)].data.fd;
  return n;
}

bool tulo_plat_fd_open(int32_t fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }
