// tuMain's message callback: whatever a task of the instance sends to task
// 0, the handlers read nothing beyond the payload and refuse bad sizes and
// media indexes. Input: byte 0 picks the message id, byte 1 the sending
// task, the rest is the payload.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tulo/control/tulo_app_task.h"
#include "tulo/control/tulo_lib_main.h"
#include "tulo/control/tulo_msgid.h"

namespace {

constexpr uint32_t IDS[] = {
    TUMSGID_TULOCNF_SET_ENCRATE,     TUMSGID_TULOCNF_ACK_SNDRCVINFO, TUMSGID_TULOCNF_ACK_MCU_TABLE,
    TUMSGID_TULOCNF_ACK_INIT,        TUMSGID_TULOCNF_ACK_STARTCHANNEL, TUMSGID_TULOCNF_ACK_STOPCHANNEL,
    TUMSGID_TULOCNF_ACK_FIN,         TUMSGID_TULOCNF_ACK_SETMAXMINRATE, TUMSGID_TULOCNF_ERR_CHANNEL,
    TUMSGID_TULOCNF_PKT_LOSS,        TUMSGID_CODCNF_ACK_ENC_INIT,     TUMSGID_CODCNF_ACK_DEC_INIT,
    TUMSGID_CODCNF_ACK_ENC_STOP,     TUMSGID_CODCNF_ACK_DEC_START,    TUMSGID_TULOCNF_IFRAME_REQ,
    TUMSGID_TULOCNF_RMT_ADDR_CHANGED, TUMSGID_TULOCNF_LOW_TRANS_RATE, TUMSGID_TULOCNF_INC_TRANS_RATE,
};

void discard(const char*, int32_t, const char*, va_list) {}
int32_t host_cb(void*, uint32_t, void*, uint32_t, uint8_t) { return 0; }

dblog_handler_t* log_handler() {
  static dblog_handler_t* h = [] {
    dblog_handler_t* p = nullptr;
    dblog_init(0, nullptr, &p, discard, DBLOG_DEBUG, nullptr, nullptr);
    return p;
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  log_handler();
  tulo_app_main_handle_t* ctx = nullptr;
  if (tulo_app_main_init_handle(&ctx) != 1) return 0;
  tulo_lib_main_set_default(&ctx->cnf);
  ctx->cnf.n_media = 2;
  ctx->cnf.media[0].type = TULO_MEDIA_VIDEO;
  ctx->cnf.media[1].type = TULO_MEDIA_AUDIO;
  ctx->cnf.flg_snd_rcv = 3;
  ctx->cnf.usr_cb = host_cb;
  ctx->enc_tid[0] = 1;
  ctx->startch[0].bl_fir_req = 1;
  tulo_lib_main_setup_done(ctx);
  const uint32_t msgid = IDS[data[0] % (sizeof IDS / sizeof IDS[0])];
  std::vector<uint8_t> payload(data + 2, data + size);  // exact size: ASan sees any overrun
  tulo_obj_t d{payload.data(), static_cast<uint32_t>(payload.size())};
  tulo_app_main_msg_callback(ctx, msgid, data[1] % 16, &d);
  tulo_app_main_fin_handle(ctx);
  return 0;
}
