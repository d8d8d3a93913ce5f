// Packetizer of an encoder task: asks the codec packetizer (H.264, AAC, or
// the dummy packetizer of the test mode) for one payload at a time, puts
// the RTP header in front, and hands the packets in batches of at most 68
// to the media's packet ring, each batch followed by a packet-list notice to
// the session task. Log tags PKTZ and DUMMY_RTP.
//
// Threads: one packetizer per encoder task, used by that thread only. The
// placeholder pattern is shared by every packetizer of the process; each
// creation writes the same values into it.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_msg_api.h"
#include "tulo_common_lin.h"

constexpr uint32_t PKTZ_BUF_NUM = 400;
constexpr uint32_t PKTZ_BUF_SIZE = 1500;
constexpr uint32_t PKTZ_BATCH_MAX = 68;  // below the ring's 100 packets per list
// A frame goes into the packet ring only when the ring has room for all of
// it (its later batches then never wait for the reader, whom the link may
// hold back). A frame of more packets than the ring holds at all goes in
// as the reader makes room: once its first batches went in, it waits at
// most this long in all (on the engine's clock) for the ring to take the
// rest: without them the batches sent are of no use to a decoder.
constexpr uint32_t PKTZ_ROOM_WAIT_MS = 1000;
constexpr uint32_t PKTZ_FEC_ROOM = 16;   // FEC extension in front of a marked original
constexpr int32_t PKTZ_DUMMY_PKTSIZE = 1350;

// What the packetizer reads of its encoder task's configuration, at each
// use (the task updates the SSRC here when the session changes it).
struct packetizer_cnf_t {
  int32_t codec_id;  // TULO_CODEC_AAC, TULO_CODEC_H264
  uint8_t media_index;
  uint8_t media_type;  // TULO_MEDIA_AUDIO, _VIDEO, _FECC
  uint8_t stream_id;   // of the packet-list notices
  uint32_t ssrc;
  int32_t dummy_mode;  // 1: placeholder packets of the test mode, whatever the codec
};

// RTP header state of the encoder task: the packetizer reads the header
// size, payload type and timestamp, and moves seq on by one per packet.
struct packetizer_rtp_t {
  uint8_t* tmpl;      // header template of the task (not read here)
  uint32_t hdr_size;  // 12
  uint8_t pt;
  uint16_t seq;  // next sequence number
  uint32_t ts;   // timestamp of the current frame
};

// Operations of a codec packetizer, in slot order; each takes the codec
// state first. An empty slot is null and skipped.
struct packetizer_ops_t {
  // 0: next payload into out; its length, 0 nothing more, negative error.
  int32_t (*get_packet)(void* st, uint8_t* out, int32_t capacity, int32_t* last);
  // 1: takes a frame; negative when it is refused.
  int32_t (*set_frame)(void* st, const uint8_t* data, uint32_t size, int32_t only_idr, const tmv* frame_time);
  // 2: packet size for later frames; 0.
  int32_t (*set_pktsize)(void* st, int32_t size);
  // 3: the packet size.
  int32_t (*get_pktsize)(void* st);
  // 4: 1 when the frame holds an IDR slice.
  int32_t (*get_idr)(void* st);
  // 5: frees the state.
  void (*fin)(void* st);
  // 6: no fewer than the payloads of the frame set, each at most the packet
  // size; null when the codec does not plan a frame ahead.
  int32_t (*get_units)(void* st);
};

struct fec_prty_ctl_t;  // parity-count controller of FEC marking

struct packetizer_t {
  const packetizer_cnf_t* cnf;
  packetizer_rtp_t* rtp;
  tulo_obj_t shm;     // the media's packet-ring object
  void* audio_enc;    // the task's audio encoder handle (kept, not used)
  void* codec;        // codec packetizer state
  uint32_t fec_block_id;  // one per flushed batch
  fec_prty_ctl_t* prty_ctl;  // null: nothing creates a controller
  uint32_t fec_marking;
  tulo_msg_api_t* api;  // endpoint of the notices
  uint32_t sizes[PKTZ_BUF_NUM];
  uint8_t* bufs[PKTZ_BUF_NUM];  // slices of one allocation; bufs[0] is the allocation
  packetizer_ops_t ops;
};

// Dummy packetizer of the test mode: only a packet size.
struct dummy_pktz_t {
  int32_t pktsize;
};

// Null when an allocation fails or the codec has no packetizer (logged).
[[nodiscard]] packetizer_t* packetizer_init(const packetizer_cnf_t* cnf, void* audio_enc, void* shm_ptr,
                                            uint32_t shm_size, packetizer_rtp_t* rtp, tulo_msg_api_t* api,
                                            uint32_t fec_marking);
void packetizer_fin(packetizer_t* p);
// Packet size of message 0xF000F004; 0xFFFFFFFF means unchanged. 1.
int32_t packetizer_set_pktsize(packetizer_t* p, uint32_t size);
// 0 without a packetizer, codec state or slot.
[[nodiscard]] int32_t packetizer_get_pktsize(const packetizer_t* p);
// Packetizes one frame into the ring. 1 when its packets went out or the
// IDR-only rule dropped it; -1 when the frame was refused, a codec error cut
// it short, or a batch found no room in the ring (all logged; a lost batch
// gives its sequence numbers back, and the rest of the frame stays out).
[[nodiscard]] int32_t packetize(packetizer_t* p, const uint8_t* data, uint32_t size, int32_t only_idr,
                                const tmv* frame_time);
// Ring write and notice of the first count buffers. 1, or -1 when the batch
// was lost (nothing of it is left in the ring).
[[nodiscard]] int32_t packetizer_write_pktlist(packetizer_t* p, uint32_t count, uint32_t idr, const tmv* frame_time);
// The placeholder packets of one dummy-mode frame of budget bytes, RTP
// headers included. 1.
int32_t set_dummy_original_packet(packetizer_t* p, const uint8_t* frame, int32_t budget, int32_t only_idr,
                                  const tmv* frame_time);

// The process-wide placeholder pattern: byte k holds k mod 256.
[[nodiscard]] const uint8_t* packetizer_pattern();

[[nodiscard]] dummy_pktz_t* dummy_pktz_init(int32_t pktsize);
int32_t dummy_pktz_set_pktsize(dummy_pktz_t* st, int32_t size);
[[nodiscard]] int32_t dummy_pktz_get_pktsize(const dummy_pktz_t* st);
void dummy_pktz_fin(dummy_pktz_t* st);
