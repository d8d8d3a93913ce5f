// A packetizer with everything it talks to: a messaging record on a free
// port range, the packet-ring object of video media 0 and audio media 1,
// the encoder task's endpoint (task 5) and the session task's endpoint
// (task 3) that receives the packet-list notices. drain() reads what the
// session task would: each notice and its packet list from the ring.
#pragma once

#include <cstdint>
#include <vector>

#include "tulo/control/tulo_cnf.h"
#include "tulo/media/enc/packetizer.h"
#include "tulo/runtime/tulo_msg.h"
#include "tulo/runtime/tulo_msg_api.h"
#include "tulo/runtime/tulo_shm.h"

struct pktz_batch_t {
  uint32_t msgid;
  tulo_pktlist_msg_t note;
  std::vector<std::vector<uint8_t>> pkts;  // RTP packets read from the ring
};

class PktzRig {
 public:
  // codec 19 video on media 0, codec 11 audio on media 1.
  explicit PktzRig(int32_t codec = TULO_CODEC_H264, int32_t dummy_mode = 0);
  ~PktzRig();
  PktzRig(const PktzRig&) = delete;
  PktzRig& operator=(const PktzRig&) = delete;

  bool ok() const { return p != nullptr; }
  // Notices waiting on the session task's socket, with their lists.
  std::vector<pktz_batch_t> drain();

  packetizer_cnf_t cnf{};
  packetizer_rtp_t rtp{};
  packetizer_t* p = nullptr;
  tulo_msg_cmn_t* cmn = nullptr;
  tulo_obj_t shm{nullptr, 0};
  tulo_msg_api_t* enc = nullptr;
  tulo_msg_api_t* base = nullptr;
};
