// skein-farend: which RTP source a medium takes (RFC 3550 A.1 and 6.3.7,
// as a receiver that plays one stream decides it). A source is an SSRC
// from one address and port. Each other source is on probation in a slot
// of its own, so no source resets another's: it passes once
// MIN_SEQUENTIAL of its packets came in sequence, or at once when its SR
// (with its CNAME, from its host) came. A source that passed is taken
//   - when there is no stream, or the stream said BYE or was silent for
//     STREAM_SILENT_US;
//   - as a new run of the stream's sender: a new SSRC from the stream's
//     own host whose first packet came after the stream's last, confirmed
//     or its last two packets within MEDIA_WINDOW_US (no trickle), once
//     the stream has been quiet for QUIET_FRAMES of its frame intervals
//     (a source that sent beside the stream is no new run);
//   - when it outranks the stream. A source the user names ranks first;
//     then one that arrives at a media rate (MEDIA_PKTS in sequence within
//     MEDIA_WINDOW_US, a standing kept for STREAM_SILENT_US after it; a
//     stream younger than MEDIA_WINDOW_US whose packets keep coming stands
//     so too); then one confirmed by its SR and CNAME. Ties keep the
//     stream: of two senders alike, the first stays.
// A source taken earlier and given up may be taken again; its packets at
// or just behind the highest number it had then are late, and refused.
// The datagrams refused are tallied by source for the user's line.
// No thread of its own; everything runs on the medium's receive thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/skein_farend/farend_sock.h"

namespace testsupport {

// A stream without a packet for this long is silent: another may take its
// place, and the far end calls it idle.
constexpr int64_t STREAM_SILENT_US = 3000000;
constexpr uint32_t MIN_SEQUENTIAL = 2;
constexpr uint32_t MEDIA_PKTS = 5;
constexpr int64_t MEDIA_WINDOW_US = 1000000;
constexpr uint32_t QUIET_FRAMES = 4;
// A packet further behind than this is no late packet (RFC 3550 A.1).
constexpr int32_t PICK_MAX_MISORDER = 3000;

struct SourceId {
  NetAddr from;
  uint32_t ssrc = 0;
  bool operator==(const SourceId& o) const { return ssrc == o.ssrc && from == o.from; }
};

// Why a stream was taken.
enum class TakeWhy : uint8_t {
  none,     // no stream taken yet
  first,    // the first one
  bye,      // the one before said BYE
  silence,  // the one before was silent for STREAM_SILENT_US
  rerun,    // a new run from the same host
  rate,     // at a media rate, over one that trickled
  reports,  // with sender reports, over one without
  named,    // the source the user named
};
const char* take_why_text(TakeWhy w);

// Arrival times of a source's latest packets: whether it arrives at a
// media rate.
class RateMark {
 public:
  void see(int64_t at_us);
  void clear() { *this = RateMark{}; }
  // At a media rate within the last STREAM_SILENT_US.
  bool standing(int64_t now_us) const { return media_us_ != 0 && now_us - media_us_ < STREAM_SILENT_US; }

 private:
  std::array<int64_t, MEDIA_PKTS> at_{};
  uint32_t n_ = 0;
  int64_t media_us_ = 0;  // the latest packet that came at a media rate
};

// A packet held while its source is on probation, with its arrival.
struct HeldPacket {
  std::vector<uint8_t> data;
  int64_t at_us = 0;
};

// Datagrams refused by source since the last take_tally.
struct RefusedTally {
  static constexpr size_t SOURCES_MAX = 256;
  uint64_t datagrams = 0;
  std::map<std::pair<std::string, uint32_t>, uint64_t> by_source;  // "host:port", SSRC
  bool more = false;  // sources past SOURCES_MAX, counted in datagrams only
  void add(const SourceId& id, uint64_t n);
  void merge(const RefusedTally& o);
};

class SourcePick {
 public:
  // prefer: the source the user named (empty: none); with port 0 any port
  // of its host.
  explicit SourcePick(const NetAddr& prefer = NetAddr{}) : prefer_(prefer) {}

  // The stream in use.
  bool have() const { return have_; }
  const SourceId& stream() const { return cur_; }
  bool is_stream(uint32_t ssrc, const NetAddr& from) const { return have_ && cur_.ssrc == ssrc && cur_.from == from; }
  bool ended() const { return have_ && ended_; }
  int64_t last_us() const { return last_us_; }
  int64_t taken_us() const { return taken_us_; }
  TakeWhy why() const { return why_; }
  // A packet of the stream came (at_us), of RTP time ts.
  void stream_packet(int64_t at_us, uint32_t ts);
  // Its SR and CNAME came from its sender.
  void stream_confirmed() { confirmed_ = true; }
  void stream_bye() { ended_ = true; }
  // No packet of the stream for a few of its frame intervals.
  bool quiet(int64_t now_us) const;
  int64_t quiet_us() const;
  // Another source may be taken whatever it is: none is taken, or the
  // stream ended or went silent.
  bool open(int64_t now_us) const { return !have_ || ended_ || now_us - last_us_ >= STREAM_SILENT_US; }

  // An RTP packet of another source than the stream's, at at_us: held on
  // probation. True when the source may now be taken (take()); its held
  // packets, and those it replaced, may have been refused.
  bool offer(const uint8_t* p, int32_t n, const SourceId& id, uint16_t seq, int64_t at_us);
  // An SR with its CNAME from `from` for ssrc, not from the stream's
  // sender: confirms that source, now or when its packets come. True when
  // a source on probation may now be taken (take()).
  bool confirm(uint32_t ssrc, const NetAddr& from, int64_t now_us);
  // The source offer() or confirm() found: it becomes the stream, the
  // stream before it is kept as given up with stream_hi, the highest
  // sequence number taken of it (valid: any was). Its held packets, oldest
  // first; *stale_hi and the result say from which number on its late
  // packets are refused (false: none).
  std::vector<HeldPacket> take(int64_t now_us, bool stream_hi_valid, uint16_t stream_hi, uint16_t* stale_hi,
                               bool* stale);

  // Held packets older than HOLD_US are refused, and sources silent for
  // STREAM_SILENT_US forgotten; with `all`, every held packet (the end).
  void expire(int64_t now_us, bool all = false);

  // Datagrams refused so far, and their sources since the last call.
  uint64_t refused() const { return refused_; }
  void refuse(const SourceId& id, uint64_t n = 1);
  RefusedTally take_tally();

  bool named(const NetAddr& from) const;

 private:
  struct Slot {
    SourceId id;
    uint16_t next_seq = 0;
    uint32_t in_seq = 0;
    bool confirmed = false;
    int64_t first_us = 0;  // its first packet came
    int64_t last_us = 0;
    int64_t prev_us = 0;  // the packet in sequence before the latest came
    RateMark rate;
    std::vector<HeldPacket> held;
  };
  struct GivenUp {
    SourceId id;
    uint16_t hi = 0;
  };
  // The standing of the stream and of a slot: named, at a media rate,
  // confirmed, as one rank.
  uint32_t stream_rank(int64_t now_us) const;
  uint32_t slot_rank(const Slot& s, int64_t now_us) const;
  // Whether slot s may be taken now, and why.
  bool may_take(const Slot& s, int64_t now_us, TakeWhy* why) const;
  Slot* slot_of(const SourceId& id, int64_t now_us);
  void drop_held(Slot& s, size_t keep);
  bool passes(const Slot& s) const { return s.in_seq >= MIN_SEQUENTIAL || (s.confirmed && s.in_seq >= 1); }

  NetAddr prefer_;
  bool have_ = false;
  SourceId cur_;
  bool ended_ = false;
  bool confirmed_ = false;
  int64_t taken_us_ = 0;
  int64_t last_us_ = 0;
  TakeWhy why_ = TakeWhy::none;
  RateMark rate_;
  // Frame interval of the stream: the arrival gap between packets of a new
  // RTP time, averaged.
  bool have_ts_ = false;
  uint32_t last_ts_ = 0;
  int64_t frame_at_us_ = 0;
  int64_t frame_us_ = 0;

  static constexpr size_t SLOTS_MAX = 8;
  static constexpr int64_t HOLD_US = 1000000;
  static constexpr size_t HOLD_MAX = 8;
  static constexpr size_t GIVEN_UP_MAX = 4;
  std::vector<Slot> slots_;
  size_t found_ = 0;  // the slot offer() or confirm() found passing
  TakeWhy found_why_ = TakeWhy::none;
  // SRs with CNAME of sources that sent no packet yet, the latest few.
  std::vector<SourceId> early_;
  std::vector<GivenUp> given_up_;
  uint64_t refused_ = 0;
  RefusedTally tally_;
};

}  // namespace testsupport
