// Received packets and a receiving media for the receive-path tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include <gtest/gtest.h>
#include <vector>

#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/media/fec/fec_hdr.h"
#include "tulo/media/recv/rtprecv.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/pktbuflist.h"
#include "tulo/runtime/tulo_ctr.h"
#include "tulo/runtime/tulo_shm.h"
#include "support/msg_tasks.h"

namespace recv_rig {

struct pkt_spec {
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t marker = 0;
  uint32_t ssrc = 0x11223344;
  uint32_t pt = 105;
  uint32_t payload = 20;
};

// A plain RTP packet.
inline std::vector<uint8_t> rtp(const pkt_spec& s) {
  std::vector<uint8_t> p(12 + s.payload, 0xAB);
  rtphdr_set(p.data(), 0, 0, s.marker, s.pt, s.seq, s.ts, s.ssrc);
  return p;
}

// A renumbered original of the sync format: outer seq/ts, the embedded
// header with its own seq, ts and marker, then the payload.
inline std::vector<uint8_t> sync_org(uint16_t outer_seq, uint32_t outer_ts, uint16_t org_seq, uint32_t org_ts,
                                     uint32_t marker, uint32_t bid, uint32_t payload = 20) {
  std::vector<uint8_t> p(36 + payload, 0xCD);
  rtphdr_set(p.data(), 0, 1, 0, FEC_MARTEN_PT, outer_seq, outer_ts, 0x11223344);
  p[12] = 0x00;
  p[13] = 0x79;
  p[14] = 0;
  p[15] = FEC_XHDR_LEN_B_SYNC;
  std::fill(p.begin() + 16, p.begin() + 24, 0);
  fec_hdr_ext_set_field(p.data() + 16, FEC_HDR_B_BID, bid);
  rtphdr_set(p.data() + 24, 0, 1, marker, FEC_MARTEN_PT, org_seq, org_ts, 0x11223344);
  return p;
}

// A plain-FEC original: the header with X, the extension {pt, 3} with the
// layout-A word, block id and total length, then the payload.
inline std::vector<uint8_t> fec_org(uint16_t seq, uint32_t ts, uint32_t marker, uint32_t bseq, uint32_t org,
                                    uint32_t par, uint32_t bid, uint32_t payload = 20) {
  std::vector<uint8_t> p(28 + payload, 0xEF);
  rtphdr_set(p.data(), 0, 1, marker, 105, seq, ts, 0x11223344);
  fec_hdr_org_set(p.data() + 12, 105, static_cast<uint32_t>(p.size()), bseq, org, par, bid);
  return p;
}

// A receiving media with its session settings, no buffers yet.
struct media {
  std::unique_ptr<tulo_media_t> m = std::make_unique<tulo_media_t>();
  tulo_ses_db_t ses{};
  explicit media(uint8_t type = TULO_MEDIA_VIDEO, uint32_t n_dst = 1) {
    m->ch_flg_sndrcv = TULO_MEDIA_RCV;
    m->media_type = type;
    m->media_id = 0;
    m->p_ses_db = &ses;
    m->rcv.n_dst = n_dst;
    m->rcv.dec_id = 0;
    m->rcv.dec_handler = 1;
    for (auto& s : m->rcv.dst_seq) s = -1;
    for (auto& row : ses.ses_mcu_tbl) row[0] = row[1] = TULO_MCU_LOCAL;
  }
  tulo_media_t* operator->() { return m.get(); }
  tulo_media_t* get() { return m.get(); }
};

// A media wired to real message endpoints (the session task sends, the
// main task and decoder slot 9 receive), a packet ring and a packet list.
struct wired : media {
  test_msg_tasks tasks;
  tulo_ctr_ctx_t ctr{};
  tulo_obj_t shm{nullptr, 0};
  explicit wired(uint8_t type = TULO_MEDIA_VIDEO, uint32_t n_dst = 1) : media(type, n_dst) {
    ctr.msg_api = tasks.api[tulo_base];
    m->p_ctr = &ctr;
    const uint16_t mw = tulo_media_word(type, 0);
    static uint32_t shmid = 0x7100;
    EXPECT_EQ(tulo_shm_init(&shm, shmid++, &mw, 1), 1);
    ses.shm = shm;
    ses.p_pktbuflist = pktbuflist_init();
  }
  ~wired() {
    pktbuflist_fin(ses.p_pktbuflist);
    if (shm.ptr != nullptr) tulo_shm_fin(&shm);
  }
  bool ok() const { return tasks.ok() && shm.ptr != nullptr && ses.p_pktbuflist != nullptr; }
  // The packets a frame message names, read back from the packet ring.
  std::vector<std::vector<uint8_t>> ring(uint32_t dest, int32_t offset, int32_t n) {
    std::vector<std::vector<uint8_t>> out(static_cast<size_t>(n), std::vector<uint8_t>(1516));
    std::vector<uint8_t*> bufs;
    for (auto& b : out) bufs.push_back(b.data());
    std::vector<uint32_t> sizes(static_cast<size_t>(n));
    if (tulo_shm_read_pktlist(&shm, 1, 0, 0, dest, offset, bufs.data(), sizes.data(), n, 1516, 0) != 1) return {};
    for (size_t i = 0; i < out.size(); i++) out[i].resize(sizes[i]);
    return out;
  }
  // The next frame message: {count, ring offset}; count 0 when none came.
  std::pair<uint32_t, int32_t> frame_msg() {
    test_msg_tasks::msg r = tasks.recv(9);
    uint32_t n = 0;
    int32_t off = 0;
    if (r.result == 1 && r.payload.size() >= 40) {
      memcpy(&n, r.payload.data() + 4, 4);
      memcpy(&off, r.payload.data() + 24, 4);
    }
    return {n, off};
  }
  // Packet counts of the frame messages that reached the decoder slot,
  // until one second passes without one.
  std::vector<uint32_t> frames(size_t want, std::vector<uint32_t>* dests = nullptr) {
    std::vector<uint32_t> counts;
    while (counts.size() < want) {
      test_msg_tasks::msg r = tasks.recv(9);
      if (r.result != 1 || r.payload.size() < 40) break;
      uint32_t n = 0, d = 0;
      memcpy(&n, r.payload.data() + 4, 4);
      memcpy(&d, r.payload.data() + 36, 4);
      counts.push_back(n);
      if (dests != nullptr) dests->push_back(d);
    }
    return counts;
  }
};

}  // namespace recv_rig
