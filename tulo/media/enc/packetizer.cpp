#include "tulo/media/enc/packetizer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "tulo/control/tulo_codec_if.h"
#include "tulo/media/enc/aac_pkt.h"
#include "tulo/media/enc/avc_pktz.h"
#include "tulo/media/enc/packetizer_fec.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/bigmem.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_msg.h"
#include "tulo/runtime/tulo_shm.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "PKTZ";
constexpr const char* TAG_DUMMY = "DUMMY_RTP";

// Written once at compile time instead of at every creation: encoder tasks
// of several media may create their packetizers at the same time.
constexpr std::array<uint8_t, PKTZ_BUF_SIZE> make_pattern() {
  std::array<uint8_t, PKTZ_BUF_SIZE> a{};
  for (uint32_t k = 0; k < PKTZ_BUF_SIZE; k++) a[k] = static_cast<uint8_t>(k % 256);
  return a;
}
constexpr std::array<uint8_t, PKTZ_BUF_SIZE> PATTERN = make_pattern();

// Slot adapters from the typed codec packetizers to the ops table.
packetizer_ops_t avc_ops() {
  packetizer_ops_t o{};
  o.get_packet = [](void* s, uint8_t* out, int32_t cap, int32_t* last) {
    return avc_pktz_packet(static_cast<avc_pktz_t*>(s), out, cap, last);
  };
  o.set_frame = [](void* s, const uint8_t* d, uint32_t n, int32_t only_idr, const tmv* t) {
    return avc_pktz_setframe(static_cast<avc_pktz_t*>(s), d, n, only_idr, t);
  };
  o.set_pktsize = [](void* s, int32_t n) { return avc_pktz_set_pktsize(static_cast<avc_pktz_t*>(s), n); };
  o.get_pktsize = [](void* s) { return avc_pktz_get_pktsize(static_cast<avc_pktz_t*>(s)); };
  o.get_idr = [](void* s) { return avc_pktz_get_idr(static_cast<avc_pktz_t*>(s)); };
  o.fin = [](void* s) { avc_pktz_fin(static_cast<avc_pktz_t*>(s)); };
  o.get_units = [](void* s) { return avc_pktz_get_units(static_cast<avc_pktz_t*>(s)); };
  return o;
}

packetizer_ops_t aac_ops() {
  packetizer_ops_t o{};
  o.get_packet = [](void* s, uint8_t* out, int32_t cap, int32_t* last) {
    return aac_pkt_packet(static_cast<aac_pkt_t*>(s), out, cap, last);
  };
  o.set_frame = [](void* s, const uint8_t* d, uint32_t n, int32_t, const tmv*) {
    // A size beyond i32 is refused by aac_pkt_setframe as negative.
    return aac_pkt_setframe(static_cast<aac_pkt_t*>(s), d, static_cast<int32_t>(n));
  };
  o.fin = [](void* s) { aac_pkt_fin(static_cast<aac_pkt_t*>(s)); };
  return o;
}

packetizer_ops_t dummy_ops() {
  packetizer_ops_t o{};
  o.set_pktsize = [](void* s, int32_t n) { return dummy_pktz_set_pktsize(static_cast<dummy_pktz_t*>(s), n); };
  o.get_pktsize = [](void* s) { return dummy_pktz_get_pktsize(static_cast<dummy_pktz_t*>(s)); };
  o.fin = [](void* s) { dummy_pktz_fin(static_cast<dummy_pktz_t*>(s)); };
  return o;
}

bool fec_room(const packetizer_t* p) { return packetizer_fec_room(p); }

// Where the payload starts in a packet buffer, or 0 when the header state
// asks for a header this packetizer does not build (it writes the 12-byte
// fixed header only).
uint32_t payload_start(const packetizer_t* p) {
  if (p->rtp->hdr_size != RTPHDR_MIN_SIZE) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%d]: unsupported RTP header size %u", "packetize", p->cnf->media_index,
                 p->rtp->hdr_size);
    return 0;
  }
  return RTPHDR_MIN_SIZE + (fec_room(p) ? PKTZ_FEC_ROOM : 0);
}

// Room in the packet ring for the whole frame planned, its records at
// most the header h and the packet size each (with FEC marking, also the
// placeholders that fill each batch up to a list's 100 packets, each at
// most an original and a parity header more): 1 room now, 0 not yet, 2
// more than the ring holds; 1 when the codec plans nothing ahead.
[[nodiscard]] int32_t frame_room(const packetizer_t* p, uint32_t h) {
  if (p->ops.get_units == nullptr || p->ops.get_pktsize == nullptr) return 1;
  const int32_t units = p->ops.get_units(p->codec);
  if (units <= 0) return 1;
  const bool marking = fec_room(p);
  uint64_t size = h + static_cast<uint64_t>(std::max(0, p->ops.get_pktsize(p->codec))) + (marking ? 24u : 0u);
  uint64_t n = static_cast<uint64_t>(units);
  if (marking) n += (n + PKTZ_BATCH_MAX - 1) / PKTZ_BATCH_MAX * (SHMBUF_MAX_PKTNUM - PKTZ_BATCH_MAX);
  size = std::min<uint64_t>(size, SHMBUF_MAX_PKT_SIZE);
  const packetizer_cnf_t* c = p->cnf;
  const int32_t r = tulo_shm_write_room_for(&p->shm, 0, c->media_index, c->stream_id, 0, static_cast<uint32_t>(size),
                                            static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)));
  return r < 0 ? 1 : r;
}

// The wait of a frame's later batches for room in the packet ring: one
// bound for the whole frame, from its first wait, on the engine's clock
// (the library's other bounds use it too, and a test moves it).
struct room_wait_t {
  bool started = false;
  tmv until{};
};

// Until the ring has room for the batch's count packets or the frame's
// bound has passed; the reader drains the batches already announced.
void wait_room(const packetizer_t* p, uint32_t count, room_wait_t* w) {
  const packetizer_cnf_t* c = p->cnf;
  while (tulo_shm_write_room(&p->shm, 0, c->media_index, c->stream_id, 0, p->sizes, static_cast<int32_t>(count)) == 0) {
    tmv now{};
    tmv_get(&now);
    if (!w->started) {
      w->started = true;
      tmv_add_usec(&now, PKTZ_ROOM_WAIT_MS * 1000, &w->until);
    } else if (tmv_cmp(&now, &w->until) >= 0) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// One batch of n originals is complete. With FEC marking on the batch gets
// its extensions and parity placeholders; the block counter moves once per
// batch, marking on or off.
// False when the batch could not go into the packet ring: nothing of it
// was sent or protected, so its sequence numbers and block id are given
// back and the next batch takes them, leaving the receiver no gap.
// With wait (a later batch of its frame) it first waits for room.
[[nodiscard]] bool flush(packetizer_t* p, uint32_t n, uint32_t idr, const tmv* t, room_wait_t* wait = nullptr) {
  const uint16_t first_seq = static_cast<uint16_t>(p->rtp->seq - n);
  const uint32_t block_id = p->fec_block_id;
  uint16_t n_par = 0;
  if (p->fec_marking != 0) {
    uint32_t max_len = 0;
    for (uint32_t k = 0; k < n; k++) max_len = std::max(max_len, p->sizes[k]);
    packetizer_fec_mark(p, static_cast<uint16_t>(n), &n_par, static_cast<int32_t>(max_len));
  } else {
    p->fec_block_id++;
  }
  if (wait != nullptr) wait_room(p, n + n_par, wait);
  if (packetizer_write_pktlist(p, n + n_par, idr, t) == 1) return true;
  p->rtp->seq = first_seq;
  p->fec_block_id = block_id;
  return false;
}

// Room for a payload: a marked original stays within PKTZ_FEC_MAX_ORG so
// that its placeholder fits a buffer.
int32_t payload_capacity(const packetizer_t* p, uint32_t h) {
  const uint32_t total = fec_room(p) ? PKTZ_FEC_MAX_ORG : PKTZ_BUF_SIZE;
  return static_cast<int32_t>(total - h);
}

void build_header(packetizer_t* p, uint8_t* buf, bool last) {
  rtphdr_set(buf, 0, fec_room(p) ? 1 : 0, last ? 1 : 0, p->rtp->pt, p->rtp->seq, p->rtp->ts, p->cnf->ssrc);
  p->rtp->seq++;
}

}  // namespace

const uint8_t* packetizer_pattern() { return PATTERN.data(); }

packetizer_t* packetizer_init(const packetizer_cnf_t* cnf, void* audio_enc, void* shm_ptr, uint32_t shm_size,
                              packetizer_rtp_t* rtp, tulo_msg_api_t* api, uint32_t fec_marking) {
  if (cnf == nullptr || rtp == nullptr) return nullptr;
  auto* p = new (std::nothrow) packetizer_t{};
  if (p == nullptr) return nullptr;
  p->cnf = cnf;
  p->rtp = rtp;
  p->shm = {shm_ptr, shm_size};
  p->audio_enc = audio_enc;
  p->api = api;
  p->fec_marking = fec_marking;
  auto* area = static_cast<uint8_t*>(tulo_bigmem_calloc(PKTZ_BUF_NUM, PKTZ_BUF_SIZE));
  if (area == nullptr) {
    dblog_printf(TAG, DBLOG_ERR, "%s[%d]: pktlist malloc error", "packetizer_init", cnf->media_index);
    delete p;
    return nullptr;
  }
  for (uint32_t k = 0; k < PKTZ_BUF_NUM; k++) p->bufs[k] = area + PKTZ_BUF_SIZE * k;
  if (cnf->dummy_mode) {
    p->codec = dummy_pktz_init(PKTZ_DUMMY_PKTSIZE);
    p->ops = dummy_ops();
    if (p->codec == nullptr) dblog_printf(TAG, DBLOG_ERR, "encoder initiation error: dummy_pktz_init()\n");
  } else if (cnf->codec_id == TULO_CODEC_AAC) {
    p->codec = aac_pkt_init();
    p->ops = aac_ops();
    if (p->codec == nullptr) dblog_printf(TAG, DBLOG_ERR, "aac_pkt_init is failed\n");
  } else if (cnf->codec_id == TULO_CODEC_H264) {
    p->codec = avc_pktz_init(AVC_PKTZ_UNIT_NUM, AVC_PKTZ_PKTSIZE_DEFAULT, AVC_PKTZ_MODE_STAP);
    p->ops = avc_ops();
    if (p->codec == nullptr)
      dblog_printf(TAG, DBLOG_ERR, "mid %d: encoder initiation error: avc_pktz_init()", cnf->media_index);
  } else {
    dblog_printf(TAG, DBLOG_ERR, "%s error: unknown codec %d\n", "packetizer_init", cnf->codec_id);
  }
  if (p->codec == nullptr) {
    tulo_bigmem_free(area);
    delete p;
    return nullptr;
  }
  return p;
}

void packetizer_fin(packetizer_t* p) {
  if (p == nullptr) return;
  packetizer_fin_prty_ctl(p);
  tulo_bigmem_free(p->bufs[0]);
  if (p->codec != nullptr && p->ops.fin != nullptr) p->ops.fin(p->codec);
  delete p;
}

int32_t packetizer_set_pktsize(packetizer_t* p, uint32_t size) {
  if (p == nullptr || p->codec == nullptr || size == 0xFFFFFFFFu || p->ops.set_pktsize == nullptr) return 1;
  // A size beyond i32 arrives as negative, which every codec ignores.
  int32_t sz = static_cast<int32_t>(size);
  if (fec_room(p) && sz > PKTZ_FEC_MAX_PAYLOAD) sz = PKTZ_FEC_MAX_PAYLOAD;
  p->ops.set_pktsize(p->codec, sz);
  return 1;
}

int32_t packetizer_get_pktsize(const packetizer_t* p) {
  if (p == nullptr || p->codec == nullptr || p->ops.get_pktsize == nullptr) return 0;
  return p->ops.get_pktsize(p->codec);
}

int32_t packetize(packetizer_t* p, const uint8_t* data, uint32_t size, int32_t only_idr, const tmv* frame_time) {
  if (p == nullptr || p->codec == nullptr) return -1;
  const uint8_t mi = p->cnf->media_index;
  if (p->ops.set_frame != nullptr && p->ops.set_frame(p->codec, data, size, only_idr, frame_time) < 0) {
    dblog_printf(TAG, DBLOG_ERR, "packets of the frame aren't sent.");
    return -1;
  }
  const uint32_t idr = p->ops.get_idr != nullptr ? static_cast<uint32_t>(p->ops.get_idr(p->codec)) : 1;
  if (only_idr == 1 && idr == 0) {
    dblog_printf(TAG, DBLOG_INFO, "Don't send because using only IDR.");
    return 1;
  }
  if (p->ops.get_packet == nullptr) return -1;
  const uint32_t h = payload_start(p);
  if (h == 0) return -1;
  // Refused whole now rather than cut once the reader is held back: the
  // host pushes faster than the link takes.
  if (frame_room(p, h) == 0) {
    dblog_printf(TAG, DBLOG_ERR,
                 "packetize[%s][%d]: the packet ring has no room for its %d packets yet -> frame refused",
                 tulo_media_name(p->cnf->media_type), mi, p->ops.get_units(p->codec));
    return -1;
  }
  uint32_t i = 0;
  bool started = false;  // a batch of the frame went into the ring
  room_wait_t wait;
  for (;;) {
    int32_t last = 0;
    uint8_t* buf = p->bufs[i];
    int32_t len = p->ops.get_packet(p->codec, buf + h, payload_capacity(p, h), &last);
    if (len < 0) {
      dblog_printf(TAG, DBLOG_ERR, "packetize[%d]:get_packet()seq %8d size %d:set_oritinal_packet error", mi,
                   static_cast<int32_t>(rtphdr_get_field(buf, RTPHDR_SEQ)), static_cast<int32_t>(p->sizes[i]));
      return -1;
    }
    if (len == 0) {
      p->sizes[i] = 0;
      return i > 0 && !flush(p, i, idr, frame_time, started ? &wait : nullptr) ? -1 : 1;
    }
    build_header(p, buf, last != 0);
    p->sizes[i] = static_cast<uint32_t>(len) + h;
    i++;
    if (i == PKTZ_BATCH_MAX || last != 0) {
      // The first batch refused leaves the frame out whole; a later one
      // waits for the reader to make room. Once one is lost all the same
      // the rest of the frame is of no use to a decoder: it stays out, and
      // the next frame follows the batches sent.
      if (!flush(p, i, idr, frame_time, started ? &wait : nullptr)) return -1;
      if (last != 0) return 1;
      started = true;
      i = 0;
    }
  }
}

int32_t packetizer_write_pktlist(packetizer_t* p, uint32_t count, uint32_t idr, const tmv* frame_time) {
  if (p == nullptr || count == 0) return -1;
  const packetizer_cnf_t* c = p->cnf;
  int32_t off = tulo_shm_write_pktlist(&p->shm, 0, c->media_index, c->stream_id, 0, p->bufs, p->sizes,
                                       static_cast<int32_t>(count), 0, -1);
  if (off < 0) {
    dblog_printf(TAG, DBLOG_ERR, "packetize[%s][%d]:tulo_shm_write_pktlist failed->remove %d pkts",
                 tulo_media_name(c->media_type), c->media_index, static_cast<int32_t>(count));
    return -1;
  }
  tulo_pktlist_msg_t m{};
  tulo_msg_set_tulomsg_cmn(&m.cmn, 0, tulo_media_word(c->media_type, c->media_index), 0xFF, c->stream_id);
  m.pktnum = count;
  m.read_arg = 0;
  m.offset = off;
  m.idr = idr;
  static_assert(sizeof m.frame_info == sizeof(tmv));
  if (frame_time != nullptr) memcpy(m.frame_info, frame_time, sizeof(tmv));
  if (tulo_set_enc_handler(p->api, &m) != 1) {
    // Nobody would ever read the list: take it out of the ring again.
    // a refusal is logged; the notice failure is what is reported
    (void)tulo_shm_delete_written_pkts(&p->shm, 0, c->media_index, c->stream_id, 0, off, 0);
    dblog_printf(TAG, DBLOG_ERR, "packetize[%s][%d]:notice not sent->remove %d pkts", tulo_media_name(c->media_type),
                 c->media_index, static_cast<int32_t>(count));
    return -1;
  }
  return 1;
}

int32_t set_dummy_original_packet(packetizer_t* p, const uint8_t*, int32_t budget, int32_t,
                                  const tmv* frame_time) {
  if (p == nullptr || p->codec == nullptr) return 1;
  const uint32_t h = payload_start(p);
  if (h == 0) return 1;
  const bool audio = p->cnf->media_type == TULO_MEDIA_AUDIO;
  int64_t used = 0;
  uint32_t i = 0;
  for (;;) {
    int64_t psz = packetizer_get_pktsize(p);
    if (psz <= 0 || psz > PKTZ_DUMMY_PKTSIZE) psz = PKTZ_DUMMY_PKTSIZE;
    const int64_t r = static_cast<int64_t>(budget) - used;
    int64_t payload;
    bool last;
    if (psz + 2 * h < r) {
      payload = psz;
      last = false;
    } else if (psz + h < r) {
      payload = psz;  // the rest, at most one header, stays unused
      last = true;
    } else if (r - h > 0) {
      payload = r - h;
      last = true;
    } else {
      dblog_printf(TAG_DUMMY, DBLOG_ERR, "%s[%s]: fame_data_size:%d - total_size:%d < rtph_xh_size:%d",
                   "set_dummy_original_packet", tulo_media_name(p->cnf->media_type), static_cast<int32_t>(used),
                   budget, static_cast<int32_t>(h));
      if (i > 0) (void)flush(p, i, 1, frame_time);
      return 1;
    }
    uint8_t* buf = p->bufs[i];
    build_header(p, buf, last);
    memcpy(buf + h, PATTERN.data(), static_cast<size_t>(payload));
    p->sizes[i] = h + static_cast<uint32_t>(payload);
    used += p->sizes[i];
    i++;
    if (i == PKTZ_BATCH_MAX || last || audio) {
      (void)flush(p, i, 1, frame_time);
      if (last || audio) return 1;
      i = 0;
    }
  }
}

dummy_pktz_t* dummy_pktz_init(int32_t pktsize) {
  auto* st = new (std::nothrow) dummy_pktz_t{pktsize};
  if (st == nullptr) dblog_printf(TAG_DUMMY, DBLOG_ERR, "%c%c_%c: malloc error", TULO_FN3);
  return st;
}

int32_t dummy_pktz_set_pktsize(dummy_pktz_t* st, int32_t size) {
  if (st != nullptr && size > 0) st->pktsize = size;
  return 0;
}

int32_t dummy_pktz_get_pktsize(const dummy_pktz_t* st) { return st == nullptr ? 0 : st->pktsize; }

void dummy_pktz_fin(dummy_pktz_t* st) { delete st; }
