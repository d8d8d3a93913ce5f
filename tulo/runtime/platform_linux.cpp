#include "tulo/runtime/platform.h"

#include <fcntl.h>
#include <linux/futex.h>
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

#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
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

// A count and its sleeping waiters in one word, waited on with futex:
// sem_timedwait takes a wall clock deadline (a clock set back lengthens the
// wait by the step), and a condition variable costs the waiter one more
// system call at each wake (the mutex it takes back is marked contended, so
// its unlock wakes). The count is the futex word, the low half; a post is
// one atomic step, then a wake only when someone sleeps, and touches the
// semaphore no more after that step (its waiter may destroy it as soon as
// it has taken the count). ThreadSanitizer sees the atomics.
struct tulo_plat_sem {
  std::atomic<uint64_t> word{0};  // low 32 bits: the count; high 32 bits: waiters
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && sizeof(std::atomic<uint64_t>) == sizeof(uint64_t));

namespace {

constexpr uint64_t SEM_WAITER = uint64_t{1} << 32;

uint32_t* sem_count_word(tulo_plat_sem* s) {
  return reinterpret_cast<uint32_t*>(&s->word) + (std::endian::native == std::endian::little ? 0 : 1);
}

bool sem_take(tulo_plat_sem* s) {
  uint64_t v = s->word.load(std::memory_order_relaxed);
  while (static_cast<uint32_t>(v) != 0)
    if (s->word.compare_exchange_weak(v, v - 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  return false;
}

// 0 taken; ETIMEDOUT once the CLOCK_MONOTONIC deadline (null: none) passed.
int sem_wait_until(tulo_plat_sem* s, const timespec* deadline) {
  if (sem_take(s)) return 0;
  s->word.fetch_add(SEM_WAITER, std::memory_order_relaxed);
  int e = 0;
  while (!sem_take(s)) {
    // Sleeps only while the count is still 0 (a post since makes it return
    // EAGAIN); a wake, a signal or EAGAIN looks again.
    if (syscall(SYS_futex, sem_count_word(s), FUTEX_WAIT_BITSET_PRIVATE, 0, deadline, nullptr,
                FUTEX_BITSET_MATCH_ANY) != 0 &&
        errno == ETIMEDOUT) {
      e = sem_take(s) ? 0 : ETIMEDOUT;
      break;
    }
  }
  s->word.fetch_sub(SEM_WAITER, std::memory_order_relaxed);
  return e;
}

}  // namespace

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
  s->word.store(value);
  return s;
}

void tulo_plat_sem_destroy(tulo_plat_sem* s) { delete s; }

int tulo_plat_sem_wait(tulo_plat_sem* s, bool try_only) {
  if (try_only) return sem_take(s) ? 0 : EAGAIN;
  return sem_wait_until(s, nullptr);
}

int tulo_plat_sem_wait_ms(tulo_plat_sem* s, int32_t ms) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const int64_t ns = int64_t{deadline.tv_nsec} + int64_t{ms < 0 ? 0 : ms} * 1000000;
  deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000);
  return sem_wait_until(s, &deadline);
}

int tulo_plat_sem_post(tulo_plat_sem* s) {
  uint64_t v = s->word.load(std::memory_order_relaxed);
  do {
    if (static_cast<uint32_t>(v) >= static_cast<uint32_t>(SEM_VALUE_MAX)) return EOVERFLOW;
  } while (!s->word.compare_exchange_weak(v, v + 1, std::memory_order_release, std::memory_order_relaxed));
  // Only the word's address from here on: the kernel reads no memory for a
  // private wake.
  if (v >= SEM_WAITER) (void)syscall(SYS_futex, sem_count_word(s), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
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
