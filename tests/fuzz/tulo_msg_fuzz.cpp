// Message datagrams: the split never reads or hands out bytes beyond the
// datagram, whatever its header says.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tulo/runtime/tulo_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> d(data, data + size);  // exact size: ASan sees any overrun
  uint32_t msgid = 0, src = 0, dst = 0, len = 0;
  uint8_t* payload = nullptr;
  if (tulo_msg_parse(d.data(), static_cast<uint32_t>(d.size()), &msgid, &src, &dst, &payload, &len) == 1) {
    if (payload + len != d.data() + d.size()) __builtin_trap();
    uint8_t sum = 0;  // touch every payload byte so ASan checks the range
    for (uint32_t i = 0; i < len; i++) sum = static_cast<uint8_t>(sum + payload[i]);
    tusumsg_cmn_t* cmn = nullptr;
    if (tulo_msg_get_tulomsg_cmn(&cmn, msgid, payload, len) == 1) sum = static_cast<uint8_t>(sum + cmn->stream_id);
    asm volatile("" : : "r"(sum));
  }
  return 0;
}
