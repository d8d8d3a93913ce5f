/*
 * Turns a batch of video packets in the packetizer's buffers into a numbered FEC block. The
 * controller set on the packetizer decides how many parity places follow the originals, and
 * packetizer_fec_room makes both the marking and the lowered packet size depend on it.
 * packetizer_fec_mark then writes the headers of the originals, fills the places behind them and
 * moves the RTP sequence number over those places.
 */
#include "tulo/media/enc/packetizer_fec.h"

#include <algorithm>
#include <cstring>

#include "tulo/media/fec/fec_hdr.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/tulo_shm.h"
#include "tulo_common_lin.h"

namespace {

// Fps of the marking's controller: the packetizer does not know the
// media's frame rate.
constexpr int32_t PRTY_FPS = 60;

}  // namespace

fec_prty_ctl_t* tulo_fec_prty_init(const tulo_fec_prty_prm_t* prm) {
  if (prm == nullptr) return nullptr;
  return fec_prty_ctl_init(static_cast<uint16_t>(prm->media_word), PRTY_FPS, prm->fix_num_par, prm->arq, prm->arc, 0,
                           nullptr, prm->buftime_us, prm->dir);
}

void tulo_fec_prty_fin(fec_prty_ctl_t* ctl) { fec_prty_ctl_destroy(ctl); }

int32_t tulo_fec_prty_execute(fec_prty_ctl_t* ctl, const fec_prty_prm_t* prm) {
  if (ctl == nullptr || prm == nullptr) return -1;
  return fec_prty_ctl_execute(ctl, prm, nullptr);
}

int32_t tulo_fec_prty_get_num(fec_prty_ctl_t* ctl, uint16_t n_org, uint16_t* n_par) {
  if (ctl == nullptr) return -1;
  return fec_prty_ctl_set_org(ctl, n_org, n_par);
}

bool packetizer_fec_room(const packetizer_t* p) {
  return p != nullptr && p->fec_marking != 0 && p->cnf != nullptr && p->cnf->media_type == TULO_MEDIA_VIDEO &&
         p->prty_ctl != nullptr;
}

int32_t packetizer_set_prty_ctl(packetizer_t* p, const tulo_fec_prty_prm_t* prm) {
  if (p == nullptr || prm == nullptr) return -1;
  packetizer_fin_prty_ctl(p);
  p->prty_ctl = tulo_fec_prty_init(prm);
  // The earlier controller is already gone here, so a failed creation leaves prty_ctl null and the
  // marking off.
  if (p->prty_ctl == nullptr) return -1;
  // Must come after prty_ctl is set, since packetizer_fec_room is false without a controller.
  if (packetizer_fec_room(p) && packetizer_get_pktsize(p) > PKTZ_FEC_MAX_PAYLOAD)
    packetizer_set_pktsize(p, PKTZ_FEC_MAX_PAYLOAD);
  return 1;
}

void packetizer_fin_prty_ctl(packetizer_t* p) {
  if (p == nullptr) return;
  tulo_fec_prty_fin(p->prty_ctl);
  p->prty_ctl = nullptr;
}

int32_t packetizer_update_prty_ctl(packetizer_t* p, const fec_prty_prm_t* prm) {
  if (p == nullptr || p->prty_ctl == nullptr) return -1;
  return tulo_fec_prty_execute(p->prty_ctl, prm);
}

void packetizer_fec_mark(packetizer_t* p, uint16_t n_org, uint16_t* n_par_out, int32_t max_len) {
  uint16_t n_par = 0;
  if (n_par_out != nullptr) *n_par_out = 0;
  if (p == nullptr) return;
  if (packetizer_fec_room(p) && n_org > 0 && n_org <= PKTZ_BUF_NUM && max_len > 0) {
    tulo_fec_prty_get_num(p->prty_ctl, n_org, &n_par);
    // The batch with its placeholders is one packet list of the ring.
    const uint32_t room = std::min<uint32_t>(PKTZ_BUF_NUM, SHMBUF_MAX_PKTNUM);
    // Without the comparison, a batch larger than the room would wrap the unsigned subtraction and
    // leave n_par unbounded.
    n_par = static_cast<uint16_t>(std::min<uint32_t>(n_par, room > n_org ? room - n_org : 0));
    const uint32_t len = std::min<uint32_t>(static_cast<uint32_t>(max_len), PKTZ_FEC_MAX_ORG);
    const uint32_t h = p->rtp->hdr_size;
    const uint8_t pt = p->rtp->pt;
    for (uint32_t j = 0; j < n_org; j++)
      fec_hdr_org_set(p->bufs[j] + h, pt, p->sizes[j], j, n_org, n_par, p->fec_block_id);
    for (uint32_t j = n_org; j < static_cast<uint32_t>(n_org) + n_par; j++) {
      uint8_t* buf = p->bufs[j];
      rtphdr_set(buf, 0, 1, 0, pt, p->rtp->seq, p->rtp->ts, p->cnf->ssrc);
      fec_xhdr_set_parity_a(buf + RTPHDR_MIN_SIZE);
      fec_hdr_payload_set(buf + RTPHDR_MIN_SIZE + RTP_XHDR_SIZE, pt, j, n_org, n_par, p->fec_block_id);
      // Offset 24 is 12 bytes of RTP header plus 12 of FEC headers; with len at most 1476 the
      // placeholder ends within 1500 bytes.
      memcpy(buf + 24, packetizer_pattern(), len);
      p->sizes[j] = 24 + len;
      // Each placeholder uses up a sequence number, so the next batch is numbered behind the
      // reserved parity.
      p->rtp->seq++;
    }
  }
  if (n_par_out != nullptr) *n_par_out = n_par;
  p->fec_block_id++;
}
