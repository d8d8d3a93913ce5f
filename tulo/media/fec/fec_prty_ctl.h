// Parity-count controller: how many parity packets (0..32) protect a FEC
// block of a given number of originals, from the channel state (RTT, loss
// ratio, congestion, receiver buffer time), the ARQ switch and an optional
// fixed count. The counts come from the parity table file
// "prty_tbl_5e-6.dat" when it loads, else from the built-in tables.
//
// No lock: the controller is updated on tuCtrM; the FEC encoder thread
// tuFecE only reads its fps.
#pragma once

#include <cstdint>

#include "tulo/runtime/ratedb.h"

constexpr const char* FEC_PRTY_TBL_FILE = "prty_tbl_5e-6.dat";
constexpr uint32_t FEC_PRTY_PAR_MAX = 32;
constexpr uint32_t FECENC_MAX_ORGPKTNUM = 223;
// Expected bytes of one packet, for the parity rate estimate.
constexpr uint32_t FEC_PRTY_PKT_BYTES = RATEDB_DEF_PKTSIZE;

// Parsed parity table file.
struct prty_tbl_t {
  int32_t n_loss;
  double min_netloss;
  double dif_netloss;
  int32_t n_rsnd;
  int32_t n_org;
  uint8_t* list;  // n_loss x n_rsnd x n_org, entry (l, r, o) at (l x n_rsnd + r) x n_org + o
};

// Channel state handed to the execute step.
struct fec_prty_prm_t {
  int32_t rtt_us;
  double plr;
  uint32_t bl_congest;
  int32_t buftime_us;
};

struct fec_prty_ctl_t {
  uint8_t media_id;
  uint8_t media_type;
  int32_t fps;
  uint32_t fix_num_par;  // 0 tables; 1..32 fixed count
  uint32_t arq;
  uint32_t arc;
  int32_t rtt_us;
  double plr;
  uint32_t bl_congest;
  int32_t buftime_us;
  int32_t ridx;      // RTT column of the built-in tables
  int32_t fidx;      // row: originals - 1, at most 255
  int32_t nlossidx;  // table-file indexes
  int32_t rsndidx;
  uint16_t org;
  uint16_t par;  // result for the current block
  prty_tbl_t* table;
  uint32_t has_table;
  uint32_t log_cnt;  // the execute step logs when it reads 9
};

// media_word: index in the low byte, type in the high byte. dir, when not
// null, is put directly in front of the file name. Null only when the
// controller cannot be allocated.
[[nodiscard]] fec_prty_ctl_t* fec_prty_ctl_init(uint16_t media_word, int32_t fps, uint8_t fix_num_par, uint32_t arq,
                                                uint32_t arc, uint8_t org, uint32_t* parity_rate, int32_t buftime_us,
                                                const char* dir);
void fec_prty_ctl_destroy(fec_prty_ctl_t* ctl);
int32_t fec_prty_ctl_execute(fec_prty_ctl_t* ctl, const fec_prty_prm_t* prm, uint16_t* par_out);
// 1, or -1 when the table file's entry (plus congestion) reached 33.
int32_t fec_prty_ctl_set_org(fec_prty_ctl_t* ctl, uint16_t org, uint16_t* par_out);
uint16_t fec_prty_ctl_lookup_builtin(fec_prty_ctl_t* ctl);
void fec_prty_ctl_print(const fec_prty_ctl_t* ctl);

// 1 when the send rate is below 80 % of the maximum (bytes per second).
[[nodiscard]] int32_t fec_is_congested(uint32_t max_rate, uint32_t send_rate, int32_t disable);
