// Send-path rig for tests: one sending media with its send ring buffer,
// shapers (by shaper mode), RTCP queue, send statistics and a real RTP/RTCP
// channel pair whose send function is a fake wire: it records every
// datagram, can refuse sends with an errno, and can move the library clock
// forward on each send (time spent in the socket, without sleeping).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "support/chan_rig.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/runtime/tulo_codec_info.h"
#include "tulo/runtime/tulo_ctr.h"

namespace testsupport::sendrig {

struct Wire {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> rtp;
  std::vector<std::vector<uint8_t>> rtcp;
  std::atomic<int> fail_after{0};  // sends that pass before fail_next counts
  std::atomic<int> fail_next{0};   // sends that fail with fail_errno
  int fail_errno = EAGAIN;
  std::atomic<int64_t> shift_us{0};  // clock shift per RTP send
  std::atomic<uint32_t> sends{0};
  bool real = false;  // also hand the datagram to the socket layer
  static int32_t send(rtpstack_send_req_t* req);
  std::vector<uint16_t> rtp_seqs();
  size_t rtp_count();
};

struct Opts {
  uint8_t media_type = TULO_MEDIA_VIDEO;
  uint32_t shp_mode = 1;
  uint32_t ringbuf = 1;
  uint32_t encode = 1;  // snd.bl_encode
  uint32_t max_rate = 125000;
  uint32_t init_rate = 100000;
  uint32_t arc = 0;
  uint32_t rtpbktsize = 0;
  uint32_t rtcpbktsize = 0;
  uint32_t srtp_overhead = 0;
  uint32_t r_buftime_us = 500000;
  uint32_t rtcpbuf = 0;  // make the RTCP queue
  float shp_turbo = 1.5f;
  uint32_t shp_ref_del = 0;
  float boost_ratio = 0.0f;
  uint32_t real_wire = 0;  // datagrams really go to the peer sockets too
  uint32_t socket_send = 0;  // the socket layer's own send (batches as the kernel takes them), no fake wire
  uint32_t marten = 0;     // FEC renumbering mode 1: the ring reads the inner header 24 bytes in
  uint32_t srtp[4] = {99, 0, 0, 0};  // channel SRTP choices, none when 99
};

// Rates far above what a threads test sends: the shaper holds nothing
// back for long.
inline Opts fast_opts() {
  Opts o;
  o.max_rate = 50000000;
  o.init_rate = 50000000;
  return o;
}

// Counts host events by id.
struct Host {
  std::mutex mu;
  std::vector<std::pair<uint32_t, uint32_t>> events;  // id, first u32 of data
  static int32_t cb(void* user, uint32_t ev, void* data, uint32_t len, uint8_t media);
  size_t count(uint32_t ev, uint32_t code);
};

class Rig {
 public:
  explicit Rig(const Opts& o = Opts{});
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool ok() const { return ok_; }
  tulo_media_t* m() { return m_; }
  struct shaper_t* shp();
  struct shaper_t* shp_rtcp();
  struct ringbuf_t* ring() {
    return media_snd_ring(m_);
  }
  // Bytes waiting in the ring, read under the send mutex.
  uint32_t unsent();
  // Makes the media a link of first's group under media_id (not first's):
  // it takes first's sender, ring and shapers included, as the connection
  // gives bonded links one sender.
  void share_mutex_of(Rig& first, uint8_t media_id);

  // An RTP packet of `size` bytes (header included), payload type 105.
  static std::vector<uint8_t> packet(uint16_t seq, uint32_t ts, uint32_t marker, uint32_t size);
  // rtp_data_send of one packet under the send mutex, own data; the frame
  // time is now unless given.
  int32_t send(uint16_t seq, uint32_t ts, uint32_t marker, uint32_t size, const tmv* frm_time = nullptr,
               uint32_t bl_srtp_done = 0);
  // One frame of n packets of `size` bytes, seq from `seq`, marker on the last.
  void frame(uint16_t seq, uint32_t ts, uint32_t n, uint32_t size, const tmv* frm_time);

  Wire wire;
  Host host;
  testsupport::chanrig::Peer peer_rtp;
  testsupport::chanrig::Peer peer_rtcp;
  tulo_ses_db_t ses{};
  tulo_codec_snd_t cod{};
  tulo_ctr_ctx_t ctr{};

 private:
  bool ok_ = false;
  media_sender_t mtx_;
  testsupport::chanrig::Chan chan_;
  tulo_media_t* m_ = nullptr;
};

// now - us on the library clock.
tmv ago_us(int64_t us);

}  // namespace testsupport::sendrig
