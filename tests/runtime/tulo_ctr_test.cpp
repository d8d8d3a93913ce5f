// label: threads
#include "tulo/runtime/tulo_ctr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/dblog_capture.h"
#include "support/enc_task_rig.h"
#include "support/fds.h"
#include "support/msg_fixture.h"
#include "support/test_h264.h"
#include "tulo/control/tulo_cnf.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/media/enc/avc_pktz.h"
#include "tulo/media/enc/enc_task.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/pktbuflist.h"
#include "tulo/runtime/shmbuf.h"
#include "tulo/runtime/tulo_shm.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// What the components did, in order. Written on tuCtrM; the test reads it
// after the join, or through wait_for while the thread runs.
struct Recorder {
  // Guards calls, which the controller thread appends to while the test thread may be polling.
  std::mutex m;
  std::vector<std::string> calls;
  void add(const std::string& s) {
    std::lock_guard<std::mutex> lk(m);
    calls.push_back(s);
  }
  // Returns a copy made under the lock, so the caller can compare it while the controller goes on
  // recording.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lk(m);
    return calls;
  }
  bool wait_for(const std::string& s) {
    // The deadline uses the system's steady clock, because tests shift the tulo clock and would
    // cut the wait short.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        // The inner block drops the lock before the sleep; holding it would block the component
        // that is about to record the awaited call.
        std::lock_guard<std::mutex> lk(m);
        for (const auto& c : calls)
          if (c == s) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// Start parameters of a test component; the controller keeps a copy.
struct CompPrm {
  Recorder* rec;
  int32_t result;      // of the init
  char tag[8];         // checked again by the fin, on the copy
  DblogCapture* wait;  // init waits for the starter's time-out line
};

int32_t comp_init(tulo_ev_obj_t* ev) {
  // The module must be the controller's component entry and the parameters a full CompPrm. A
  // mismatch fails the start before anything is recorded.
  if (ev->module.size != sizeof(tulo_ctr_comp_ent_t) || ev->prms.size != sizeof(CompPrm)) return -1;
  auto* ent = static_cast<tulo_ctr_comp_ent_t*>(ev->module.ptr);
  auto* prm = static_cast<CompPrm*>(ev->prms.ptr);
  if (ent->ctx == nullptr || ent->ctx->evq == nullptr || ent->ctx->msg_api == nullptr) return -1;
  prm->rec->add("init" + std::to_string(ent->comp_id));
  if (prm->wait != nullptr) {
    // The starter reads the clock its bound runs from after this thread
    // has started, maybe after this very shift: the clock moves on a second
    // at a time until the starter has given up (at most a minute).
    const std::string line = "Connection timed out. timeout_ms " + std::to_string(TULO_CTR_START_TIMEOUT_MS);
    // Moves the clock past the starter's whole time-out at once; the loop below covers a starter
    // that takes its first reading only after this shift.
    tulo_clock_test_shift(int64_t{TULO_CTR_START_TIMEOUT_MS} * 1000);
    bool seen = false;
    for (int i = 0; i < 600 && !seen; i++) {
      tulo_clock_test_shift(1000000);
      // Waits up to 100 ms of real time per round, so 600 rounds make the minute. The init then
      // returns its normal result, which leaves a started component behind a start that has
      // failed.
      seen = prm->wait->wait_for(line, 100);
    }
    if (!seen) return -1;
  }
  // The fin event carries no parameters of its own, so the controller's copy is handed on through
  // the entry.
  ent->object = prm;
  return prm->result;
}

int32_t comp_fin(tulo_ev_obj_t* ev) {
  auto* ent = static_cast<tulo_ctr_comp_ent_t*>(ev->module.ptr);
  auto* prm = static_cast<CompPrm*>(ent->object);
  // Reads the tag from the copy kept since the start, so the record also shows whether that copy
  // is intact.
  prm->rec->add("fin" + std::to_string(ent->comp_id) + ":" + prm->tag);
  return 1;
}

tulo_ctr_comp_t component(uint32_t id, CompPrm* prm) {
  tulo_ctr_comp_t c{};
  c.comp_id = id;
  tulo_obj_t none{nullptr, 0};
  tulo_obj_t p{prm, sizeof *prm};
  // The module is left empty here; the controller puts its own component entry there before it
  // dispatches, as comp_init checks.
  tulo_ev_set_event(&c.init, comp_init, &none, &p);
  tulo_ev_set_event(&c.fin, comp_fin, &none, &none);
  return c;
}

class Ctr : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before anything is created, so that the check at the end of TearDown compares with a
    // state that has no test resources in it.
    before_.take();
    cmn_ = test_msg_cmn_new();
    ASSERT_NE(cmn_, nullptr);
    // The fixture plays the main task and owns this endpoint; the controller gets its own under
    // tulo_base on the same messaging object.
    ASSERT_EQ(tulo_msg_api_init(kiv_cnf, nullptr, &main_, cmn_, nullptr), 1);
    cfg_.task_id = tulo_base;
    cfg_.msg_cmn = cmn_;
    cfg_.dblog = cap_.handler();
  }
  void TearDown() override {
    // The endpoint goes before the messaging object it was made on, and the leftover check comes
    // last, when both are released.
    tulo_msg_api_fin(main_);
    tulo_msg_cmn_fin(cmn_);
    tulo_clock_test_reset();
    before_.expect_none_left();
  }
  // Does not check comp_num against the size of the array, so a test must not add more components
  // than the configuration holds.
  void add(uint32_t id, CompPrm* prm) { cfg_.comp[cfg_.comp_num++] = component(id, prm); }
  CompPrm prm(int32_t result = 1, const char* tag = "ok") {
    CompPrm p{&rec_, result, {}, nullptr};
    // A tag longer than 7 characters is cut to fit, with the terminator kept.
    snprintf(p.tag, sizeof p.tag, "%s", tag);
    return p;
  }
  // Sends the stop message alone, without the join, so the test can watch the controller end by
  // itself. The ASSERT leaves just this helper, not the calling test.
  void stop_message() {
    tusumsg_cmn_t m{};
    tulo_msg_set_tulomsg_cmn(&m, TUMSGID_CTR_SELF_FIN, 0xFFFF, 0xFF, 0xFF);
    ASSERT_EQ(tulo_msg_api_send2(main_, tulo_base, TUMSGID_CTR_SELF_FIN, &m, sizeof m), 1);
  }

  DblogCapture cap_{DBLOG_DEBUG};
  Recorder rec_;
  testsupport::leftover_check before_;
  tulo_msg_cmn_t* cmn_ = nullptr;
  tulo_msg_api_t* main_ = nullptr;
  tulo_ctr_config_t cfg_{};
};

TEST_F(Ctr, StartsAndStopsWithoutComponents) {
  uint32_t tid = 0;
  ASSERT_EQ(tulo_ctr_start(&cfg_, &tid), 1);
  ASSERT_NE(cfg_.thread, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_NE(tid, tulo_gettid());
  EXPECT_EQ(test_thread_count(), before_.threads + 1);
  EXPECT_TRUE(cap_.has("tulo_ctr thread start. tid " + std::to_string(tid)));
  // The descriptor in the line is that of task tulo_base, which shows that the controller listens
  // on its own message socket.
  EXPECT_TRUE(cap_.has("tulo_ctr_evq_register_msgrecv: Event queue msgsock_fd fd " +
                       std::to_string(cmn_->fd[tulo_base].load())));
  EXPECT_EQ(tulo_ctr_fin(main_, tulo_base, cfg_.thread), 1);
}

TEST_F(Ctr, ComponentsStartAndFinishInOrderOnCopiesOfTheirParameters) {
  CompPrm a = prm(1, "a"), b = prm(1, "b"), c = prm(1, "c");
  add(1, &a);
  add(2, &b);
  add(3, &c);
  ASSERT_EQ(tulo_ctr_start(&cfg_, nullptr), 1);
  EXPECT_THAT(rec_.get(), ElementsAre("init1", "init2", "init3")) << "every init ran before the start returned";
  snprintf(b.tag, sizeof b.tag, "gone");  // the caller's record may change or go
  EXPECT_EQ(tulo_ctr_fin(main_, tulo_base, cfg_.thread), 1);
  // Components finish in the order they were started, not in reverse. The fin of the second
  // reports "b" although the caller's tag was changed after the start.
  EXPECT_THAT(rec_.get(), ElementsAre("init1", "init2", "init3", "fin1:a", "fin2:b", "fin3:c"));
}

TEST_F(Ctr, FailingComponentFailsTheStartAndFinishesTheOnesBefore) {
  const uint16_t media[] = {tulo_media_word(TULO_MEDIA_VIDEO, 0)};
  ASSERT_EQ(tulo_shm_init(&cfg_.shm, 0x301, media, 1), 1);  // taken over: ASan sees it freed
  // The second init is recorded and then fails. Its own fin is not called, the third component is
  // never started, and the first is finished.
  CompPrm a = prm(1, "a"), b = prm(-1, "b"), c = prm(1, "c");
  add(1, &a);
  add(2, &b);
  add(3, &c);
  // A value other than 0, so the expectation below shows that a failed start clears the id.
  uint32_t tid = 7;
  EXPECT_EQ(tulo_ctr_start(&cfg_, &tid), -1);
  EXPECT_EQ(cfg_.thread, nullptr);
  EXPECT_EQ(tid, 0u);
  EXPECT_THAT(rec_.get(), ElementsAre("init1", "init2", "fin1:a"));
  EXPECT_TRUE(cap_.has("tulo_ctr_init_components: fail to init component:idx:1 comp_id:2"));
}

TEST_F(Ctr, ComponentCountOutsideTheRangeEndsTheThread) {
  struct Case {
    int32_t num;
    const char* line;
  };
  for (const Case& c : {Case{11, "tulo_ctr_set_param: p_ctr_config->comp_num:11 > MAX"},
                        Case{-1, "tulo_ctr_set_param: p_ctr_config->comp_num:-1 < 0"}}) {
    // A copy per row, so the invalid count does not stay in the fixture's configuration.
    tulo_ctr_config_t cfg = cfg_;
    cfg.comp_num = c.num;
    EXPECT_EQ(tulo_ctr_start(&cfg, nullptr), -1) << c.num;
    EXPECT_TRUE(cap_.has(c.line)) << c.line;
  }
}

TEST_F(Ctr, StartThatTimesOutIsStoppedAndJoined) {
  CompPrm a = prm(1, "a");
  a.wait = &cap_;  // init moves the clock past the bound and waits for the starter to give up
  add(1, &a);
  EXPECT_EQ(tulo_ctr_start(&cfg_, nullptr), -1);
  // Null means the starter has already joined the late thread, so the caller has nothing left to
  // stop. The recorder can therefore be compared right away below.
  EXPECT_EQ(cfg_.thread, nullptr);
  EXPECT_EQ(cap_.count("TU_CTR|4|tu_t: Connection timed out. timeout_ms " + std::to_string(TULO_CTR_START_TIMEOUT_MS)),
            1u);
  EXPECT_THAT(rec_.get(), ElementsAre("init1", "fin1:a")) << "the started component is finished";
}

TEST_F(Ctr, StopMessageFinishesTheComponentsOnce) {
  CompPrm a = prm(1, "a");
  add(1, &a);
  ASSERT_EQ(tulo_ctr_start(&cfg_, nullptr), 1);
  stop_message();
  stop_message();  // the second is never read
  ASSERT_TRUE(rec_.wait_for("fin1:a"));
  // The stop message sent here finds no reader any more, yet it can still be queued, so the call
  // succeeds and joins the ended thread.
  EXPECT_EQ(tulo_ctr_fin(main_, tulo_base, cfg_.thread), 1);  // the thread has ended: only the join is left
  EXPECT_THAT(rec_.get(), ElementsAre("init1", "fin1:a"));
}

TEST_F(Ctr, FinWithoutAStopMessageStillEndsTheThread) {
  struct Case {
    const char* what;
    bool null_endpoint;
    // Sending to task 13 fails because no endpoint was made for it; the other row fails for want
    // of a sender.
    uint32_t task;
  };
  for (const Case& c : {Case{"no such task", false, 13}, Case{"no endpoint", true, tulo_base}}) {
    SCOPED_TRACE(c.what);
    // Cleared without the mutex, which is possible because no controller thread runs between the
    // rows.
    rec_.calls.clear();
    tulo_ctr_config_t cfg = cfg_;
    CompPrm a = prm(1, "a");
    cfg.comp[0] = component(1, &a);
    cfg.comp_num = 1;
    ASSERT_EQ(tulo_ctr_start(&cfg, nullptr), 1);
    // The return value reports the failed message, not a failed stop: the flag ends the loop, and
    // the thread is joined with its component finished.
    EXPECT_EQ(tulo_ctr_fin(c.null_endpoint ? nullptr : main_, c.task, cfg.thread), -1);
    EXPECT_THAT(rec_.get(), ElementsAre("init1", "fin1:a"));
    EXPECT_TRUE(cap_.has("tulo_ctr_fin: stop message not sent (-1) -> stop flag"));
    EXPECT_EQ(test_wait_thread_count(before_.threads), before_.threads);
  }
}

TEST_F(Ctr, InlineControllerRunsOnTheCallingThread) {
  // Has to come from the C heap, since the inline controller releases it with its body. It must
  // not be touched after the start.
  auto* cfg = static_cast<tulo_ctr_config_t*>(calloc(1, sizeof(tulo_ctr_config_t)));
  *cfg = cfg_;
  cfg->run_inline = 1;
  CompPrm a = prm(1, "a");
  cfg->comp[0] = component(1, &a);
  cfg->comp_num = 1;
  std::atomic<int32_t> result{0};
  // An inline start returns only when the controller has stopped, so it needs a thread of its own
  // while the test sends the stop message.
  std::thread host([&] { result = tulo_ctr_start(cfg, nullptr); });  // the body frees cfg
  ASSERT_TRUE(rec_.wait_for("init1"));
  stop_message();
  host.join();
  // The join comes first, so the result of the whole run is there to read.
  EXPECT_EQ(result.load(), 1);
  EXPECT_THAT(rec_.get(), ElementsAre("init1", "fin1:a"));
}

TEST_F(Ctr, StopCallbackRefusesAForeignModule) {
  tulo_ev_obj_t ev{};
  int x = 0;
  tulo_obj_t module{&x, sizeof x};
  tulo_obj_t none{nullptr, 0};
  tulo_ev_set_event(&ev, tulo_ctr_self_fin_callback, &module, &none);
  // The module is an int of 4 bytes. The callback compares the size before it treats the pointer
  // as a controller context.
  EXPECT_EQ(tulo_ev_dispatch(&ev), -1);
  EXPECT_TRUE(cap_.has("tulo_ctr_self_fin_callback: invalid module_size 4 " + std::to_string(sizeof(tulo_ctr_ctx_t))));
}

// ---- the runtime end to end ----
//
// The test is the main task (task 0): it makes the messaging and the packet
// rings, starts the controller with a component that reads video packet
// lists, and starts the test encoder task. A host thread pushes one frame;
// the frame goes CODED_DATA -> ring write -> 40-byte notice -> copy-mode read
// on the controller, and the host thread's semaphore returns.

constexpr uint32_t TEST_MSGID_LIST_READ = 0x2F001;  // component -> main: one list read

struct Reader {
  // The same rings the encoder task writes to. The controller owns them once it is started; the
  // reader just uses them.
  tulo_obj_t shm;
  // Written on tuCtrM, read after the join.
  std::vector<uint8_t> payload;
  std::vector<uint16_t> seqs;
  uint32_t lists = 0;
  uint32_t bad = 0;
  uint32_t tid = 0;
  pktbuflist_t* list = nullptr;
  tulo_msg_api_t* api = nullptr;  // the controller's endpoint, for the reports
  tulo_ev_cidlist_t cids{};
};

int32_t reader_on_list(tulo_obj_t* arg, tulo_obj_t* prms) {
  auto* r = static_cast<Reader*>(arg->ptr);
  auto* info = static_cast<tulo_msg_info_t*>(prms->ptr);
  r->tid = tulo_gettid();
  tulo_pktlist_msg_t note;
  // The notice has to have the exact size and come from the first video encoder task. Anything
  // else counts as bad and is not copied.
  if (info->size != sizeof note || info->src_task_id != tulo_1e) {
    r->bad++;
    return -1;
  }
  memcpy(&note, info->data, sizeof note);
  uint8_t** bufs;
  uint32_t* lens;
  // Points bufs and lens at the buffers of the list itself, so the packets are copied out of the
  // ring and remain valid when the writer goes on.
  pktbuflist_set_copy_mode(r->list, &bufs, &lens);
  // The packet count comes from the message and decides how many buffers are filled, so its range
  // is tested first; the short-circuit keeps a bad count away from the read.
  if (note.pktnum < 1 || note.pktnum > static_cast<uint32_t>(SHMBUF_MAX_PKTNUM) ||
      tulo_shm_read_pktlist(&r->shm, 0, note.cmn.media_index, note.cmn.stream_id, 0, note.offset, bufs, lens,
                            static_cast<int32_t>(note.pktnum), PKTBUFLIST_BUF_SIZE, note.read_arg) != 1) {
    r->bad++;
    return -1;
  }
  for (uint32_t i = 0; i < note.pktnum; i++) {
    uint8_t *ext, *payload;
    uint16_t seq;
    uint32_t m, ts, ssrc;
    // A packet that fails either check is counted and skipped while the rest of the list is still
    // examined, so one fault does not hide others.
    if (rtppkt_check(bufs[i], static_cast<int32_t>(lens[i]), &ext, &payload) != 105 ||
        rtphdr_parse(bufs[i], static_cast<int32_t>(lens[i]), &seq, &m, &ts, &ssrc) != 1) {
      r->bad++;
      continue;
    }
    r->seqs.push_back(seq);
    // Appends from the end of the RTP header to the end of the packet, in arrival order, which
    // lets the test compare the whole frame at once.
    r->payload.insert(r->payload.end(), payload, bufs[i] + lens[i]);
  }
  r->lists++;
  return 1;
}

int32_t reader_on_list_and_report(tulo_obj_t* arg, tulo_obj_t* prms) {
  int32_t res = reader_on_list(arg, prms);
  auto* r = static_cast<Reader*>(arg->ptr);
  // Reports even when the read failed. The count has then not grown, so the main task sees the
  // wrong number instead of waiting for a message that never comes.
  EXPECT_EQ(tulo_msg_api_send2(r->api, kiv_cnf, TEST_MSGID_LIST_READ, &r->lists, sizeof r->lists), 1);
  return res;
}

int32_t reader_init(tulo_ev_obj_t* ev) {
  auto* ent = static_cast<tulo_ctr_comp_ent_t*>(ev->module.ptr);
  // The parameter is a pointer to the Reader, not the Reader. The controller copies parameters,
  // and with a copied Reader the test would look at an object that nobody fills.
  Reader* r = *static_cast<Reader**>(ev->prms.ptr);
  tulo_ctr_ctx_t* ctx = ent->ctx;
  r->list = pktbuflist_init();
  tulo_msg_api_ev mev{};
  tulo_obj_t arg{r, sizeof *r};
  tulo_obj_t none{nullptr, 0};
  if (r->list == nullptr ||
      tulo_msg_api_ev_norm_cb_set_event(ctx->pool, &mev, TUMSGID_CODTULO_VIDEO_PKTLIST, reader_on_list_and_report, &arg,
                                        &none, &r->cids) != 1 ||
      tulo_msg_api_register_callback_ev(ctx->msg_api, &mev, &r->cids) != 1)
    return -1;
  r->api = ctx->msg_api;
  ent->object = r;
  return 1;
}

int32_t reader_fin(tulo_ev_obj_t* ev) {
  auto* ent = static_cast<tulo_ctr_comp_ent_t*>(ev->module.ptr);
  auto* r = static_cast<Reader*>(ent->object);
  // The callback goes before the list is released; a notice handled in between would read into
  // freed buffers.
  EXPECT_EQ(tulo_msg_api_unregister_callback_ev(ent->ctx->msg_api, TUMSGID_CODTULO_VIDEO_PKTLIST), 1);
  pktbuflist_fin(r->list);
  r->list = nullptr;
  r->api = nullptr;
  return 1;
}

TEST_F(Ctr, PushedFrameReachesTheControllerThroughTheRing) {
  const uint16_t video0 = tulo_media_word(TULO_MEDIA_VIDEO, 0);
  const uint32_t shmid = 0x302;
  tulo_obj_t shm{nullptr, 0};
  ASSERT_EQ(tulo_shm_init(&shm, shmid, &video0, 1), 1);
  tusem_t* host_sem = nullptr;
  // Starts at 0, so the pushing thread blocks until the encoder task posts it.
  ASSERT_EQ(tusem_create(&host_sem, 0, 0), 1);

  Reader reader;
  reader.shm = shm;
  Reader* reader_ptr = &reader;
  tulo_ctr_comp_t comp{};
  comp.comp_id = 1;
  tulo_obj_t none{nullptr, 0};
  tulo_obj_t p{&reader_ptr, sizeof reader_ptr};
  tulo_ev_set_event(&comp.init, reader_init, &none, &p);
  tulo_ev_set_event(&comp.fin, reader_fin, &none, &none);
  cfg_.comp[0] = comp;
  cfg_.comp_num = 1;
  cfg_.shm = shm;
  cfg_.shmid = shmid;
  // The controller starts before the encoder task, so the list callback is registered by the time
  // the first notice can arrive.
  ASSERT_EQ(tulo_ctr_start(&cfg_, nullptr), 1);

  // The real encoder task of video media 0.
  rtpts_group_t group;
  enc_task_cnf_t ecnf{};
  test_enc_task_cnf(&ecnf, shmid, 0x11223344, &group, 1);
  const uint32_t enc_id = tulo_msg_api_get_enc_taskid(0);
  ASSERT_EQ(enc_task_init(&ecnf, 0, cmn_, &shm, nullptr), 1);
  test_rx_msg rx;
  // Waits for the init acknowledgement before the start command goes out. It also clears the main
  // task's queue, so the list reports are the next messages there.
  ASSERT_TRUE(test_msg_recv(main_, &rx));
  ASSERT_EQ(rx.id, TUMSGID_CODCNF_ACK_ENC_INIT);
  tulo_codec_ctl_msg_t start{};
  tulo_msg_set_tulomsg_cmn(&start.cmn, TUMSGID_CNFCOD_XXX_ENC_START, video0, 0xFF, 0);
  ASSERT_EQ(tulo_msg_api_send2(main_, enc_id, TUMSGID_CNFCOD_XXX_ENC_START, &start, sizeof start), 1);

  // One IDR unit of 100000 bytes: 75 FU-A fragments of up to 1348 bytes,
  // two lists (68 + 7).
  const std::vector<uint8_t> frame = test_h264_access_unit(AVC_NAL_IDR, 100000);
  std::vector<uint8_t> want;  // the fragments' payloads back to back
  // Skips the 4-byte start code, which is not sent in RTP.
  const uint8_t* nal = frame.data() + 4;
  // Starts at 1 because the FU headers replace the unit's own header byte. The other 99999 bytes
  // make 74 full fragments and a last one of 247.
  for (uint32_t off = 1, k = 0; off < 100000; off += 1348, k++) {
    const uint32_t n = std::min<uint32_t>(1348, 100000 - off);
    // The indicator keeps the upper three bits of the unit's header and puts the FU-A type in the
    // lower five. The original type moves to the second byte, with S on the first and E on the
    // last fragment.
    want.push_back(static_cast<uint8_t>((nal[0] & 0xE0) | AVC_NAL_FU_A));
    want.push_back(static_cast<uint8_t>((k == 0 ? AVC_FU_S : 0) | (off + n == 100000 ? AVC_FU_E : 0) | AVC_NAL_IDR));
    want.insert(want.end(), nal + off, nal + off + n);
  }
  std::atomic<bool> returned{false};
  std::atomic<int32_t> wait_result{0};
  std::thread host([&] {
    tulo_coded_data_msg_t m{};
    tulo_msg_set_tulomsg_cmn(&m.cmn, TUMSGID_CNFCOD_CODED_DATA, video0, 0xFF, 0);
    // The message carries the address and not the data, so frame has to stay alive and unchanged
    // until the semaphore returns.
    m.data = reinterpret_cast<uint64_t>(frame.data());
    m.size = static_cast<uint32_t>(frame.size());
    m.timestamp = 90000;
    // This is the address of the variable holding the handle, not the handle, so host_sem must
    // outlive the encoder's use of the message.
    m.sem_slot = reinterpret_cast<uint64_t>(&host_sem);
    tmv_get(&m.push_time);
    if (tulo_msg_api_send2(main_, enc_id, TUMSGID_CNFCOD_CODED_DATA, &m, sizeof m) != 1) return;
    wait_result = tusem_wait(host_sem, 0);  // blocks until the frame is packetized
    // Stored after wait_result, so a reader that sees true also finds the result in place.
    returned = true;
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!returned && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(returned.load()) << "the pushing thread's semaphore was never posted";
  if (!returned) {
    // Releases a thread that is still blocked, since the join below would otherwise hang the whole
    // test run.
    EXPECT_EQ(tusem_post_internal(host_sem), 1);
  }
  host.join();
  EXPECT_EQ(wait_result.load(), 1);

  // Receiving both reports here makes sure the two lists were read before the stop messages go
  // out. The counts 1 and 2 also show that neither read failed.
  for (uint32_t want = 1; want <= 2; want++) {
    ASSERT_TRUE(test_msg_recv(main_, &rx));
    ASSERT_EQ(rx.id, TEST_MSGID_LIST_READ);
    uint32_t n;
    ASSERT_EQ(rx.pl.size(), sizeof n);
    memcpy(&n, rx.pl.data(), sizeof n);
    EXPECT_EQ(n, want);
  }

  // Stop in the library's order: encoder tasks first, then the controller.
  tulo_codec_ctl_msg_t fin{};
  tulo_msg_set_tulomsg_cmn(&fin.cmn, TUMSGID_CNFCOD_XXX_ENC_FIN, video0, 0xFF, 0);
  ASSERT_EQ(tulo_msg_api_send2(main_, enc_id, TUMSGID_CNFCOD_XXX_ENC_FIN, &fin, sizeof fin), 1);
  // The encoder task writes into rings that the controller releases when it ends, so the join has
  // to come before the controller's fin.
  enc_task_join(&ecnf);
  // Tried after the join, when the encoder can no longer post. A second post during the frame
  // would have left a count to take.
  EXPECT_EQ(tusem_wait(host_sem, TUSEM_TRY), -3) << "posted once only";
  EXPECT_EQ(tulo_ctr_fin(main_, tulo_base, cfg_.thread), 1);
  tusem_close(&host_sem);

  EXPECT_EQ(reader.bad, 0u);
  EXPECT_EQ(reader.lists, 2u);
  EXPECT_NE(reader.tid, 0u);
  EXPECT_NE(reader.tid, tulo_gettid()) << "lists are read on the controller thread";
  EXPECT_TRUE(reader.payload == want) << "the frame arrives whole and in order";
  ASSERT_EQ(reader.seqs.size(), 75u);
  // Compares with the first number received and cuts the sum to 16 bits, so a run that passes
  // 65535 still counts as consecutive.
  for (size_t i = 0; i < reader.seqs.size(); i++) EXPECT_EQ(reader.seqs[i], static_cast<uint16_t>(reader.seqs[0] + i));
  EXPECT_EQ(reader.list, nullptr) << "the component's fin ran";
}

}  // namespace
