// Codec-information records: one per media index of the session, tying the
// codec to the media objects that send (send half, synccod_snd) or receive
// (receive half, synccod_rcv) for it. Controller thread only. Log tag
// TU_CODI.
#pragma once

#include <cstdint>

#include "tulo_common_lin.h"

constexpr uint32_t TULO_CODEC_MEDIA_MAX = 4;

struct tulo_media_t;

struct tulo_codec_media_ent_t {
  uint32_t used;
  tulo_media_t* media;
};

struct tulo_codec_snd_t {
  uint8_t codec_idx;
  uint8_t kind;    // 0
  uint64_t owner;  // the controller context
  uint32_t ssrc;   // random at creation; the media's configured SSRC when that is set
  // Per-codec send state kept here by the media objects.
  uint32_t n_snd;      // sending media of this codec
  uint32_t n_fec_snd;  // of them with FEC
  uint8_t stream_id;
  int32_t codec_id;
  uint32_t frame_intval;  // us
  uint32_t fps;
  uint32_t f_range_id;
  uint32_t hm;           // video flag
  tulo_obj_t fec_enc;    // FEC encoder shared by the codec's media {fec_enc_t*, size}
  uint32_t mff_info;     // above 0: the 3 s FEC update tells the encoder task (MFF modes); no start sets it
  uint16_t last_seq;     // last RTP sequence number sent
  uint16_t start;        // start word, cleared at each send start
  uint32_t rate;         // shared rate word, cleared when the last sender stops
  int32_t marker;        // last marker; -1 at creation
  tulo_codec_media_ent_t tbl[TULO_CODEC_MEDIA_MAX];
};

struct tulo_codec_rcv_t {
  uint8_t codec_idx;
  uint8_t kind;
  uint64_t owner;
  uint32_t n_rcv;
  uint32_t n_fec_rcv;
  uint8_t stream_id;
  int32_t codec_id;
  uint32_t frame_intval;
  uint32_t fps;
  uint32_t f_range_id;
  uint32_t hm;
  tulo_codec_media_ent_t tbl[TULO_CODEC_MEDIA_MAX];
};

struct tulo_codec_info_t {
  tulo_codec_snd_t snd;
  tulo_codec_rcv_t rcv;
};

[[nodiscard]] int32_t tulo_codec_info_init(tulo_codec_info_t** out, uint8_t codec_idx, uint8_t kind, uint64_t owner);
int32_t tulo_codec_info_fin(tulo_codec_info_t* info);
// The lowest free slot takes the media; 1 with *slot, or -1 when all four
// are used.
[[nodiscard]] int32_t tulo_codec_info_add_snd_media(tulo_codec_snd_t* snd, tulo_media_t* media, uint32_t* slot);
[[nodiscard]] int32_t tulo_codec_info_add_rcv_media(tulo_codec_rcv_t* rcv, tulo_media_t* media, uint32_t* slot);
[[nodiscard]] int32_t tulo_codec_info_del_snd_media(tulo_codec_snd_t* snd, uint32_t slot);
[[nodiscard]] int32_t tulo_codec_info_del_rcv_media(tulo_codec_rcv_t* rcv, uint32_t slot);
