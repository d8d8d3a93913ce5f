// skein-farend: a receiver that speaks the library's feedback. It
// takes one RTP stream (which one: source_pick.h) and its RTCP
// on 127.0.0.1 and answers as the far
// end of a session would, from the library's own RTCP session, ARC
// receiver half, NACK and PSFB writers and FEC header parser:
//   - RR with RFC 3550 loss, jitter, LSR and DLSR, and the "TULO" loss
//     reports, every rr_ms (the RTCP session's report compound);
//   - ARC rate reports (APP subtype 2, name "ARC\0") when they fall due;
//   - NACKs (APP subtype 3 entries or subtype 10 bit runs) for missing
//     sequence numbers once nack_wait_ms has passed, repeated after
//     nack_retry_ms up to nack_tries times;
//   - PSFB FMT 10 receive acknowledgements for CARC; PLI and FIR when asked.
// It rebuilds lost originals from FEC parity (fec_rebuild.h), puts the
// originals back in order, gives a missing one up playout_ms after the
// packet after it came, asks for the stream's tail its sender's SR counts
// once the stream is quiet, and
// writes what it would hand a decoder (standard RTP, FEC headers removed)
// to out_port and/or a pcap file, and the H.264 frames it finds complete to
// an Annex-B file. One thread; the run ends by itself after run_ms.
//
//   testsupport::PeerConfig pc;
//   pc.fb_port = relay.out_rtcp_port(); pc.nack = 10;
//   testsupport::FbPeer peer(pc);
//   peer.start();  ... peer.stats().recovered_arq ...
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/skein_farend/fec_rebuild.h"
#include "tools/skein_farend/source_pick.h"

struct dblog_handler_t;

namespace testsupport {

// ARC modes of the reports the peer sends (the sender's mode numbers).
constexpr uint32_t FB_ARC_MODE_WARC = 2;
constexpr uint32_t FB_ARC_MODE_CARC = 5;

struct PeerConfig {
  std::string bind_ip = "127.0.0.1";
  uint16_t rtp_port = 0;  // 0: the system picks
  uint16_t rtcp_port = 0;
  uint16_t fb_port = 0;  // where feedback goes; 0: the source of the sender's RTCP (see set_fb_port)
  // The source preferred over any other (source_pick.h): a numeric IPv4 or
  // IPv6 address, and its port (0: any); empty: none.
  std::string source_ip;
  uint16_t source_port = 0;
  uint32_t ssrc = 0x7EED0001;
  std::string cname = "farend@127.0.0.1";
  uint32_t clock_rate = 90000;
  uint32_t media_type = 1;  // 0 audio, 1 video
  uint32_t rr_ms = 500;     // 0: no periodic reports
  bool arc = false;
  uint32_t arc_mode = FB_ARC_MODE_WARC;  // ARC mode of the reports
  uint32_t arc_intv_us = 0;  // 0: the receiver half's default
  bool carc_ack = false;
  uint32_t nack = 0;  // 0 off, 3 entries, 10 bit runs
  uint32_t nack_wait_ms = 10;
  uint32_t nack_retry_ms = 60;
  uint32_t nack_tries = 3;
  FecMode fec = FecMode::none;
  uint8_t out_pt = 96;  // payload type of renumbered originals when handed on
  uint32_t playout_ms = 200;
  // A packet this far ahead of the highest number is no hole but perhaps a
  // new numbering (RFC 3550 A.1's 3000); on loopback, where nothing comes
  // out of order, a peer whose own socket dropped more in a row may say
  // up to 32000 and still count them as holes.
  uint32_t max_dropout = 3000;
  uint16_t out_port = 0;  // 0: no output stream
  std::string out_ip;     // where the output stream goes; empty: bind_ip
  std::string pcap_path;  // empty: no pcap (to out_port, else 5004)
  // Every RTP datagram as it came, FEC headers and duplicates included
  // (from port 5002 to 5004 in the file).
  std::string rx_pcap_path;
  // The complete frames, depacketized (RFC 6184) into Annex-B; and one line
  // "<RTP timestamp> <1 complete, written | 0 incomplete, left out>" per
  // frame in annexb_path + ".frames".
  std::string annexb_path;
  uint32_t run_ms = 30000;
  // The library modules' log lines from the peer's thread go through this
  // handler (null: to stderr, each with a notice that it has none).
  dblog_handler_t* log = nullptr;
};

struct PeerStats {
  uint64_t received = 0;  // RTP packets, duplicates not counted
  // When the latest of them came (its arrival stamp, library clock): a
  // peer that reads late still says how many had come by then.
  int64_t received_us = 0;
  uint32_t sender_ssrc = 0;  // of the stream in use, once one was taken
  uint16_t highest_seq = 0;  // the highest sequence number seen so far
  uint64_t expected = 0;  // sequence numbers from the first seen to the highest
  uint64_t duplicates = 0;
  uint64_t redundant = 0;  // originals had already (rebuilt, or resent as well)
  uint64_t parity = 0;
  uint64_t rtp_bad = 0;
  // RTP of another SSRC or from another address than the stream's, refused
  // (a source on probation holds its latest packets: counted once they are
  // let go, not when it is taken, or when they waited past the playout
  // time by then); packets of the stream past the dropout
  // bound (a possible restart, taken when the next packet follows it:
  // `restarts`).
  uint64_t foreign = 0;
  uint64_t jumps = 0;
  uint64_t restarts = 0;
  // Streams taken (RFC 3550 A.1 probation, or confirmed by their SR): the
  // first one and each that took over from a silent or ended one. Times on
  // the library clock (tmv_get), in microseconds.
  uint64_t streams = 0;
  int64_t run_us = 0;       // the run began
  int64_t stream_us = 0;    // the stream in use was taken
  NetAddr stream_from;      // from there
  TakeWhy stream_why = TakeWhy::none;
  int64_t last_rtp_us = 0;  // its latest packet came
  bool ended = false;       // it said BYE
  // Places given up at playout, and at the stream's end those of its tail
  // that never came (a picture cut off there lost one at least).
  uint64_t lost = 0;
  // Of them, those whose hole the peer found (and so asked for) only after
  // half the playout time: it ran that far behind its socket (a loaded
  // machine), and the time a request needed went on its own delay.
  uint64_t lost_found_late = 0;
  // Of the others (found in time), those whose packet came after all, after
  // their place was given up: the sender answered, too late for the playout.
  uint64_t lost_came_late = 0;
  uint64_t recovered_arq = 0;  // arrived after they were NACKed
  uint64_t recovered_fec = 0;
  uint64_t late = 0;  // arrived after their place was given up
  // FEC blocks that lost originals but no more rows than their parity, and
  // those of them rebuilt whole (FecRebuildCounters).
  uint64_t fec_blocks_repairable = 0;
  uint64_t fec_blocks_repaired = 0;
  uint64_t fec_other_mode = 0;  // FEC packets of the mode not configured, passed on as they came
  uint64_t frames_complete = 0;
  uint64_t frames_incomplete = 0;
  uint64_t out_packets = 0;
  uint64_t frames_written = 0;  // to the Annex-B file
  uint32_t rtt_us = 0;      // the sender's round trip for us (its last ST_RTT)
  uint32_t arq_rtt_us = 0;  // NACK to retransmission, last
  // The last report block sent (fraction lost of 256, cumulative, jitter in
  // timestamp units) and the last rate report (received rate in bytes/s,
  // loss event rate).
  uint32_t rr_fraction = 0;
  uint32_t rr_cum_lost = 0;
  uint32_t rr_jitter = 0;
  uint32_t arc_rate = 0;
  double arc_loss = 0.0;
  uint64_t rtcp_received = 0;
  uint64_t rtcp_bad = 0;
  uint64_t rtcp_foreign = 0;  // parsed, but not from the stream's sender
  uint64_t sr_sent = 0;       // downstream, beside the output stream
  uint64_t sr_received = 0;
  uint64_t rr_sent = 0;
  uint64_t arc_sent = 0;
  uint64_t nack_sent = 0;  // packets
  uint64_t nack_seqs = 0;  // sequence numbers requested, repeats included
  uint64_t ack_sent = 0;
  uint64_t pli_sent = 0;
  uint64_t fir_sent = 0;
  uint64_t fb_unsent = 0;  // feedback with nowhere to go yet
  // Entries held for places given up (one per run of numbers) and in the
  // NACK table: what a hole costs to keep.
  uint64_t gone_ranges = 0;
  uint64_t nack_entries = 0;
};

class FbPeer {
 public:
  explicit FbPeer(const PeerConfig& cfg);
  ~FbPeer();
  FbPeer(const FbPeer&) = delete;
  FbPeer& operator=(const FbPeer&) = delete;

  // Binds both sockets and starts the thread: 1, or -1 (bind_errno() and
  // bind_port() say which port failed and why).
  int32_t start();
  int bind_errno() const { return bind_errno_; }
  uint16_t bind_port() const { return bind_port_; }
  // Ends the run at once (what is held is handed on first) and joins.
  void stop();
  // Waits until the run has ended.
  void wait();
  bool running() const { return running_.load(); }

  uint16_t rtp_port() const { return rtp_port_; }
  uint16_t rtcp_port() const { return rtcp_port_; }
  const PeerConfig& config() const { return cfg_; }
  PeerStats stats() const;
  // A picture loss indication or full intra request, sent by the thread.
  void request_pli();
  void request_fir();
  // Sends the feedback to bind_ip:port from now on (0: back to learning it
  // from the sender's RTCP), for a relay started after the peer.
  void set_fb_port(uint16_t port);
  // The RTP datagrams of other sources refused since the last call, by
  // source.
  RefusedTally take_refused();

 private:
  struct State;
  friend class PeerRx;
  static State* make_state(const PeerConfig& cfg, int rtcp_fd, uint16_t rtp_port);
  static void free_state(State* s);
  static void setup(State& s, const PeerConfig& cfg);
  void run();
  void wake();

  PeerConfig cfg_;
  int rtp_fd_ = -1, rtcp_fd_ = -1, wake_fd_ = -1;
  uint16_t rtp_port_ = 0, rtcp_port_ = 0;
  int bind_errno_ = 0;
  uint16_t bind_port_ = 0;
  std::thread th_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> pli_req_{0}, fir_req_{0};
  std::atomic<uint32_t> fb_port_;  // low 16 bits the port, bit 16 set when changed
  mutable std::mutex mtx_;         // stats_, refused_
  PeerStats stats_;
  RefusedTally refused_;
};

// A packet PeerRx handed on, as it was before (its own header, that of a
// FEC original inside), with the stream it came in and when (library
// clock); its place in the numbering (key), which starts over with each
// epoch (a new stream, or the sender's numbering begun anew).
struct PeerHanded {
  std::string from;  // "host:port"
  uint32_t ssrc;
  uint16_t seq;
  int64_t at_us;
  std::vector<uint8_t> original;
  int64_t key;
  uint64_t epoch;
};

// The receive state of an FbPeer without sockets or a thread (fuzzing):
// datagrams go in by call, what it would send has nowhere to go. cfg's
// output port and files are best left unset.
class PeerRx {
 public:
  explicit PeerRx(const PeerConfig& cfg);
  ~PeerRx();
  PeerRx(const PeerRx&) = delete;
  PeerRx& operator=(const PeerRx&) = delete;

  void rtp(const uint8_t* p, int32_t n, uint16_t from_port, const char* from_ip = "127.0.0.1");
  void rtcp(const uint8_t* p, int32_t n, uint16_t from_port = 0, const char* from_ip = "127.0.0.1");
  // NACKs, reports and playout due now.
  void tick();
  // The end of the stream: what can be rebuilt and is held goes on.
  void finish();
  const PeerStats& stats() const;
  // Keeps a record of each packet handed on from now on (handed()).
  void keep_handed();
  const std::vector<PeerHanded>& handed() const { return handed_; }
  // The arrival of the oldest packet held (INT64_MAX: none).
  int64_t oldest_held_us() const;

 private:
  PeerConfig cfg_;
  FbPeer::State* s_;
  std::vector<PeerHanded> handed_;
};

}  // namespace testsupport
