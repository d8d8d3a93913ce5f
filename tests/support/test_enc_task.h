// A stand-in encoder task for runtime tests: one thread per sending media
// speaking the encoder task's message protocol (init acknowledgement, start,
// stop with its reason, finish, coded frames with the host's semaphore) and
// writing each frame's packets into the media's packet ring with a notice
// to the base task. It packetizes by plain cutting: a 12-byte RTP header and
// up to payload_max bytes per packet, at most 68 packets per list, marker
// on the frame's last packet.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_msg.h"
#include "tulo/runtime/tulo_msg_api.h"
#include "tulo/runtime/tulo_shm.h"
#include "tulo/runtime/tusem.h"

// Message ids of the encoder-task protocol.
constexpr uint32_t TEST_MSGID_ENC_START = 0xF000F001;
constexpr uint32_t TEST_MSGID_ENC_STOP = 0xF000F002;
constexpr uint32_t TEST_MSGID_ENC_FIN = 0xF000F003;
constexpr uint32_t TEST_MSGID_CODED_DATA = 0xF000F015;
constexpr uint32_t TEST_MSGID_ACK_ENC_INIT = 0xF100F001;
constexpr uint32_t TEST_MSGID_ACK_ENC_STOP = 0xF100F003;
constexpr uint32_t TEST_MSGID_VIDEO_PKTLIST = 0x10001;
constexpr uint32_t TEST_MSGID_AUDIO_PKTLIST = 0x10002;
constexpr uint32_t TEST_MSGID_FECC_PKTLIST = 0x10003;

// Start, stop, finish and the two acknowledgements: cmn, then u32 words.
struct test_enc_ctl_msg_t {
  tusumsg_cmn_t cmn;
  uint32_t word1;
  uint32_t word2;  // stop reason in ENC_STOP and ACK_ENC_STOP
};
static_assert(sizeof(test_enc_ctl_msg_t) == 12);

// CODED_DATA: one pushed frame.
struct test_coded_data_msg_t {
  tusumsg_cmn_t cmn;
  uint32_t unused;
  uint64_t data;      // frame copy
  uint32_t size;
  uint32_t ts;
  uint64_t sem_slot;  // tusem_t** of the pushing host thread
  tmv push_time;
};
static_assert(sizeof(test_coded_data_msg_t) == 48);
static_assert(offsetof(test_coded_data_msg_t, data) == 8 && offsetof(test_coded_data_msg_t, sem_slot) == 24 &&
              offsetof(test_coded_data_msg_t, push_time) == 32);

constexpr uint32_t TEST_ENC_LIST_MAX = 68;
constexpr uint32_t TEST_ENC_PKT_MAX = 400;

struct test_enc_cnf_t {
  uint8_t media_index = 0;
  uint8_t media_type = TULO_MEDIA_VIDEO;
  uint8_t stream_id = 0;
  tulo_msg_cmn_t* cmn = nullptr;
  tulo_obj_t shm{nullptr, 0};  // the instance's packet-ring object
  uint32_t shmid = 0;
  uint32_t payload_max = 1200;
  uint32_t ssrc = 0x11223344;
  uint8_t pt = 96;
  uint16_t first_seq = 65530;  // close to the wrap
  // Task the notices go to; an id outside 0..12 makes every notice fail.
  uint32_t notice_dst = 3;
};

class TestEncTask {
 public:
  explicit TestEncTask(const test_enc_cnf_t& cnf) : cnf_(cnf) {}
  ~TestEncTask() { join(); }
  void start() { thread_ = std::thread([this] { loop(); }); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  uint32_t task_id() const { return 5u + cnf_.media_index; }

  // Written by the task thread; read by the test after join (or while
  // running, as plain counts).
  std::atomic<uint32_t> frames_packetized{0};
  std::atomic<uint32_t> lists_sent{0};
  std::atomic<uint32_t> lists_rolled_back{0};
  std::atomic<uint32_t> sem_posts{0};

 private:
  void loop();
  void packetize(tulo_msg_api_t* api, const uint8_t* frame, uint32_t size, uint32_t ts);
  bool send_list(tulo_msg_api_t* api, uint32_t first, uint32_t n, const uint32_t* sizes, uint32_t ts);

  test_enc_cnf_t cnf_;
  std::thread thread_;
  uint16_t seq_ = 0;
  uint8_t pkt_[TEST_ENC_PKT_MAX][1500] = {};
  uint8_t* ptrs_[TEST_ENC_PKT_MAX] = {};
};
