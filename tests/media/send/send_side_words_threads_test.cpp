// label: threads
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/dblog_capture.h"
#include "support/send_rig.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_trans_startchannel.h"
#include "tulo/rtp/rtcp_pkt.h"
#include "tulo/rtp/rtcp_psfb.h"
#include "tulo/rtp/rtcprecv.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

using testsupport::sendrig::fast_opts;
using testsupport::sendrig::Opts;
using testsupport::sendrig::Rig;

// tuCtrM's handlers that change the send side at any time, each run in a
// loop while a second thread sends and runs the shaper as tuFecE does. The
// race detector sees every word they share.
struct ControlCase {
  const char* name;
  bool bonded;  // the ARC test of the send path is made for bonded video only
  bool late;    // frames past the receiver's deadline: the pass deletes them and waits for an IDR
  void (*step)(tulo_media_t* m, uint32_t n);
};

const ControlCase kControlCases[] = {
    {"ArcSwitchedOnAndOff", true, false,
     [](tulo_media_t* m, uint32_t n) {
       if (n % 2 == 0)
         (void)tulo_media_arc_start(m);  // toggled against the send path: either answer will do
       else
         (void)tulo_media_arc_stop(m);  // toggled against the send path: either answer will do
     }},
    {"BufferTimeChanged", false, false,
     // written against the send path: either answer will do
     [](tulo_media_t* m, uint32_t n) { (void)startchannel_param_set_buftime_snd(m, 100 + n % 200); }},
    {"FullIntraRequestedWhileLateFramesAreDropped", false, true,
     [](tulo_media_t* m, uint32_t) {
       rtcp_pkt_info_t p{};
       p.ic = RTCP_PSFB_FMT_PLI;
       rtcprecv_psfb_callback(m, &p);
     }},
};

class SendSideWords : public ::testing::TestWithParam<ControlCase> {};

TEST_P(SendSideWords, ControllerChangesWhileTheFecThreadSends) {
  DblogCapture quiet;
  Opts o = fast_opts();
  o.shp_ref_del = GetParam().late ? 1 : 0;
  Rig a(o);
  Rig b(o);
  ASSERT_TRUE(a.ok() && b.ok());
  tulo_media_t* m = a.m();
  ireq_prm_t ireq{};
  m->snd.p_ireq_prm = &ireq;
  if (GetParam().bonded) {
    m->n_link = 1;
    m->p_link[0] = b.m();
  }
  std::atomic<bool> done{false};
  std::thread fec([&] {
    dblog_add_tid(quiet.handler(), tulo_gettid());
    for (int i = 0; i < 300; i++) {
      tmv ft = testsupport::sendrig::ago_us(GetParam().late ? 620000 : 0);
      a.send(static_cast<uint16_t>(i), 90u * static_cast<uint32_t>(i / 10 + 1), i % 10 == 9, 600, &ft);
      rtpchannel_shp_send(m);
    }
    done = true;
  });
  uint32_t n = 0;
  for (; !done.load() || n < 20; n++) {
    GetParam().step(m, n);
    std::this_thread::yield();
  }
  fec.join();
  tulo_media_arc_stop(m);
  m->n_link = 0;
  m->p_link[0] = nullptr;
  m->snd.p_ireq_prm = nullptr;
  if (GetParam().late)
    EXPECT_EQ(m->snd.bl_wait_idr.load(), 1u);
  else
    EXPECT_GT(a.wire.rtp_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Controller, SendSideWords, ::testing::ValuesIn(kControlCases),
                         [](const ::testing::TestParamInfo<ControlCase>& i) { return i.param.name; });

}  // namespace
