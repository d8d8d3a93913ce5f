#include "tulo/runtime/bigmem.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "tulo/runtime/platform.h"

namespace {

// In front of the block: the length of the whole mapping. 64 bytes keep
// the caller's block on a cache line.
constexpr size_t HDR = 64;
constexpr uint64_t MAGIC = 0x6269676d656d3031ull;  // "bigmem01"

struct hdr_t {
  uint64_t magic;
  size_t mapped;
};
static_assert(sizeof(hdr_t) <= HDR);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

}  // namespace

void* tulo_bigmem_calloc(size_t n, size_t size) {
  if (size != 0 && n > (SIZE_MAX - HDR) / size) {
    errno = ENOMEM;
    return nullptr;
  }
  const size_t mapped = HDR + n * size;
  // Sanitizer builds keep the heap, whose blocks the sanitizers watch.
  void* m = SANITIZED ? calloc(1, mapped) : tulo_plat_pages_map(mapped);
  if (m == nullptr) return nullptr;
  auto* h = static_cast<hdr_t*>(m);
  h->magic = MAGIC;
  h->mapped = mapped;
  return static_cast<uint8_t*>(m) + HDR;
}

void tulo_bigmem_free(void* p) {
  if (p == nullptr) return;
  auto* h = reinterpret_cast<hdr_t*>(static_cast<uint8_t*>(p) - HDR);
  if (h->magic != MAGIC) return;  // not ours: leaked rather than unmapped wrongly
  h->magic = 0;
  if (SANITIZED)
    free(h);
  else
    tulo_plat_pages_unmap(h, h->mapped);
}
