// The receiver object behind the RtpReceiver_* exports, built like the
// transmitter: its Start finds free local ports, fills the configuration
// record for receiving and runs the library start, which this send-only
// library always refuses (codec initiation has no decoder); the start
// information still tells the ports, mode and preset. A Start refused
// before its port search (a test_mode or log folder it refuses, a call it
// turns away) tells the mode and preset with every port 0, as one whose
// search found too few ports does.
//
// Threads: as the transmitter's. Starts of all receivers of the process
// are serialised from the port search to the end of the library start, so
// two receivers never pick the same ports.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/control/tulo_lib_main.h"

struct RtpReceiver {
  std::atomic<uint32_t> magic{RTP_IF_MAGIC_RX};  // 0 once Delete has run
  std::atomic<tulo_lib_handle_t*> handle{nullptr};
  RtpReceiverParams params{};
  RtpCallbackTable cb{};
  std::string log_folder;
  rtp_if_calls_t calls;
  const rtp_if_seam_t* seam = nullptr;
};

// Start up to the library start: the configuration record and the start
// information. false when the port search failed (info ports zeroed).
[[nodiscard]] bool rtp_receiver_fill_cnf(const RtpReceiver* rx, const RtpReceiverParams* params, tulo_cnf_t* cnf,
                                         RtpReceiverStartInfo* info);

// The receiver's tulo_usr_cb_t; user = the object.
int32_t RtpReceiver_OnLibEvent(void* user, uint32_t ev_id, void* data, uint32_t len, uint8_t media_index);
