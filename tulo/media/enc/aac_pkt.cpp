/*
 * Cuts AAC frames into RTP payloads and puts received payloads back together. On the sending side
 * aac_pkt_setframe walks the ADTS headers and stores the frame, then aac_pkt_packet is called
 * until it sets *last. On the receiving side aac_pkt_parse appends each chunk until the AU sizes
 * in the payload are reached. Both directions use the same frame buffer and offset, so one state
 * must not serve both at once.
 */
#include "tulo/media/enc/aac_pkt.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo_common_lin.h"

namespace {

constexpr const char* TAG = "AAC_P";

// Joins the 13-bit frame length from bytes 3 to 5, so six bytes must be readable: low bits 00,
// then 0x2E and 0xE0 give 46 * 8 + 7 = 375.
int32_t adts_length(const uint8_t* h) { return (h[3] & 0x03) << 11 | h[4] << 3 | h[5] >> 5; }

}  // namespace

aac_pkt_t* aac_pkt_init() {
  auto* st = new (std::nothrow) aac_pkt_t{};
  if (st == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s: calloc error", "aac_pkt_init");
    return nullptr;
  }
  st->max_payload = AAC_PKT_MAX_PAYLOAD;
  // Zeroed au_hdr with length 2 is a valid empty section: 0 header bits.
  st->au_hdr_len = 2;
  return st;
}

void aac_pkt_fin(aac_pkt_t* st) { delete st; }

int32_t aac_pkt_setframe(aac_pkt_t* st, const uint8_t* data, int32_t size) {
  if (st == nullptr) return -1;
  if (size < 0 || size > AAC_PKT_FRAME_MAX || (data == nullptr && size > 0)) {
    dblog_printf(TAG, DBLOG_ERR, "%s: illegal frame size %d", "aac_pkt_setframe", size);
    return -1;
  }
  // The AU headers must describe the frame exactly: a length below a
  // header's size (0 would never advance) or one that runs past the end
  // leaves a frame no receiver can cut apart again.
  uint32_t n = 0;
  // Built on the stack so that a refused frame leaves the previous one in st intact.
  uint8_t hdr[sizeof st->au_hdr];
  for (int32_t p = 0; p < size;) {
    // A tail shorter than a header yields 0, which the next test refuses, so adts_length never
    // reads past the data.
    int32_t len = size - p >= AAC_ADTS_HDR_SIZE ? adts_length(data + p) : 0;
    if (len < AAC_ADTS_HDR_SIZE || len > size - p) {
      dblog_printf(TAG, DBLOG_ERR, "%s: bad ADTS frame length %d at byte %d of %d", "aac_pkt_setframe", len, p,
                   size);
      return -1;
    }
    // The largest length, 4096, shifted by 3 is 32768 and still fits 16 bits.
    tulo::put_be16(hdr + 2 + 2 * n, static_cast<uint16_t>(len << 3 | (n & 7)));
    n++;
    p += len;
  }
  const uint32_t hdr_len = 2 + 2 * n;
  // Equality is refused too: aac_pkt_packet needs at least one byte of room per payload to make
  // progress.
  if (hdr_len >= st->max_payload) {
    dblog_printf(TAG, DBLOG_ERR, "%s: %u AU headers leave no room in a %u-byte payload", "aac_pkt_setframe", n,
                 st->max_payload);
    return -1;
  }
  tulo::put_be16(hdr, static_cast<uint16_t>(16 * n));
  memcpy(st->au_hdr, hdr, hdr_len);
  st->au_hdr_len = hdr_len;
  if (size > 0) memcpy(st->frame, data, static_cast<size_t>(size));
  st->size = size;
  st->remaining = static_cast<uint32_t>(size);
  st->offset = 0;
  return 1;
}

int32_t aac_pkt_packet(aac_pkt_t* st, uint8_t* out, int32_t capacity, int32_t* last) {
  if (st == nullptr || out == nullptr || last == nullptr) return -1;
  // setframe keeps au_hdr_len below max_payload. The chunk leaves room for
  // the whole AU-header section, not for one header: a fixed 1346 bytes
  // behind n headers would pass 1350 from two frames on and overrun the
  // packet buffer from 71 headers on.
  const uint32_t room = st->max_payload - st->au_hdr_len;
  // A single 3000-byte AU has 4 header bytes, so room is 1346 and the chunks are 1346, 1346 and
  // 308.
  const uint32_t chunk = std::min(room, st->remaining);
  const uint32_t len = st->au_hdr_len + chunk;
  // Nothing has been consumed yet, so the same chunk can be requested again with a larger buffer.
  if (capacity < 0 || len > static_cast<uint32_t>(capacity)) return -1;
  *last = room >= st->remaining ? 1 : 0;
  memcpy(out, st->au_hdr, st->au_hdr_len);
  memcpy(out + st->au_hdr_len, st->frame + st->offset, chunk);
  st->remaining -= chunk;
  st->offset = *last ? 0 : st->offset + chunk;
  return static_cast<int32_t>(len);
}

int32_t aac_pkt_parse(aac_pkt_t* st, const void*, const uint8_t* payload, int32_t len) {
  if (st == nullptr || payload == nullptr || len < 2) return -1;
  std::span<const uint8_t> p(payload, static_cast<size_t>(len));
  const uint32_t bits = tulo::get_be16(payload);
  const uint32_t hdr_bytes = 2 + bits / 8;
  if (bits % 16 != 0 || hdr_bytes > static_cast<uint32_t>(len)) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: AU-headers-length %u bits does not fit a payload of %d bytes", TULO_FN3,
                 bits, len);
    return -1;
  }
  uint32_t total = 0;
  for (uint32_t k = 0; k < bits / 16; k++) {
    uint16_t h = 0;
    (void)tulo::rd_be16(p, 2 + 2 * k, &h);  // inside hdr_bytes, checked above
    total += h >> 3;
  }
  // This limit also protects the copy below, since offset + data may not exceed total.
  if (total > static_cast<uint32_t>(AAC_PKT_FRAME_MAX)) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: frame is too big. %u[byte]", TULO_FN3, total);
    return -1;
  }
  const uint32_t data = static_cast<uint32_t>(len) - hdr_bytes;
  if (st->offset + data > total) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: frame size(%d[byte]) != capture_size(%d[byte])", TULO_FN3,
                 static_cast<int32_t>(total), static_cast<int32_t>(st->offset + data));
    // The next payload then starts a new frame.
    st->offset = 0;
    return -1;
  }
  st->size = static_cast<int32_t>(total);
  memcpy(st->frame + st->offset, payload + hdr_bytes, data);
  st->offset += data;
  if (st->offset < total) return 0;
  st->offset = 0;
  return static_cast<int32_t>(total);
}
