/*
 * Paces one media stream's packets with token buckets counted in bytes and refilled from elapsed
 * time. Callers report queued bytes through shaper_add_byte, ask shaper_get_token how much may go
 * out, then report what went out to shaper_update, which may leave the bucket in debt for later
 * refills to repay. Optional boost and base buckets turn time with an empty queue into extra
 * credit, and video RTP can have a separate ceiling bucket tied to the maximum rate. A queue that
 * takes too long to drain moves the shaper into turbo, and after that shaper_update asks for a
 * full flush.
 */
#include "tulo/media/send/shaper.h"

#include <cerrno>
#include <cstdlib>

#include "tulo/include/linux/tulo_common_lin.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/snd_held.h"
#include "tulo/runtime/tulo_util.h"

namespace {

// Every use runs under the media's send lock: debug builds check it when
// the shaper was told the mutex.
void assert_held(const shaper_t* s) {
  // The public functions assert before their own null test, so a null shaper has to pass through
  // here.
  if (s != nullptr) snd_mtx_assert_held(s->snd_mtx);
}

constexpr const char* TAG = "TU_SHP";
// More than this much of shp_rate queued counts as a backlog.
constexpr uint32_t SHP_CHECK_TURBO_MS = 250;
// The automatic bucket holds this much of the maximum rate.
constexpr uint32_t SHP_AUTO_BKT_MS = 150;

const char* kind_name(uint32_t kind) {
  switch (kind) {
    case SHP_KIND_RTP: return "RTP ";
    case SHP_KIND_RTCP: return "RTCP";
    case SHP_KIND_SHAR: return "SHAR";
    default: return "????";
  }
}

// The "%c%c_%c[%s:%d][%u][%s]:" prefix of the module's lines.
#define SHP_PFX "%c%c_%c[%s:%d][%u][%s]:"
#define SHP_ARGS(s) TULO_FN3, tulo_media_name((s)->media_type), (s)->media_id, (s)->conn_id, kind_name((s)->kind)

// Puts the pacing state back to an empty queue with fresh clocks, and also drops a fixed rate and
// the turbo ratio, which must be set again afterwards. The ceiling fields are left alone, so
// clearing a queue can't win back bytes already charged to the ceiling.
void reset_steps(shaper_t* s) {
  s->addbyte = 0;
  s->tokens = 0;
  s->codec_byte = 0;
  s->bl_turbo = 0;
  s->bl_refreshed = 1;
  s->bl_fixed_rate = 0;
  tmv_get(&s->refresh_tmv);
  s->lastsnd = s->refresh_tmv;
  s->turbo_ratio = 1.0f;
  s->bl_fed = 0;
  if (s->bl_boost_on) {
    s->boost_tokens = 0;
    s->base_tokens = 0;
    s->boost_lastsnd = s->refresh_tmv;
  }
}

// Microseconds from `since` to `now`; a difference out of range logs and
// counts as none. Time that runs backwards adds nothing either.
int64_t elapsed_us(const shaper_t* s, const tmv* now, const tmv* since, const char* func, std::size_t fsize) {
  // An int32_t of microseconds covers about 35 minutes, so a longer gap can't be expressed here
  // and earns no tokens.
  int32_t d = 0;
  if (tmv_sub_2usec(now, since, &d) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u][%s]: tmv_sub_2usec error -> update lastsnd", func[0], func[1],
                 tulo_detail::fn_last(func, fsize), tulo_media_name(s->media_type), s->media_id, s->conn_id,
                 kind_name(s->kind));
    return 0;
  }
  return d > 0 ? d : 0;
}

// Only the top is capped. A negative add is how sent bytes are charged, and the result may go
// below zero: 100 tokens less 1500 leaves -1400. A count above a cap that has since shrunk comes
// down to the new cap on the next call.
int32_t add_capped(int32_t have, int64_t add, int64_t cap) {
  int64_t v = static_cast<int64_t>(have) + add;
  if (v > cap) v = cap;
  return tulo_trunc_sat<int32_t>(static_cast<double>(v));
}

// The ceiling's refill from its last one to t: its tokens then, and in
// *part the remainder. Time that runs backwards adds nothing; a gap too
// long to count fills it.
int32_t ceiling_fill(const shaper_t* s, const tmv* t, uint32_t* part) {
  *part = s->ceil_part;
  if (s->ceil_tokens >= s->ceil_bktsize || tmv_cmp(t, &s->ceil_lastsnd) <= 0) return s->ceil_tokens;
  int32_t el = 0;
  if (tmv_sub_2usec(t, &s->ceil_lastsnd, &el) != 1) {
    *part = 0;
    return s->ceil_bktsize;
  }
  // Exact: the fraction of a byte each refill leaves is kept for the next.
  const int64_t prod = static_cast<int64_t>(s->ceil_rate) * el + s->ceil_part;
  // At 125000 bytes/s, 100 us gives prod 12500000: 12 bytes now and 500000 kept. The next 100 us
  // gives 13000000, so 13 bytes, and the two steps add up to the exact 25. The product can't
  // overflow: the largest 32-bit rate times the largest int32_t gap, plus a remainder below a
  // million, still fits in int64_t.
  const int64_t v = static_cast<int64_t>(s->ceil_tokens) + prod / 1000000;
  if (v >= s->ceil_bktsize) {
    *part = 0;
    return s->ceil_bktsize;
  }
  *part = static_cast<uint32_t>(prod % 1000000);
  return static_cast<int32_t>(v);
}

void back_to_normal(shaper_t* s, const char* func, std::size_t fsize) {
  dblog_printf(TAG, DBLOG_DEBUG, "%c%c_%c[%s:%d][%u][%s]: back to normal", func[0], func[1],
               tulo_detail::fn_last(func, fsize), tulo_media_name(s->media_type), s->media_id, s->conn_id,
               kind_name(s->kind));
  s->bl_turbo = 0;
}

}  // namespace

// Rates are in bytes per second and are multiplied by 8 only for the log. Returns null when
// allocation fails; otherwise the result is released with shaper_fin.
shaper_t* shaper_init(uint16_t media_word, uint8_t conn_id, uint32_t kind, uint32_t max_rate, uint32_t rate,
                      uint32_t bktsize, uint32_t bl_var_turbo, float boost_ratio) {
  // The zeroed memory is relied on below: max_rate 0 makes the first shaper_set_rate skip its
  // clamp, and a null snd_mtx stands for a mutex not yet told.
  auto* s = static_cast<shaper_t*>(calloc(1, sizeof(shaper_t)));
  if (s == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "shaper_init: shaper_t malloc error[%d][%s]", e, tulo_strerror(e));
    return nullptr;
  }
  s->media_id = tulo_media_index(media_word);
  s->media_type = tulo_media_type(media_word);
  s->conn_id = conn_id;
  s->kind = kind;
  s->bl_var_turbo = bl_var_turbo;
  // Without a positive ratio bl_boost stays 0, and shaper_set_boost then can't switch the boost on
  // later.
  if (boost_ratio > 0.0f) {
    s->boost_ratio = boost_ratio;
    s->bl_boost = 1;
    s->bl_boost_on = 1;
    s->boost_tokens = 0;
    s->base_tokens = 0;
    tmv_get(&s->boost_lastsnd);
  }
  dblog_printf(TAG, DBLOG_INFO, SHP_PFX, SHP_ARGS(s));
  reset_steps(s);
  s->shp_rate = 0;
  // The ceiling starts full (shaper_set_maxrate sizes it).
  shaper_set_ceiling(s, 1);
  // This passes unchanged through the refill in shaper_set_maxrate, because ceil_bktsize is still
  // 0 and the bucket counts as full. It is then trimmed to the real bucket size.
  s->ceil_tokens = INT32_MAX;
  s->ceil_lastsnd = s->lastsnd;
  // The rate first: the maximum-rate fallback and the base bucket use it.
  shaper_set_rate(s, rate, rate, 0);
  shaper_set_maxrate(s, max_rate, bktsize);
  dblog_printf(TAG, DBLOG_INFO, SHP_PFX " max_rate(%u:bps) shp_rate(%u:bps) plc_bktsize:%u", SHP_ARGS(s),
               static_cast<uint32_t>(static_cast<uint64_t>(s->max_rate) * 8), static_cast<uint32_t>(rate * 8ull),
               s->plc_bktsize);
  return s;
}

void shaper_fin(shaper_t* s) {
  if (s == nullptr) return;
  dblog_printf(TAG, DBLOG_INFO, SHP_PFX, SHP_ARGS(s));
  free(s);
}

// Unlike shaper_clear, this also drops the rate, so refills add a single byte each until
// shaper_set_rate is called or a fixed rate is set. The maximum rate and bucket sizes stay.
void shaper_reset(shaper_t* s) {
  assert_held(s);
  if (s == nullptr) return;
  dblog_printf(TAG, DBLOG_INFO, SHP_PFX, SHP_ARGS(s));
  reset_steps(s);
  s->shp_rate = 0;
}

void shaper_clear(shaper_t* s) {
  assert_held(s);
  if (s == nullptr) return;
  reset_steps(s);
}

// Clears like shaper_clear but charges n to the base bucket first and keeps any shortfall. With
// 500 base tokens and n of 2000, a debt of 1500 survives; with 3000 tokens nothing is carried
// over. Keeping bl_fed lets the empty-queue branch of shaper_get_token still collect that debt
// from the boost.
void shaper_clear_with_base(shaper_t* s, int32_t n) {
  assert_held(s);
  if (s == nullptr) return;
  uint32_t fed = s->bl_fed;
  const int32_t base = s->base_tokens;  // the reset zeroes it; only its debt after n stays
  reset_steps(s);
  s->bl_fed = fed;
  if (s->bl_boost_on) {
    int64_t b = static_cast<int64_t>(base) - n;
    s->base_tokens = b < 0 ? static_cast<int32_t>(b < INT32_MIN ? INT32_MIN : b) : 0;
    s->boost_tokens = 0;
  }
}

// Forgives a debt and restarts the clock with it, so that the time already passed isn't also paid
// out as tokens. A bucket at or above zero is left as it is.
int32_t shaper_clear_debt(shaper_t* s) {
  assert_held(s);
  if (s == nullptr) return 1;
  if (s->tokens < 0) {
    s->tokens = 0;
    tmv_get(&s->lastsnd);
  }
  return 1;
}

// Sets the refill rate to the requested rate, held to the maximum and stretched by SHP_RATE_EXT.
// cap limits only the base rate from which the boost is derived; a used_rate of 0 skips the boost
// correction.
void shaper_set_rate(shaper_t* s, uint32_t rate, uint32_t cap, uint32_t used_rate) {
  assert_held(s);
  if (s == nullptr) return;
  uint32_t floor = s->kind == SHP_KIND_RTP ? SHP_RATE_MIN_VIDEO_RTP : 1;
  // Whatever rate feedback asks (the measured send rate stands in for a
  // lower ARC rate, and counts what the shaper let out), no more than the
  // maximum rate: otherwise retransmissions raise their own budget.
  if (s->max_rate != 0 && rate > s->max_rate) rate = s->max_rate;
  double ext = rate * SHP_RATE_EXT;
  if (s->media_type == TULO_MEDIA_VIDEO && ext < floor)
    s->shp_rate = floor;
  else
    s->shp_rate = tulo_trunc_sat<uint32_t>(ext);
  if (floor > ext)
    dblog_printf(TAG, DBLOG_WARNING,
                 SHP_PFX " shp_rate(%u:kbps) * RATE_EXT(%1.1lf) <= shaper_rate_min(%u:kbps) -> set "
                         "shp_rate:shaper_rate_min",
                 SHP_ARGS(s), static_cast<uint32_t>(rate * 8ull / 1000), SHP_RATE_EXT, floor / 125);
  if (s->bl_boost) {
    s->base_rate = s->shp_rate < cap ? s->shp_rate : cap;
    s->boost_rate = tulo_trunc_sat<uint32_t>(static_cast<float>(s->base_rate) * s->boost_ratio);
    // A boost overdraft is forgiven at each rate change; a positive count is kept.
    if (s->boost_tokens < 0) s->boost_tokens = 0;
    if (used_rate != 0) {
      // The boost shrinks by as much as the rate in use exceeds it.
      int64_t b = 2 * static_cast<int64_t>(s->boost_rate) - used_rate;
      // With a boost rate of 100000, a used rate of 130000 leaves 70000 and one of 200000 or more
      // leaves 0. A used rate of 60000 raises it to 140000, provided shp_rate is at least that
      // high.
      if (b < 0) b = 0;
      if (b > s->shp_rate) b = s->shp_rate;
      s->boost_rate = static_cast<uint32_t>(b);
    }
  }
}

// Sets the maximum rate and sizes the buckets from it. Lowering the maximum pulls shp_rate down at
// once, but raising it has no effect on shp_rate until the next shaper_set_rate. A bktsize of 0
// asks for the automatic size.
int32_t shaper_set_maxrate(shaper_t* s, uint32_t max_rate, uint32_t bktsize) {
  assert_held(s);
  if (s == nullptr) return 1;
  s->max_rate = max_rate;
  if (max_rate == 0) {
    dblog_printf(TAG, DBLOG_WARNING, SHP_PFX " invalid max_rate(%u). -> set shp_rate(%u) as max_rate", SHP_ARGS(s),
                 max_rate, s->shp_rate);
    s->max_rate = s->shp_rate;
  }
  // A lower maximum holds the rate in force too (the floor stays).
  const uint32_t ceiling = tulo_trunc_sat<uint32_t>(s->max_rate * SHP_RATE_EXT);
  const uint32_t floor = s->media_type == TULO_MEDIA_VIDEO && s->kind == SHP_KIND_RTP ? SHP_RATE_MIN_VIDEO_RTP : 0;
  if (s->shp_rate > ceiling) {
    s->shp_rate = ceiling > floor ? ceiling : floor;
    if (s->base_rate > s->shp_rate) s->base_rate = s->shp_rate;
    if (s->boost_rate > s->shp_rate) s->boost_rate = s->shp_rate;
  }
  if (bktsize >= 1 && bktsize < SHP_BKTSIZE_MIN) {
    dblog_printf(TAG, DBLOG_WARNING, SHP_PFX " plc_buckt(%u) < MIN(%d) -> set MIN", SHP_ARGS(s), bktsize,
                 static_cast<int>(SHP_BKTSIZE_MIN));
    bktsize = SHP_BKTSIZE_MIN;
  } else if (bktsize == 0) {
    // For example, 250000 bytes/s gives 37500 bytes, unless SHP_BKTSIZE_MIN is larger.
    uint64_t automatic = static_cast<uint64_t>(s->max_rate) * SHP_AUTO_BKT_MS / 1000;
    bktsize = automatic >= SHP_BKTSIZE_MIN ? static_cast<uint32_t>(automatic) : SHP_BKTSIZE_MIN;
  }
  s->plc_bktsize = bktsize;
  if (s->bl_ceiling) {
    // What the old ceiling let in until now stays; the bucket is the main one.
    tmv now;
    tmv_get(&now);
    (void)shaper_get_ceiling(s, &now);
    // This has to follow the refill above, or time that passed under the old rate would be
    // credited at the new one.
    s->ceil_rate = tulo_trunc_sat<uint32_t>(s->max_rate * SHP_RATE_EXT);
    s->ceil_bktsize = static_cast<int32_t>(s->plc_bktsize);
    if (s->ceil_tokens > s->ceil_bktsize) s->ceil_tokens = s->ceil_bktsize;
  }
  if (s->bl_boost) {
    s->boost_bktsize = tulo_trunc_sat<int32_t>(static_cast<float>(s->plc_bktsize) * s->boost_ratio);
    // The base bucket covers the same time span as the main one; with no
    // rate yet it is empty.
    s->base_bktsize = tulo_trunc_sat<int32_t>(static_cast<double>(s->base_rate) * s->plc_bktsize / s->shp_rate);
  }
  dblog_printf(TAG, DBLOG_INFO, SHP_PFX " max_rate(%u:bps) plc_bktsize:%u", SHP_ARGS(s),
               static_cast<uint32_t>(static_cast<uint64_t>(s->max_rate) * 8), s->plc_bktsize);
  return 1;
}

void shaper_add_byte(shaper_t* s, int32_t n) {
  assert_held(s);
  if (s == nullptr) return;
  if (s->bl_refreshed) {
    // Data arrives at an empty queue: the clock restarts, so tokens never
    // pile up over an idle period.
    tmv_get(&s->lastsnd);
    s->refresh_tmv = s->lastsnd;
    s->bl_refreshed = 0;
    s->codec_byte = 0;
    s->bl_fed = 1;
    // Boost gathered while the queue was empty is not carried into the new burst; callers have to
    // spend it before this point.
    if (s->bl_boost_on) {
      s->boost_lastsnd = s->lastsnd;
      s->boost_tokens = 0;
    }
  }
  s->addbyte = add_capped(s->addbyte, n, INT32_MAX);
  // Counts the bytes fed in the current window, only for the codec_rate that shaper_update logs:
  // 62500 bytes over 500 ms reads as 1000 kbps.
  s->codec_byte += static_cast<uint32_t>(n);
}

// Refills for the time since the last call and returns the balance, which is negative while a debt
// remains. Time counts toward the main and base buckets while bytes are queued, and toward the
// boost bucket while none are.
int32_t shaper_get_token(shaper_t* s, const tmv* now) {
  assert_held(s);
  if (s == nullptr || now == nullptr) return 0;
  if (s->addbyte <= 0) {
    // bl_fed keeps the boost from filling before any data has arrived since the last reset.
    if (s->bl_boost_on && s->bl_fed && s->boost_rate != 0) {
      int64_t el = elapsed_us(s, now, &s->boost_lastsnd, __func__, sizeof(__func__));
      int64_t add = tulo_trunc_sat<int64_t>(el / 1e6 * s->boost_rate) + 1;
      s->boost_tokens = add_capped(s->boost_tokens, add, s->boost_bktsize);
      // The overdraft of the base bucket is taken out of the boost bucket.
      if (s->base_tokens < 0) s->boost_tokens = add_capped(s->boost_tokens, s->base_tokens, INT32_MAX);
      s->boost_lastsnd = *now;
      s->base_tokens = 0;
    }
    // An empty queue keeps neither credit nor debt in the main bucket.
    s->tokens = 0;
    return 0;
  }
  int64_t el = elapsed_us(s, now, &s->lastsnd, __func__, sizeof(__func__));
  const uint32_t rate = shaper_refill_rate(s);
  // Every refill adds at least one byte.
  int64_t add = tulo_trunc_sat<int64_t>(static_cast<double>(rate) * el / 1e6) + 1;
  s->tokens = add_capped(s->tokens, add, s->plc_bktsize);
  s->lastsnd = *now;
  if (s->bl_boost_on) {
    int64_t badd = tulo_trunc_sat<int64_t>(el / 1e6 * s->base_rate) + 1;
    s->base_tokens = add_capped(s->base_tokens, badd, s->base_bktsize);
    // Moving the boost clock along while bytes are queued means that only time after the queue
    // empties earns boost.
    s->boost_lastsnd = s->lastsnd;
  }
  return s->tokens;
}

// Charges sent bytes to the queue and the buckets, then checks how long the queue has gone without
// a refresh. Returns -1 when the caller should send everything queued at once, otherwise 1.
int32_t shaper_update(shaper_t* s, uint32_t sent) {
  assert_held(s);
  if (s == nullptr) return 1;
  s->addbyte = add_capped(s->addbyte, -static_cast<int64_t>(sent), INT32_MAX);
  s->tokens = add_capped(s->tokens, -static_cast<int64_t>(sent), INT32_MAX);
  if (s->bl_boost_on) s->base_tokens = add_capped(s->base_tokens, -static_cast<int64_t>(sent), INT32_MAX);
  if ((s->addbyte <= 0 || s->bl_refreshed == 1) && s->bl_turbo) back_to_normal(s, __func__, sizeof(__func__));
  int32_t diff = 0;
  // The wait is measured up to the last refill, not the present moment, so it grows only as
  // shaper_get_token advances lastsnd.
  if (tmv_sub_2msec(&s->lastsnd, &s->refresh_tmv, &diff) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d]: tmv_sub_2msec error -> diff_ms = MAX_INT", TULO_FN3,
                 tulo_media_name(s->media_type), s->media_id);
    diff = INT32_MAX;
  }
  // With variable turbo the caller steers the speed through turbo_ratio, so the timed stages below
  // don't apply.
  if (s->bl_var_turbo) return 1;
  if (s->bl_turbo && diff >= SHP_REFRESH_AFTER_MS) {
    s->refresh_tmv = s->lastsnd;
    dblog_printf(TAG, DBLOG_WARNING,
                 SHP_PFX " queue has not been refreshed %u(ms)  even in turbo mode, shp_rate %d(kbps) addbyte %d "
                         "codec_rate %u(kbps)\t\t -> send all packets(refresh mode)\n",
                 SHP_ARGS(s), 1000u, static_cast<int>(s->shp_rate * 8ull / 1000), s->addbyte,
                 static_cast<uint32_t>(s->codec_byte * 8ull / static_cast<uint32_t>(diff)));
    s->codec_byte = 0;
    return -1;
  }
  // First stage. Restarting refresh_tmv here gives turbo a full SHP_REFRESH_AFTER_MS to drain the
  // queue before the flush above is requested.
  if (!s->bl_turbo && diff >= SHP_TURBO_AFTER_MS) {
    s->refresh_tmv = s->lastsnd;
    s->bl_turbo = 1;
    dblog_printf(TAG, DBLOG_WARNING,
                 SHP_PFX " queue has not been refreshed for over %u(ms)  -> turbo mode (shp_rate %d(kbps) addbyte "
                         "%d codec_rate %u(kbps))\n",
                 SHP_ARGS(s), 500u, static_cast<int>(s->shp_rate * 8ull / 1000), s->addbyte,
                 static_cast<uint32_t>(s->codec_byte * 8ull / static_cast<uint32_t>(diff)));
    s->codec_byte = 0;
  }
  return 1;
}

// Takes bytes out of the queue without sending them, so no tokens are charged. Emptying the queue
// this way also ends turbo and marks it refreshed.
int32_t shaper_del_byte(shaper_t* s, int32_t n) {
  assert_held(s);
  if (s == nullptr) return 1;
  if (n < 0) {
    dblog_printf(TAG, DBLOG_ERR, SHP_PFX " delete size is %d wrong", SHP_ARGS(s), n);
    return -1;
  }
  s->addbyte = add_capped(s->addbyte, -static_cast<int64_t>(n), INT32_MAX);
  if (s->addbyte <= 0) {
    if (s->addbyte < 0) {
      dblog_printf(TAG, DBLOG_WARNING, SHP_PFX " addbyte is %d. set to 0", SHP_ARGS(s), s->addbyte);
      s->addbyte = 0;
    }
    if (s->bl_turbo) back_to_normal(s, __func__, sizeof(__func__));
    s->bl_refreshed = 1;
  }
  return 1;
}

int32_t shaper_get_boost_byte(shaper_t* s) {
  assert_held(s);
  if (s == nullptr || !s->bl_boost_on || s->boost_tokens <= 0) return 0;
  // The bucket may have shrunk since its last refill, so the count is held to the current size.
  return s->boost_tokens < s->boost_bktsize ? s->boost_tokens : s->boost_bktsize;
}

int32_t shaper_use_boost_byte(shaper_t* s, uint32_t n) {
  assert_held(s);
  if (s == nullptr) return 1;
  s->boost_tokens = add_capped(s->boost_tokens, -static_cast<int64_t>(n), INT32_MAX);
  return 1;
}

// Charges the base bucket alone, leaving addbyte and tokens untouched. A resulting debt comes out
// of the boost the next time shaper_get_token finds the queue empty.
void shaper_use_base_byte(shaper_t* s, uint32_t n) {
  assert_held(s);
  if (s == nullptr || !s->bl_boost_on) return;
  s->base_tokens = add_capped(s->base_tokens, -static_cast<int64_t>(n), INT32_MAX);
}

// Makes the next shaper_add_byte restart the clocks. shaper_update does not set this flag when it
// brings addbyte to zero, whereas shaper_del_byte does.
void shaper_set_refreshed(shaper_t* s) {
  assert_held(s);
  if (s != nullptr) s->bl_refreshed = 1;
}

void shaper_set_turbo_ratio(shaper_t* s, float ratio) {
  assert_held(s);
  if (s != nullptr) s->turbo_ratio = ratio;
}

void shaper_set_fixed_rate(shaper_t* s, uint32_t on, uint32_t rate) {
  assert_held(s);
  if (s == nullptr) return;
  s->bl_fixed_rate = on;
  s->fixed_rate = rate;
}

void shaper_set_boost(shaper_t* s, uint32_t on) {
  assert_held(s);
  if (s == nullptr || !s->bl_boost) return;
  // Switching on starts from empty buckets and a new clock, so the time spent off earns nothing.
  // Repeating the current setting keeps the counts.
  if (on && !s->bl_boost_on) {
    s->bl_boost_on = 1;
    s->boost_tokens = 0;
    s->base_tokens = 0;
    tmv_get(&s->boost_lastsnd);
  } else if (!on && s->bl_boost_on) {
    s->bl_boost_on = 0;
  }
}

// At 100000 bytes/s the limit is 25000 bytes, and turbo starts only above it. A return of 0 does
// not end a turbo already running.
int32_t shaper_check_turbo(shaper_t* s) {
  assert_held(s);
  if (s == nullptr) return 0;
  int64_t limit = static_cast<int64_t>(static_cast<uint64_t>(s->shp_rate) * SHP_CHECK_TURBO_MS / 1000);
  if (static_cast<int64_t>(s->addbyte) > limit) {
    s->bl_turbo = 1;
    return 1;
  }
  return 0;
}

// The order sets the priority: a fixed rate overrides both kinds of turbo, and variable turbo
// ignores bl_turbo.
uint32_t shaper_refill_rate(const shaper_t* s) {
  if (s == nullptr) return 0;
  if (s->bl_fixed_rate) return s->fixed_rate;
  if (s->bl_var_turbo) return tulo_trunc_sat<uint32_t>(static_cast<float>(s->shp_rate) * s->turbo_ratio);
  if (s->bl_turbo) return tulo_trunc_sat<uint32_t>(static_cast<float>(s->shp_rate) * SHP_TURBO_RATIO);
  return s->shp_rate;
}

uint32_t shaper_get_addbyte(const shaper_t* s) { return s != nullptr ? static_cast<uint32_t>(s->addbyte) : 0; }
uint32_t shaper_get_bktsize(const shaper_t* s) { return s != nullptr ? s->plc_bktsize : 0; }
uint32_t shaper_get_shp_rate(const shaper_t* s) { return s != nullptr ? s->shp_rate : 0; }

// Refills the ceiling up to now and stores the result. INT32_MAX means no ceiling applies; a
// negative value is debt from shaper_use_ceiling.
int32_t shaper_get_ceiling(shaper_t* s, const tmv* now) {
  assert_held(s);
  if (s == nullptr || !s->bl_ceiling || now == nullptr) return INT32_MAX;
  s->ceil_tokens = ceiling_fill(s, now, &s->ceil_part);
  // A clock stepped back restarts the count from now (nothing added).
  s->ceil_lastsnd = *now;
  return s->ceil_tokens;
}

void shaper_set_ceiling(shaper_t* s, uint32_t on) {
  assert_held(s);
  if (s != nullptr) s->bl_ceiling = on != 0 && s->media_type == TULO_MEDIA_VIDEO && s->kind == SHP_KIND_RTP ? 1 : 0;
}

// Computes what the ceiling would hold at t without storing anything, so a caller can try several
// times without moving the refill clock.
int32_t shaper_ceiling_at(const shaper_t* s, const tmv* t) {
  if (s == nullptr || !s->bl_ceiling || t == nullptr) return INT32_MAX;
  uint32_t part = 0;
  return ceiling_fill(s, t, &part);
}

// shaper_update doesn't charge the ceiling, so bytes that count against it must be reported here
// as well. The count may go below zero and is then repaid by later refills.
void shaper_use_ceiling(shaper_t* s, uint32_t n) {
  assert_held(s);
  if (s == nullptr || !s->bl_ceiling) return;
  const int64_t v = static_cast<int64_t>(s->ceil_tokens) - n;
  s->ceil_tokens = v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}
