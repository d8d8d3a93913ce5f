// The receiving end of the library's QoS presets, and the far end of
// hand-run tests:
//   skein-farend receive [options]  takes skein-send's stream as its SDP describes it, repairs it
//                                   (FEC, NACKs), answers with the preset's feedback and hands the
//                                   media on as standard RTP, with an SDP for ffplay or GStreamer
//   skein-farend relay  [options]   an impaired-link relay between a sender and a receiver
//   skein-farend peer   [options]   one medium's receiver, every feedback switch by hand
//   skein-farend keepup [options]   measures the relay at a given rate without impairments
// relay, peer and keepup bind 127.0.0.1 only, pick their ports unless told,
// print them, and end by themselves after --seconds.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/skein_farend/farend_sock.h"
#include "tools/skein_farend/fb_peer.h"
#include "tools/skein_farend/relay.h"
#include "tools/skein_farend/sdp_in.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tmv.h"

namespace {

using testsupport::LinkConfig;
using testsupport::LinkCounters;
using testsupport::Relay;
using testsupport::RelayConfig;
using testsupport::RelayCounters;
using testsupport::SdpIn;
using testsupport::SdpMedium;

// A decimal number lo..hi filling the whole text.
bool dec(const std::string& t, unsigned long lo, unsigned long hi, unsigned long& out) {
  // The digit test comes before strtoul because strtoul would also take leading spaces, a sign or
  // trailing text: "+5", " 5" and "5x" all fail here. Ten digits are let through, and the range
  // test then refuses what is too large for the caller.
  if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string::npos) return false;
  out = strtoul(t.c_str(), nullptr, 10);
  // A number out of range is still stored in out, so callers must go by the result and not by out
  // alone.
  return out >= lo && out <= hi;
}

// The SDP skein-send wrote, read whole (it is bounded): false with a reason.
bool read_sdp(const std::string& path, SdpIn& in, std::string& err) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    err = "cannot read " + path;
    return false;
  }
  // One byte more than the limit is asked for, so a file that is too long gives a text longer than
  // SDP_MAX_BYTES instead of one cut to look whole. A file of any size costs no more memory than
  // that.
  std::string text(testsupport::SDP_MAX_BYTES + 1, '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  // gcount is what was really read: a short file ends in end-of-file and a failed stream state,
  // which is normal here, and the zero bytes behind its text must go.
  text.resize(static_cast<size_t>(f.gcount()));
  return testsupport::sdp_read(text, path, in, err);
}

// One option: its help text and what it sets from the text after it.
struct Opt {
  const char* help;
  // The setters of this tool capture references to locals of the cmd_ functions, so an Opts table
  // must not outlive the variables it sets.
  std::function<void(const char*)> set;
};
using Opts = std::map<std::string, Opt>;

// Binds an option to the caller's variable by reference. Nothing is written until parse meets the
// option, so the value the variable holds before that is the default.
Opt num_u16(uint16_t& v, const char* h) {
  return {h, [&v](const char* s) { v = static_cast<uint16_t>(strtoul(s, nullptr, 10)); }};
}
Opt num_u32(uint32_t& v, const char* h) {
  return {h, [&v](const char* s) { v = static_cast<uint32_t>(strtoul(s, nullptr, 10)); }};
}
Opt num_u64(uint64_t& v, const char* h) {
  // Base 0 lets the text choose its base: "0x10" gives 16 and "010" gives 8, unlike the 16 and 32
  // bit options, which read decimal only.
  return {h, [&v](const char* s) { v = strtoull(s, nullptr, 0); }};
}
// The option is in milliseconds and the field in whole microseconds. The text is read as a double
// so that fractions work: "2.5" becomes 2500.
Opt num_ms_us(uint32_t& us, const char* h) {
  return {h, [&us](const char* s) { us = static_cast<uint32_t>(strtod(s, nullptr) * 1000.0); }};
}
Opt num_d(double& v, const char* h) {
  return {h, [&v](const char* s) { v = strtod(s, nullptr); }};
}

// Lists the options in the map's order, which is sorted by name and not the order in which a
// command registered them.
void usage(const char* cmd, const Opts& o, FILE* to = stderr) {
  fprintf(to, "usage: skein-farend %s [options]\n", cmd);
  for (const auto& [name, opt] : o) fprintf(to, "  %-22s %s\n", name.c_str(), opt.help);
}

// The options read: -1 when the run goes on; else the exit status, after
// the usage (0 for --help, on stdout).
int parse(const char* cmd, const Opts& o, int argc, char** argv) {
  // argv starts at the first option here, since main has already stepped over the program and
  // command names. Options are applied as they are met, so when one is repeated the last value
  // stands.
  for (int i = 0; i < argc; i++) {
    // Help is looked for only where an option name is expected: in "--sdp --help" the second word
    // is the value of --sdp.
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(cmd, o, stdout);
      return 0;
    }
    auto it = o.find(argv[i]);
    // Every option takes a value, so a known name at the very end of the line is refused in the
    // same way as an unknown one.
    if (it == o.end() || i + 1 >= argc) {
      fprintf(stderr, "skein-farend %s: bad option %s\n", cmd, argv[i]);
      usage(cmd, o);
      return 2;
    }
    it->second.set(argv[++i]);
  }
  return -1;
}

// Registers the impairments of one direction under a prefix, so two links can share one table:
// "--" gives --loss for the first and "--rev-" gives --rev-loss for the other. The LinkConfig is
// held by reference and must live until parse has run.
void link_opts(Opts& o, const std::string& pre, LinkConfig& l) {
  o[pre + "loss"] = num_d(l.loss, "random loss probability");
  o[pre + "ge-p"] = num_d(l.ge_p, "burst loss: good -> bad probability per packet");
  o[pre + "ge-r"] = num_d(l.ge_r, "burst loss: bad -> good probability per packet");
  o[pre + "reorder"] = num_d(l.reorder, "probability that a packet is held back");
  o[pre + "reorder-depth"] = num_u32(l.reorder_depth, "packets that pass a held one");
  o[pre + "dup"] = num_d(l.dup, "duplication probability");
  o[pre + "delay-ms"] = num_ms_us(l.delay_us, "added delay");
  o[pre + "jitter-ms"] = num_ms_us(l.jitter_us, "uniform jitter around the delay");
  o[pre + "rate"] = num_u64(l.rate_bps, "bottleneck in bit/s (0: none)");
  o[pre + "queue-bytes"] = num_u32(l.queue_bytes, "bottleneck drop-tail queue in bytes");
  o[pre + "queue-ms"] = num_u32(l.queue_ms, "bottleneck queue in ms at the rate");
}

// Prints one direction's counters on a single line. The link model's own counts and the relay's
// socket counts (send_err, no_peer, at_stop) stay apart, so that modelled loss is not mistaken for
// trouble in the relay.
void print_dir(const char* name, const testsupport::RelayDirCounters& d) {
  const LinkCounters& k = d.link;
  printf("%s: in %llu out %llu loss %llu burst %llu queue %llu dup %llu reordered %llu delayed %llu "
         "rtcp_in %llu send_err %llu no_peer %llu at_stop %llu\n",
         name, (unsigned long long)k.in, (unsigned long long)k.out, (unsigned long long)k.drop_loss,
         (unsigned long long)k.drop_burst, (unsigned long long)k.drop_queue, (unsigned long long)k.duplicated,
         (unsigned long long)k.reordered, (unsigned long long)k.delayed, (unsigned long long)d.rtcp_in,
         (unsigned long long)d.send_err, (unsigned long long)d.no_peer, (unsigned long long)d.at_stop);
}

// Runs one relay until its time is up, then prints both directions. The exit status is 2 for bad
// options, 1 when a port cannot be bound and 0 otherwise, whatever the link dropped.
int cmd_relay(int argc, char** argv) {
  RelayConfig c;
  uint32_t seconds = 30;
  uint32_t rtcp_clean = 0;
  Opts o;
  o["--rtp"] = num_u16(c.rtp_port, "sender-facing RTP port (0: any)");
  o["--rtcp"] = num_u16(c.rtcp_port, "sender-facing RTCP port (0: any)");
  o["--out-rtp"] = num_u16(c.out_rtp_port, "receiver-facing RTP port (0: any)");
  o["--out-rtcp"] = num_u16(c.out_rtcp_port, "receiver-facing RTCP port (0: any)");
  o["--rcv-rtp"] = num_u16(c.rcv_rtp_port, "the receiver's RTP port");
  o["--rcv-rtcp"] = num_u16(c.rcv_rtcp_port, "the receiver's RTCP port");
  o["--snd-rtp"] = num_u16(c.snd_rtp_port, "the sender's RTP port (0: learned)");
  o["--snd-rtcp"] = num_u16(c.snd_rtcp_port, "the sender's RTCP port (0: learned)");
  o["--seed"] = num_u64(c.seed, "seed of the impairments");
  o["--seconds"] = num_u32(seconds, "length of the run (default 30)");
  o["--rtcp-clean"] = num_u32(rtcp_clean, "1: RTCP only takes the fixed delay");
  link_opts(o, "--", c.fwd);
  link_opts(o, "--rev-", c.rev);
  if (const int rc = parse("relay", o, argc, argv); rc >= 0) return rc;
  // run_ms and impair_rtcp follow from locals that parse fills, so they can be set only after it
  // and must be set before the Relay is built from c.
  c.run_ms = seconds * 1000;
  c.impair_rtcp = rtcp_clean == 0;
  Relay r(c);
  if (r.start() != 1) {
    fprintf(stderr, "skein-farend relay: cannot bind\n");
    return 1;
  }
  // The relay is asked for its ports because those in c may still be 0, which means that any free
  // port will do.
  printf("relay rtp %u rtcp %u out_rtp %u out_rtcp %u -> receiver rtp %u rtcp %u, %u s\n", r.rtp_port(),
         r.rtcp_port(), r.out_rtp_port(), r.out_rtcp_port(), c.rcv_rtp_port, c.rcv_rtcp_port, seconds);
  // Into a pipe or file stdout is buffered in blocks. Without the flush, a script waiting for the
  // port numbers would see them only when the run ends.
  fflush(stdout);
  r.wait();
  RelayCounters k = r.counters();
  print_dir("fwd", k.fwd);
  print_dir("rev", k.rev);
  return 0;
}

// One line with everything a peer counts: the media side before the bar, the control packets after
// it. Pairs with a slash are a part and its whole: frames 90/100 means 90 complete frames and 10
// incomplete ones.
void print_peer(const testsupport::PeerStats& s) {
  printf("received %llu of %llu dup %llu redundant %llu parity %llu lost %llu rec_arq %llu rec_fec %llu late %llu "
         "fec_blocks %llu/%llu other_mode %llu frames %llu/%llu written %llu out %llu rtt_us %u arq_rtt_us %u rr_fraction %u rr_lost %u jitter %u arc_rate %u arc_loss %.4f | sr %llu "
         "rr %llu arc %llu nack %llu (%llu seqs) ack %llu pli %llu fir %llu unsent %llu bad rtp %llu rtcp %llu\n",
         (unsigned long long)s.received, (unsigned long long)s.expected, (unsigned long long)s.duplicates,
         (unsigned long long)s.redundant, (unsigned long long)s.parity, (unsigned long long)s.lost,
         (unsigned long long)s.recovered_arq, (unsigned long long)s.recovered_fec, (unsigned long long)s.late,
         (unsigned long long)s.fec_blocks_repaired, (unsigned long long)s.fec_blocks_repairable,
         (unsigned long long)s.fec_other_mode, (unsigned long long)s.frames_complete,
         (unsigned long long)(s.frames_complete + s.frames_incomplete), (unsigned long long)s.frames_written,
         (unsigned long long)s.out_packets, s.rtt_us,
         s.arq_rtt_us, s.rr_fraction, s.rr_cum_lost, s.rr_jitter, s.arc_rate, s.arc_loss,
         (unsigned long long)s.sr_received, (unsigned long long)s.rr_sent,
         (unsigned long long)s.arc_sent, (unsigned long long)s.nack_sent, (unsigned long long)s.nack_seqs,
         (unsigned long long)s.ack_sent, (unsigned long long)s.pli_sent, (unsigned long long)s.fir_sent,
         (unsigned long long)s.fb_unsent, (unsigned long long)s.rtp_bad, (unsigned long long)s.rtcp_bad);
  // The line is printed once a second during a run, so it is flushed for whoever follows the
  // output through a pipe.
  fflush(stdout);
}

// Builds a PeerConfig straight from the switches, runs one FbPeer and, while it runs, triggers the
// timed PLI and FIR requests and the counter line from this thread.
int cmd_peer(int argc, char** argv) {
  testsupport::PeerConfig c;
  uint32_t seconds = 30, carc = 0, pli_ms = 0, fir_ms = 0;
  std::string fec = "none", arc = "off";
  Opts o;
  o["--rtp"] = num_u16(c.rtp_port, "RTP port (0: any)");
  o["--rtcp"] = num_u16(c.rtcp_port, "RTCP port (0: any)");
  o["--fb"] = num_u16(c.fb_port, "where feedback goes (0: the source of the sender's RTCP)");
  o["--ssrc"] = num_u32(c.ssrc, "own SSRC");
  o["--clock"] = num_u32(c.clock_rate, "RTP clock rate (default 90000)");
  o["--rr-ms"] = num_u32(c.rr_ms, "report interval (default 500, 0: none)");
  o["--arc"] = {"ARC rate reports of mode BMV1, WIRED, WARC, WMARC, RRRC, CARC or STEP (default off)",
               [&arc](const char* v) { arc = v; }};
  o["--carc"] = num_u32(carc, "1: PSFB FMT 10 acknowledgements (on with --arc CARC)");
  o["--nack"] = num_u32(c.nack, "NACK format: 3 entries, 10 bit runs (0: none)");
  o["--nack-wait-ms"] = num_u32(c.nack_wait_ms, "reorder allowance before a NACK (default 10)");
  o["--nack-retry-ms"] = num_u32(c.nack_retry_ms, "NACK repeat interval (default 60)");
  o["--nack-tries"] = num_u32(c.nack_tries, "NACKs per missing packet (default 3)");
  o["--fec"] = {"none, plain or renumbered", [&fec](const char* v) { fec = v; }};
  o["--out-pt"] = {"payload type of renumbered originals handed on (default 96)",
                   [&c](const char* v) { c.out_pt = static_cast<uint8_t>(strtoul(v, nullptr, 10)); }};
  o["--playout-ms"] = num_u32(c.playout_ms, "wait for a missing packet before giving it up (default 200)");
  o["--out-port"] = num_u16(c.out_port, "send the repaired stream to 127.0.0.1:port");
  o["--pcap"] = {"write the repaired stream to this pcap file", [&c](const char* v) { c.pcap_path = v; }};
  o["--rx-pcap"] = {"write every RTP datagram as it came to this pcap file (5002 -> 5004)",
                    [&c](const char* v) { c.rx_pcap_path = v; }};
  o["--annexb"] = {"write the complete H.264 frames to this Annex-B file (and a list to FILE.frames)",
                   [&c](const char* v) { c.annexb_path = v; }};
  o["--pli-ms"] = num_u32(pli_ms, "send a PLI this often (0: never)");
  o["--fir-ms"] = num_u32(fir_ms, "send a FIR this often (0: never)");
  o["--seconds"] = num_u32(seconds, "length of the run (default 30)");
  if (const int rc = parse("peer", o, argc, argv); rc >= 0) return rc;
  if (fec == "plain") {
    c.fec = testsupport::FecMode::plain;
  } else if (fec == "renumbered") {
    c.fec = testsupport::FecMode::renumbered;
  } else if (fec != "none") {
    usage("peer", o);
    return 2;
  }
  // The index of a name in this table is the number stored in arc_mode, so the order matters and a
  // new name must go in at its own mode number.
  static const char* const modes[] = {"BMV1", "WIRED", "WARC", "WMARC", "RRRC", "CARC", "STEP"};
  c.arc = arc != "off";
  // "WARC" matches at index 2 and sets arc_mode to 2. With "off" c.arc is false and neither the
  // search nor the check after it does anything.
  for (uint32_t m = 0; c.arc && m < 7; m++) {
    if (arc == modes[m]) c.arc_mode = m;
  }
  // An unknown name leaves arc_mode at its default. Comparing the text with the name of the chosen
  // mode once more catches this, where the run would otherwise go on in a mode nobody asked for.
  if (c.arc && arc != modes[c.arc_mode]) {
    usage("peer", o);
    return 2;
  }
  // CARC mode turns the acknowledgements on by itself; with any other mode, or none, --carc 1
  // does.
  c.carc_ack = carc != 0 || (c.arc && c.arc_mode == testsupport::FB_ARC_MODE_CARC);
  c.run_ms = seconds * 1000;
  testsupport::FbPeer peer(c);
  if (peer.start() != 1) {
    fprintf(stderr, "skein-farend peer: cannot bind\n");
    return 1;
  }
  printf("peer rtp %u rtcp %u, %u s\n", peer.rtp_port(), peer.rtcp_port(), seconds);
  fflush(stdout);
  const int64_t t0 = testsupport::farend_mono_us();
  // The first PLI or FIR goes out one full interval after the start and not at once. An interval
  // of 0 is tested in the loop, so its deadline of 0 never fires.
  int64_t next_pli = pli_ms, next_fir = fir_ms, next_print = 1000;
  while (peer.running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int64_t ms = (testsupport::farend_mono_us() - t0) / 1000;
    if (pli_ms != 0 && ms >= next_pli) {
      peer.request_pli();
      // The deadline moves on by the interval and is not reckoned from the present time, so the 10
      // ms sleeps do not add up to a drift. After a delay the missed requests follow one per turn
      // of the loop.
      next_pli += pli_ms;
    }
    if (fir_ms != 0 && ms >= next_fir) {
      peer.request_fir();
      next_fir += fir_ms;
    }
    if (ms >= next_print) {
      print_peer(peer.stats());
      next_print += 1000;
    }
  }
  // The loop ends when the peer stops running by itself. The wait comes before the last line so
  // that it shows the final counters.
  peer.wait();
  print_peer(peer.stats());
  return 0;
}

// Paces datagrams of `size` bytes at `mbps` through a relay (without
// impairments unless told) into a sink and counts what arrives beyond what
// the link model itself dropped.
int cmd_keepup(int argc, char** argv) {
  double mbps = 20.0;
  uint32_t size = 1400, seconds = 5;
  Opts o;
  o["--mbps"] = num_d(mbps, "offered rate in Mbit/s (default 20)");
  o["--size"] = num_u32(size, "datagram size in bytes (default 1400)");
  o["--seconds"] = num_u32(seconds, "length of the measurement (default 5)");
  RelayConfig c;
  link_opts(o, "--", c.fwd);
  if (const int rc = parse("keepup", o, argc, argv); rc >= 0) return rc;
  // Each datagram begins with its 8-byte index, copied in without another check, so 8 bytes is the
  // least size. A rate of 0 would make the gap between packets infinite.
  if (size < 8 || size > 65000 || mbps <= 0) {
    usage("keepup", o);
    return 2;
  }
  uint16_t sink_port = 0, src_port = 0;
  int sink = testsupport::farend_udp_bind("127.0.0.1", 0, &sink_port);
  int src = testsupport::farend_udp_bind("127.0.0.1", 0, &src_port);
  // The sink is bound first because the relay has to be told its port before it starts.
  c.rcv_rtp_port = sink_port;
  // The relay runs 3 s longer than the sending, which leaves time for packets in flight to be
  // delivered and counted before its own end.
  c.run_ms = (seconds + 3) * 1000;
  Relay r(c);
  if (sink < 0 || src < 0 || r.start() != 1) {
    fprintf(stderr, "skein-farend keepup: cannot bind\n");
    return 1;
  }
  std::atomic<bool> done{false};
  std::atomic<uint64_t> got{0}, got_bytes{0};
  // Plain integers will do: only the sink thread writes these two, and they are read after the
  // join.
  uint64_t first_us = 0, last_us = 0;
  std::thread th([&] {
    std::vector<uint8_t> b(65536);
    while (!done.load()) {
      pollfd p{sink, POLLIN, 0};
      // The 50 ms limit bounds how long the thread takes to see done when nothing arrives any
      // more.
      if (poll(&p, 1, 50) != 1) continue;
      // One wakeup drains all that is queued, because at high rates a poll for each datagram would
      // make the sink the bottleneck. MSG_DONTWAIT ends the drain once the socket is empty.
      for (;;) {
        ssize_t n = recv(sink, b.data(), b.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        const int64_t t = testsupport::farend_mono_us();
        if (got.load() == 0) first_us = static_cast<uint64_t>(t);
        last_us = static_cast<uint64_t>(t);
        got++;
        got_bytes += static_cast<uint64_t>(n);
      }
    }
  });
  sockaddr_in to{};
  testsupport::farend_addr("127.0.0.1", r.rtp_port(), &to);
  std::vector<uint8_t> pkt(size, 0x5A);
  // Bits divided by Mbit/s gives microseconds: 1400 bytes at 20 Mbit/s are 11200 / 20 = 560 us
  // apart, so 5 s make 8928 packets.
  const double gap_us = size * 8.0 / mbps;
  const int64_t t0 = testsupport::farend_mono_us();
  const uint64_t n = static_cast<uint64_t>(seconds * 1e6 / gap_us);
  uint64_t sent = 0, send_fail = 0;
  for (uint64_t i = 0; i < n; i++) {
    // Send times are reckoned from t0 and not from the previous packet, so one late packet does
    // not delay the rest: packet 1000 at a gap of 560 us is due at t0 + 560000 us.
    const int64_t at = t0 + static_cast<int64_t>(i * gap_us);
    int64_t now = testsupport::farend_mono_us();
    // A sleep can overrun, so it aims 100 us short of the time due and the loop below spins
    // through the rest. Gaps of 200 us or less are spun through entirely.
    if (at > now + 200) std::this_thread::sleep_for(std::chrono::microseconds(at - now - 100));
    while (testsupport::farend_mono_us() < at) {
    }
    memcpy(pkt.data(), &i, sizeof i);
    if (sendto(src, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(pkt.size())) {
      sent++;
    } else {
      send_fail++;
    }
  }
  const int64_t t1 = testsupport::farend_mono_us();
  // Whatever is still in flight (delay, queue, held back) arrives by then.
  const uint32_t settle_ms = 200 + (c.fwd.delay_us + c.fwd.jitter_us + c.fwd.reorder_hold_us) / 1000 +
                             (c.fwd.queue_ms != 0 ? c.fwd.queue_ms : 100);
  auto dropped = [&r] {
    const LinkCounters& l = r.counters().fwd.link;
    return l.drop_loss + l.drop_burst + l.drop_queue;
  };
  // Asked anew on every turn, since packets still inside the link can yet be dropped or duplicated
  // and so change how many are to be expected.
  auto expect = [&] { return sent + r.counters().fwd.link.duplicated - dropped(); };
  for (uint32_t i = 0; i < settle_ms / 10 && got.load() < expect(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The sink must be joined before its counts and times are read for the report, and the relay
  // stopped before its final counters are taken.
  done = true;
  th.join();
  r.stop();
  RelayCounters k = r.counters();
  // With 1000 sent, 10 duplicated and 30 dropped by the link, 980 should arrive. If 978 do, the
  // relay itself lost 2, which is 0.2 % of those sent, and the exit status is 1.
  const uint64_t want = sent + k.fwd.link.duplicated - (k.fwd.link.drop_loss + k.fwd.link.drop_burst + k.fwd.link.drop_queue);
  const double span_s = (t1 - t0) / 1e6;
  // Zero when fewer than two arrival times differ; the report then prints a receive rate of 0
  // instead of dividing by zero.
  const double rx_span_s = last_us > first_us ? (last_us - first_us) / 1e6 : 0;
  printf("offered %.2f Mbit/s of %u-byte datagrams for %.2f s: sent %llu (send failures %llu)\n",
         sent * size * 8 / span_s / 1e6, size, span_s, (unsigned long long)sent, (unsigned long long)send_fail);
  // The comparison guards the unsigned subtraction: if more arrived than expected, the loss is
  // shown as 0 and not as a huge number. The exit status still tells the mismatch.
  const uint64_t own = want > got.load() ? want - got.load() : 0;
  printf("received %llu (%.2f Mbit/s); the link's own drops %llu; lost by the relay itself %llu (%.4f %%)\n",
         (unsigned long long)got.load(), rx_span_s > 0 ? got_bytes.load() * 8 / rx_span_s / 1e6 : 0.0,
         (unsigned long long)(sent + k.fwd.link.duplicated - want), (unsigned long long)own,
         sent ? 100.0 * own / sent : 0.0);
  print_dir("relay fwd", k.fwd);
  printf("relay receive errors %llu\n", (unsigned long long)k.rcv_err);
  close(sink);
  close(src);
  return got.load() == want ? 0 : 1;
}

// ---- receive: the far end of a skein-send stream ----

volatile sig_atomic_t g_stop = 0;
// The handler only sets a flag, which is about all a signal handler may do; the loop in
// cmd_receive sees it and does the orderly stop.
extern "C" void on_signal(int) { g_stop = 1; }

// The modules' warnings and errors, on stderr, a line each; their notices
// are left out. Each bad datagram makes a line: past LOG_LINES_PER_S in a
// second they are only counted, and the count is told with the next line
// let through (or at the end), so a flood does not fill the log.
constexpr uint32_t LOG_LINES_PER_S = 20;
// The state of the limit, shared by all the media and guarded by mtx. The limit holds for the
// whole program, not for each medium.
struct LogLimit {
  std::mutex mtx;  // the media's threads log at once
  int64_t sec = -1;
  uint32_t lines = 0;
  uint64_t left_out = 0;
};
LogLimit g_log;

// Caller holds g_log.mtx.
void tell_left_out() {
  if (g_log.left_out == 0) return;
  fprintf(stderr, "skein-farend: %llu more lines of the modules left out (%u a second at most)\n",
          (unsigned long long)g_log.left_out, LOG_LINES_PER_S);
  // Cleared once told, so each left-out line is reported in a single count.
  g_log.left_out = 0;
}

// The callback given to dblog_init. The text is formatted before the lock is taken, so the media's
// threads hold each other up only for the count and the output.
void log_line(const char* tag, int32_t, const char* format, va_list ap) {
  char text[DBLOG_LINE_MAX + 1];
  // vsnprintf cuts a line that is too long and still ends it with a zero byte. On an error the
  // buffer is unspecified, hence the empty text.
  if (vsnprintf(text, sizeof text, format, ap) < 0) text[0] = '\0';
  size_t n = strlen(text);
  while (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
  const int64_t sec = testsupport::farend_mono_us() / 1000000;
  std::lock_guard<std::mutex> lk(g_log.mtx);
  // The count starts over with each second of the monotonic clock. Of 50 lines within one second
  // 20 are printed and 30 counted; the first line of a later second is preceded by the notice of
  // those 30.
  if (sec != g_log.sec) {
    g_log.sec = sec;
    g_log.lines = 0;
  }
  if (g_log.lines >= LOG_LINES_PER_S) {
    g_log.left_out++;
    return;
  }
  g_log.lines++;
  // The notice goes out ahead of the line that got through, which keeps stderr in order of time.
  // It is not counted against the limit.
  tell_left_out();
  fprintf(stderr, "skein-farend: %s: %s\n", tag, text);
}

// Seconds from the run's start to t on the library clock.
double run_s(const testsupport::PeerStats& s, int64_t t) { return static_cast<double>(t - s.run_us) / 1e6; }

// One medium's line: what became of the stream so far, with when a new
// stream was taken. While the stream is idle (it ended, or no packets
// came for a while) the periodic line says for how long instead.
void print_medium(const char* name, const testsupport::PeerStats& s, int64_t now_us, bool last) {
  printf("%s: ", name);
  // Without a stream there is no last packet to measure from, so streams is tested first. A BYE
  // makes the stream idle at once, silence only after STREAM_SILENT_US.
  const bool idle = s.streams != 0 && (s.ended || now_us - s.last_rtp_us >= testsupport::STREAM_SILENT_US);
  if (idle) {
    printf("idle for %.1f s (%s)%s", static_cast<double>(now_us - s.last_rtp_us) / 1e6,
           s.ended ? "the sender said BYE" : "no packets", last ? "; " : "");
    // A periodic line stops here, as the full counters would only repeat themselves. The last line
    // of the run goes on and gives them even when the stream is idle.
    if (!last) {
      printf(", %llu packets handed on\n", (unsigned long long)s.out_packets);
      return;
    }
  } else if (s.streams == 0) {
    printf("no stream yet; ");
  }
  // Only a stream that replaced an earlier one is announced; the first is the ordinary case.
  if (s.streams > 1) {
    printf("stream %llu (SSRC %08x from %s, %s) taken at %.1f s; ", (unsigned long long)s.streams, s.sender_ssrc,
           s.stream_from.text().c_str(), testsupport::take_why_text(s.stream_why), run_s(s, s.stream_us));
  }
  // Where the numbering started anew (a jump past the dropout bound that
  // the packets after it followed: an outage, or the sender's restart), how
  // many packets went is unknown: the counts leave them out and say so.
  char anew[96] = "";
  if (s.restarts != 0) {
    snprintf(anew, sizeof anew, " (numbering started anew %llu %s: the numbers skipped are not counted)",
             (unsigned long long)s.restarts, s.restarts == 1 ? "time" : "times");
  }
  printf(
      "received %llu of %llu packets (parity %llu), rebuilt by FEC %llu, resent after NACK %llu, lost %llu%s, "
      "frames %llu complete of %llu, handed on %llu packets; reports sent %llu, NACKs %llu; malformed %llu, refused as foreign %llu\n",
      (unsigned long long)s.received, (unsigned long long)s.expected, (unsigned long long)s.parity,
      (unsigned long long)s.recovered_fec, (unsigned long long)s.recovered_arq, (unsigned long long)s.lost, anew,
      (unsigned long long)s.frames_complete, (unsigned long long)(s.frames_complete + s.frames_incomplete),
      (unsigned long long)s.out_packets, (unsigned long long)s.rr_sent, (unsigned long long)s.nack_sent,
      (unsigned long long)(s.rtp_bad + s.rtcp_bad), (unsigned long long)s.foreign);
}

// What a medium refused of other sources since the last line, if any:
// how many datagrams from how many sources, and the source that sent most.
void print_refused(const char* name, const testsupport::RefusedTally& t, const char* since) {
  // Quiet media print nothing, so a line here always means that something was refused.
  if (t.datagrams == 0) return;
  const auto most = std::max_element(t.by_source.begin(), t.by_source.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  // When t.more is set the table does not hold every source, so its size is given as a lower bound
  // and the plural is used even for one entry.
  printf("%s: refused %llu RTP packets of %s%zu other source%s %s", name, (unsigned long long)t.datagrams,
         t.more ? "more than " : "", t.by_source.size(), t.by_source.size() == 1 && !t.more ? "" : "s", since);
  // The iterator is end() when no source was recorded, and then there is nobody to name. Among
  // equals the first in the map's order is named.
  if (most != t.by_source.end()) {
    printf(", %llu of them from %s (SSRC %08x)", (unsigned long long)most->second, most->first.first.c_str(),
           most->first.second);
  }
  printf("\n");
}

// ADDR, ADDR:PORT, [ADDR] or [ADDR]:PORT (IPv6 in brackets when a port
// follows) as a numeric address and a port (0: any); false for other text.
bool source_arg(const std::string& t, std::string& ip, uint16_t& port) {
  std::string host = t, port_text;
  if (!t.empty() && t[0] == '[') {
    // "[::1]:5004" gives host "::1" and port text "5004", while "[::1]" leaves the port text
    // empty. Anything but a colon behind the bracket is refused.
    const size_t close = t.find(']');
    if (close == std::string::npos) return false;
    host = t.substr(1, close - 1);
    if (close + 1 < t.size()) {
      if (t[close + 1] != ':') return false;
      port_text = t.substr(close + 2);
    }
  } else if (const size_t colon = t.find(':');
             colon != std::string::npos && t.find(':', colon + 1) == std::string::npos) {
    host = t.substr(0, colon);
    port_text = t.substr(colon + 1);
  }
  // v stays 0, which means any port, when no port was given. A port written as 0 is refused, as
  // the range starts at 1.
  unsigned long v = 0;
  if (!port_text.empty() && !dec(port_text, 1, 65535, v)) return false;
  testsupport::NetAddr a;
  if (!testsupport::farend_net_addr(host.c_str(), 0, &a)) return false;
  // Both results are written only after every check has passed, so a false return leaves the
  // caller's values as they were.
  ip = host;
  port = static_cast<uint16_t>(v);
  return true;
}

// The SDP's connection address as a sender's: a numeric unicast address
// that is none of this host's (where skein-send's SDP names the receiver,
// as it does, it is this host's own and names no sender).
bool names_sender(const std::string& conn) {
  testsupport::NetAddr a;
  return !conn.empty() && testsupport::farend_net_addr(conn.c_str(), 0, &a) && !testsupport::farend_multicast(a) &&
         !testsupport::farend_own_addr(a);
}

// Checks every argument against the SDP first, then starts one FbPeer per medium, writes the
// output SDP and waits for a signal or the end of the peers. Status 2 means bad arguments or a bad
// SDP, and 1 a port or a file that failed.
int cmd_receive(int argc, char** argv) {
  std::string sdp, out_sdp, bind, out_ip = "127.0.0.1", preset_text, source;
  uint16_t out_port = 6004;
  uint32_t seconds = 0, every = 5;
  Opts o;
  o["--sdp"] = {"the SDP skein-send wrote (--sdp): the media, their ports and payload types (required)",
                [&sdp](const char* v) { sdp = v; }};
  o["--preset"] = {"skein-send's --preset, 0 to 4 (default: the SDP's a=x-skein-preset line)",
                   [&preset_text](const char* v) { preset_text = v; }};
  o["--bind"] = {"local IPv4 or IPv6 address the media arrive at, of the SDP's family (default every address)",
                 [&bind](const char* v) { bind = v; }};
  o["--source"] = {
      "ADDR[:PORT] (IPv6 [ADDR]:PORT): the sender to take over any other, as soon as it passes "
      "probation (default: the SDP's connection address, where it is none of this host's)",
      [&source](const char* v) { source = v; }};
  o["--out-address"] = {"IPv4 address the repaired media go to (default 127.0.0.1)",
                        [&out_ip](const char* v) { out_ip = v; }};
  o["--out-port"] = num_u16(out_port, "output RTP port of video (default 6004); audio at port + 2");
  o["--out-sdp"] = {"write the SDP of the output here, for ffplay, ffmpeg or GStreamer",
                    [&out_sdp](const char* v) { out_sdp = v; }};
  o["--seconds"] = num_u32(seconds, "length of the run (default 0: until Ctrl-C)");
  o["--stats"] = num_u32(every, "print the counters every N seconds (default 5, 0: only at the end)");
  if (const int rc = parse("receive", o, argc, argv); rc >= 0) return rc;
  SdpIn in;
  std::string err;
  if (sdp.empty()) {
    fprintf(stderr, "skein-farend receive: --sdp FILE is required\n");
    usage("receive", o);
    return 2;
  }
  if (!read_sdp(sdp, in, err)) {
    fprintf(stderr, "skein-farend receive: %s\n", err.c_str());
    return 2;
  }
  unsigned long pv = 0;
  // A --preset on the command line wins over the SDP's and must be 0 to 4; only without one must
  // the SDP name its own.
  if (!preset_text.empty() ? !dec(preset_text, 0, 4, pv) : in.preset < 0) {
    fprintf(stderr, "skein-farend receive: give --preset 0 to 4 (the SDP names none)\n");
    return 2;
  }
  const uint32_t preset = preset_text.empty() ? static_cast<uint32_t>(in.preset) : static_cast<uint32_t>(pv);
  // The media come in the family of the SDP's connection lines (IPv4 without one).
  if (bind.empty()) bind = in.ipv6 ? "::" : "0.0.0.0";
  testsupport::NetAddr bind_addr;
  // Port 1 merely fills the argument. The parsed address serves to check the text and to learn its
  // family; the peers get the text and each medium's own ports.
  if (!testsupport::farend_net_addr(bind.c_str(), 1, &bind_addr)) {
    fprintf(stderr, "skein-farend receive: --bind takes a numeric IPv4 or IPv6 address\n");
    return 2;
  }
  if ((bind_addr.family() == AF_INET6) != in.ipv6) {
    fprintf(stderr, "skein-farend receive: --bind %s is %s, but the SDP's media come over %s (its c= line)\n",
            bind.c_str(), in.ipv6 ? "IPv4" : "IPv6", in.ipv6 ? "IPv6" : "IPv4");
    return 2;
  }
  sockaddr_in probe;
  // The result in probe is not used further: this call only checks the text before any port is
  // bound.
  if (!testsupport::farend_addr(out_ip.c_str(), 1, &probe)) {
    fprintf(stderr, "skein-farend receive: --out-address takes a numeric IPv4 address\n");
    return 2;
  }
  std::string source_ip;
  uint16_t source_port = 0;
  if (!source.empty() && !source_arg(source, source_ip, source_port)) {
    fprintf(stderr, "skein-farend receive: --source takes ADDR, ADDR:PORT or [IPv6 ADDR]:PORT, numeric\n");
    return 2;
  }
  // Audio goes to this port + 2, and 65533 + 2 = 65535 is the highest port there is.
  if (out_port == 0 || out_port > 65533) {
    fprintf(stderr, "skein-farend receive: --out-port must be 1 to 65533\n");
    return 2;
  }

  // What a receiving library answers each preset with: FEC repair in the
  // preset's format, NACK bit runs with retransmission, WARC rate reports
  // with adaptive rate.
  const bool arq = preset == 2 || preset == 4, arc = preset == 4;
  // Preset 0 gets no FEC, 1 and 3 plain, 2 and 4 renumbered. The format goes with arq: the presets
  // that answer with NACKs are those that use the renumbered one.
  const testsupport::FecMode fec = preset == 0   ? testsupport::FecMode::none
                                : arq         ? testsupport::FecMode::renumbered
                                              : testsupport::FecMode::plain;
  dblog_handler_t* log = nullptr;
  dblog_init(0, nullptr, &log, log_line, DBLOG_WARNING, nullptr, nullptr);
  // Closes the log on every return below. It is declared before peers, and locals are destroyed in
  // reverse order, so the peers, which were given the handle, are gone before it is closed.
  struct LogEnd {
    dblog_handler_t*& h;
    ~LogEnd() { dblog_fin(&h); }
  } log_end{log};
  std::vector<std::unique_ptr<testsupport::FbPeer>> peers;
  std::vector<uint16_t> out_ports;
  for (size_t i = 0; i < in.media.size(); i++) {
    const SdpMedium& m = in.media[i];
    testsupport::PeerConfig c;
    c.bind_ip = bind;
    c.rtp_port = m.port;
    c.rtcp_port = m.rtcp;
    // The index makes the SSRCs differ between the media: 0x7EED0001 for the first, 0x7EED0002 for
    // the second.
    c.ssrc = 0x7EED0001u + static_cast<uint32_t>(i);
    c.cname = "skein-farend";
    c.media_type = m.video ? 1 : 0;
    c.clock_rate = m.clock;
    c.nack = arq ? 10 : 0;
    c.arc = arc;
    // FEC repair is for video only; audio still gets the NACKs and rate reports of the preset.
    c.fec = m.video ? fec : testsupport::FecMode::none;
    c.out_pt = m.out_pt;
    c.out_ip = out_ip;
    c.out_port = static_cast<uint16_t>(m.video ? out_port : out_port + 2);
    // For a run without end the largest 32-bit value is given, about 49.7 days in milliseconds.
    c.run_ms = seconds != 0 ? seconds * 1000 : 0xFFFFFFFFu;
    c.log = log;
    // An explicit --source applies to all media and comes before the SDP's address, which is taken
    // medium by medium and with any port.
    if (!source_ip.empty()) {
      c.source_ip = source_ip;
      c.source_port = source_port;
    } else if (names_sender(m.conn)) {
      c.source_ip = m.conn;
    }
    out_ports.push_back(c.out_port);
    peers.push_back(std::make_unique<testsupport::FbPeer>(c));
    if (peers.back()->start() != 1) {
      const testsupport::FbPeer& p = *peers.back();
      // bind_port tells which of the two binds failed; comparing it with the medium's RTP port
      // puts the right name into the message.
      const char* what = p.bind_port() == m.port ? "RTP" : "RTCP";
      if (p.bind_errno() == EADDRINUSE) {
        fprintf(stderr, "skein-farend receive: port %u (%s %s) on %s is in use by another program\n", p.bind_port(),
                m.video ? "video" : "audio", what, bind.c_str());
      } else {
        fprintf(stderr, "skein-farend receive: cannot bind %s port %u (%s %s): %s\n", bind.c_str(), p.bind_port(),
                m.video ? "video" : "audio", what, strerror(p.bind_errno()));
      }
      // Returning destroys the vector and with it the peers already started, so a run never goes
      // on with only some of its media.
      return 1;
    }
  }
  // Written whole under another name and renamed: once the SDP is there,
  // complete, every port is bound.
  if (!out_sdp.empty()) {
    const std::string text = testsupport::sdp_local(in, out_ip, out_ports);
    const std::string tmp = out_sdp + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    bool ok = f != nullptr && fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first so that the file is closed even after a short write, and since it flushes
    // the buffer, its result counts too. The rename is reached only when everything was written,
    // so an existing SDP is not replaced by a partial one.
    ok = f != nullptr && fclose(f) == 0 && ok && rename(tmp.c_str(), out_sdp.c_str()) == 0;
    if (!ok) {
      fprintf(stderr, "skein-farend receive: cannot write %s: %s\n", out_sdp.c_str(), strerror(errno));
      if (f != nullptr) unlink(tmp.c_str());
      return 1;
    }
  }
  printf("receive: preset %u (%s), on %s:", preset,
         preset == 0 ? "plain RTP"
         : arq       ? (arc ? "FEC, NACK and rate reports" : "FEC and NACK")
                     : "FEC",
         (in.ipv6 ? "[" + bind + "]" : bind).c_str());
  for (size_t i = 0; i < in.media.size(); i++)
    printf(" %s RTP %u RTCP %u ->  %s:%u,", in.media[i].video ? "video" : "audio", in.media[i].port,
           in.media[i].rtcp, out_ip.c_str(), out_ports[i]);
  printf(" %s%s\n", out_sdp.empty() ? "" : "sdp ", out_sdp.c_str());
  for (size_t i = 0; i < in.media.size(); i++) {
    // Read back from the peers' own configuration, so the line shows what was really set, be it
    // from --source or from the SDP.
    const testsupport::PeerConfig& c = peers[i]->config();
    if (c.source_ip.empty()) continue;
    printf("%s: the sender at %s%s%s is taken over any other\n", in.media[i].video ? "video" : "audio",
           c.source_ip.c_str(), c.source_port != 0 ? ":" : "",
           c.source_port != 0 ? std::to_string(c.source_port).c_str() : "");
  }
  fflush(stdout);

  // Installed only once all is bound and written; until then Ctrl-C ends the program in the
  // default way.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The run lasts as long as at least one medium's peer is running.
  const auto running = [&peers] {
    for (const auto& p : peers)
      if (p->running()) return true;
    return false;
  };
  // print_all holds this text by reference and rewrites it for the last line, which covers a
  // shorter span than a full interval.
  std::string since = "in the last " + std::to_string(every) + " s";
  const auto print_all = [&](bool last) {
    if (last) since = every != 0 ? "since the last line" : "in all";
    tmv now{};
    // The times in PeerStats are on the library clock, so the idle time must be reckoned with
    // tmv_get and not with farend_mono_us, which paces the loop below.
    tmv_get(&now);
    const int64_t now_us = now.sec * 1000000 + now.usec;
    for (size_t i = 0; i < peers.size(); i++) {
      const char* name = in.media[i].video ? "video" : "audio";
      print_medium(name, peers[i]->stats(), now_us, last);
      print_refused(name, peers[i]->take_refused(), since.c_str());
    }
    fflush(stdout);
  };
  const int64_t t0 = testsupport::farend_mono_us();
  int64_t next_print = every * 1000;
  // The flag is looked at every 50 ms, which is how long a stop by signal may take to be noticed.
  while (!g_stop && running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t ms = (testsupport::farend_mono_us() - t0) / 1000;
    if (every != 0 && ms >= next_print) {
      print_all(false);
      next_print += every * 1000;
    }
  }
  // All peers are stopped before the last lines, so that the left-out count and the final counters
  // cover the whole run.
  for (auto& p : peers) p->stop();
  {
    // tell_left_out expects the lock to be held and does not take it itself. The block releases it
    // before the last counters are printed.
    std::lock_guard<std::mutex> lk(g_log.mtx);
    tell_left_out();
  }
  print_all(true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The commands get only what follows their name, which is why parse can start at index 0.
  if (argc >= 2 && strcmp(argv[1], "receive") == 0) return cmd_receive(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "relay") == 0) return cmd_relay(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "peer") == 0) return cmd_peer(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "keepup") == 0) return cmd_keepup(argc - 2, argv + 2);
  // Help asked for on its own is a success and goes to stdout. No command or an unknown one prints
  // the same line on stderr and gives status 2.
  const bool help = argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
  fprintf(help ? stdout : stderr,
          "usage: skein-farend receive|relay|peer|keepup [options]   (--help after the command lists them)\n");
  return help ? 0 : 2;
}
