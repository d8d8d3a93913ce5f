// The transmitter object behind the RtpTransmitter_* exports: it turns the
// host's parameter record into the configuration record, runs the library
// start and stop, hands frames to the frame send (Annex-B access units
// through the SPS/PPS cache first) and maps the library's host events onto
// the host's callback table.
//
// Decision: Update changes only the maximum video bit rate and passes the
// minimum as -1 (keep): a minimum of 0 would drop the floor that the start
// parameters gave the rate control, so a rate change could starve the
// stream.
//
// Threads: Create, Start, Stop, Update, SetLogFolder and Delete come from
// host threads; for one object they run one at a time in the order they
// came, under `calls` (a host that calls them at once gets an order, not a
// race; Stop and Delete first close the instance's gate); every export
// uses the object through `calls`, so Delete frees it only once the last
// has left; pushes from any threads,
// also while another thread stops the object (pushes of one media take
// turns: video_turn here, the library's turn for audio). `handle` is swapped
// out by the stop before it waits for the pushes still between reading it
// and entering the instance (`entering`); once entered, the library stop
// waits for them itself. The callback table is written once at Create.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "interface/libSkein.h"
#include "interface/rtp_if_common.h"
#include "tulo/control/h264_au.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/control/tulo_lib_main.h"
#include "tulo/runtime/dblog.h"

// The encoder rates the host was told (on_encoder_rate) since its video
// ceiling was last moved: an Update with one of them is the host's echo of
// that report, whichever thread makes it and however late, and changes
// nothing. A told rate is no ceiling the host chose, and one taken as a
// ceiling would lower the next report by the repair share (or, at preset
// 4, hold the rate at a value the link has outgrown): each such echo would
// drive the rate down. The last RTP_TX_TOLD_MAX distinct rates are kept.
// Any thread; one mutex, held only inside the methods.
constexpr uint32_t RTP_TX_TOLD_MAX = 64;
struct rtp_tx_told_list_t {
  uint32_t bps[RTP_TX_TOLD_MAX];  // oldest first
  uint32_t n;
};
class rtp_tx_rates_told_t {
 public:
  // tuHost, before the host hears bps.
  void add(uint32_t bps);
  bool has(uint32_t bps) const;
  // An Update that moves the ceiling: what was told so far is set aside
  // (returned) ...
  rtp_tx_told_list_t forget();
  // ... and comes back (before what was told since) when the library did
  // not take it.
  void restore(const rtp_tx_told_list_t& old);
  void clear();

 private:
  static void add_to(rtp_tx_told_list_t* l, uint32_t bps);
  mutable std::mutex mtx_;
  rtp_tx_told_list_t list_{};  // [mtx_]
};

struct RtpTransmitter {
  std::atomic<uint32_t> magic{RTP_IF_MAGIC_TX};  // 0 once Delete has run
  avc_annexb_cache_t au;  // frame_buf, sps, pps
  std::atomic<tulo_lib_handle_t*> handle{nullptr};
  RtpTransmitterParams params{};
  RtpCallbackTable cb{};
  std::string log_folder;
  std::atomic<int32_t> entering{0};
  // Media indexes of the running instance's pushes; -1 none.
  std::atomic<int32_t> video_media{-1};
  std::atomic<int32_t> audio_media{-1};
  // Per media index: RTCP heard from the receiver since Start (written on
  // the library's threads, cleared by Start).
  std::atomic<bool> reports[4] = {false, false, false, false};
  // The rates on_encoder_rate was given since the ceiling last moved
  // (added on tuHost, cleared by Start and once stopped).
  rtp_tx_rates_told_t rates_told;
  // Held by the video push that runs (au and the video copy buffer are
  // its); the others wait their turn, bounded. The audio pushes take turns
  // in the library.
  tulo_push_turn_t video_turn;
  tulo_ratelimit_t video_turn_rl{};
  dblog_sites_t push_sites[2] = {};  // lines the pushes of media 0 and 1 cause
  rtp_if_calls_t calls;  // order of Start, Stop, Update, SetLogFolder, Delete; their lines
  const rtp_if_seam_t* seam = nullptr;
};

// Set on tuHost around on_encoder_rate(bps): an Update from inside that
// callback with bps is its echo whatever else moved meanwhile.
class rtp_tx_telling_scope {
 public:
  rtp_tx_telling_scope(const RtpTransmitter* tx, uint32_t bps);
  ~rtp_tx_telling_scope();
  rtp_tx_telling_scope(const rtp_tx_telling_scope&) = delete;
  rtp_tx_telling_scope& operator=(const rtp_tx_telling_scope&) = delete;

 private:
  const RtpTransmitter* tx_;
  uint32_t bps_;
};
[[nodiscard]] bool rtp_tx_telling(const RtpTransmitter* tx, uint32_t bps);
// The calling thread runs tx's on_encoder_rate.
[[nodiscard]] bool rtp_tx_in_rate_callback(const RtpTransmitter* tx);

// Media index of each push in a mode: in mode 0 the audio media is media 0
// and there is no video media.
[[nodiscard]] int32_t rtp_transmitter_video_media(uint32_t mode);
[[nodiscard]] int32_t rtp_transmitter_audio_media(uint32_t mode);

// Steps of Start that fill the configuration record (defaults, the host's
// parameters, mode and preset tables, log folder and prefix, address).
void rtp_transmitter_fill_cnf(const RtpTransmitter* tx, const RtpTransmitterParams* params, tulo_cnf_t* cnf);

// The transmitter's tulo_usr_cb_t; user = the object.
int32_t RtpTransmitter_OnLibEvent(void* user, uint32_t ev_id, void* data, uint32_t len, uint8_t media_index);

// The object behind an exported pointer, or null (after a line) when it is
// null or not a transmitter.
[[nodiscard]] RtpTransmitter* rtp_transmitter_from(void* p, const char* fn);
