/*
 * Holds a table of packet slots that callers either fill by copying into the table's own buffers
 * or point at data kept elsewhere, and hands out the arrays for batch use. The mode call comes
 * before the calls that store a slot; these check list, id and mode in that order and change
 * nothing when they refuse. Both modes share one length array, so lengths written in one mode are
 * still there after a switch. The arrays handed out lie inside the list and end with it.
 */
#include "tulo/runtime/pktbuflist.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_PBUF";

// Logs a shortened function name, its first two characters and its last: pktbuflist_get_ptr comes
// out as pk_r.
[[nodiscard]] bool list_ok(const pktbuflist_t* list, const char* func, int line) {
  if (list != nullptr) return true;
  dblog_printf(TAG, DBLOG_ERR, "%c%c_%c:%d: obj is NULL", func[0], func[1], func[strlen(func) - 1], line);
  return false;
}

// Frees through raw, since buf holds the aligned address, which need not be the one the allocator
// returned. Works on a half-filled table too: slots not reached are null, and free ignores null.
void free_bufs(pktbuflist_t* list) {
  for (int32_t i = 0; i < PKTBUFLIST_MAX; i++) {
    free(list->raw[i]);
    list->raw[i] = nullptr;
    list->buf[i] = nullptr;
  }
}

}  // namespace

pktbuflist_t* pktbuflist_init() {
  // Zeroing starts a new list in pointer mode (0) and gives free_bufs null slots after a partial
  // failure.
  auto* list = static_cast<pktbuflist_t*>(calloc(1, sizeof(pktbuflist_t)));
  if (list == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "pktbuflist_init: pktbuflist_t malloc error[%d][%s]", e, tulo_strerror(e));
    return nullptr;
  }
  for (int32_t i = 0; i < PKTBUFLIST_MAX; i++) {
    list->buf[i] = static_cast<uint8_t*>(tulo_aligned_malloc(PKTBUFLIST_BUF_SIZE, 16, &list->raw[i]));
    if (list->buf[i] == nullptr) {
      int e = errno;
      dblog_printf(TAG, DBLOG_ERR, "pktbuflist_init: real_p_buflist malloc error[%d][%s]", e, tulo_strerror(e));
      free_bufs(list);
      free(list);
      return nullptr;
    }
  }
  return list;
}

int32_t pktbuflist_fin(pktbuflist_t* list) {
  if (list == nullptr) return 1;
  dblog_printf(TAG, DBLOG_DEBUG, "%s", "pktbuflist_fin");
  free_bufs(list);
  memset(list, 0, sizeof *list);
  free(list);
  return 1;
}

int32_t pktbuflist_set_ptr_mode(pktbuflist_t* list, uint8_t*** ptrs, uint32_t** lens) {
  if (!list_ok(list, __func__, __LINE__)) return -1;
  list->mode = PKTBUFLIST_PTR_MODE;
  if (ptrs != nullptr) *ptrs = list->ptr;
  if (lens != nullptr) *lens = list->len;
  return 1;
}

int32_t pktbuflist_set_copy_mode(pktbuflist_t* list, uint8_t*** bufs, uint32_t** lens) {
  if (!list_ok(list, __func__, __LINE__)) return -1;
  // Callers that write through the returned array must keep within PKTBUFLIST_BUF_SIZE per slot
  // and store the lengths themselves; no check runs there.
  list->mode = PKTBUFLIST_COPY_MODE;
  if (bufs != nullptr) *bufs = list->buf;
  if (lens != nullptr) *lens = list->len;
  return 1;
}

int32_t pktbuflist_set_ptr(pktbuflist_t* list, int32_t id, uint8_t* ptr, int32_t len) {
  if (!list_ok(list, __func__, __LINE__)) return -1;
  if (id < 0 || id >= PKTBUFLIST_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "pktbuflist_set_ptr:invalid id:%d", id);
    return -1;
  }
  if (list->mode != PKTBUFLIST_PTR_MODE) {
    dblog_printf(TAG, DBLOG_ERR,
                 "pktbuflist_set_ptr:dont use this function before call pktbuflist_set_ptr_mode() mode:%d",
                 list->mode);
    return -1;
  }
  // A negative length would become a huge one in the unsigned array.
  if (len < 0) {
    dblog_printf(TAG, DBLOG_ERR, "pktbuflist_set_ptr:invalid length:%d", len);
    return -1;
  }
  list->ptr[id] = ptr;
  list->len[id] = static_cast<uint32_t>(len);
  return len;
}

int32_t pktbuflist_get_ptr(pktbuflist_t* list, int32_t id, uint8_t** ptr, uint32_t* len) {
  if (!list_ok(list, __func__, __LINE__)) return -1;
  if (id < 0 || id >= PKTBUFLIST_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "pktbuflist_get_ptr:invalid id:%d", id);
    return -1;
  }
  if (ptr != nullptr) *ptr = list->mode == PKTBUFLIST_COPY_MODE ? list->buf[id] : list->ptr[id];
  if (len != nullptr) *len = list->len[id];
  return 1;
}

int32_t pktbuflist_copy_pkt(pktbuflist_t* list, int32_t id, const uint8_t* hdr, uint32_t hdr_len,
                            const uint8_t* payload, uint32_t payload_len) {
  if (!list_ok(list, __func__, __LINE__)) return -1;
  if (id < 0 || id >= PKTBUFLIST_MAX) {
    dblog_printf(TAG, DBLOG_ERR, "pktbuflist_copy_pkt:invalid id:%d", id);
    return -1;
  }
  if (list->mode != PKTBUFLIST_COPY_MODE) {
    dblog_printf(TAG, DBLOG_ERR,
                 "pktbuflist_copy_pkt:dont use this function before call pktbuflist_set_copy_mode() mode:%d",
                 list->mode);
    return -1;
  }
  // Fed from received datagrams: lengths are checked before anything moves.
  if (static_cast<uint64_t>(hdr_len) + payload_len > PKTBUFLIST_BUF_SIZE) {
    // The sum is taken in 64 bits: in 32 bits 4294967295 + 2 would wrap to 1 and pass. Exactly
    // 1516 is accepted.
    dblog_printf(TAG, DBLOG_ERR, "pktbuflist_copy_pkt:size %u + %u > %u", hdr_len, payload_len,
                 PKTBUFLIST_BUF_SIZE);
    return -1;
  }
  if ((hdr_len > 0 && hdr == nullptr) || (payload_len > 0 && payload == nullptr)) {
    dblog_printf(TAG, DBLOG_ERR, "pktbuflist_copy_pkt:data is NULL");
    return -1;
  }
  // A part of length 0 may come with a null pointer, so its memcpy is skipped. With both parts
  // empty the call returns 0, which is not an error.
  uint8_t* dst = list->buf[id];
  if (hdr_len > 0) memcpy(dst, hdr, hdr_len);
  if (payload_len > 0) memcpy(dst + hdr_len, payload, payload_len);
  list->len[id] = hdr_len + payload_len;
  return static_cast<int32_t>(list->len[id]);
}
