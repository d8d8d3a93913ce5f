// A session component for tests of the library start and stop. It runs on
// tuCtrM in place of the library's session, answers ACK_INIT,
// ACK_STARTCHANNEL and ACK_STOPCHANNEL as its behaviour says (or stays
// silent), reads and counts the packet lists of the encoder tasks, and
// records what it got. Each instance finds its own record by the
// configuration's shmid, so several instances can run in one process.
#pragma once

#include <atomic>
#include <cstdint>

#include "tulo/control/tulo_lib_main.h"

struct test_session_t {
  // Behaviour, set before the start.
  int32_t init_result = 1;      // of the component's init: -1 fails the controller start
  bool ack_init = true;         // send ACK_INIT
  int32_t ack_init_result = 1;
  bool ack_start = true;        // answer STARTCHANNEL
  int32_t start_result = 1;     // its result
  bool ack_stop = true;         // answer STOPCHANNEL
  // While set, the answer to a STOPCHANNEL waits (stop_held is 1 then; at
  // most 60 s); stop_ack_result is the result of its send.
  std::atomic<bool> hold_stop_ack{false};
  std::atomic<int32_t> stop_held{0};
  std::atomic<int32_t> stop_ack_result{0};
  int32_t noise_after_start_ack = 0;  // PKT_LOSS notices sent right behind ACK_STARTCHANNEL
  int64_t shift_on_silence_us = 0;  // moves the clock when a STARTCHANNEL stays unanswered
  // What the session saw (tuCtrM writes, the test reads).
  std::atomic<int32_t> inits{0};
  std::atomic<int32_t> fins{0};
  std::atomic<int32_t> startchannels{0};
  std::atomic<int32_t> stopchannels{0};
  std::atomic<int32_t> lists{0};    // packet lists read from the rings
  std::atomic<int32_t> packets{0};
  std::atomic<int32_t> bad{0};      // messages or lists the session had to refuse
  // The last control request (START_ARC, STOP_ARC, R_BUFTIME, PKTSIZE);
  // ctl_msgs is written last.
  std::atomic<uint32_t> ctl_msgid{0};
  std::atomic<uint32_t> ctl_media_word{0};
  std::atomic<uint32_t> ctl_cid{0};
  std::atomic<int32_t> ctl_value[2] = {0, 0};
  std::atomic<int32_t> ctl_msgs{0};
};

// Registers `s` for instances whose configuration carries `shmid` (not 0)
// until test_session_remove.
void test_session_add(uint32_t shmid, test_session_t* s);
void test_session_remove(uint32_t shmid);
// The component to hand to tulo_lib_main_start_ex.
tulo_session_comp_t test_session_comp();

// A sending configuration of the test: defaults, loopback peer, H.264 video
// media 0 (and AAC audio media 1 with n_media 2), no log file, a random
// messaging base, `shmid` for the rings and the session record.
void test_session_cnf(tulo_cnf_t* cnf, uint32_t shmid, uint8_t n_media = 1);

namespace testsupport {

// Ring ids distinct per process and per call: the process id above, a
// counter in base + (0..mask) below, so test files that use separate
// ranges cannot meet even where process ids share their low bits.
uint32_t next_shmid(uint32_t base = 0, uint32_t mask = 0xFF);

}  // namespace testsupport
