// Low-rate video control of one sending video media: from the rate that
// rate control reports and the measured loss it decides whether video runs
// normally, with IDR pictures only, or stops, and tells the encoder task
// (USE_ONLY_IDR_PIC) and the main task (LOW_TRANS_RATE, INC_TRANS_RATE).
// Every change needs its condition to hold for the change interval. Made by
// media start, kept over media stop, freed with the media. tuCtrM only.
// Log tag TU_LOWR.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"

struct tulo_msg_api_t;

enum : uint32_t {
  LOWRATE_NORMAL = 0,
  LOWRATE_IDR_ONLY = 1,
  LOWRATE_STOP = 2,
};

// `pending`: the transition being timed.
enum : uint32_t {
  LOWRATE_PEND_NONE = 0,
  LOWRATE_PEND_NORMAL = 1,
  LOWRATE_PEND_IDR_ONLY = 2,
  LOWRATE_PEND_STOP = 3,
};

// Loss ratio above which the state may worsen.
constexpr double LOWRATE_LOSS_TH = 0.01;

struct lowrate_ctrl_t {
  uint32_t state;
  uint32_t connect_id;
  uint32_t media_word;
  const tulo_msg_api_t* p_msg_api;
  uint32_t pending;
  tmv pending_since;
  tmv chg_intval;
  uint32_t rcv_rate_ewma;  // bps, while in IDR_ONLY
  // The five parameters, in the order the start-channel record gives them.
  uint32_t to_idr_only_bps;
  uint32_t stop_bps;
  uint32_t recovery_margin_bps;
  uint32_t chg_intval_ms;
  uint32_t use_idr_only;
};

// prm: the five parameters. 1, or -1 (logged) for a null out pointer or
// parameters or a failed allocation.
[[nodiscard]] int32_t lowrate_ctrl_init(lowrate_ctrl_t** out, uint32_t connect_id, uint32_t media_word,
                                        const tulo_msg_api_t* api, const uint32_t* prm);
// 1, or -1 for none.
int32_t lowrate_ctrl_fin(lowrate_ctrl_t* lc);
// rate in bytes per second, loss as a ratio; now null reads the clock.
// 1, -1 for none or a bad state, or the result of a failed send (the state
// is then unchanged and the change is tried again at the next call).
int32_t lowrate_ctrl_exe(lowrate_ctrl_t* lc, uint32_t rate, double loss, const tmv* now = nullptr);
