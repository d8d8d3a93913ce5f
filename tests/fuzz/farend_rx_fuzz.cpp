// skein-farend's receive state without sockets: RTP from two sources and
// RTCP in any order, with its timed work (NACKs, reports, playout) between
// them, then the end of the stream. Input: a mode byte (FEC mode, NACK
// format, rate reports, playout), then records {u8 kind, u16 length,
// bytes}: kind bit 0 RTCP, bit 1 from a second source, bit 2 the timed
// work after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tools/skein_farend/fb_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  testsupport::PeerConfig pc;
  pc.fec = static_cast<testsupport::FecMode>(data[0] % 3);
  pc.nack = (data[0] & 4) != 0 ? 10 : (data[0] & 8) != 0 ? 3 : 0;
  pc.arc = (data[0] & 16) != 0;
  pc.carc_ack = (data[0] & 32) != 0;
  pc.playout_ms = (data[0] & 64) != 0 ? 0 : 5;
  pc.rr_ms = 1;
  pc.nack_wait_ms = 0;
  testsupport::PeerRx rx(pc);
  size_t at = 1;
  while (at + 3 <= size) {
    const uint8_t kind = data[at];
    size_t n = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (n > size - at) n = size - at;
    if ((kind & 1) != 0) {
      rx.rtcp(data + at, static_cast<int32_t>(n));
    } else {
      rx.rtp(data + at, static_cast<int32_t>(n), (kind & 2) != 0 ? 6002 : 5002);
    }
    if ((kind & 4) != 0) rx.tick();
    at += n;
  }
  rx.finish();
  const testsupport::PeerStats& st = rx.stats();
  if (st.gone_ranges > 8192 || st.nack_entries > 1024) abort();
  return 0;
}
