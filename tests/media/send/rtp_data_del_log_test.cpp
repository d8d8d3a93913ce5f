// label: threads
// The send ring's packet-log callback as media start registers it: the
// ring's deletions leave their lines in the media's send packet log.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/dblog_capture.h"
#include "support/log_files.h"
#include "support/send_rig.h"
#include "tulo/control/tulo_media_stat.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/send/rtp_data_del.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/send/shaper_send_loop.h"
#include "tulo/runtime/logpkt.h"

namespace {

using testsupport::sendrig::Rig;
using testsupport::log_dir;
using testsupport::read_file;
using testsupport::split_lines;

// One shaper pass with tokens for everything queued.
void send_all(Rig& r) {
  r.shp()->tokens = static_cast<int32_t>(r.shp()->plc_bktsize);
  tmv_get(&r.shp()->lastsnd);
  shaper_media_send_loop(r.m());
}

void send_one(Rig& r) {
  media_snd_lock g(r.m());
  uint32_t need = 0;
  ASSERT_EQ(rtp_data_send_from_ringbuf(r.m(), RTP_DATA_NO_LIMIT, &need, nullptr, 0), 1);
}

// The session's part when the IDR picture arrives.
void idr_arrived(Rig& r) {
  r.m()->snd.bl_wait_idr = 0;
  r.m()->snd.bl_drop_p = 0;
}

// The log lines without their time stamps.
std::vector<std::string> bodies(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : split_lines(text)) {
    const size_t sp = l.find(' ');
    out.push_back(sp == std::string::npos ? l : l.substr(sp + 1));
  }
  return out;
}

TEST(RingbufPacketLog, DeletionsLeaveTheirLinesInTheSendPacketLog) {
  DblogCapture cap;  // also keeps the log lines off the test output
  log_dir dir;
  const std::string prefix = dir.path() + "/";
  {
    Rig r;
    ASSERT_TRUE(r.ok());
    logpkt_init(prefix.c_str(), static_cast<uint32_t>(prefix.size()), &r.ses.p_logpkt);
    ASSERT_NE(r.ses.p_logpkt, nullptr);
    ASSERT_EQ(logpkt_open_file(r.ses.p_logpkt, 3, r.m()->media_id, 0, 0, LOGPKT_KIND_SND), 1);
    r.ring()->logpkt_cb = media_log_ringbuf_logpkt_write;
    r.ring()->logpkt_ctx = r.m();

    // Stale deletion of two unsent frames behind a sent one.
    r.send(99, 900, 1, 500);
    send_all(r);
    r.frame(100, 1800, 10, 500, nullptr);
    r.frame(110, 2700, 10, 500, nullptr);
    {
      media_snd_lock g(r.m());
      rtp_data_del_old_data(r.m(), 0);
    }
    idr_arrived(r);
    // Forced deletion: the begun frame is completed as sent.
    r.frame(120, 3600, 4, 500, nullptr);
    send_one(r);
    {
      media_snd_lock g(r.m());
      rtp_data_del_old_data(r.m(), 1);
    }
    idr_arrived(r);
    // The shaper refresh removes whole unsent frames from the end (a short
    // one at the head is left to go out).
    r.frame(124, 4500, 4, 500, nullptr);
    r.frame(128, 5400, 3, 500, nullptr);
    {
      media_snd_lock g(r.m());
      int32_t seq = -1;
      EXPECT_EQ(ringbuf_del_unsent_frames(r.ring(), 1, &seq, nullptr), 1500u);
    }
    // The kinds the ring reports from other paths, and one it never does.
    {
      media_snd_lock g(r.m());
      media_log_ringbuf_logpkt_write(r.m(), RINGBUF_LOG_DEL_LATE_RESEND, 7, 9);
      media_log_ringbuf_logpkt_write(r.m(), RINGBUF_LOG_FORCE_DEL, 1, 2);
      media_log_ringbuf_logpkt_write(r.m(), 5, 1, 2);
    }
    logpkt_exit(r.ses.p_logpkt);
    r.ses.p_logpkt = nullptr;
  }
  std::vector<std::string> marks;  // the deletion lines among the packet lines
  for (const std::string& l : bodies(read_file(dir.file("logpkt_snd_c0_m1.log"))))
    if (l.rfind("########", 0) == 0) marks.push_back(l);
  EXPECT_EQ(marks, (std::vector<std::string>{
                              "######## delete pkts to expire send time : seq   100 -   119 ######",
                              "######## force set sent : seq   101 -   103 ######",  // renumbered after the deletion
                              "######## shaper refresh delete : seq   108 -   110 ######",
                              "######## delete retry pkt to expire send time : seq     7 ######",
                              "######## force delete : seq     1 -     2 ######",
                          }));
  EXPECT_TRUE(cap.has("media_log_ringbuf_logpkt_write[0][V:1]: log_id 5 is wrong"));
}

}  // namespace
