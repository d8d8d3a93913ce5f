// FEC marking of the packetizer: with fec_marking on, a video packetizer
// that holds a parity-count controller writes the 16-byte FEC extension
// into every original of a batch and appends placeholder parity packets
// (layout A, the placeholder pattern as payload) that only reserve the
// place of the parity the FEC encoder computes. Nothing in the library
// creates the controller, so the marking stays off; the operations are
// null-safe. Encoder-task thread only, like the packetizer. Log tag PKTZ.
#pragma once

#include <cstdint>

#include "tulo/media/enc/packetizer.h"
#include "tulo/media/fec/fec_prty_ctl.h"

// Longest marked original: its placeholder, 12 bytes of RTP header and 12
// of FEC headers in front of as many bytes as the original, must fit a
// packet buffer.
constexpr uint32_t PKTZ_FEC_MAX_ORG = PKTZ_BUF_SIZE - 24;  // 1476
// Payload of a marked original: PKTZ_FEC_MAX_ORG less header and extension.
constexpr int32_t PKTZ_FEC_MAX_PAYLOAD = static_cast<int32_t>(PKTZ_FEC_MAX_ORG) - 12 - PKTZ_FEC_ROOM;  // 1448

// Parameters of tulo_fec_prty_init.
struct tulo_fec_prty_prm_t {
  uint32_t media_word;
  uint8_t fix_num_par;
  uint32_t arq;
  uint32_t arc;
  int32_t buftime_us;
  const char* dir;  // table folder, null the working directory
};

// Wrappers over the parity-count controller as the marking uses it.
[[nodiscard]] fec_prty_ctl_t* tulo_fec_prty_init(const tulo_fec_prty_prm_t* prm);
void tulo_fec_prty_fin(fec_prty_ctl_t* ctl);
int32_t tulo_fec_prty_execute(fec_prty_ctl_t* ctl, const fec_prty_prm_t* prm);
int32_t tulo_fec_prty_get_num(fec_prty_ctl_t* ctl, uint16_t n_org, uint16_t* n_par);

// Creates (replacing any earlier one), destroys and updates the
// packetizer's controller. A controller on a marking video packetizer
// lowers its packet size to PKTZ_FEC_MAX_PAYLOAD when larger.
[[nodiscard]] int32_t packetizer_set_prty_ctl(packetizer_t* p, const tulo_fec_prty_prm_t* prm);
void packetizer_fin_prty_ctl(packetizer_t* p);
[[nodiscard]] int32_t packetizer_update_prty_ctl(packetizer_t* p, const fec_prty_prm_t* prm);

// 1 when a batch gets the FEC extension: marking on, video, a controller.
[[nodiscard]] bool packetizer_fec_room(const packetizer_t* p);
// Marks the batch of n_org originals in bufs[0 ..]; *n_par_out receives the
// placeholders appended after them (0 when nothing was marked). max_len:
// the longest original of the batch, bounded to PKTZ_FEC_MAX_ORG. The
// block counter moves by one in every case.
void packetizer_fec_mark(packetizer_t* p, uint16_t n_org, uint16_t* n_par_out, int32_t max_len);
