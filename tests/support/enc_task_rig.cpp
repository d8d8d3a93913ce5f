/*
 * Drives a real encoder task from the test thread, which acts as its main task, base task and
 * frame source. SetUp builds the message endpoints, shared rings, semaphore and packet list; start
 * launches the thread and checks its acknowledgement. Frames then go in by message, and the task
 * posts the semaphore when it lets go of one. A started task has to be finished and joined before
 * the objects it uses are torn down.
 */
#include "support/enc_task_rig.h"

#include <chrono>
#include <thread>

#include "support/fds.h"
#include "support/msg_fixture.h"

namespace {
constexpr uint16_t kVideo0 = tulo_media_word(TULO_MEDIA_VIDEO, 0);
constexpr uint16_t kAudio1 = tulo_media_word(TULO_MEDIA_AUDIO, 1);
}  // namespace

bool test_msg_recv(tulo_msg_api_t* api, test_rx_msg* m) {
  if (!test_wait_readable(tulo_msg_api_get_fd(api), 10000)) return false;
  alignas(8) uint8_t buf[TULO_MSG_BUF_SIZE];
  uint32_t d, size;
  uint8_t* p;
  if (tulo_msg_api_recv_parse(api, buf, sizeof buf, &m->id, &m->src, &d, &p, &size) != 1) return false;
  // Copied out because buf ends with this call.
  m->pl.assign(p, p + size);
  return true;
}

void test_enc_task_cnf(enc_task_cnf_t* cnf, uint32_t shmid, uint32_t ssrc, rtpts_group_t* group, uint8_t n_media) {
  cnf->codec_id = TULO_CODEC_H264;
  cnf->ssrc = ssrc;
  cnf->frame_interval_us = 33333;
  cnf->shmid = shmid;
  cnf->media_index = 0;
  cnf->media_type = TULO_MEDIA_VIDEO;
  cnf->n_media = n_media;
  cnf->media_list[0] = {0, TULO_MEDIA_VIDEO};
  // The audio entry is filled only when n_media counts it. Fields not named in this function keep
  // the caller's values.
  if (n_media > 1) cnf->media_list[1] = {1, TULO_MEDIA_AUDIO};
  cnf->group = group;
}

void EncTaskRig::SetUp() {
  cmn_ = test_msg_cmn_new();
  ASSERT_NE(cmn_, nullptr);
  ASSERT_EQ(tulo_msg_api_init(kiv_cnf, nullptr, &main_, cmn_, nullptr), 1);
  ASSERT_EQ(tulo_msg_api_init(tulo_base, nullptr, &base_, cmn_, nullptr), 1);
  const uint16_t media[] = {kVideo0, kAudio1};
  ASSERT_EQ(tulo_shm_init(&shm_, shmid_, media, 2), 1);
  ASSERT_EQ(tusem_create(&sem_, 0, 0), 1);
  list_ = pktbuflist_init();
  ASSERT_NE(list_, nullptr);
  test_enc_task_cnf(&cnf_, shmid_, ssrc_, &group_, 2);
}

void EncTaskRig::TearDown() {
  // The task still uses the rings and messaging, so it has to end first. The endpoints likewise go
  // before the common record they were opened on.
  if (running_) fin();
  tulo_clock_test_reset();
  pktbuflist_fin(list_);
  tusem_close(&sem_);
  // A failed ASSERT ends SetUp early while TearDown still runs, so these members can be null.
  if (shm_.ptr != nullptr) tulo_shm_fin(&shm_);
  if (base_ != nullptr) tulo_msg_api_fin(base_);
  if (main_ != nullptr) tulo_msg_api_fin(main_);
  tulo_msg_cmn_fin(cmn_);
}

void EncTaskRig::start() {
  uint32_t tid = 0;
  ASSERT_EQ(enc_task_init(&cnf_, 0, cmn_, &shm_, &tid), 1);
  // Set before the checks below: a failing ASSERT leaves this function, and TearDown must still
  // know that there is a thread to stop.
  running_ = true;
  EXPECT_NE(tid, 0u);
  test_rx_msg m;
  ASSERT_TRUE(recv(main_, &m));
  ASSERT_EQ(m.id, TUMSGID_CODCNF_ACK_ENC_INIT);
  ASSERT_EQ(m.src, 5u);
  ASSERT_EQ(m.pl.size(), sizeof(tulo_codec_ctl_msg_t));
  auto ack = m.as<tulo_codec_ctl_msg_t>();
  EXPECT_EQ(ack.cmn.media_index, 0);
  EXPECT_EQ(ack.cmn.media_type, TULO_MEDIA_VIDEO);
  EXPECT_EQ(ack.cmn.conn_id, 0xFF);
  EXPECT_EQ(ack.cmn.stream_id, cnf_.stream_id);
}

void EncTaskRig::join() {
  EXPECT_EQ(enc_task_join(&cnf_), 1);
  EXPECT_EQ(cnf_.enc_thread, nullptr);
  running_ = false;
}

bool EncTaskRig::quiet(tulo_msg_api_t* api) { return !test_wait_readable(tulo_msg_api_get_fd(api), 0); }

void EncTaskRig::ctl(uint32_t msgid, uint32_t reason) {
  tulo_codec_ctl_msg_t m{};
  tulo_msg_set_tulomsg_cmn(&m.cmn, msgid, kVideo0, 0xFF, 0);
  m.stop_reason = reason;
  send(main_, msgid, &m, sizeof m);
}

tulo_coded_data_msg_t EncTaskRig::frame_msg(const std::vector<uint8_t>& f, uint32_t ts, tusem_t** slot, tmv push) {
  tulo_coded_data_msg_t m{};
  tulo_msg_set_tulomsg_cmn(&m.cmn, TUMSGID_CNFCOD_CODED_DATA, kVideo0, 0xFF, 0);
  // The message carries the frame's address, not its bytes.
  m.data = reinterpret_cast<uint64_t>(f.data());
  m.size = static_cast<uint32_t>(f.size());
  m.timestamp = ts;
  // This is the address of the variable holding the semaphore pointer, so that variable must
  // outlive the message too.
  m.sem_slot = reinterpret_cast<uint64_t>(slot);
  m.push_time = push;
  return m;
}

void EncTaskRig::push(const std::vector<uint8_t>& f, uint32_t ts, tmv at) {
  auto m = frame_msg(f, ts, &sem_, at);
  send(main_, TUMSGID_CNFCOD_CODED_DATA, &m, sizeof m);
}

bool EncTaskRig::released(tusem_t* s) {
  if (s == nullptr) s = sem_;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A successful try uses up one post, so two pushed frames need two calls. The 10 s limit only
  // keeps a missing post from hanging the test.
  while (tusem_wait(s, TUSEM_TRY) != 1) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}
