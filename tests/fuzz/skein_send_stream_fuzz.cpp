// skein-send's stream readers over arbitrary input: the first byte picks
// the reader (even: Annex-B with order counts, odd: ADTS) and the chunk
// size, so units that span reads are cut as whole ones would be.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/skein_send/media_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  const bool video = (data[0] & 1) == 0;
  const size_t chunk = 1 + (data[0] >> 1);
  data++;
  size--;
  std::string err;
  skein_send::AnnexbReader v;
  skein_send::AdtsReader a;
  bool ok = true;
  for (size_t at = 0; ok && at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    ok = video ? v.feed(data + at, n, err) : a.feed(data + at, n, err);
  }
  if (ok) ok = video ? v.finish(err) : a.finish(err);
  if (!ok && err.empty()) __builtin_trap();
  size_t out = 0;
  skein_send::Picture p;
  while (v.pop(p)) out += p.data.size();
  skein_send::AudioFrame f;
  while (a.pop(f)) {
    if (f.data.size() < 7 || f.data.size() > skein_send::ADTS_FRAME_MAX) __builtin_trap();
    out += f.data.size();
  }
  if (out > size) __builtin_trap();
  return 0;
}
