#include "tulo/media/enc/avc_pktz.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"
#include "tulo_common_lin.h"

namespace {

constexpr const char* TAG = "AVC_RTP";
constexpr uint8_t START_CODE[4] = {0, 0, 0, 1};
constexpr uint8_t NAL_TYPE_MASK = 0x1F;
constexpr uint8_t NAL_NRI_MASK = 0x60;

uint8_t nal_type(uint8_t hdr) { return hdr & NAL_TYPE_MASK; }

// Splits the access unit into NAL units. A NAL unit ends where the zero run
// holding the next start code begins, or before the zero bytes that end the
// access unit: a NAL unit never ends with a zero byte, so trailing zero
// bytes are not sent. An empty one (start codes back to back, a start code
// at the end) is dropped instead of becoming an empty payload.
[[nodiscard]] int32_t set_nal_unit_list(avc_pktz_t* st) {
  st->cur = 0;
  st->idr = 0;
  st->n_nals = 0;
  st->n_units = 0;
  if (st->frame_size <= 0) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c: not found NAL", TULO_FN3);
    return -1;
  }
  const uint8_t* d = st->frame;
  const int32_t size = st->frame_size;
  const int32_t table = st->max_index + 1;
  bool found = false;
  int32_t open = -1;  // first byte of the NAL unit being collected
  int32_t pos = 0;
  for (;;) {
    int32_t sc = avc_find_start_code(d, size, pos);
    int32_t end = sc < 0 ? size : sc;
    if (open >= 0) {
      while (end > open && d[end - 1] == 0) end--;
      if (end > open) {
        if (st->n_nals == table) {
          dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c: nal num in AU exceed %d.", TULO_FN3, table - 1);
          st->n_nals = 0;
          return -1;
        }
        st->nals[st->n_nals++] = {open, end - open};
        if (nal_type(d[open]) == AVC_NAL_IDR) st->idr = 1;
      }
    }
    if (sc < 0) break;
    found = true;
    open = sc + 3;
    pos = sc + 3;
  }
  if (!found || st->n_nals == 0) {
    dblog_printf(TAG, DBLOG_INFO, "%c%c_%c: not found NAL", TULO_FN3);
    return -1;
  }
  return 1;
}

// Payloads a NAL unit of len bytes takes: one whole, or FU-A fragments of
// frag_max bytes over the bytes after its header.
int64_t nal_units(int32_t len, int32_t pktsize) {
  if (len <= pktsize) return 1;
  const int32_t frag_max = pktsize - 2;
  return (static_cast<int64_t>(len) - 1 + frag_max - 1) / frag_max;
}

// Grows the unit table to the units the access unit needs, within what an
// AVC_PKTZ_FRAME_MAX-byte access unit needs at this packet size. A table
// that cannot grow stays as it is; planning then refuses the unit.
void reserve_units(avc_pktz_t* st) {
  int64_t need = 0;
  for (int32_t k = 0; k < st->n_nals; k++) need += nal_units(st->nals[k].length, st->pktsize);
  if (need <= st->unit_cap) return;
  const int64_t limit = AVC_PKTZ_FRAME_MAX / (st->pktsize - 2) + st->max_index + 1;
  if (need > limit) return;
  auto* grown = new (std::nothrow) avc_unit_t[static_cast<size_t>(need)];
  if (grown == nullptr) return;
  st->units.reset(grown);
  st->unit_cap = static_cast<int32_t>(need);
}

// Plans the payloads: a NAL unit that fits pktsize goes whole (a unit of
// pktsize - 1 bytes would otherwise become a lone FU-A fragment with S and
// no E, which receivers discard); a longer one becomes FU-A fragments of
// pktsize - 2 bytes; runs of whole units are aggregated into STAP-A. -1
// when the unit table is too small: a truncated access unit is never sent.
[[nodiscard]] int32_t pktz_unit_setup(avc_pktz_t* st) {
  const int32_t frag_max = st->pktsize - 2;
  int32_t n = 0;
  for (int32_t k = 0; k < st->n_nals; k++) {
    const avc_nal_t nal = st->nals[k];
    if (n + nal_units(nal.length, st->pktsize) > st->unit_cap) {
      int64_t rest = 0;
      for (int32_t j = k; j < st->n_nals; j++) rest += st->nals[j].length;
      dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: AVC unit exceeded %d. %d bytes remain.", TULO_FN3, st->unit_cap,
                   static_cast<int32_t>(rest));
      st->n_units = 0;
      st->last = -1;
      st->cur = 0;
      return -1;
    }
    if (nal.length <= st->pktsize) {
      st->units[n++] = {0, 0, nal.offset, nal.length, 0};
      continue;
    }
    const uint8_t t = nal_type(st->frame[nal.offset]);
    int32_t off = nal.offset + 1;
    int32_t rem = nal.length - 1;
    while (rem > 0) {
      int32_t take = std::min(rem, frag_max);
      uint8_t fu = t;
      if (off == nal.offset + 1) fu |= AVC_FU_S;
      if (take == rem) fu |= AVC_FU_E;
      st->units[n++] = {fu, 1, off, take, 0};
      off += take;
      rem -= take;
    }
  }
  st->n_units = n;
  st->last = n - 1;
  st->cur = 0;
  if ((st->mode & AVC_PKTZ_MODE_STAP) == 0 || n < 2) return 1;
  for (int32_t i = 0; i < st->last; i++) {
    avc_unit_t& u = st->units[i];
    if (u.fragment != 0 || u.aggregate != 0) continue;
    int32_t size = u.length + 3;
    for (int32_t j = i + 1; j <= st->last; j++) {
      avc_unit_t& v = st->units[j];
      if (v.fragment != 0 || size + v.length + 2 > st->pktsize) break;
      size += v.length + 2;
      v.aggregate = 2;
      u.aggregate = 1;
    }
  }
  return 1;
}

}  // namespace

int32_t avc_find_start_code(const uint8_t* data, int32_t size, int32_t from) {
  if (data == nullptr || from < 0) return -1;
  int32_t pos = from;
  while (size - pos >= 3) {
    const uint8_t* one = tulo_memchr(data + pos + 2, static_cast<uint32_t>(size - pos - 2), 1);
    if (one == nullptr) return -1;
    int32_t k = static_cast<int32_t>(one - data);
    if (data[k - 1] == 0 && data[k - 2] == 0) return k - 2;
    pos = k - 1;
  }
  return -1;
}

avc_pktz_t* avc_pktz_init(int32_t count, int32_t pktsize, uint8_t mode) {
  if (count < 1) return nullptr;
  auto* st = new (std::nothrow) avc_pktz_t{};
  if (st == nullptr) return nullptr;
  st->units.reset(new (std::nothrow) avc_unit_t[count]);
  st->nals.reset(new (std::nothrow) avc_nal_t[count]);
  if (!st->units || !st->nals) {
    delete st;
    return nullptr;
  }
  st->max_index = count - 1;
  st->unit_cap = count;
  st->pktsize = AVC_PKTZ_PKTSIZE_DEFAULT;
  avc_pktz_set_pktsize(st, pktsize);
  st->mode = mode;
  st->last = -1;
  return st;
}

void avc_pktz_fin(avc_pktz_t* st) { delete st; }

int32_t avc_pktz_setframe(avc_pktz_t* st, const uint8_t* data, uint32_t size, int32_t, const tmv*) {
  if (st == nullptr) return -1;
  st->n_units = 0;
  st->last = -1;
  st->cur = 0;
  // Sizes are i32 inside; a larger unit is not an access unit of this system.
  if (data == nullptr || size == 0 || size > static_cast<uint32_t>(INT32_MAX)) {
    st->frame = nullptr;
    st->frame_size = 0;
    return -1;
  }
  st->frame = data;
  st->frame_size = static_cast<int32_t>(size);
  if (set_nal_unit_list(st) != 1) return -1;
  reserve_units(st);
  if (pktz_unit_setup(st) != 1) return -1;
  return st->n_units > 0 ? 1 : -1;
}

int32_t avc_pktz_packet(avc_pktz_t* st, uint8_t* out, int32_t capacity, int32_t* last) {
  if (st == nullptr || out == nullptr || last == nullptr) return -1;
  if (st->n_units == 0 || st->cur > st->last) {
    *last = 1;
    return 0;
  }
  const uint8_t* f = st->frame;
  const avc_unit_t& u = st->units[st->cur];
  int32_t len;
  if (u.fragment != 0) {
    len = u.length + 2;
    if (len > capacity) return -1;
    if (u.fu_header & AVC_FU_S) st->fu_indicator = static_cast<uint8_t>((f[u.offset - 1] & NAL_NRI_MASK) | AVC_NAL_FU_A);
    out[0] = st->fu_indicator;
    out[1] = u.fu_header;
    memcpy(out + 2, f + u.offset, static_cast<size_t>(u.length));
  } else if (u.aggregate == 1) {
    int32_t end = st->cur + 1;
    len = 1 + 2 + u.length;
    uint8_t nri = f[u.offset] & NAL_NRI_MASK;
    while (end <= st->last && st->units[end].aggregate == 2) {
      len += 2 + st->units[end].length;
      nri = std::max<uint8_t>(nri, f[st->units[end].offset] & NAL_NRI_MASK);
      end++;
    }
    if (len > capacity) return -1;
    // RFC 6184 5.7: the aggregate carries the highest NRI of its units.
    out[0] = static_cast<uint8_t>(nri | AVC_NAL_STAP_A);
    uint8_t* w = out + 1;
    for (int32_t j = st->cur; j < end; j++) {
      const avc_unit_t& a = st->units[j];
      tulo::put_be16(w, static_cast<uint16_t>(a.length));
      memcpy(w + 2, f + a.offset, static_cast<size_t>(a.length));
      w += 2 + a.length;
    }
    st->cur = end - 1;
  } else {
    len = u.length;
    if (len > capacity) return -1;
    memcpy(out, f + u.offset, static_cast<size_t>(len));
  }
  if (st->cur >= st->last) {
    *last = 1;
    st->cur = 0;
    st->n_units = 0;  // taken whole: the next call gives nothing until the next frame
  } else {
    *last = 0;
    st->cur++;
  }
  return len;
}

int32_t avc_pktz_set_pktsize(avc_pktz_t* st, int32_t size) {
  if (st != nullptr && size >= 1) st->pktsize = std::clamp(size, AVC_PKTZ_PKTSIZE_MIN, AVC_PKTZ_PKTSIZE_MAX);
  return 0;
}

int32_t avc_pktz_get_pktsize(const avc_pktz_t* st) { return st == nullptr ? 0 : st->pktsize; }

int32_t avc_pktz_get_units(const avc_pktz_t* st) { return st == nullptr ? 0 : st->n_units; }

int32_t avc_pktz_get_idr(const avc_pktz_t* st) { return st == nullptr ? 0 : st->idr; }

uint8_t avc_pktz_set_mode(avc_pktz_t* st, uint8_t mode) {
  if (st != nullptr) st->mode = mode;
  return mode;
}

int32_t avc_pktz_set_ctx(avc_pktz_t* st, void* ctx) {
  if (st != nullptr) st->ctx = ctx;
  return 0;
}

int32_t avc_strip_start_codes(avc_pktz_t* st, int32_t n, const uint8_t* data) {
  if (st == nullptr || data == nullptr) return 0;
  n = std::min(n, st->unit_cap);
  for (int32_t i = 0; i < n; i++) {
    avc_unit_t& u = st->units[i];
    int32_t k = 0;
    while (k < u.length && data[u.offset + k] == 0) k++;
    // Only a real start code (two or more zeros, then 01) is removed.
    if (k >= 2 && k < u.length && data[u.offset + k] == 1) {
      u.offset += k + 1;
      u.length -= k + 1;
    }
  }
  return 0;
}

// Depacketizer.

namespace {

// "%c%c_%c" letters of avc_depkt, for the lines of its helpers too.
#define DEPKT_FN 'a', 'v', 't'

int32_t depkt_too_small(avc_depkt_t* st, int32_t data, int32_t fsize) {
  dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c: framebuf_size is too small! offset %d + datasize %d >= fsize %d",
               DEPKT_FN, st->offset, data, fsize);
  st->in_fu = 0;
  st->offset = 0;
  return -1;
}

void depkt_flags(avc_depkt_t* st, uint8_t t) {
  if (t == AVC_NAL_IDR) st->idr = 1;
  if (t >= 1 && t <= 4) st->idr = 0;
  if (t == AVC_NAL_SPS) st->sps = 1;
}

void depkt_put(uint8_t* fb, avc_depkt_t* st, const uint8_t* nal, int32_t n, bool start_code) {
  if (start_code) {
    memcpy(fb + st->offset, START_CODE, sizeof START_CODE);
    st->offset += 4;
  }
  memcpy(fb + st->offset, nal, static_cast<size_t>(n));
  st->offset += n;
}

}  // namespace

int32_t avc_depkt(uint8_t* frame_buf, int32_t frame_buf_size, const uint8_t* payload, int32_t len, avc_depkt_t* st) {
  if (frame_buf == nullptr || payload == nullptr || st == nullptr || len < 1 || frame_buf_size < 0 ||
      st->offset < 0 || st->offset > frame_buf_size)
    return -1;
  const uint8_t t = nal_type(payload[0]);
  if (t < AVC_NAL_STAP_A) {  // single NAL unit packet (RFC 6184 5.6)
    st->in_fu = 0;
    depkt_flags(st, t);
    if (t == AVC_NAL_AUD) {
      st->offset = 0;
      st->idr = 0;
    }
    if (len > frame_buf_size - st->offset - 4) return depkt_too_small(st, len + 4, frame_buf_size);
    depkt_put(frame_buf, st, payload, len, true);
    return st->offset;
  }
  if (t == AVC_NAL_STAP_A) {
    st->in_fu = 0;
    std::span<const uint8_t> p(payload, static_cast<size_t>(len));
    // Check every length against the payload before writing anything.
    // The write position is followed through the units: a delimiter inside
    // sets it back to 0, so the room is checked at every unit.
    int32_t pos = 1;
    int64_t at = st->offset;
    bool fits = true;
    uint16_t n = 0;
    while (tulo::rd_be16(p, static_cast<size_t>(pos), &n) && n != 0) {
      if (n > len - pos - 2) {
        dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c: STAP-A unit of %u bytes at %d runs past the payload of %d",
                     DEPKT_FN, n, pos, len);
        return -1;
      }
      if (nal_type(payload[pos + 2]) == AVC_NAL_AUD) at = 0;
      at += 4 + n;
      if (at > frame_buf_size) fits = false;
      pos += 2 + n;
    }
    if (!fits) return depkt_too_small(st, len, frame_buf_size);
    pos = 1;
    while (tulo::rd_be16(p, static_cast<size_t>(pos), &n) && n != 0) {
      const uint8_t ut = nal_type(payload[pos + 2]);
      if (ut == AVC_NAL_AUD)
        st->offset = 0;
      else
        depkt_flags(st, ut);
      depkt_put(frame_buf, st, payload + pos + 2, n, true);
      pos += 2 + n;
    }
    return st->offset;
  }
  if (t == AVC_NAL_FU_A) {
    if (len < 2) {
      dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c: FU-A payload of %d bytes", DEPKT_FN, len);
      return -1;
    }
    const uint8_t fu = payload[1];
    const int32_t data = len - 2;
    if (fu & AVC_FU_S) {
      if (data + 5 > frame_buf_size - st->offset) return depkt_too_small(st, data + 5, frame_buf_size);
      uint8_t hdr = static_cast<uint8_t>((payload[0] & NAL_NRI_MASK) | (fu & NAL_TYPE_MASK));
      depkt_put(frame_buf, st, &hdr, 1, true);
      st->in_fu = 1;
      depkt_flags(st, fu & NAL_TYPE_MASK);
    } else if (st->in_fu == 0) {
      dblog_printf(TAG, DBLOG_WARNING, "first packet of fragment units is missing");
      return -1;
    }
    if (data > frame_buf_size - st->offset) return depkt_too_small(st, data, frame_buf_size);
    if (fu & AVC_FU_E) st->in_fu = 0;
    depkt_put(frame_buf, st, payload + 2, data, false);
    return st->offset;
  }
  return -1;
}

int32_t avc_depkt_reset(avc_depkt_t* st) {
  if (st != nullptr) {
    st->offset = 0;
    st->sps = 0;
  }
  return 0;
}

int32_t avc_depkt_clear(avc_depkt_t* st) { return avc_depkt_reset(st); }

int32_t avc_depkt_chk_idr_sps(const avc_depkt_t* st) {
  if (st == nullptr) return 0;
  if (st->idr != 0 && st->sps != 0) return 1;
  if (st->idr != 0)
    dblog_printf(TAG, DBLOG_INFO, "SPS was not recevied even though IDR slice was recevied");
  return 0;
}
