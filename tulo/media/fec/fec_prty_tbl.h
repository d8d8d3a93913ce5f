// Built-in parity-count tables of the FEC parity controller, used when no
// parity table file is loaded: one table per loss band, indexed by the
// number of originals minus one (row) and an RTT column (0..20 from the RTT
// when ARQ is on, 33 when it is off; 21..32 are never selected).
#pragma once

#include <array>
#include <cstdint>

constexpr uint32_t FEC_PRTY_TBL_NUM = 5;
constexpr uint32_t FEC_PRTY_TBL_ROWS = 256;
constexpr uint32_t FEC_PRTY_TBL_COLS = 34;
constexpr uint32_t FEC_PRTY_COL_NO_ARQ = 33;

// Every table is non-decreasing along rows and columns; columns 14..19 hold
// equal values, and so do columns 20..32.
using fec_prty_tables_t =
    std::array<std::array<std::array<uint8_t, FEC_PRTY_TBL_COLS>, FEC_PRTY_TBL_ROWS>, FEC_PRTY_TBL_NUM>;
extern const fec_prty_tables_t fec_prty_builtin;

// Table of a loss ratio: <= 0.02, <= 0.05, <= 0.07, <= 0.1, else (and NaN) 4.
[[nodiscard]] uint32_t fec_prty_builtin_select(double plr);
