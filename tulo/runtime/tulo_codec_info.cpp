/*
 * Creates and frees the per-codec record and keeps the media tables of its send and receive
 * halves. The add functions hand out a slot number, which the caller keeps and passes to the
 * matching del function. The tables hold plain pointers: removing an entry or freeing the record
 * does not free the media.
 */
#include "tulo/runtime/tulo_codec_info.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_CODI";

// The media record is not known here: the line names the codec's media
// index (one record per media index) with no type letter or connection.
[[nodiscard]] int32_t add_media(tulo_codec_media_ent_t* tbl, uint8_t codec_idx, tulo_media_t* media, uint32_t* slot,
                                const char* func) {
  // No check for duplicates: a media added twice takes two slots.
  for (uint32_t i = 0; i < TULO_CODEC_MEDIA_MAX; i++) {
    if (tbl[i].used != 0) continue;
    tbl[i].used = 1;
    tbl[i].media = media;
    if (slot != nullptr) *slot = i;
    return 1;
  }
  // Builds a short tag from the first two and the last character of func. The wrappers pass their
  // own __func__, so the line points to the public function.
  dblog_printf(TAG, DBLOG_ERR, "%c%c_%c[%s:%d][%u]:no empty entry", func[0], func[1], func[strlen(func) - 1], "?",
               codec_idx, 0xFFu);
  return -1;
}

[[nodiscard]] int32_t del_media(tulo_codec_media_ent_t* tbl, uint32_t slot, const char* func) {
  // slot is unsigned, so a negative number cast to it fails this test too. Clearing a slot that is
  // already free succeeds.
  if (slot >= TULO_CODEC_MEDIA_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:no mached entry:id:%d", func[0], func[1], func[strlen(func) - 1],
                 static_cast<int32_t>(slot));
    return -1;
  }
  tbl[slot].used = 0;
  tbl[slot].media = nullptr;
  return 1;
}

}  // namespace

int32_t tulo_codec_info_init(tulo_codec_info_t** out, uint8_t codec_idx, uint8_t kind, uint64_t owner) {
  if (out == nullptr) return -1;
  // Zeroed memory makes every table slot start out free.
  auto* info = static_cast<tulo_codec_info_t*>(calloc(1, sizeof(tulo_codec_info_t)));
  if (info == nullptr) {
    // Saved first, since the logging calls may change errno.
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "%c%c_%c: malloc error[%d][%s]\n", TULO_FN3, e, tulo_strerror(e));
    return -1;
  }
  info->snd.codec_idx = info->rcv.codec_idx = codec_idx;
  info->snd.kind = info->rcv.kind = kind;
  info->snd.owner = info->rcv.owner = owner;
  info->snd.ssrc = static_cast<uint32_t>(random());
  info->snd.marker = -1;
  *out = info;
  return 1;
}

int32_t tulo_codec_info_fin(tulo_codec_info_t* info) {
  if (info == nullptr) return 1;
  memset(info, 0, sizeof *info);
  free(info);
  return 1;
}

int32_t tulo_codec_info_add_snd_media(tulo_codec_snd_t* snd, tulo_media_t* media, uint32_t* slot) {
  if (snd == nullptr) return -1;
  return add_media(snd->tbl, snd->codec_idx, media, slot, __func__);
}

int32_t tulo_codec_info_add_rcv_media(tulo_codec_rcv_t* rcv, tulo_media_t* media, uint32_t* slot) {
  if (rcv == nullptr) return -1;
  return add_media(rcv->tbl, rcv->codec_idx, media, slot, __func__);
}

int32_t tulo_codec_info_del_snd_media(tulo_codec_snd_t* snd, uint32_t slot) {
  if (snd == nullptr) return -1;
  return del_media(snd->tbl, slot, __func__);
}

int32_t tulo_codec_info_del_rcv_media(tulo_codec_rcv_t* rcv, uint32_t slot) {
  if (rcv == nullptr) return -1;
  return del_media(rcv->tbl, slot, __func__);
}
