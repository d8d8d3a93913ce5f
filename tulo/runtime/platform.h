// The platform layer: every call that differs between Linux and macOS lives
// behind these functions, so a port replaces platform_linux.cpp only.
#pragma once

#include <cstddef>
#include <cstdint>

// Monotonic tick counter and its time base (ticks x numer / denom = ns).
[[nodiscard]] uint64_t tulo_plat_ticks();
void tulo_plat_timebase(uint32_t* numer, uint32_t* denom);

// System-wide id of the calling thread.
[[nodiscard]] uint32_t tulo_plat_gettid();

// Names the calling thread (at most 15 characters are kept); 1 or -1.
int32_t tulo_plat_set_thread_name(const char* name);

// Turns cancellation of the calling thread off (a cancel asked for
// meanwhile waits for the thread's next cancellation point once it is on
// again) and returns the state before, for tulo_plat_cancel_restore.
[[nodiscard]] int tulo_plat_cancel_off();
void tulo_plat_cancel_restore(int state);

// Number of online processors.
[[nodiscard]] int32_t tulo_plat_nprocs();

// Process-private counting semaphore.
struct tulo_plat_sem;
[[nodiscard]] tulo_plat_sem* tulo_plat_sem_create(uint32_t value);  // null on failure, errno set
void tulo_plat_sem_destroy(tulo_plat_sem* s);
// 0 taken; otherwise an errno value (EAGAIN when a try would block).
[[nodiscard]] int tulo_plat_sem_wait(tulo_plat_sem* s, bool try_only);
// 0 taken; ETIMEDOUT when nothing was posted within ms, measured on the
// monotonic clock (a wall clock set back or forward changes nothing).
[[nodiscard]] int tulo_plat_sem_wait_ms(tulo_plat_sem* s, int32_t ms);
[[nodiscard]] int tulo_plat_sem_post(tulo_plat_sem* s);

// Sockets. Every descriptor the engine creates is close-on-exec, so a child
// the host starts never holds the instance's ports.
// Descriptor, or -1 with errno set.
[[nodiscard]] int32_t tulo_plat_socket(int32_t domain, int32_t type, int32_t protocol);
// A connected pair of unnamed local datagram sockets, both non-blocking and
// close-on-exec: what one end sends the other receives. 0, or an errno value.
[[nodiscard]] int32_t tulo_plat_dgram_pair(int32_t sv[2]);
// Bytes that what was sent through one end of such a pair still holds in
// the buffer it is charged to (sent, not yet received); -1 when the
// platform cannot tell.
[[nodiscard]] int32_t tulo_plat_dgram_queued(int32_t fd);

// Protocol number for UDP-Lite datagram sockets; 0 where the platform has
// none (the list is then an ordinary UDP list).
[[nodiscard]] int32_t tulo_plat_udplite_protocol();
// Send and receive checksum coverage of a UDP-Lite socket: 0 on success,
// else the errno value of the first option that failed.
[[nodiscard]] int32_t tulo_plat_set_udplite_cscov(int32_t fd, uint16_t coverage, int32_t* send_err, int32_t* recv_err);

// IPv6 traffic class of the packets a socket sends: 0 or an errno value.
[[nodiscard]] int32_t tulo_plat_set_ipv6_tclass(int32_t fd, uint32_t tclass);

// One IPv4 record of the interface configuration.
struct tulo_plat_ifrec_t {
  char name[16];      // as the system gives it: not terminated at 16 characters
  uint8_t addr[16];   // sockaddr_in
};
// Reads the interface configuration through `fd` into a buffer of
// `buf_size` bytes and returns its IPv4 records in the system's order, at
// most `max`. 0, or the errno value of the failed request.
[[nodiscard]] int32_t tulo_plat_ipv4_ifconf(int32_t fd, uint32_t buf_size, tulo_plat_ifrec_t* out, uint32_t max,
                                            uint32_t* count);

// Zeroed pages of their own, outside the heap: unmapping gives them back to
// the system at once, whichever thread allocated them. Null on failure,
// errno set. unmap takes the size that map was given.
[[nodiscard]] void* tulo_plat_pages_map(size_t size);
void tulo_plat_pages_unmap(void* p, size_t size);
// Wake descriptor: any thread ends another thread's poll() on it. An
// eventfd here; a non-blocking pipe where there is none.
struct tulo_plat_wake;
[[nodiscard]] tulo_plat_wake* tulo_plat_wake_create();  // null on failure, errno set
void tulo_plat_wake_destroy(tulo_plat_wake* w);
// The descriptor to poll for reading.
[[nodiscard]] int32_t tulo_plat_wake_fd(const tulo_plat_wake* w);
// Makes the descriptor readable; safe from any thread.
void tulo_plat_wake_signal(tulo_plat_wake* w);
// Makes it unreadable again.
void tulo_plat_wake_drain(tulo_plat_wake* w);

// Readiness set: descriptors one thread waits on for reading, with no bound
// on their number or values, and a wait whose cost does not grow with them.
// epoll here; poll() over a list where there is none. One thread's.
struct tulo_plat_waitset;
[[nodiscard]] tulo_plat_waitset* tulo_plat_waitset_create();  // null on failure, errno set
void tulo_plat_waitset_destroy(tulo_plat_waitset* w);
// 0, or the errno value (EEXIST: already in; EBADF: not open).
[[nodiscard]] int32_t tulo_plat_waitset_add(tulo_plat_waitset* w, int32_t fd);
// 0, or the errno value (ENOENT: not in). A descriptor closed while in the
// set has left it by itself (EBADF then).
[[nodiscard]] int32_t tulo_plat_waitset_del(tulo_plat_waitset* w, int32_t fd);
// Waits at most timeout_us (negative: no limit) until a descriptor is
// readable, hung up or in error, and writes at most `max` such descriptors
// to `ready`: their count, 0 at the time-out, -1 with errno set (EINTR is
// restarted only by the caller).
[[nodiscard]] int tulo_plat_waitset_wait(tulo_plat_waitset* w, int32_t* ready, uint32_t max, int64_t timeout_us);
// Whether fd is an open descriptor of the process.
[[nodiscard]] bool tulo_plat_fd_open(int32_t fd);
