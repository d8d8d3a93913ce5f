// Mutexes the compiler checks: clang's thread-safety analysis
// (-Wthread-safety, SKEIN_THREAD_SAFETY=ON) proves that every field marked
// TULO_GUARDED_BY(m) is touched only while m is held, and that a function
// marked TULO_REQUIRES(m) is called only so. Under other compilers the
// marks are empty and the types are a plain std::mutex and unique_lock.
// A condition-variable wait releases and retakes the mutex inside: to the
// analysis the lock is held throughout, which is what the code after the
// wait may rely on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TULO_TSA(x) __attribute__((x))
#else
#define TULO_TSA(x)
#endif

#define TULO_CAPABILITY(x) TULO_TSA(capability(x))
#define TULO_SCOPED_CAPABILITY TULO_TSA(scoped_lockable)
#define TULO_GUARDED_BY(x) TULO_TSA(guarded_by(x))
#define TULO_PT_GUARDED_BY(x) TULO_TSA(pt_guarded_by(x))
#define TULO_ACQUIRE(...) TULO_TSA(acquire_capability(__VA_ARGS__))
#define TULO_RELEASE(...) TULO_TSA(release_capability(__VA_ARGS__))
#define TULO_TRY_ACQUIRE(...) TULO_TSA(try_acquire_capability(__VA_ARGS__))
#define TULO_REQUIRES(...) TULO_TSA(requires_capability(__VA_ARGS__))
#define TULO_EXCLUDES(...) TULO_TSA(locks_excluded(__VA_ARGS__))
#define TULO_ASSERT_CAPABILITY(x) TULO_TSA(assert_capability(x))
#define TULO_RETURN_CAPABILITY(x) TULO_TSA(lock_returned(x))
// For the few functions the analysis cannot follow (a lock handed between
// scopes); each use says why.
#define TULO_NO_THREAD_SAFETY_ANALYSIS TULO_TSA(no_thread_safety_analysis)

// A std::mutex the analysis knows as a capability.
class TULO_CAPABILITY("mutex") tulo_mutex_t {
 public:
  tulo_mutex_t() = default;
  tulo_mutex_t(const tulo_mutex_t&) = delete;
  tulo_mutex_t& operator=(const tulo_mutex_t&) = delete;
  void lock() TULO_ACQUIRE() { m_.lock(); }
  void unlock() TULO_RELEASE() { m_.unlock(); }
  bool try_lock() TULO_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis this thread holds it (a check done another way,
  // e.g. a debug-build record of the holder).
  void assert_held() const TULO_ASSERT_CAPABILITY(this) {}
  // The mutex a condition variable waits with: only tulo_lock_t uses it.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds a tulo_mutex_t for its scope, with the waits of a condition
// variable over it. Predicates are tested in the caller's loop, where the
// analysis sees the lock held:
//   while (!ready) lk.wait(cv);
class TULO_SCOPED_CAPABILITY tulo_lock_t {
 public:
  explicit tulo_lock_t(tulo_mutex_t& m) TULO_ACQUIRE(m) : lk_(m.native()) {}
  ~tulo_lock_t() TULO_RELEASE() {}
  tulo_lock_t(const tulo_lock_t&) = delete;
  tulo_lock_t& operator=(const tulo_lock_t&) = delete;
  // Gives the mutex up early and takes it again (a wake-up sent without it).
  void unlock() TULO_RELEASE() { lk_.unlock(); }
  void lock() TULO_ACQUIRE() { lk_.lock(); }
  void wait(std::condition_variable& cv) { cv.wait(lk_); }
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& t) {
    return cv.wait_until(lk_, t);
  }
  template <class Rep, class Period>
  std::cv_status wait_for(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d) {
    return cv.wait_for(lk_, d);
  }

 private:
  std::unique_lock<std::mutex> lk_;
};
