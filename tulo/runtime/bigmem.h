// Large per-media buffers (packet rings, send stores and their entry
// tables, the encoder's packet lists, event pools) on pages of their own:
// freeing one gives its memory back to the system at once. From the heap
// such blocks stay with the allocating thread's arena after their free,
// and an instance's threads are new at every start, so a host that starts
// and stops transmitters would see its resident size grow.
//
// tulo_bigmem_calloc/tulo_bigmem_free mirror calloc/free for the C-style
// records that own such a buffer; tulo_bigmem_ptr holds one in C++. In
// AddressSanitizer and ThreadSanitizer builds the blocks come from the heap
// so that the sanitizers still watch them.
// Threads: any; no shared state.
#pragma once

#include <cstddef>
#include <memory>

// n x size zeroed bytes, 64-byte aligned; null when the product overflows
// or the system refuses (errno set). Untouched pages cost nothing.
[[nodiscard]] void* tulo_bigmem_calloc(size_t n, size_t size);
// Null is ignored; anything else must come from tulo_bigmem_calloc.
void tulo_bigmem_free(void* p);

struct tulo_bigmem_deleter {
  void operator()(void* p) const { tulo_bigmem_free(p); }
};
template <class T>
using tulo_bigmem_ptr = std::unique_ptr<T, tulo_bigmem_deleter>;
