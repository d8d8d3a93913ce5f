#include "tulo/control/h264_au.h"

#include <cstring>
#include <limits>
#include <new>

#include "tulo/media/enc/avc_pktz.h"

void vector_assign(std::vector<uint8_t>* v, const uint8_t* data, size_t len) {
  if (v == nullptr || data == nullptr || len == 0) return;
  try {
    v->assign(data, data + len);
  } catch (const std::bad_alloc&) {
    // The old content stays; the next parameter set tries again.
  }
}

void avc_annexb_scan(avc_annexb_cache_t* tx, const uint8_t* data, int32_t size, avc_annexb_scan_t* out) {
  *out = {0, 1, 0, 0, 0};
  std::vector<uint8_t>* open = nullptr;  // the parameter-set cache being collected
  int32_t open_at = 0;
  int32_t pos = 0;
  for (;;) {
    int32_t sc = avc_find_start_code(data, size, pos);
    int32_t here = sc < 0 ? size : sc;
    if (open != nullptr) {
      vector_assign(open, data + open_at, static_cast<size_t>(here - open_at));
      open = nullptr;
    }
    if (sc < 0 || sc + 3 >= size) break;
    const uint8_t t = data[sc + 3] & 0x1F;
    if (t == AVC_NAL_SPS) {
      out->bl_sps = 1;
      open = &tx->sps;
      open_at = sc;
    } else if (t == AVC_NAL_PPS) {
      out->bl_pps = 1;
      open = &tx->pps;
      open_at = sc;
    } else {
      out->bl_sps_pps_only = 0;
      // The parameter sets go in front of the first slice of the IDR
      // picture: between two of its slices they would end the picture
      // there, and the decoder would show each part as a broken frame.
      if (t == AVC_NAL_IDR && out->bl_idr == 0) {
        out->bl_idr = 1;
        out->idr_offset = static_cast<uint32_t>(sc);
      }
    }
    pos = sc + 4;
  }
  if (out->bl_sps == 0 || out->bl_pps == 0) out->bl_sps_pps_only = 0;
}

bool avc_annexb_push(avc_annexb_cache_t* tx, const uint8_t* data, int32_t size, uint64_t timestamp,
                     avc_annexb_push_fn push, void* user) {
  if (tx == nullptr || data == nullptr || size < 1 || push == nullptr) return false;
  avc_annexb_scan_t scan;
  avc_annexb_scan(tx, data, size, &scan);
  if (scan.bl_idr) {
    const uint64_t sps = tx->sps.size();
    const uint64_t pps = tx->pps.size();
    const uint64_t total = static_cast<uint64_t>(size) + sps + pps;
    if (total == static_cast<uint64_t>(size)) return push(user, data, size, timestamp);
    if (total > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    try {
      if (tx->frame_buf.size() < total) tx->frame_buf.resize(total);
    } catch (const std::bad_alloc&) {
      return false;
    }
    uint8_t* w = tx->frame_buf.data();
    const size_t head = scan.idr_offset;
    if (head > 0) memcpy(w, data, head);
    w += head;
    if (sps > 0) memcpy(w, tx->sps.data(), sps);
    w += sps;
    if (pps > 0) memcpy(w, tx->pps.data(), pps);
    w += pps;
    memcpy(w, data + head, static_cast<size_t>(size) - head);
    return push(user, tx->frame_buf.data(), static_cast<int32_t>(total), timestamp);
  }
  // A unit of parameter sets only: cached above, nothing to send.
  if (scan.bl_sps_pps_only) return true;
  return push(user, data, size, timestamp);
}
