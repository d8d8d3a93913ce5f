// Received NACKs (APP subtypes 3 and 10) through both parsers and their
// iterators. The first two bytes are the RTCP length field, independent of
// the bytes that follow, which are the APP data from the name field on.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tulo/include/linux/tulo_common_lin.h"
#include "tulo/media/arq/arq_nack.h"
#include "tulo/media/arq/arq_nack_br.h"

namespace {
arq_snd_t* g_as = arq_snd_init(nullptr, nullptr, tulo_media_word(TULO_MEDIA_VIDEO, 0), 10000, 1000000);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  uint16_t rtcp_len = static_cast<uint16_t>(data[0] << 8 | data[1]);
  // An exact-size copy so any read past the data is caught.
  std::vector<uint8_t> app(data + 2, data + size);
  int32_t len = static_cast<int32_t>(app.size());

  if (arq_parse_nack(g_as, app.data(), len) >= 0) {
    uint16_t seq, rseq;
    uint32_t flag, cnt;
    for (int i = 0; i < 100 && arq_nack_get_ent(g_as, &seq, &flag, &cnt, &rseq) >= 0; i++) {
      if (cnt > 32767) __builtin_trap();
    }
  }
  int32_t last = -1, app_seq = -1, words = 0;
  uint16_t rseq = 0;
  if (arq_parse_nack_br(g_as, app.data(), len, &last, &rseq, &app_seq, rtcp_len, &words) >= 0) {
    if (words < 1 || 12 + 4 * words > len) __builtin_trap();
    uint16_t seq = 0;
    int n = 0;
    while (arq_nack_br_get_seqno(g_as, &seq, words) >= 0 && n < 2000) n++;
    // Walking past the end is refused, not read.
    arq_nack_br_get_seqno(g_as, &seq, 64);
    if (n > 1024) __builtin_trap();
  }
  return 0;
}
