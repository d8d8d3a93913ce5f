// FEC channel glue: the media's send-side FEC by its mode qos[Q_FEC]
// (0 off; 1 audio copies; 2, 3 video FEC, 3 splitting large frames; 4, 5
// no encoder), made at media start and freed at media stop, the per-packet
// and per-frame hand-over to the encoder, the 1 ms flush, the 3 s channel
// state update, and the FEC header parser, printer and size the rest of
// the library uses. The entry points take their records by reference and
// return their results, in place of size-checked descriptors
// (docs/ARCHITECTURE.md, "Typed calls").
//
// An encoder slot (tulo_obj_t) of another size is logged (level 3, tag
// TU_RFEC_S) and treated as empty. All run on tuCtrM.
//
// Media start calls rtpchannel_fec_init third of the four QoS initialisers
// (after the shaper and ARQ, before ARC); media stop and the ARC switch-off
// call rtpchannel_fec_fin with the QoS stop record. A second link of the
// same media (bonding) takes the encoder found in the codec record's slot
// (media_qos_init_prm_t.fec_obj, which init fills when it creates one); the
// encoder is freed once, by its last user's fin.
//
// Locks: rtpchannel_fec_add_packet, _set_frame_pktnum, _flush,
// snd_fec_update_param and _fin must be called without the media's
// the send lock (the encoder's send lock comes before it, and in the plain mode
// add_packet waits for tuFecE, which sends under the send lock).
// rtpchannel_fec_reset takes no lock: the send path calls it holding
// the send lock.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"
#include "tulo_common_lin.h"

struct media_qos_fin_prm_t;
struct media_qos_init_prm_t;
struct tulo_media_t;
struct tulo_session_t;

constexpr uint32_t RTPCHANNEL_FEC_HDR_PLAIN = 16;
constexpr uint32_t RTPCHANNEL_FEC_HDR_MARTEN = 28;

// rtpchannel_fec_add_packet: one original of the media's stream.
struct rtpchannel_fec_add_prm_t {
  tulo_obj_t* enc;  // the media's FEC encoder descriptor {fec_enc_t*, size}
  uint32_t ssrc;    // the media's current SSRC
  uint8_t* pkt;
  int32_t size;
  void* frm_info;    // the frame time (const tmv*), handed to the send path
  uint32_t bl_fipic;  // the packet belongs to an IDR picture
};

// rtpchannel_fec_parse_hdr: the packet and the header fields wanted (each
// output may be null).
struct rtpchannel_fec_parse_prm_t {
  uint8_t* pkt;
  uint32_t size;
  uint32_t* bid;
  uint8_t* bseq;
  uint8_t* org;
  uint8_t* par;
  uint32_t* frame_start;
};

// rtpchannel_fec_print_hdr: the packet-log text of an 8-byte FEC header.
struct rtpchannel_fec_print_prm_t {
  const uint8_t* hdr;
  char* buf;
  uint32_t size;
  uint32_t layout;  // 1 layout B, else layout A
};

// Media start and the ARC switch-on: 1 (also with FEC off), or -1 when
// FEC was asked for and cannot be had (an invalid mode, a frame rate of 0,
// no memory). Fills prm.fec_obj when it creates an encoder.
[[nodiscard]] int32_t rtpchannel_fec_init(const media_qos_init_prm_t& prm);
// With bl_free 1 the media's own encoder use ends (its p_fecenc is
// emptied); a fec slot naming the encoder is emptied too. The encoder is
// freed when its last user is gone, however the caller counts its links
// (fec null until the last, or each link's own slot).
void rtpchannel_fec_fin(const media_qos_fin_prm_t& prm);
// fec_enc_add_pkt's result (1, -1 refused, or that of the send it caused);
// -1 without an encoder in the slot.
[[nodiscard]] int32_t rtpchannel_fec_add_packet(const rtpchannel_fec_add_prm_t& p);
// enc: the encoder slot; packets of the coming frame.
void rtpchannel_fec_set_frame_pktnum(const tulo_obj_t* enc, uint32_t pktnum);
// enc: the encoder slot: the next original starts the current block
// afresh (stale-data deletion renumbered the stream).
void rtpchannel_fec_reset(const tulo_obj_t* enc);
// The media's 1 ms FEC tick (MARTEN blocks due).
void rtpchannel_fec_flush(tulo_media_t* m);
// The send ring's queue delay and the measured send rate into the encoder,
// as the flush does: the packet-data handler calls it before each original
// it hands in, so a block opens on current figures however long ago the
// flush ran. Takes the send lock.
void rtpchannel_fec_refresh(tulo_media_t* m);
// When the flush can next close the open block: 0 nothing to flush, 1 at
// *due (the block's deadline), 2 on every millisecond (the block is past
// its frame count), 3 once the coding thread, which still holds the
// previous block, is done (it kicks the media then).
[[nodiscard]] int32_t rtpchannel_fec_flush_due(tulo_media_t* m, tmv* due);
// enc: the encoder slot; 1, or -1 without an encoder.
[[nodiscard]] int32_t rtpchannel_fec_print_param(const tulo_obj_t* enc);
// FEC bytes each packet of the media carries (both names give the same).
[[nodiscard]] uint32_t rtpchannel_fec_get_hdr_size(const tulo_media_t* m);
[[nodiscard]] uint32_t rtpchannel_fec_calc_hdr_size(const tulo_media_t* m);
// fec_hdr_parse_pkt's result: 1 parity, 0 original, -1 no FEC header.
[[nodiscard]] int32_t rtpchannel_fec_parse_hdr(const rtpchannel_fec_parse_prm_t& p);
// The text length written (0 for an empty record).
[[nodiscard]] int32_t rtpchannel_fec_print_hdr(const rtpchannel_fec_print_prm_t& p);
// Every 3 s and when the host changes the receiver buffer time: the channel
// state of the session's sending media to their FEC encoders, and the
// audio copy count. 1, -1 for a null session.
[[nodiscard]] int32_t snd_fec_update_param(tulo_session_t* ses);
