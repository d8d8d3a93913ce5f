#include "tools/skein_farend/source_pick.h"

#include <algorithm>

#include "tulo/rtp/rtphdr.h"

namespace testsupport {

namespace {

// Ranks of a source's standing: each outweighs all below it.
constexpr uint32_t RANK_NAMED = 4;
constexpr uint32_t RANK_MEDIA = 2;
constexpr uint32_t RANK_CONFIRMED = 1;
// The frame interval until one is measured (25 pictures a second), and
// the bounds of the quiet before a new run is taken: a stream of a few
// frames a second is not waited on for long, nor is an audio stream's
// 21 ms gap taken for its end.
constexpr int64_t FRAME_US_DEFAULT = 40000;
constexpr int64_t QUIET_MIN_US = 60000;
constexpr int64_t QUIET_MAX_US = 1000000;

}  // namespace

const char* take_why_text(TakeWhy w) {
  switch (w) {
    case TakeWhy::none:
      return "none";
    case TakeWhy::first:
      return "the first";
    case TakeWhy::bye:
      return "after a BYE";
    case TakeWhy::silence:
      return "after 3 s of silence";
    case TakeWhy::rerun:
      return "a new SSRC from the same host once the stream before went quiet";
    case TakeWhy::rate:
      return "at a media rate, over a stream that trickled";
    case TakeWhy::reports:
      return "with sender reports, over a stream without";
    case TakeWhy::named:
      return "the source named";
  }
  return "?";
}

void RateMark::see(int64_t at_us) {
  at_[n_ % MEDIA_PKTS] = at_us;
  n_++;
  // The oldest of the last MEDIA_PKTS came within the window.
  if (n_ >= MEDIA_PKTS && at_us - at_[n_ % MEDIA_PKTS] <= MEDIA_WINDOW_US) media_us_ = std::max(media_us_, at_us);
}

void RefusedTally::add(const SourceId& id, uint64_t n) {
  datagrams += n;
  auto key = std::make_pair(id.from.text(), id.ssrc);
  auto it = by_source.find(key);
  if (it != by_source.end()) {
    it->second += n;
  } else if (by_source.size() < SOURCES_MAX) {
    by_source.emplace(std::move(key), n);
  } else {
    more = true;
  }
}

void RefusedTally::merge(const RefusedTally& o) {
  datagrams += o.datagrams;
  more = more || o.more;
  for (const auto& [key, n] : o.by_source) {
    auto it = by_source.find(key);
    if (it != by_source.end()) {
      it->second += n;
    } else if (by_source.size() < SOURCES_MAX) {
      by_source.emplace(key, n);
    } else {
      more = true;
    }
  }
}

bool SourcePick::named(const NetAddr& from) const {
  return !prefer_.empty() && prefer_.same_host(from) && (prefer_.port() == 0 || prefer_.port() == from.port());
}

void SourcePick::stream_packet(int64_t at_us, uint32_t ts) {
  last_us_ = std::max(last_us_, at_us);
  rate_.see(at_us);
  if (!have_ts_) {
    frame_at_us_ = at_us;
  } else if (ts != last_ts_) {
    const int64_t gap = at_us - frame_at_us_;
    if (gap > 0 && gap < QUIET_MAX_US) frame_us_ = frame_us_ == 0 ? gap : frame_us_ + (gap - frame_us_) / 8;
    frame_at_us_ = at_us;
  }
  have_ts_ = true;
  last_ts_ = ts;
}

int64_t SourcePick::quiet_us() const {
  const int64_t frame = frame_us_ > 0 ? frame_us_ : FRAME_US_DEFAULT;
  return std::clamp<int64_t>(QUIET_FRAMES * frame, QUIET_MIN_US, QUIET_MAX_US);
}

bool SourcePick::quiet(int64_t now_us) const { return have_ && now_us - last_us_ >= quiet_us(); }

uint32_t SourcePick::stream_rank(int64_t now_us) const {
  // A stream taken less than MEDIA_WINDOW_US ago has had no time to show
  // its rate: while its packets keep coming it stands as one at a media
  // rate, so another that began with it does not take over at its fifth
  // packet.
  const bool media = rate_.standing(now_us) || (now_us - taken_us_ < MEDIA_WINDOW_US && !quiet(now_us));
  return (named(cur_.from) ? RANK_NAMED : 0) + (media ? RANK_MEDIA : 0) + (confirmed_ ? RANK_CONFIRMED : 0);
}

uint32_t SourcePick::slot_rank(const Slot& s, int64_t now_us) const {
  return (named(s.id.from) ? RANK_NAMED : 0) + (s.rate.standing(now_us) ? RANK_MEDIA : 0) +
         (s.confirmed ? RANK_CONFIRMED : 0);
}

bool SourcePick::may_take(const Slot& s, int64_t now_us, TakeWhy* why) const {
  if (!have_) {
    *why = TakeWhy::first;
  } else if (ended_) {
    *why = TakeWhy::bye;
  } else if (now_us - last_us_ >= STREAM_SILENT_US) {
    *why = TakeWhy::silence;
  } else if (s.id.ssrc != cur_.ssrc && s.id.from.same_host(cur_.from) && s.first_us > last_us_ && quiet(now_us) &&
             (s.confirmed || s.last_us - s.prev_us <= MEDIA_WINDOW_US)) {
    // A sender run again: begun once the stream had stopped, confirmed by
    // its SR or its first packets come as a stream's do, not as a
    // trickle's.
    *why = TakeWhy::rerun;
  } else {
    const uint32_t a = slot_rank(s, now_us), b = stream_rank(now_us);
    if (a <= b) return false;
    const uint32_t more = a & ~b;
    *why = (more & RANK_NAMED) != 0 ? TakeWhy::named : (more & RANK_MEDIA) != 0 ? TakeWhy::rate : TakeWhy::reports;
  }
  return true;
}

void SourcePick::refuse(const SourceId& id, uint64_t n) {
  refused_ += n;
  tally_.add(id, n);
}

RefusedTally SourcePick::take_tally() { return std::exchange(tally_, RefusedTally{}); }

void SourcePick::drop_held(Slot& s, size_t keep) {
  if (s.held.size() <= keep) return;
  const size_t n = s.held.size() - keep;
  refuse(s.id, n);
  s.held.erase(s.held.begin(), s.held.begin() + static_cast<std::ptrdiff_t>(n));
}

void SourcePick::expire(int64_t now_us, bool all) {
  for (auto it = slots_.begin(); it != slots_.end();) {
    size_t old = 0;
    while (old < it->held.size() && (all || now_us - it->held[old].at_us > HOLD_US)) old++;
    drop_held(*it, it->held.size() - old);
    if (all || now_us - it->last_us > STREAM_SILENT_US) {
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

SourcePick::Slot* SourcePick::slot_of(const SourceId& id, int64_t now_us) {
  for (Slot& s : slots_)
    if (s.id == id) return &s;
  if (slots_.size() >= SLOTS_MAX) {
    // A flood of new sources pushes out the one with the fewest packets in
    // sequence (the oldest of them), not a sender half-way through its
    // probation.
    auto victim = std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
      return a.in_seq != b.in_seq ? a.in_seq < b.in_seq : a.last_us < b.last_us;
    });
    drop_held(*victim, 0);
    slots_.erase(victim);
  }
  Slot s;
  s.id = id;
  s.first_us = s.last_us = now_us;
  for (const SourceId& e : early_)
    if (e.ssrc == id.ssrc && e.from.same_host(id.from)) s.confirmed = true;
  slots_.push_back(std::move(s));
  return &slots_.back();
}

bool SourcePick::offer(const uint8_t* p, int32_t n, const SourceId& id, uint16_t seq, int64_t at_us) {
  // A late packet of a stream given up does not start it again.
  for (const GivenUp& g : given_up_) {
    if (!(g.id == id)) continue;
    const int32_t d = rtp_seq_diff(seq, g.hi);
    if (d <= 0 && d >= -PICK_MAX_MISORDER) {
      refuse(id);
      return false;
    }
  }
  Slot* s = slot_of(id, at_us);
  // RFC 3550 A.1: a packet out of sequence starts the probation over.
  if (s->in_seq == 0 || seq != s->next_seq) {
    drop_held(*s, 0);
    s->in_seq = 0;
    s->rate.clear();
  }
  s->next_seq = static_cast<uint16_t>(seq + 1);
  s->in_seq++;
  s->prev_us = s->in_seq > 1 ? s->last_us : at_us;
  s->last_us = std::max(s->last_us, at_us);
  s->rate.see(at_us);
  drop_held(*s, HOLD_MAX - 1);
  s->held.push_back({std::vector<uint8_t>(p, p + n), at_us});
  TakeWhy why = TakeWhy::none;
  if (!passes(*s) || !may_take(*s, at_us, &why)) return false;
  found_ = static_cast<size_t>(s - slots_.data());
  found_why_ = why;
  return true;
}

bool SourcePick::confirm(uint32_t ssrc, const NetAddr& from, int64_t now_us) {
  bool known = false, take = false;
  for (size_t i = 0; i < slots_.size(); i++) {
    Slot& s = slots_[i];
    if (s.id.ssrc != ssrc || !s.id.from.same_host(from)) continue;
    known = true;
    s.confirmed = true;
    TakeWhy why = TakeWhy::none;
    if (!take && passes(s) && may_take(s, now_us, &why)) {
      found_ = i;
      found_why_ = why;
      take = true;
    }
  }
  if (!known) {
    auto same = [&](const SourceId& e) { return e.ssrc == ssrc && e.from.same_host(from); };
    early_.erase(std::remove_if(early_.begin(), early_.end(), same), early_.end());
    if (early_.size() >= 4) early_.erase(early_.begin());
    early_.push_back({from, ssrc});
  }
  return take;
}

std::vector<HeldPacket> SourcePick::take(int64_t now_us, bool stream_hi_valid, uint16_t stream_hi, uint16_t* stale_hi,
                                         bool* stale) {
  Slot s = std::move(slots_[found_]);
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(found_));
  if (have_ && stream_hi_valid) {
    auto same = [&](const GivenUp& g) { return g.id == cur_; };
    given_up_.erase(std::remove_if(given_up_.begin(), given_up_.end(), same), given_up_.end());
    if (given_up_.size() >= GIVEN_UP_MAX) given_up_.erase(given_up_.begin());
    given_up_.push_back({cur_, stream_hi});
  }
  why_ = found_why_;
  have_ = true;
  cur_ = s.id;
  ended_ = false;
  confirmed_ = s.confirmed;
  taken_us_ = now_us;
  last_us_ = s.last_us;
  rate_ = s.rate;
  have_ts_ = false;
  frame_us_ = 0;
  *stale = false;
  for (auto it = given_up_.begin(); it != given_up_.end(); ++it) {
    if (!(it->id == cur_)) continue;
    *stale_hi = it->hi;
    *stale = true;
    given_up_.erase(it);
    break;
  }
  auto early = [&](const SourceId& e) { return e.ssrc == cur_.ssrc && e.from.same_host(cur_.from); };
  early_.erase(std::remove_if(early_.begin(), early_.end(), early), early_.end());
  return std::move(s.held);
}

}  // namespace testsupport
