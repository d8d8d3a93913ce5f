// skein-send's stream readers over arbitrary input: the first byte picks
// the reader (even: Annex-B with order counts, odd: ADTS) and the chunk
// size, so units that span reads are cut as whole ones would be. A reader
// that keeps places only cuts the same units as one that copies them (and
// sees the same cut at the end), and each copied unit is the input's bytes
// at its place.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tools/skein_send/media_file.h"

namespace {

template <class Reader>
bool read_all(Reader& rd, const uint8_t* data, size_t size, size_t chunk, std::string& err) {
  bool ok = true;
  for (size_t at = 0; ok && at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    ok = rd.feed(data + at, n, err);
  }
  if (ok) ok = rd.finish(err);
  if (!ok && err.empty()) __builtin_trap();
  return ok;
}

void check(const skein_send::Picture&) {}
void check(const skein_send::AudioFrame& f) {
  if (f.length < 7 || f.length > skein_send::ADTS_FRAME_MAX) __builtin_trap();
}

// The fault without the container hint, which names a container only
// once the first 8 bytes have come.
std::string fault(const std::string& err) { return err.substr(0, err.find("; ")); }

// Pops both readers' units side by side; the bytes the copies hold.
template <class Reader>
size_t compare(Reader& copying, Reader& places, const uint8_t* data, size_t size) {
  size_t out = 0;
  typename Reader::Unit a, b;
  while (copying.pop(a)) {
    if (!places.pop(b) || a.offset != b.offset || a.length != b.length || !b.data.empty()) __builtin_trap();
    if (a.data.size() != a.length || a.offset > size || a.length > size - a.offset ||
        memcmp(a.data.data(), data + a.offset, a.length) != 0)
      __builtin_trap();
    check(a);
    out += a.length;
  }
  if (places.pop(b)) __builtin_trap();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  const bool video = (data[0] & 1) == 0;
  const size_t chunk = 1 + (data[0] >> 1);
  data++;
  size--;
  // The places-only reader is fed in other pieces: the same units, the
  // same fault.
  std::string err, err2;
  size_t out = 0;
  if (video) {
    skein_send::AnnexbReader v, p(false);
    const bool ok = read_all(v, data, size, chunk, err);
    if (read_all(p, data, size, 7 * chunk + 1, err2) != ok || fault(err) != fault(err2)) __builtin_trap();
    if (v.end_note() != p.end_note()) __builtin_trap();
    out = compare(v, p, data, size);
  } else {
    skein_send::AdtsReader a, p(false);
    const bool ok = read_all(a, data, size, chunk, err);
    if (read_all(p, data, size, 7 * chunk + 1, err2) != ok || fault(err) != fault(err2)) __builtin_trap();
    if (a.end_note() != p.end_note()) __builtin_trap();
    out = compare(a, p, data, size);
  }
  if (out > size) __builtin_trap();
  return 0;
}
