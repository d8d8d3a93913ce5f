// Compiled, not run (tests/CMakeLists.txt): with TULO_LOCK_MISUSE each
// function touches the guarded count without the lock and clang's
// thread-safety check must refuse it; without, the same steps under the
// lock must build.
#include "tulo/runtime/tulo_lock.h"

namespace {

struct counter_t {
  tulo_mutex_t mtx;
  std::condition_variable cv;
  int count TULO_GUARDED_BY(mtx) = 0;
};

void add_held(counter_t& c) TULO_REQUIRES(c.mtx) { c.count++; }

#ifdef TULO_LOCK_MISUSE
void write(counter_t& c) { c.count = 1; }
int read(counter_t& c) { return c.count; }
void call(counter_t& c) { add_held(c); }
#else
void write(counter_t& c) {
  tulo_lock_t lk(c.mtx);
  c.count = 1;
}
int read(counter_t& c) {
  tulo_lock_t lk(c.mtx);
  while (c.count == 0) lk.wait(c.cv);
  return c.count;
}
void call(counter_t& c) {
  tulo_lock_t lk(c.mtx);
  add_held(c);
}
#endif

}  // namespace

int main() {
  counter_t c;
  write(c);
  call(c);
  return read(c) == 2 ? 0 : 1;
}
