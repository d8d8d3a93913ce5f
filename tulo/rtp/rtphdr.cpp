/*
 * Reads, writes and checks RTP headers in place, in network byte order. A table of bit positions
 * drives the field access, and the setters, the packet check and the log helpers build on it.
 * Sequence numbers and timestamps are compared and advanced with wrap-around arithmetic. Nothing
 * is kept between calls: callers own the buffers, and a header from rtphdr_init goes back through
 * rtphdr_fin.
 */
#include "tulo/rtp/rtphdr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_RTP";

// Bits count from the most significant one, as in the RTP header diagram. The sequence number at
// word 0, first 16, width 16 is therefore bytes 2 and 3.
struct field_pos {
  uint32_t word;   // 32-bit word of the header
  uint32_t first;  // first bit, from the MSB
  uint32_t width;
};

// Indexed by the RTPHDR_* ids, so the rows must stay in the order of those ids.
constexpr field_pos FIELDS[RTPHDR_FIELD_NUM] = {
    {0, 0, 2},   // V
    {0, 2, 1},   // P
    {0, 3, 1},   // X
    {0, 4, 4},   // CC
    {0, 8, 1},   // M
    {0, 9, 7},   // PT
    {0, 16, 16}, // sequence number
    {1, 0, 32},  // timestamp
    {2, 0, 32},  // SSRC
};

// Words are four bytes apart: word 2, the SSRC, starts at byte 8.
uint32_t word_get(const uint8_t* hdr, uint32_t w) { return tulo::get_be32(hdr + 4 * w); }
void word_put(uint8_t* hdr, uint32_t w, uint32_t v) { tulo::put_be32(hdr + 4 * w, v); }

// Builds word 0 from zero with version 2, so CC becomes 0 and CSRCs must be set afterwards. With m
// 1, pt 96, seq 1 and the rest 0 the word is 0x80E00001.
uint32_t make_word0(uint32_t p, uint32_t x, uint32_t m, uint32_t pt, uint32_t seq) {
  uint32_t w = bitfield_set(0, 2, FIELDS[RTPHDR_V].first, FIELDS[RTPHDR_V].width);
  w = bitfield_set(w, p, FIELDS[RTPHDR_P].first, FIELDS[RTPHDR_P].width);
  w = bitfield_set(w, x, FIELDS[RTPHDR_X].first, FIELDS[RTPHDR_X].width);
  w = bitfield_set(w, m, FIELDS[RTPHDR_M].first, FIELDS[RTPHDR_M].width);
  w = bitfield_set(w, pt, FIELDS[RTPHDR_PT].first, FIELDS[RTPHDR_PT].width);
  return bitfield_set(w, seq, FIELDS[RTPHDR_SEQ].first, FIELDS[RTPHDR_SEQ].width);
}

uint32_t cc_of(const uint8_t* hdr) {
  return bitfield_get(word_get(hdr, 0), FIELDS[RTPHDR_CC].first, FIELDS[RTPHDR_CC].width);
}

}  // namespace

// The zeroed buffer leaves every field but version and SSRC at 0. The caller owns it and frees it
// with rtphdr_fin.
uint8_t* rtphdr_init(uint32_t ssrc) {
  auto* hdr = static_cast<uint8_t*>(calloc(1, RTPHDR_BUF_SIZE));
  if (hdr == nullptr) {
    // Saved at once, before a later call can change errno.
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "rtphdr_init: malloc error[%d][%s]", e, tulo_strerror(e));
    return nullptr;
  }
  rtphdr_set_field(hdr, RTPHDR_V, 2);
  rtphdr_set_ssrc(hdr, ssrc);
  return hdr;
}

void rtphdr_fin(uint8_t* hdr) { free(hdr); }

uint8_t* rtphdr_set_field(uint8_t* hdr, uint32_t id, uint32_t value) {
  if (hdr == nullptr || id >= RTPHDR_FIELD_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "rtphdr_set_field: invalid header %p or field id %u", static_cast<void*>(hdr),
                 id);
    return nullptr;
  }
  const field_pos& f = FIELDS[id];
  // Reads the word, replaces one field and writes it back, so the neighbours in the same word
  // survive.
  word_put(hdr, f.word, bitfield_set(word_get(hdr, f.word), value, f.first, f.width));
  return hdr;
}

uint32_t rtphdr_get_field(const uint8_t* hdr, uint32_t id) {
  if (hdr == nullptr || id >= RTPHDR_FIELD_NUM) {
    dblog_printf(TAG, DBLOG_ERR, "rtphdr_get_field: invalid header %p or field id %u",
                 static_cast<const void*>(hdr), id);
    // 0 is also a valid field value, so callers cannot tell a refusal from it.
    return 0;
  }
  const field_pos& f = FIELDS[id];
  return bitfield_get(word_get(hdr, f.word), f.first, f.width);
}

void rtphdr_set(uint8_t* hdr, uint32_t p, uint32_t x, uint32_t m, uint32_t pt, uint32_t seq, uint32_t ts,
                uint32_t ssrc) {
  if (hdr == nullptr) return;
  // Overwrites the whole word, CC included: CSRCs set before this call are no longer counted in
  // the header length.
  word_put(hdr, 0, make_word0(p, x, m, pt, seq));
  word_put(hdr, 1, ts);
  word_put(hdr, 2, ssrc);
}

// Leaves the SSRC as it stands, for a header whose stream is already set. Returns word 0 as
// written, which is never 0 because of its version bits, so 0 means a null header.
uint32_t rtphdr_set_wo_ssrc(uint8_t* hdr, uint32_t p, uint32_t x, uint32_t m, uint32_t pt, uint32_t seq,
                            uint32_t ts) {
  if (hdr == nullptr) return 0;
  uint32_t w0 = make_word0(p, x, m, pt, seq);
  word_put(hdr, 0, w0);
  word_put(hdr, 1, ts);
  return w0;
}

void rtphdr_set_ssrc(uint8_t* hdr, uint32_t ssrc) {
  if (hdr != nullptr) word_put(hdr, 2, ssrc);
}

int32_t rtphdr_set_csrc(uint8_t* hdr, const uint8_t* csrc, uint32_t count) {
  if (hdr == nullptr) return -1;
  // Without a list the header is not touched, and an earlier CC stays in place.
  if (csrc == nullptr) return RTPHDR_MIN_SIZE;
  if (count > RTPHDR_CSRC_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "rtphdr_set_csrc: csrc count %u > %u", count, RTPHDR_CSRC_MAX);
    return -1;
  }
  rtphdr_set_field(hdr, RTPHDR_CC, count);
  // The bytes are copied as they are, so the list must already be in network order and hdr must
  // have room for it. Two CSRCs give a length of 12 + 8 = 20.
  memcpy(hdr + RTPHDR_MIN_SIZE, csrc, 4 * count);
  return static_cast<int32_t>(RTPHDR_MIN_SIZE + 4 * count);
}

uint32_t rtphdr_copy(uint8_t* dst, const uint8_t* src) {
  if (dst == nullptr || src == nullptr) return 0;
  uint32_t len = rtphdr_get_len(src);
  // memmove allows source and destination to overlap. CSRCs are copied along; a header extension
  // is not, as the length does not include it.
  memmove(dst, src, len);
  return len;
}

uint32_t rtphdr_get_len(const uint8_t* hdr) {
  if (hdr == nullptr) return 0;
  // Between 12 bytes and 72 with 15 CSRCs, the most a 4-bit CC can state.
  return RTPHDR_MIN_SIZE + 4 * cc_of(hdr);
}

int32_t rtppkt_check(uint8_t* pkt, int32_t size, uint8_t** ext, uint8_t** payload) {
  if (size < RTPPKT_MIN_SIZE || size > RTPPKT_MAX_SIZE) {
    dblog_printf(TAG, DBLOG_ERR, "rtppkt_check: packet size is invalid (%d)\n", size);
    return -1;
  }
  if (pkt == nullptr || ext == nullptr || payload == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "rtppkt_check: some pointers are null\n");
    return -1;
  }
  // Offsets stay below 12 + 60 + 4 + 4 x 65535, so int32_t never wraps.
  int32_t hdr_len = static_cast<int32_t>(rtphdr_get_len(pkt));
  int32_t pl_off = hdr_len;
  bool xhdr_found = false;
  *ext = nullptr;
  if (rtphdr_get_field(pkt, RTPHDR_X) != 0) {
    // The payload pointer may only be formed inside the packet: an
    // extension header that does not fit is refused without reading it.
    if (hdr_len + static_cast<int32_t>(RTP_XHDR_SIZE) <= size) {
      *ext = pkt + hdr_len;
      xhdr_found = true;
      // The extension's length field counts 32-bit words without its own 4-byte header. A 12-byte
      // header and a length of 2 put the payload at 12 + 4 + 8 = 24.
      pl_off = hdr_len + static_cast<int32_t>(RTP_XHDR_SIZE) + 4 * tulo::get_be16(pkt + hdr_len + 2);
    } else {
      // This offset is beyond size, so the test below refuses the packet.
      pl_off = hdr_len + static_cast<int32_t>(RTP_XHDR_SIZE);
    }
  }
  // Equality passes: a packet may end right after its headers, with an empty payload.
  if (size >= pl_off) {
    *payload = pkt + pl_off;
    return static_cast<int32_t>(rtphdr_get_field(pkt, RTPHDR_PT));
  }
  dblog_printf(TAG, DBLOG_ERR, "rtphdr_check: header size indication (%d) is bigger than datasize (%d)\n",
               pl_off, size);
  char line[256];
  // n is at most the buffer size less one, so the extension text can be appended at line + n with
  // room left for the terminator.
  int32_t n = rtphdr_sprint(pkt, line, sizeof line);
  // for the log line only
  if (xhdr_found) (void)rtphdr_sprint_xhdr(*ext, line + n, sizeof line - static_cast<uint32_t>(n));
  dblog_printf(TAG, DBLOG_ERR, "rtphdr_check: %s", line);
  char dump[256];
  // Each byte takes three characters: 85 of them fill 255 and leave one for the terminator.
  int32_t nbytes = size < 85 ? size : 85;
  for (int32_t i = 0; i < nbytes; i++) snprintf(dump + 3 * i, sizeof dump - 3 * i, "%02x ", pkt[i]);
  dump[3 * nbytes] = '\0';
  dblog_printf(TAG, DBLOG_ERR, "rtphdr_check: DUMP: %s", dump);
  // A refused packet has no payload: the pointer stays at its end rather
  // than beyond it.
  *payload = pkt + size;
  return -1;
}

int32_t rtphdr_parse(const uint8_t* pkt, int32_t size, uint16_t* seq, uint32_t* marker, uint32_t* ts,
                     uint32_t* ssrc) {
  if (size < static_cast<int32_t>(RTPHDR_MIN_SIZE)) {
    dblog_printf(TAG, DBLOG_ERR, "rtphdr_parse: pktsize:%d < hdr_min_size:%d", size, RTPHDR_MIN_SIZE);
    return -1;
  }
  if (pkt == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "rtphdr_parse: packet is NULL");
    return -1;
  }
  // Each output is optional; a null pointer skips its field.
  if (seq != nullptr) *seq = static_cast<uint16_t>(rtphdr_get_field(pkt, RTPHDR_SEQ));
  if (marker != nullptr) *marker = rtphdr_get_field(pkt, RTPHDR_M);
  if (ts != nullptr) *ts = rtphdr_get_field(pkt, RTPHDR_TS);
  if (ssrc != nullptr) *ssrc = rtphdr_get_field(pkt, RTPHDR_SSRC);
  return 1;
}

int32_t rtp_seq_diff(uint32_t a, uint32_t b) {
  int32_t d = static_cast<int32_t>(a & 0xFFFF) - static_cast<int32_t>(b & 0xFFFF);
  // Takes the shorter way round the 16-bit circle: a 2 and b 65535 differ by -65533, which becomes
  // 3. At exactly half the circle the larger number counts as the older one.
  if (d >= 32768) return d - 65536;
  if (d <= -32768) return d + 65536;
  return d;
}

int32_t rtp_ts_diff(uint32_t a, uint32_t b) {
  uint32_t dist = a < b ? b - a : a - b;
  // Below half the range this is the true signed distance. Beyond it the values have wrapped and
  // only the direction is returned: a 16 and b 0xFFFFFFF0 give 1, where rtp_ts_sub_signed gives
  // 32.
  if (dist < 0x7FFFFFFFu) return static_cast<int32_t>(a - b);
  return a < b ? 1 : -1;
}

uint32_t rtp_ts_sub(uint32_t a, uint32_t b) { return a - b; }
int32_t rtp_ts_sub_signed(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
uint32_t rtp_ts_add(uint32_t a, uint32_t b) { return a + b; }

uint32_t rtp_calc_rtp_ts(uint32_t base, uint32_t rate, const tmv* now, const tmv* ref) {
  if (rate == 0) {
    dblog_printf(TAG, DBLOG_ERR, "rtp_calc_rtp_ts: RTP TS rate = 0\n");
    return 0;
  }
  if (now == nullptr || ref == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "rtp_calc_rtp_ts: time is NULL");
    return 0;
  }
  tmv d;
  tmv_sub(now, ref, &d);
  // A time before the reference is refused with 0. Testing sec alone relies on tmv_sub keeping
  // usec non-negative.
  if (d.sec < 0) {
    dblog_printf(TAG, DBLOG_ERR, "rtp_calc_rtp_ts: tmv_diff:%ld.%06ld < 0", static_cast<long>(d.sec),
                 static_cast<long>(d.usec));
    return 0;
  }
  uint64_t units = static_cast<uint64_t>(d.sec) * rate +
                   convert_freq32_uint64_modulo(static_cast<uint64_t>(d.usec), 1000000, rate);
  // The sum wraps at 32 bits as RTP timestamps do: base 4294967000 plus 2 s at 48,000 Hz, or
  // 96,000 units, gives 95704.
  return base + static_cast<uint32_t>(units);
}

int32_t rtphdr_sprint(const uint8_t* hdr, char* buf, uint32_t size) {
  if (hdr == nullptr || buf == nullptr || size == 0) return 0;
  int n = snprintf(buf, size, "RTP x:%u m:%u cc:%u pt:%3u seq:%5u ts:%10u ssrc:%u ",
                   rtphdr_get_field(hdr, RTPHDR_X), rtphdr_get_field(hdr, RTPHDR_M),
                   rtphdr_get_field(hdr, RTPHDR_CC), rtphdr_get_field(hdr, RTPHDR_PT),
                   rtphdr_get_field(hdr, RTPHDR_SEQ), rtphdr_get_field(hdr, RTPHDR_TS),
                   rtphdr_get_field(hdr, RTPHDR_SSRC));
  if (n < 0) return 0;
  // snprintf returns the length the full text would need. On truncation the length actually stored
  // is returned, so callers can append behind it.
  return static_cast<uint32_t>(n) < size ? n : static_cast<int32_t>(size - 1);
}

int32_t rtphdr_sprint_xhdr(const uint8_t* xhdr, char* buf, uint32_t size) {
  if (xhdr == nullptr || buf == nullptr || size == 0) return 0;
  // Reads only the 4-byte extension header, not the data behind it.
  int n = snprintf(buf, size, "XHDR:dbp:%3u len:%2u ", tulo::get_be16(xhdr), tulo::get_be16(xhdr + 2));
  if (n < 0) return 0;
  return static_cast<uint32_t>(n) < size ? n : static_cast<int32_t>(size - 1);
}

void rtp_printlog_rtph(const uint8_t* hdr) {
  if (hdr == nullptr) return;
  // The longest header text is 65 characters, so it fits without truncation.
  char line[128];
  (void)rtphdr_sprint(hdr, line, sizeof line);  // for the log line only
  dblog_printf(TAG, DBLOG_INFO, "rtp_printlog_rtph: %s \n", line);
}
