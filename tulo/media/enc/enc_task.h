// Encoder task tuEncT: one thread per sending media, task id media index + 5.
// It takes each frame the host pushed (a message pointing into the media's
// frame copy), stamps its RTP timestamp, has the packetizer write its packets
// into the media's packet ring with a notice to the base task, and then posts
// the pushing thread's semaphore. It answers the base task's requests for a
// (codec counter, RTP timestamp) pair, takes SSRC and packet-size changes,
// and acknowledges its start and stop to the main task. In the dummy-packet
// test mode it makes placeholder frames on its frame-interval timer instead.
// Log tags ENC_A / ENC_V / ENC_F (the task's name) and ENC.
//
// Threads: the task record belongs to its thread, which frees it at exit.
// Shared with other threads: the RTP-timestamp group (under its mutex), the
// host's frame copy (not touched by the host until the semaphore post) and
// the semaphore itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "tulo/control/tulo_cnf.h"
#include "tulo/control/tulo_codec_if.h"
#include "tulo/media/enc/codec_cnt.h"
#include "tulo/media/enc/packetizer.h"
#include "tulo/media/enc/push_pace.h"
#include "tulo/media/enc/rtpts_group.h"
#include "tulo/rtp/tulo_rtp_ts.h"
#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_msg.h"
#include "tulo/runtime/tulo_msg_api.h"
#include "tulo_common_lin.h"

// Codec tables, indexed by codec id.
constexpr int32_t ENC_CODEC_NUM = 28;
constexpr int32_t ENC_CODEC_AAC_NOHOOK = 25;  // audio codec without encoder hooks
// RTP clock rate in Hz; 0 outside the table.
[[nodiscard]] uint32_t enc_codec_clock_rate(int32_t codec_id);
// RTP payload type; -1 outside the table.
[[nodiscard]] int32_t enc_codec_payload_type(int32_t codec_id);

constexpr uint32_t ENC_MEDIA_LIST_MAX = TULO_MEDIA_NUM;
constexpr int32_t ENC_IDLE_WAIT_MS = 1000;  // dummy mode outside the encoding state

struct enc_task_thread_t;  // the running thread, joined by enc_task_join

struct dblog_handler_t;

// Per-media encoder configuration, written by the codec initiation inside
// the library context before the task starts; the task works on a copy and
// writes only enc_thread here.
struct enc_task_cnf_t {
  int32_t codec_id;      // 11 AAC, 19 H.264, 21 FECC
  uint32_t stream_id;    // u8: stream id of the notices
  uint32_t ssrc;         // random at creation, replaced by SET_SSRC
  int32_t frame_interval_us;  // dummy-mode tick and frame budget
  int32_t enc_rate_bps;  // initial rate (dummy mode)
  uint32_t width;        // not used by the task
  uint32_t height;
  int32_t skip_count;    // frame thinning: the last skip_count of every
  int32_t skip_period;   // skip_period frames are dropped; 0 off
  float rate_factor;     // payload share of the rate (dummy budget)
  uint32_t shmid;
  enc_task_thread_t* enc_thread;  // written by enc_task_init
  void* dec_thread;      // always null: the library has no decoder task
  int32_t external_ts;   // 1: rtp_ts holds a started generator image
  tulo_rtp_ts_t rtp_ts;
  uint32_t video_value;  // replaced by SET_VIDEO_VALUE; not used
  uint32_t enc_link_prm[8];  // carried for the encoder; not used by the task
  uint32_t enc_prm_d;        // likewise
  uint8_t media_index;
  uint8_t media_type;    // TULO_MEDIA_AUDIO, _VIDEO, _FECC
  int32_t dummy_mode;    // 1: placeholder packets of the test mode
  uint8_t n_media;
  tulo_media_pair_t media_list[ENC_MEDIA_LIST_MAX];  // the instance's media, in media order
  tulo_dblog_cnf_t dblog_cnf;  // the configuration's record or its defaults; not used by the task
  void* usr_cb_fn;        // not used by the task
  void* usr_cb_ctx;
  codec_cnt_t* codec_cnt_snd;
  codec_cnt_t* codec_cnt_rcv;
  rtpts_group_t* group;   // the media's RTP-timestamp group
  uint32_t n_dst;         // the start-channel record's destination count
  dblog_handler_t* dblog;  // the thread registers with it
  uint32_t bonding;
  uint32_t bl_enc_flag;   // the configuration's flag; not used by the task
  uint32_t* dec_map;      // handed to tulo_msg_api_init
  // The pushing thread's result word for its frames, stored before each
  // frame's semaphore post: 1 when the frame's packets went out (or the
  // thinning or IDR-only rule dropped it), -1 when nothing of it was sent.
  // Null: not reported.
  std::atomic<int32_t>* push_result;
};

enum : int32_t {
  ENC_STATE_ENDED = 0,
  ENC_STATE_READY = 1,    // initialised, or stopped
  ENC_STATE_STARTED = 2,  // frames are packetized
};

// The task record, owned by the task thread.
struct enc_task_t {
  uint32_t media_index;
  enc_task_cnf_t cnf;          // the task's copy
  packetizer_cnf_t pktz_cnf;   // what the packetizer reads of it
  char name[10];               // "ENC_A", "ENC_V", "ENC_F"
  int32_t state;
  packetizer_t* pktz;
  tulo_msg_api_t* api;
  tulo_msg_cmn_t* cmn;
  tulo_obj_t shm;              // the media's packet-ring object
  int32_t fd;
  // The frame being handled; forgotten when its semaphore is posted.
  const uint8_t* frame;
  uint32_t frame_size;
  uint32_t frame_bytes;
  uint32_t frame_ts;
  int32_t enc_rate_bps;
  int32_t missed_ticks;
  tmv next_tick;
  tmv tmv_calc;      // group base plus the distance of the latest frame
  tmv tmv_capture;   // capture time of the latest frame
  tmv tmv_frame;     // frame time handed to the packetizer
  tmv tmv_dist;      // distance of the latest frame from the group base
  tmv ntp_prev;      // last counter time of a reply
  packetizer_rtp_t rtp;  // header state shared with the packetizer
  tulo_rtp_ts_t* gen;
  uint32_t fec_marking;
  int32_t external_ts;
  int32_t only_idr;
  int32_t ts_base_set;
  int32_t delayed_ack;
  uint8_t delayed_ack_stream;
  uint32_t skip_k;   // encode steps in the started state, for thinning
  push_pace_t pace;  // pushed frames against their stream's time and the send path's backlog
  const std::atomic<int32_t>* stop;  // the thread handle's stop flag
  int32_t stop_fd = -1;              // readable once stop is set
};

// Creates the task of one sending media and starts its thread. The caller
// keeps cnf unchanged while the task runs (the thread handle is written into
// it) and later ends the task with ENC_FIN and enc_task_join. 1, or -1.
[[nodiscard]] int32_t enc_task_init(enc_task_cnf_t* cnf, uint32_t fec_marking, tulo_msg_cmn_t* cmn,
                                    const tulo_obj_t* shm, uint32_t* thread_id_out);
// Joins the task's thread and releases the handle; nothing for a task that
// was never started. 1, or -1 for a null cnf.
int32_t enc_task_join(enc_task_cnf_t* cnf);
// Tells a running task to end as ENC_FIN would, for a finish message that
// could not be delivered: sets the stop flag and wakes the task's wait. 1,
// or -1 for a null cnf or a task that was never started.
int32_t enc_task_stop(enc_task_cnf_t* cnf);
// Thread body.
void enc_task_loop(enc_task_t* t);
// Answer to a counter request: the 0x10005 reply, or, before the group has
// its first frame, a reply owed until then.
void enc_snd_cnt_rtpts(enc_task_t* t, uint8_t stream_id);

// Dummy-mode timer: a time-out at `now` moves next_tick on by one interval
// and then past now, counting the intervals skipped over (one time-out
// makes one frame however late it is). Returns the ticks skipped.
int32_t enc_task_dummy_tick(tmv* next_tick, const tmv* now, int32_t interval_us);
