// A receiving session on the test thread: the library's session with its
// controller context, a packet ring and a host callback that records what
// it is told, media started through the start-channel handler, and a UDP
// peer on loopback that sends real RTP and RTCP datagrams to them. The
// media's registered events run by hand, one step at a time, on the
// frozen test clock; nothing else runs them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/chan_rig.h"
#include "support/ctr_ctx.h"
#include "support/temp_dir.h"
#include "tulo/control/startchannel.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_session.h"

namespace testsupport {

struct rcv_session {
  // What the host callback got: event id, media index, the first data
  // word and the data. Key requests (event 10) get chanrig::host_key's key.
  struct host_ev {
    uint32_t ev;
    uint8_t media;
    uint32_t word;
    std::vector<uint8_t> data;
  };

  temp_dir dir;
  test_ctr_ctx c;
  tulo_obj_t shm{nullptr, 0};
  tulo_session_t* s = nullptr;
  chanrig::Peer rtp, rtcp;  // the far end: sends to the media, gets its RTCP
  std::vector<host_ev> events;
  std::string d = dir.path().string();

  // The session's sides (TULO_FLG_RCV, TULO_FLG_SND), its bonding switch
  // and the host's channel send function (null: the channels' own).
  struct prm {
    uint32_t flg = TULO_FLG_RCV;
    uint32_t bonding = 0;
    void* channel_cb = nullptr;
  };

  // Media {index, type}; the session receives (and sends with `snd`). The
  // clock stays frozen for the rig's life.
  // With `bonding` media of one type are links.
  explicit rcv_session(std::vector<tulo_media_pair_t> media = {{0, TULO_MEDIA_VIDEO}}, bool snd = false,
                       uint32_t bonding = 0);
  rcv_session(std::vector<tulo_media_pair_t> media, const prm& p);
  ~rcv_session();
  rcv_session(const rcv_session&) = delete;
  rcv_session& operator=(const rcv_session&) = delete;
  bool ok() const { return s != nullptr && shm.ptr != nullptr; }
  tulo_media_t* media(uint8_t i) const { return tulo_session_get_media(s, i); }

  // A receive record of media i from the peer: every QoS switch off, no
  // reorder buffering (reorder_num 0), a reorder wait of 100 ms. With
  // TULO_FLG_SND the send record toward the peer.
  startchannel_param_t rec(uint8_t i, uint8_t type, uint32_t flg = TULO_FLG_RCV) const;
  // Through the registered handler; the acknowledgement's result, 99 when none came.
  int32_t start(const startchannel_param_t& r);
  int32_t stop(uint8_t i, uint8_t type, uint32_t flg = TULO_FLG_RCV);

  // Sends a datagram from the peer to media i's RTP (RTCP) port and runs
  // the socket's receive event once the datagram is queued there: false
  // when it never became readable.
  bool rtp_in(uint8_t i, const std::vector<uint8_t>& bytes);
  bool rtcp_in(uint8_t i, const std::vector<uint8_t>& bytes);
  // Runs the receive event of media i's RTP socket once more.
  void rtp_wake(uint8_t i);
  // Runs the receive event of media i's RTCP socket once a datagram (sent
  // there by the test) is queued: false when none came.
  bool rtcp_wake(uint8_t i);

  // Moves the clock by ms milliseconds, one at a time, and after each runs
  // the media's 1 ms events and the connection's 1 ms event as the
  // controller's loop would; every 1000 ms the media's 1 s events.
  void step_ms(uint32_t ms);
  // Run after each millisecond of step_ms, once the events ran.
  std::function<void()> each_ms;
  // The 1 s event of media i, once, without moving the clock.
  void tick(uint8_t i);
  // The 1 ms event of media i, once, without moving the clock.
  void fast(uint8_t i);

  // Host notices (event 7) with `code` so far.
  int count_notice(uint32_t code) const;
  int count_event(uint32_t ev) const;
  // The messages queued for `task` so far, taken: their ids in order.
  std::vector<uint32_t> drain(uint32_t task);
  // Of them, the frame notices of the decoder task.
  int frames_to_decoder();

 private:
  uint32_t ms_ = 0;
};

}  // namespace testsupport
