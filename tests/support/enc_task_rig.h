// The real encoder task of video media 0 over loopback messaging and the
// packet rings of video media 0 and audio media 1. The fixture plays the
// main task (task 0, also the pushing host thread) and the base task
// (task 3) that reads the lists and the replies.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tulo/control/tulo_msgid.h"
#include "tulo/media/enc/enc_task.h"
#include "tulo/runtime/pktbuflist.h"
#include "tulo/runtime/tulo_msg_api.h"
#include "tulo/runtime/tulo_shm.h"
#include "tulo/runtime/tusem.h"

// One received message.
struct test_rx_msg {
  uint32_t id = 0;
  uint32_t src = 0;
  std::vector<uint8_t> pl;
  // The payload as one record; a size other than the record's fails the test.
  template <typename T>
  T as() const {
    T v{};
    EXPECT_EQ(pl.size(), sizeof v) << std::hex << id;
    memcpy(&v, pl.data(), std::min(pl.size(), sizeof v));
    return v;
  }
};

// A message within a generous bound (a guard against a hang, not a
// time-out under test).
bool test_msg_recv(tulo_msg_api_t* api, test_rx_msg* m);

// The H.264 encoder task of video media 0 on ring shmid; with n_media 2 the
// instance also has audio media 1.
void test_enc_task_cnf(enc_task_cnf_t* cnf, uint32_t shmid, uint32_t ssrc, rtpts_group_t* group, uint8_t n_media);

class EncTaskRig : public ::testing::Test {
 protected:
  // shmid: the ring, distinct per test file (test programs run in parallel).
  EncTaskRig(uint32_t shmid, uint32_t ssrc) : shmid_(shmid), ssrc_(ssrc) {}
  void SetUp() override;
  void TearDown() override;

  // Starts the task and checks its one init acknowledgement.
  void start();
  // Waits for the task thread after ENC_FIN was sent.
  void join();
  void fin() {
    ctl(TUMSGID_CNFCOD_XXX_ENC_FIN);
    join();
  }

  bool recv(tulo_msg_api_t* api, test_rx_msg* m) { return test_msg_recv(api, m); }
  // Nothing queued; exact once the task has been joined, as a loopback
  // datagram is queued before its send returns.
  bool quiet(tulo_msg_api_t* api);

  void send(tulo_msg_api_t* from, uint32_t msgid, const void* p, uint32_t size) {
    ASSERT_EQ(tulo_msg_api_send2(from, 5, msgid, p, size), 1);
  }
  // A control message of the main task to video media 0.
  void ctl(uint32_t msgid, uint32_t reason = 0);
  tulo_coded_data_msg_t frame_msg(const std::vector<uint8_t>& f, uint32_t ts, tusem_t** slot, tmv push);
  // The frame must stay alive until it is released, as the host's copy does.
  void push(const std::vector<uint8_t>& f, uint32_t ts, tmv at = now());
  // The host thread's wait for its frame to be released.
  bool released(tusem_t* s = nullptr);
  bool not_posted(tusem_t* s = nullptr) { return tusem_wait(s == nullptr ? sem_ : s, TUSEM_TRY) == -3; }
  shmbuf_set_t* set() { return &static_cast<tulo_shm_t*>(shm_.ptr)->set; }
  static tmv now() {
    tmv t{};
    tmv_get(&t);
    return t;
  }

  const uint32_t shmid_;
  const uint32_t ssrc_;
  tulo_msg_cmn_t* cmn_ = nullptr;
  tulo_msg_api_t* main_ = nullptr;
  tulo_msg_api_t* base_ = nullptr;
  tulo_obj_t shm_{nullptr, 0};
  tusem_t* sem_ = nullptr;
  pktbuflist_t* list_ = nullptr;
  rtpts_group_t group_;
  enc_task_cnf_t cnf_{};
  bool running_ = false;
};
