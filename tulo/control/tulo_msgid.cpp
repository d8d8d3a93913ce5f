/*
 * Checks control messages before a handler reads them, and builds the small payloads that senders
 * share. The receiving side calls the check first, then copies text fields out with a bounded
 * length. The senders each fill a record on the stack, header first, and return the result of
 * tulo_msg_api_send unchanged.
 */
#include "tulo/control/tulo_msgid.h"

#include <cstring>

#include "tulo/runtime/dblog.h"

int32_t tulo_msgid_check(const char* tag, uint32_t msgid, uint32_t src, uint32_t dst, uint32_t size) {
  const unsigned long id = msgid;
  // The destination matters because ids are reused: 0x40010 must be 268 bytes on its way to the
  // main task but 8 bytes to the base task.
  const uint32_t want = tulo_msgid_payload_size(msgid, dst);
  if (want == 0) {
    dblog_printf(tag, DBLOG_ERR, "%s: unknown msgid %lx for task %u", "tulo_msgid_check", id, dst);
    return -1;
  }
  if (size != want) {
    dblog_printf(tag, DBLOG_ERR, "%s: msgid %lx: invalid payload size %u (expected %u)", "tulo_msgid_check", id, size,
                 want);
    return -1;
  }
  // The frame and semaphore addresses are dereferenced by the receiver: only
  // the main task's socket (the library's own threads) may hand them over.
  if (tulo_msgid_carries_pointer(msgid) && src != kiv_cnf) {
    dblog_printf(tag, DBLOG_ERR, "%s: msgid %lx: refused from task %u", "tulo_msgid_check", id, src);
    return -1;
  }
  return 1;
}

uint32_t tulo_msg_get_text(char* dst, uint32_t dst_size, const char* field, uint32_t field_size) {
  if (dst == nullptr || dst_size == 0) return 0;
  if (field == nullptr) {
    dst[0] = '\0';
    return 0;
  }
  size_t n = strnlen(field, field_size);
  // Keeps one byte for the terminator: with dst_size 8 and a 10-byte field holding no NUL, n drops
  // from 10 to 7 and dst[7] ends the text.
  if (n >= dst_size) n = dst_size - 1;
  memcpy(dst, field, n);
  dst[n] = '\0';
  return static_cast<uint32_t>(n);
}

uint32_t tulo_msgid_enc_task(uint8_t media_index) {
  return media_index < TULO_MEDIA_MAX ? tulo_msg_api_get_enc_taskid(media_index) : tulo_msg_api_get_invalid_taskid();
}

uint32_t tulo_msgid_dec_task(const tulo_msg_api_t* api, uint8_t media_index) {
  return tulo_msg_api_get_dec_taskid(media_index, api != nullptr ? api->dec_map : nullptr);
}

int32_t tulo_msgid_send_codec_ctl(const tulo_msg_api_t* api, uint32_t src, uint32_t dst, uint32_t msgid, uint16_t mw,
                                  uint8_t cid, uint8_t sid, uint32_t stop_reason) {
  tulo_codec_ctl_msg_t msg;
  // Must come before the header is set, which it would otherwise wipe; it keeps stack bytes out of
  // the reserved word.
  memset(&msg, 0, sizeof msg);
  tulo_msg_set_tulomsg_cmn(&msg.cmn, msgid, mw, cid, sid);
  msg.stop_reason = stop_reason;
  return tulo_msg_api_send(api, src, dst, msgid, &msg, sizeof msg);
}

int32_t tulo_msgid_send_value(const tulo_msg_api_t* api, uint32_t src, uint32_t dst, uint32_t msgid, uint16_t mw,
                              uint8_t cid, uint8_t sid, uint32_t value) {
  // Needs no zeroing: the 4-byte header and the value fill all 8 bytes.
  tulo_value_msg_t msg;
  tulo_msg_set_tulomsg_cmn(&msg.cmn, msgid, mw, cid, sid);
  msg.value = value;
  return tulo_msg_api_send(api, src, dst, msgid, &msg, sizeof msg);
}

int32_t tulo_msgid_send_hdr(const tulo_msg_api_t* api, uint32_t src, uint32_t dst, uint32_t msgid, uint16_t mw,
                            uint8_t cid) {
  tulo_hdr_msg_t msg;
  tulo_msg_set_tulomsg_cmn(&msg, msgid, mw, cid, TULO_MSG_NONE);
  return tulo_msg_api_send(api, src, dst, msgid, &msg, sizeof msg);
}
