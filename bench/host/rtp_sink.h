// The receiving end of the host benchmarks: UDP sockets on 127.0.0.1 (port
// 0) for each transmitter's four ports, drained by one thread that takes
// the kernel's receive time of every datagram (SO_TIMESTAMPNS, CLOCK_REALTIME)
// and notes, per RTP stream, the packets and bytes and the first and the
// marked packet of each frame (a frame: a run of packets of the medium's
// payload type with one RTP timestamp).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace host_bench {

struct FrameRx {
  uint32_t ts = 0;
  int64_t first_ns = 0;   // kernel receive time of its first packet
  int64_t marker_ns = 0;  // of its packet with the marker bit; 0: none seen
};

struct StreamRx {
  int pt = -1;  // payload type of the medium; other types are only counted
  uint64_t packets = 0, bytes = 0;  // UDP payload bytes, every payload type
  uint64_t other_pt = 0;            // packets of another payload type (parity)
  uint64_t bad = 0;                 // not RTP version 2 or shorter than a header
  int64_t first_ns = 0, last_ns = 0;
  std::vector<FrameRx> frames;
};

struct SinkPorts {
  uint16_t port[4] = {0, 0, 0, 0};  // video RTP, RTCP, audio RTP, RTCP
};

class RtpSink {
 public:
  // `count` transmitters, each with video (payload type video_pt) and audio
  // (audio_pt) RTP and RTCP sockets. ok() is false when a socket failed.
  RtpSink(int count, int video_pt, int audio_pt, size_t frames_hint);
  ~RtpSink();
  RtpSink(const RtpSink&) = delete;
  RtpSink& operator=(const RtpSink&) = delete;

  bool ok() const { return ok_; }
  const SinkPorts& ports(int tx) const { return ports_[tx]; }
  // Starts the draining thread, pinned to `cpus` when not empty. busy: it
  // never sleeps (polls without a wait), so a sender on loopback never pays
  // for waking it.
  bool start(const std::vector<int>& cpus, bool busy = false);
  // Stops it; the streams may then be read.
  void stop();
  // Kernel thread id of the draining thread (0 before start).
  pid_t tid() const { return tid_.load(); }
  // CPU time of the draining thread so far, nanoseconds.
  int64_t thread_cpu_ns() const;
  const StreamRx& video(int tx) const { return rx_[tx * 2]; }
  const StreamRx& audio(int tx) const { return rx_[tx * 2 + 1]; }
  uint64_t rtcp_packets() const { return rtcp_packets_; }

 private:
  void run();
  void drain(int sock_index);

  struct Sock {
    int fd = -1;
    int stream = -1;  // index into rx_; -1 for RTCP
  };
  bool ok_ = true;
  int epfd_ = -1, wake_ = -1;
  std::vector<Sock> socks_;
  std::vector<SinkPorts> ports_;
  std::vector<StreamRx> rx_;
  uint64_t rtcp_packets_ = 0;
  std::thread thr_;
  pthread_t handle_{};
  std::atomic<bool> running_{false};
  bool busy_ = false;
  std::atomic<pid_t> tid_{0};
};

}  // namespace host_bench
