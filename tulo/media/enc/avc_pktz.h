// H.264 RTP payloads (RFC 6184, non-interleaved): the packetizer that cuts
// one Annex-B access unit into single NAL unit, STAP-A and FU-A payloads,
// and the depacketizer that rebuilds an Annex-B access unit from them.
// Log tag AVC_RTP.
//
// Threads: a packetizer state belongs to one encoder task; a depacketizer
// state to its user. No locks.
#pragma once

#include <cstdint>
#include <memory>

#include "tulo/runtime/tmv.h"

constexpr int32_t AVC_PKTZ_UNIT_NUM = 1024;  // NAL units per access unit; first size of the unit table
// The unit table grows to what an access unit needs at the packet size in
// force, up to the units of an access unit of this many bytes (4K and 8K
// IDR pictures stay far below it); an access unit that needs more is
// refused whole.
constexpr int32_t AVC_PKTZ_FRAME_MAX = 16 * 1024 * 1024;
constexpr int32_t AVC_PKTZ_PKTSIZE_DEFAULT = 1350;
// Largest payload: a 1500-byte packet buffer less the RTP header and the
// room an FEC extension may take.
constexpr int32_t AVC_PKTZ_PKTSIZE_MAX = 1500 - 12 - 16;
// Smallest payload: an FU-A needs its two header bytes and one data byte.
constexpr int32_t AVC_PKTZ_PKTSIZE_MIN = 3;
constexpr uint8_t AVC_PKTZ_MODE_STAP = 2;  // mode bit: STAP-A aggregation on

constexpr uint8_t AVC_NAL_IDR = 5;
constexpr uint8_t AVC_NAL_SPS = 7;
constexpr uint8_t AVC_NAL_PPS = 8;
constexpr uint8_t AVC_NAL_AUD = 9;
constexpr uint8_t AVC_NAL_STAP_A = 24;
constexpr uint8_t AVC_NAL_FU_A = 28;
constexpr uint8_t AVC_FU_S = 0x80;
constexpr uint8_t AVC_FU_E = 0x40;

// One planned payload.
struct avc_unit_t {
  uint8_t fu_header;  // of a fragment; 0 for a middle fragment of a type-0 NAL unit
  uint8_t fragment;   // 1: a FU-A fragment; 0: a whole NAL unit
  int32_t offset;     // whole unit: its header byte; fragment: its first data byte
  int32_t length;     // bytes taken from the frame
  int32_t aggregate;  // 0 alone, 1 first unit of a STAP-A, 2 further unit of it
};

// A NAL unit of the access unit: header byte at offset, length bytes.
struct avc_nal_t {
  int32_t offset;
  int32_t length;
};

struct avc_pktz_t {
  void* ctx;  // set by avc_pktz_set_ctx, read by nothing
  const uint8_t* frame;  // the access unit, not copied
  int32_t frame_size;
  std::unique_ptr<avc_unit_t[]> units;
  std::unique_ptr<avc_nal_t[]> nals;
  int32_t unit_cap;  // entries of units; grows, never shrinks
  int32_t n_units;
  int32_t n_nals;
  int32_t cur;   // next unit to send
  int32_t last;  // last unit of the access unit
  int32_t max_index;  // entries of nals - 1
  int32_t pktsize;
  uint8_t fu_indicator;  // of the fragment series in progress
  uint8_t mode;
  int32_t idr;  // a type-5 NAL unit is in the access unit
};

// Position of the next 00 00 01 at or after `from` wholly inside data, or -1.
[[nodiscard]] int32_t avc_find_start_code(const uint8_t* data, int32_t size, int32_t from);

// Packetizer. count NAL units per access unit, and the first size of the
// unit table; null when an allocation fails.
[[nodiscard]] avc_pktz_t* avc_pktz_init(int32_t count, int32_t pktsize, uint8_t mode);
void avc_pktz_fin(avc_pktz_t* st);
// Splits and plans one access unit; 1, or -1 when it holds no NAL unit,
// more NAL units than count, or needs more payloads than the unit table can
// grow to: then nothing of it is sent. The bytes stay the caller's until
// the last packet was taken.
[[nodiscard]] int32_t avc_pktz_setframe(avc_pktz_t* st, const uint8_t* data, uint32_t size, int32_t only_idr,
                                        const tmv* frame_time);
// Writes the payload of the next unit into out: its length, 0 when no unit
// is planned, -1 when it does not fit capacity. *last = 1 for the access
// unit's final payload.
[[nodiscard]] int32_t avc_pktz_packet(avc_pktz_t* st, uint8_t* out, int32_t capacity, int32_t* last);
// Packet size for the next access unit, clamped to AVC_PKTZ_PKTSIZE_MIN..MAX;
// values below 1 are ignored. 0.
int32_t avc_pktz_set_pktsize(avc_pktz_t* st, int32_t size);
[[nodiscard]] int32_t avc_pktz_get_pktsize(const avc_pktz_t* st);
// Units planned for the access unit set last, until its last payload was
// taken (0 then, and without one): no fewer than its payloads (a STAP-A
// carries several units), each payload at most the packet size.
[[nodiscard]] int32_t avc_pktz_get_units(const avc_pktz_t* st);
[[nodiscard]] int32_t avc_pktz_get_idr(const avc_pktz_t* st);
uint8_t avc_pktz_set_mode(avc_pktz_t* st, uint8_t mode);
int32_t avc_pktz_set_ctx(avc_pktz_t* st, void* ctx);
// Drops the leading start code of each of the first n planned units: the
// zero bytes at its offset and the 01 after them. 0.
int32_t avc_strip_start_codes(avc_pktz_t* st, int32_t n, const uint8_t* data);

// Depacketizer.
struct avc_depkt_t {
  uint8_t in_fu;   // a FU-A series has started and not ended
  int32_t offset;  // bytes in the frame buffer
  int32_t idr;
  int32_t sps;
};

// Appends the NAL units of one payload (a single NAL unit of types 0-23, a
// STAP-A or a FU-A) to frame_buf, each behind 00 00 00 01.
// The new offset, or -1: other types, missing first fragment, a STAP-A
// length that runs past the payload (nothing written), or no room in the
// frame buffer (offset and series reset).
[[nodiscard]] int32_t avc_depkt(uint8_t* frame_buf, int32_t frame_buf_size, const uint8_t* payload, int32_t len,
                                avc_depkt_t* st);
int32_t avc_depkt_reset(avc_depkt_t* st);
int32_t avc_depkt_clear(avc_depkt_t* st);
// 1 when the access unit has both an IDR slice and an SPS.
[[nodiscard]] int32_t avc_depkt_chk_idr_sps(const avc_depkt_t* st);
