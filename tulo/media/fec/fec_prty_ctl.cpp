/*
 * Works out how many parity packets a FEC block gets. A count is looked up by channel state and by
 * number of originals, and the two arrive separately: fec_prty_ctl_execute stores the channel
 * side, fec_prty_ctl_set_org the row for the block. Each recomputes par with what the other stored
 * last, so either can be called alone once fec_prty_ctl_init has run both. The source is the table
 * file if it loaded, else the built-in tables, and both paths end in clamp_par, which applies
 * congestion, the limits and a fixed count.
 */
#include "tulo/media/fec/fec_prty_ctl.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tulo/include/linux/tulo_common_lin.h"
#include "tulo/media/fec/fec_prty_tbl.h"
#include "tulo/runtime/be_bytes.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_FEC_S";
constexpr uint32_t TBL_HDR_WORDS = 16;
constexpr uint32_t TBL_HDR_BYTES = 4 * TBL_HDR_WORDS;
// A real table has a few hundred thousand entries; anything far larger is
// not one and is never allocated.
constexpr uint64_t TBL_LIST_MAX = 1u << 22;
// Floor for the RTT. It also keeps the stored rtt_us above 0 once execute has run.
constexpr int32_t RTT_MIN_US = 100;
// Each column of the built-in tables up to RTT_COL_MAX stands for 10 ms of RTT.
constexpr int32_t RTT_COL_US = 10000;
constexpr int32_t RTT_COL_MAX = 20;
constexpr int32_t RSND_IDX_MAX = 20;
constexpr int32_t RSND_RTT_EXTRA_US = 5000;
constexpr uint32_t LOG_EVERY = 9;

const char* mname(const fec_prty_ctl_t* c) { return tulo_media_name(c->media_type); }

// Also takes a table whose list was not allocated, as free accepts null.
void free_table(prty_tbl_t* t) {
  if (t == nullptr) return;
  free(t->list);
  free(t);
}

// Loads and checks the parity table file; null when it is absent or not a
// sane table. Its lines carry the letters of fec_prty_ctl_init, which loads.
prty_tbl_t* load_table(const char* dir) {
  // No tuning folder named: the built-in tables, and no file looked for
  // (never in the working directory).
  if (dir == nullptr || dir[0] == '\0') return nullptr;
  char path[256];
  // No separator is added, so dir has to end with its own: "tune/" works, "tune" would name a
  // different file. A path that does not fit is refused rather than opened cut short.
  int n = snprintf(path, sizeof path, "%s%s", dir, FEC_PRTY_TBL_FILE);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c: can't open table %s%s", 'f', 'e', 't', dir, FEC_PRTY_TBL_FILE);
    return nullptr;
  }
  auto* t = static_cast<prty_tbl_t*>(calloc(1, sizeof(prty_tbl_t)));
  if (t == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: malloc error[%d][%s]", 'f', 'e', 't', e, tulo_strerror(e));
    return nullptr;
  }
  FILE* f = fopen(path, "rb");
  if (f == nullptr) {
    dblog_printf(TAG, DBLOG_WARNING, "%c%c_%c: can't open table %s", 'f', 'e', 't', path);
    free(t);
    return nullptr;
  }
  uint8_t hdr[TBL_HDR_BYTES];
  if (fread(hdr, 4, TBL_HDR_WORDS, f) != TBL_HDR_WORDS) {
    fclose(f);
    free(t);
    return nullptr;
  }
  // Big-endian words; of the 16 in the header only the first six are used.
  uint32_t n_loss = tulo::get_be32(hdr), n_rsnd = tulo::get_be32(hdr + 4), n_org = tulo::get_be32(hdr + 8);
  // The loss values are stored as integers over a common scale: min_s 5 with scale 1000 means a
  // ratio of 0.005.
  auto min_s = static_cast<int32_t>(tulo::get_be32(hdr + 12)), dif_s = static_cast<int32_t>(tulo::get_be32(hdr + 16));
  auto scale = static_cast<int32_t>(tulo::get_be32(hdr + 20));
  // Two 32-bit factors fit 64 bits, three may not: past the largest list the
  // third is not multiplied in (the size check below refuses it).
  uint64_t list = static_cast<uint64_t>(n_loss) * n_rsnd;
  list = list > TBL_LIST_MAX ? TBL_LIST_MAX + 1 : list * n_org;
  // The value clamped here is still above TBL_LIST_MAX, so such a file is refused below like any
  // other oversized one.
  if (list > 0xFFFFFFFFull) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: listsize is overflow[%ld]", 'f', 'e', 't', static_cast<long>(list));
    list = 0xFFFFFFFFull;
  }
  double min_netloss = scale != 0 ? static_cast<double>(min_s) / scale : 0.0;
  double dif_netloss = scale != 0 ? static_cast<double>(dif_s) / scale : 0.0;
  struct stat st {};
  // The size must match exactly, so a cut or padded file is refused before the list is allocated.
  // For example 21 x 21 x 256 entries make 112896 bytes, and the file must have 112960.
  bool size_ok = fstat(fileno(f), &st) == 0 && static_cast<uint64_t>(st.st_size) == TBL_HDR_BYTES + list;
  // The indexes computed from this header must stay inside the list, the
  // loss step must divide, and every originals count that is coded (up to
  // 223) must have its row.
  if (n_loss < 1 || n_rsnd < 1 || n_org < FECENC_MAX_ORGPKTNUM || scale == 0 || !(dif_netloss > 0.0) ||
      list > TBL_LIST_MAX || !size_ok) {
    dblog_printf(TAG, DBLOG_ERR,
                 "%c%c_%c: invalid table %s: n_loss %u n_rsnd %u n_org %u scale %d dif_netloss %d size %lld", 'f',
                 'e', 't', path, n_loss, n_rsnd, n_org, scale, dif_s, static_cast<long long>(st.st_size));
    fclose(f);
    free(t);
    return nullptr;
  }
  t->list = static_cast<uint8_t*>(calloc(static_cast<size_t>(list), 1));
  if (t->list == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: p_list malloc error[%d][%s]", 'f', 'e', 't', e, tulo_strerror(e));
    fclose(f);
    free(t);
    return nullptr;
  }
  if (fread(t->list, 1, static_cast<size_t>(list), f) != list) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: fread error[%d][%s]", 'f', 'e', 't', e, tulo_strerror(e));
    fclose(f);
    // From here on the list exists too, so free_table replaces the plain free(t) of the earlier
    // exits.
    free_table(t);
    return nullptr;
  }
  fclose(f);
  // The casts lose nothing: all three factors are at least 1 and their product is at most
  // TBL_LIST_MAX, so none exceeds 2^22.
  t->n_loss = static_cast<int32_t>(n_loss);
  t->n_rsnd = static_cast<int32_t>(n_rsnd);
  t->n_org = static_cast<int32_t>(n_org);
  t->min_netloss = min_netloss;
  t->dif_netloss = dif_netloss;
  dblog_printf(TAG, DBLOG_INFO, "%c%c_%c[%d*%d*%d] min_netloss %f dif_netloss %f \n", 'f', 'e', 't', t->n_loss,
               t->n_rsnd, t->n_org, t->min_netloss, t->dif_netloss);
  return t;
}

// Base count from the table file at the current indexes; rows beyond the
// file's originals (blocks too large to code) read 0.
uint32_t table_base(const fec_prty_ctl_t* c) {
  const prty_tbl_t* t = c->table;
  // fidx goes up to 255, while a valid file may have as few as 223 rows.
  if (c->fidx < 0 || c->fidx >= t->n_org) return 0;
  // Originals vary fastest, loss slowest. With n_rsnd 21, n_org 256, nlossidx 2, rsndidx 3 and
  // fidx 9 the entry is (2 x 21 + 3) x 256 + 9 = 11529. The first two indexes are not checked
  // here; table_indexes keeps them in range.
  size_t i = (static_cast<size_t>(c->nlossidx) * static_cast<size_t>(t->n_rsnd) + static_cast<size_t>(c->rsndidx)) *
                 static_cast<size_t>(t->n_org) +
             static_cast<size_t>(c->fidx);
  return t->list[i];
}

// The clamping steps shared by every path. *over is set when the value
// before clamping reached 33.
uint16_t clamp_par(const fec_prty_ctl_t* c, uint32_t base, bool* over) {
  // Congestion is added before the cap, so an entry of 32 with congestion counts as over while the
  // same entry without it does not.
  uint32_t par = base + (c->bl_congest ? 1 : 0);
  if (par > FEC_PRTY_PAR_MAX) {
    par = FEC_PRTY_PAR_MAX;
    if (over != nullptr) *over = true;
  }
  if (par > c->org) par = c->org;
  // A fixed count replaces the table value, congestion included, and may exceed the originals up
  // to twice their number: 8 fixed with 3 originals gives 6. It leaves *over as set above.
  if (c->fix_num_par != 0) {
    uint32_t twice = 2u * c->org;
    par = c->fix_num_par < twice ? c->fix_num_par : twice;
  }
  // Comes last so that it also overrides a fixed count: a block this large gets no parity.
  if (c->org > FECENC_MAX_ORGPKTNUM) par = 0;
  return static_cast<uint16_t>(par);
}

void table_indexes(fec_prty_ctl_t* c) {
  const prty_tbl_t* t = c->table;
  // Without ARQ index 0 is used. Otherwise the index is the number of padded round trips that fit
  // the buffer time, less 0.49 and truncated: 100000 us at an RTT of 20000 gives 100000 / 25000 -
  // 0.49 = 3.51, so 3.
  int32_t r = 0;
  // In double: an RTT near INT32_MAX plus the extra must not overflow.
  if (c->arq)
    r = tulo_trunc_sat<int32_t>(static_cast<double>(c->buftime_us) /
                                    (static_cast<double>(c->rtt_us) + RSND_RTT_EXTRA_US) - 0.5 + 0.01);
  if (r >= t->n_rsnd) r = t->n_rsnd - 1;
  if (r > RSND_IDX_MAX) r = RSND_IDX_MAX;
  if (r < 0) r = 0;
  c->rsndidx = r;
  // Rounds the loss up to the next step, unless it is past a step by less than about a thousandth
  // of one. With min 0 and step 0.005, a loss of 0.021 gives 4.2 + 0.999, so index 5, which stands
  // for 0.025.
  int32_t l = tulo_trunc_sat<int32_t>((c->plr - t->min_netloss) / t->dif_netloss + 0.999);
  if (l >= t->n_loss) l = t->n_loss - 1;
  if (l < 0) l = 0;
  c->nlossidx = l;
}

}  // namespace

fec_prty_ctl_t* fec_prty_ctl_init(uint16_t media_word, int32_t fps, uint8_t fix_num_par, uint32_t arq, uint32_t arc,
                                  uint8_t org, uint32_t* parity_rate, int32_t buftime_us, const char* dir) {
  auto* c = static_cast<fec_prty_ctl_t*>(calloc(1, sizeof(fec_prty_ctl_t)));
  if (c == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: malloc error[%d][%s]", TULO_FN3, e, tulo_strerror(e));
    return nullptr;
  }
  // Set before the check below, whose log line prints both.
  c->media_id = tulo_media_index(media_word);
  c->media_type = tulo_media_type(media_word);
  c->fps = fps;
  c->arq = arq;
  c->arc = arc;
  c->org = org;
  c->fix_num_par = fix_num_par;
  if (fix_num_par > FEC_PRTY_PAR_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: invalid fix_num_par %u -> %u", TULO_FN3, mname(c), c->media_id,
                 fix_num_par, FEC_PRTY_PAR_MAX);
    c->fix_num_par = FEC_PRTY_PAR_MAX;
  }
  c->table = load_table(dir);
  c->has_table = c->table != nullptr ? 1 : 0;
  // Assumed channel until real values arrive. With built-in tables, 10 originals and ARQ off, the
  // second set (5 % loss) reads 7 parity packets.
  fec_prty_prm_t prm = arc ? fec_prty_prm_t{50000, 0.02, 1, buftime_us} : fec_prty_prm_t{100000, 0.05, 0, buftime_us};
  // Needs the table already loaded, because it fills the indexes for whichever source is in use.
  // The row is still 0 here, so the count only becomes right with the set_org call that follows.
  fec_prty_ctl_execute(c, &prm, nullptr);
  fec_prty_ctl_set_org(c, org, &c->par);
  if (parity_rate != nullptr) {
    // Bytes per second, taking one block of par packets per frame. The product is formed in 64
    // bits and capped, and a negative fps counts as 0.
    uint64_t r = static_cast<uint64_t>(c->par) * static_cast<uint64_t>(fps > 0 ? fps : 0) * FEC_PRTY_PKT_BYTES;
    *parity_rate = r > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(r);
  }
  return c;
}

void fec_prty_ctl_destroy(fec_prty_ctl_t* ctl) {
  if (ctl == nullptr) return;
  // The controller owns its table.
  free_table(ctl->table);
  free(ctl);
}

uint16_t fec_prty_ctl_lookup_builtin(fec_prty_ctl_t* ctl) {
  if (ctl == nullptr) return 0;
  uint32_t t = fec_prty_builtin_select(ctl->plr);
  int32_t r = ctl->fidx < 0 ? 0 : (ctl->fidx >= static_cast<int32_t>(FEC_PRTY_TBL_ROWS) ? FEC_PRTY_TBL_ROWS - 1 : ctl->fidx);
  // A column past the table falls back to the one for no ARQ, not to the nearest RTT column.
  int32_t col = ctl->ridx < 0 ? 0 : (ctl->ridx >= static_cast<int32_t>(FEC_PRTY_TBL_COLS) ? FEC_PRTY_COL_NO_ARQ : ctl->ridx);
  // Built-in entries can exceed 32, such as 73 at 223 originals in the highest loss table. The cap
  // applies, but no over flag is asked for, so callers are not told.
  ctl->par = clamp_par(ctl, fec_prty_builtin[t][static_cast<size_t>(r)][static_cast<size_t>(col)], nullptr);
  return ctl->par;
}

int32_t fec_prty_ctl_execute(fec_prty_ctl_t* ctl, const fec_prty_prm_t* prm, uint16_t* par_out) {
  if (ctl == nullptr || prm == nullptr) return -1;
  int32_t rtt = prm->rtt_us < RTT_MIN_US ? RTT_MIN_US : prm->rtt_us;
  // Only spares the table-file indexes a recalculation. The first call after init's calloc cannot
  // match, since rtt is at least 100 and rtt_us is 0.
  bool unchanged = rtt == ctl->rtt_us && prm->buftime_us == ctl->buftime_us && prm->plr == ctl->plr;
  if (!unchanged) {
    ctl->rtt_us = rtt;
    ctl->buftime_us = prm->buftime_us;
    ctl->plr = prm->plr;
  }
  // Stored outside the comparison, so a change in congestion alone still alters par.
  ctl->bl_congest = prm->bl_congest;
  if (ctl->table == nullptr) {
    // Whole columns of 10 ms: 35000 us gives 3, and 200000 us or more gives 20.
    ctl->ridx = ctl->arq ? (rtt / RTT_COL_US < RTT_COL_MAX ? rtt / RTT_COL_US : RTT_COL_MAX)
                         : static_cast<int32_t>(FEC_PRTY_COL_NO_ARQ);
    fec_prty_ctl_lookup_builtin(ctl);
  } else {
    if (!unchanged) table_indexes(ctl);
    // Uses the row left by the last fec_prty_ctl_set_org.
    ctl->par = clamp_par(ctl, table_base(ctl), nullptr);
  }
  if (ctl->log_cnt == LOG_EVERY) {
    // Table-file indexes are printed from 1, so 3/21 means rsndidx 2.
    if (ctl->table != nullptr)
      dblog_printf(TAG, DBLOG_DEBUG,
                   "%c%c_%c[%s:%d]: executed: par %u fps %d buftime_us %u rtt %u plr %.4f bl_congest:%u fidx %d "
                   "rsndidx %d/%d nlossidx %d/%d",
                   TULO_FN3, mname(ctl), ctl->media_id, ctl->par, ctl->fps, ctl->buftime_us, ctl->rtt_us, ctl->plr,
                   ctl->bl_congest, ctl->fidx, ctl->rsndidx + 1, ctl->table->n_rsnd, ctl->nlossidx + 1,
                   ctl->table->n_loss);
    else
      dblog_printf(TAG, DBLOG_DEBUG,
                   "%c%c_%c[%s:%d]: executed: par %u fps %d rtt %u plr %.4f bl_congest:%u fidx %d ridx %d", TULO_FN3,
                   mname(ctl), ctl->media_id, ctl->par, ctl->fps, ctl->rtt_us, ctl->plr, ctl->bl_congest, ctl->fidx,
                   ctl->ridx);
  }
  if (par_out != nullptr) *par_out = ctl->par;
  // Unlike set_org, this does not report that the count was cut to 32.
  return 1;
}

int32_t fec_prty_ctl_set_org(fec_prty_ctl_t* ctl, uint16_t org, uint16_t* par_out) {
  if (ctl == nullptr) return -1;
  ctl->org = org;
  // Only the row is limited; org itself is kept whole because clamp_par compares against it. 300
  // originals use row 255 and still get 0 parity, and 0 originals use row 0 and are clamped to 0.
  ctl->fidx = org == 0 ? 0 : (org - 1 < static_cast<int32_t>(FEC_PRTY_TBL_ROWS) - 1 ? org - 1 : FEC_PRTY_TBL_ROWS - 1);
  int32_t result = 1;
  if (ctl->table != nullptr) {
    bool over = false;
    ctl->par = clamp_par(ctl, table_base(ctl), &over);
    // Not a failed call: par and par_out still receive the capped count. With a null controller,
    // by contrast, par_out is left unwritten.
    if (over) result = -1;
  } else {
    fec_prty_ctl_lookup_builtin(ctl);
  }
  if (par_out != nullptr) *par_out = ctl->par;
  return result;
}

void fec_prty_ctl_print(const fec_prty_ctl_t* ctl) {
  if (ctl == nullptr) return;
  if (ctl->table != nullptr)
    dblog_printf(TAG, DBLOG_DEBUG,
                 "%c%c_%c[%s:%d]: org %u par %u rtt_us %u plr %.4f bl_congest:%u fidx %d nlossidx %d/%d rsndidx %d/%d",
                 TULO_FN3, mname(ctl), ctl->media_id, ctl->org, ctl->par, ctl->rtt_us, ctl->plr, ctl->bl_congest,
                 ctl->fidx, ctl->nlossidx + 1, ctl->table->n_loss, ctl->rsndidx + 1, ctl->table->n_rsnd);
  else
    dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d]: org %u par %u rtt_us %u plr %.4f bl_congest:%u fidx %d ridx %d",
                 TULO_FN3, mname(ctl), ctl->media_id, ctl->org, ctl->par, ctl->rtt_us, ctl->plr, ctl->bl_congest,
                 ctl->fidx, ctl->ridx);
}

int32_t fec_is_congested(uint32_t max_rate, uint32_t send_rate, int32_t disable) {
  if (disable != 0) return 0;
  // Computed in double, so a large max_rate cannot overflow. With a maximum of 1000000, a send
  // rate of 700000 gives 1 and 900000 gives 0; a maximum of 0 gives 0.
  return max_rate * 0.8 > send_rate ? 1 : 0;
}
