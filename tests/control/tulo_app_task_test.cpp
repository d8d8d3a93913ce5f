// label: threads
#include "tulo/control/tulo_app_task.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/dblog_capture.h"
#include "support/fds.h"
#include "support/msg_tasks.h"
#include "support/test_session.h"
#include "tulo/control/tulo_codec_if.h"
#include "tulo/control/tulo_lib_main.h"
#include "tulo/control/tulo_main_loop.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/runtime/tulo_shm.h"
#include "tulo/control/tulo_codec_init.h"
#include "tulo/runtime/tulo_util.h"

namespace {

// Checks how the control side reacts to messages, media calls and codec initiation while the test
// stands in for its peers. Ctx builds a context on real messaging endpoints; a test then either
// hands a record straight to the message callback with Ctx::call, or queues it on an endpoint and
// runs one wake of the main loop. Results are read back from three places: the context's state
// fields, the messages that arrive at the peers' endpoints, and the host events gathered in
// g_events. Messages are received in the order they were sent, so the sequence of recv calls is
// itself part of what is checked.
constexpr uint16_t kVideo0 = tulo_media_word(TULO_MEDIA_VIDEO, 0);

// Global because host_cb ignores its first argument and has no other place to record to. Each Ctx
// constructor empties it, so a test can compare the whole vector and not just its last entry.
std::vector<uint32_t> g_events;  // host event 7 codes
// Keeps only event 7 with a payload of exactly four bytes; everything else is dropped and still
// answered with 0. The code is copied out with memcpy, so data needs no particular alignment.
int32_t host_cb(void*, uint32_t ev, void* data, uint32_t len, uint8_t) {
  if (ev == 7 && len == 4) {
    uint32_t v;
    memcpy(&v, data, 4);
    g_events.push_back(v);
  }
  return 0;
}

// A context on real loopback messaging, with no thread: the test plays
// the session, the encoder tasks and tuMain's loop.
struct Ctx {
  // Owns the endpoints that the context borrows. As a member it outlives the destructor body, so
  // the endpoints still exist while the handle is being finished.
  test_msg_tasks t;
  tulo_app_main_handle_t* ctx = nullptr;
  // Leaves the context as if setup had completed and each configured media had an idle channel and
  // a ready encoder. The overrides come after test_session_cnf so that they hold whatever it fills
  // in. The checks are EXPECT because googletest's ASSERT macros cannot be used in a constructor.
  explicit Ctx(uint8_t n_media = 1) {
    EXPECT_EQ(tulo_app_main_init_handle(&ctx), 1);
    test_session_cnf(&ctx->cnf, 1, n_media);
    ctx->cnf.bl_auto_start = 0;
    ctx->cnf.usr_cb = host_cb;
    ctx->p_msg_api = t.api[kiv_cnf];
    ctx->msg_fd = tulo_msg_api_get_fd(ctx->p_msg_api);
    tulo_app_main_set_msg(&ctx->cnf, ctx->mcu_info, ctx->mcu_table, ctx->startch);
    tulo_lib_main_setup_done(ctx);  // as tuMain would have
    // The task id 1 is a placeholder that only has to be nonzero; no such encoder thread exists.
    // Tests that need a real thread, or an encoder not yet ready, overwrite these values.
    for (uint8_t m = 0; m < n_media; m++) {
      ctx->enc_tid[m] = 1;
      ctx->snd_ch_state[m] = TULO_CH_IDLE;
      ctx->enc_state[m] = TULO_CODEC_READY;
    }
    g_events.clear();
  }
  ~Ctx() {
    // The endpoint belongs to t, so the context lets go of it before it is finished.
    ctx->p_msg_api = nullptr;
    tulo_app_main_fin_handle(ctx);
  }
  // Bypasses the queue and the main loop, so work that the callback leaves to the loop stays
  // undone until the test calls tulo_main_loop_wake. The descriptor points into p, which is this
  // call's own copy and lives only until the call returns.
  int32_t call(uint32_t msgid, uint32_t src, std::vector<uint8_t> p) {
    tulo_obj_t d{p.data(), static_cast<uint32_t>(p.size())};
    return tulo_app_main_msg_callback(ctx, msgid, src, &d);
  }
};

// Gives the raw memory image of a record, with a length of exactly sizeof v. Use it only with
// trivially copyable types.
template <typename T>
std::vector<uint8_t> bytes(const T& v) {
  std::vector<uint8_t> b(sizeof v);
  memcpy(b.data(), &v, sizeof v);
  return b;
}

// Builds the session's answer for the sending direction of a video channel; 1 stands for success
// and -1 for a refused start. The cid and index parameters let the table aim an otherwise good
// record at a connection or media that must be rejected.
tulo_ack_startchannel_msg_t ack_start(int32_t result, uint8_t cid = 0, uint8_t index = 0) {
  tulo_ack_startchannel_msg_t a{};
  a.cmn = {index, TULO_MEDIA_VIDEO, cid, 0xFF};
  a.flg_sndrcv = TULO_FLG_SND;
  a.result = result;
  a.start_reason = 1;
  return a;
}

TEST(AppTask, TwoMessagesInOneWakeAreBothHandled) {
  DblogCapture cap;
  Ctx c(2);
  // The constructor set both encoders to READY, so they are put back to NONE; otherwise the final
  // checks would pass without any message being handled.
  c.ctx->enc_state[0] = TULO_CODEC_NONE;
  c.ctx->enc_state[1] = TULO_CODEC_NONE;
  ASSERT_EQ(tulo_snd_ack_enc_init(c.t.api[tulo_1e], kVideo0, 0), 1);
  ASSERT_EQ(tulo_snd_ack_enc_init(c.t.api[tulo_2e], tulo_media_word(TULO_MEDIA_AUDIO, 1), 0), 1);
  ASSERT_TRUE(test_wait_readable(c.ctx->msg_fd));
  EXPECT_EQ(tulo_main_loop_wake(c.ctx, 1), 1);
  EXPECT_EQ(c.ctx->enc_state[0].load(), TULO_CODEC_READY);
  EXPECT_EQ(c.ctx->enc_state[1].load(), TULO_CODEC_READY);
}

TEST(AppTask, AcknowledgedChannelGetsEncStartBeforeTheStartIsReleased) {
  DblogCapture cap;
  Ctx c;
  // Stands for a start that was already requested, the same value that tulo_app_call_startmedia
  // leaves behind.
  c.ctx->media_req[0] = TULO_MEDIA_REQ_START;
  ASSERT_EQ(tulo_msgid_send_rec(c.t.api[tulo_base], tulo_base, kiv_cnf, TUMSGID_TULOCNF_ACK_STARTCHANNEL, ack_start(1)),
            1);
  ASSERT_TRUE(test_wait_readable(c.ctx->msg_fd));
  // Plays a host thread waiting for the start to finish: a semaphore with nothing posted on it,
  // and the flag that says someone is waiting. The wake is expected to post the first and clear
  // the second.
  ASSERT_EQ(tusem_create(&c.ctx->p_start_sem, 0, 0), 1);
  c.ctx->start_waiting = 1;
  EXPECT_EQ(tulo_main_loop_wake(c.ctx, 1), 1);
  EXPECT_EQ(c.ctx->all_up.load(), 1u);
  EXPECT_EQ(c.ctx->enc_state[0].load(), TULO_CODEC_STARTED);
  auto m = c.t.recv(tulo_1e);
  EXPECT_EQ(m.msgid, TUMSGID_CNFCOD_XXX_ENC_START);
  // TUSEM_TRY does not block, so a result of 1 means the post had already happened during the
  // wake.
  EXPECT_EQ(tusem_wait(c.ctx->p_start_sem, TUSEM_TRY), 1) << "posted once ENC_START went out";
  EXPECT_EQ(c.ctx->start_waiting.load(), 0u);
  tusem_close(&c.ctx->p_start_sem);
}

// Runs one message per case through the callback. The return value tells whether the record was
// accepted, not whether it brought good news: a refused channel start or a failed session init
// still returns 1, while a malformed or misaddressed record returns -1.
TEST(AppTask, MessageCallbackTable) {
  struct Case {
    const char* name;
    uint32_t msgid;
    uint32_t src;
    std::vector<uint8_t> payload;
    int32_t result;
    std::function<void(Ctx&)> check;
    std::function<void(Ctx&)> prep = nullptr;  // before the message
  };
  tulo_ack_stopchannel_msg_t low{};
  // Header bytes are media index, media type, connection and a fourth byte. Session records here
  // put the connection third and 0xFF fourth; the encoder and decoder records below have 0xFF
  // third and 0 fourth.
  low.cmn = {0, TULO_MEDIA_VIDEO, 0, 0xFF};
  low.flg_sndrcv = TULO_FLG_SND;
  low.result = 1;
  low.stop_reason = TULO_STOP_REASON_LOW_RATE;
  tulo_codec_ctl_msg_t enc_stop{};
  enc_stop.cmn = {0, TULO_MEDIA_VIDEO, 0xFF, 0};
  enc_stop.stop_reason = 2;
  tulo_encrate_msg_t rate{};
  rate.cmn = {0, TULO_MEDIA_VIDEO, 0xFF, 0};
  rate.rate_bps = 800000;
  rate.pktsize = 1200;
  tulo_rmt_addr_msg_t addr{};
  addr.cmn = {0, TULO_MEDIA_VIDEO, 0, 0xFF};
  memset(addr.addr, 'a', sizeof addr.addr);  // no terminator
  addr.port = 5004;
  tulo_ack_init_msg_t init_ok{1, 0}, init_bad{-1, 0};
  tulo_hdr_msg_t low_rate{0, TULO_MEDIA_VIDEO, 0, 0xFF};
  tulo_codec_ctl_msg_t err{{0, TULO_MEDIA_VIDEO, 0, 0xFF}, 0, 0};
  tulo_codec_ctl_msg_t dec{{0, TULO_MEDIA_VIDEO, 0xFF, 0}, 0, 0};
  tulo_result_msg_t fin{{0xFF, 0xFF, 0xFF, 0xFF}, 1};
  tulo_ack_startchannel_msg_t rcv_up = ack_start(1);
  rcv_up.flg_sndrcv = TULO_FLG_RCV;
  // Copies the header and port of the RTP record. The snprintf replaces the unterminated text, and
  // rtcp = 1 is what makes this a new RTCP address.
  tulo_rmt_addr_msg_t rtcp_addr = addr;
  snprintf(rtcp_addr.addr, sizeof rtcp_addr.addr, "127.0.0.2");
  rtcp_addr.rtcp = 1;
  // Takes the next message to the session and checks that it asks for a FIR on media 0. The copy
  // is bounded by both sizes, so a short payload leaves zeros in f, and a missing message type
  // then fails the comparison with 2.
  const auto fir_asked = [](Ctx& c) {
    auto m = c.t.recv(tulo_base);
    EXPECT_EQ(m.msgid, TUMSGID_CNFTULO_RTCP_PSFB_SND);
    tulo_rtcp_psfb_msg_t f{};
    memcpy(&f, m.payload.data(), std::min(m.payload.size(), sizeof f));
    EXPECT_EQ(f.fb_msg_type, 2u) << "FIR";
    EXPECT_EQ(f.cmn.media_index, 0u);
    EXPECT_EQ(f.cmn.media_type, TULO_MEDIA_VIDEO);
    EXPECT_EQ(f.cmn.conn_id, 0u);
  };
  // Sets the whole combination under which a FIR is expected: the switch in the start record, a
  // remote peer and a remote RTCP port. The local peer case applies it and then takes back
  // bl_remote alone, to show that this one condition is enough to suppress the request.
  const auto fir_on = [](Ctx& c) {
    c.ctx->startch[0].bl_fir_req = 1;
    c.ctx->cnf.bl_remote = 1;
    c.ctx->cnf.rtcp_remote_port[0] = 5005;
  };

  const Case cases[] = {
      {"channel up", TUMSGID_TULOCNF_ACK_STARTCHANNEL, tulo_base, bytes(ack_start(1)), 1,
       [](Ctx& c) {
         // With a single media, one acknowledgement brings all_up to 1. The callback does not
         // release the waiting start itself; it only notes in start_post_owed that a post is due,
         // and the main loop makes it later.
         EXPECT_EQ(c.ctx->snd_ch_state[0].load(), TULO_CH_STARTED);
         EXPECT_EQ(c.ctx->all_up.load(), 1u);
         EXPECT_EQ(c.ctx->start_post_owed.load(), 1u);
       }},
      {"refused channel start is not up and fails the start", TUMSGID_TULOCNF_ACK_STARTCHANNEL, tulo_base,
       bytes(ack_start(-1)), 1,
       [](Ctx& c) {
         // The record is well formed, so the callback accepts it, but the channel stays idle and
         // the failure is kept in the context.
         EXPECT_EQ(c.ctx->snd_ch_state[0].load(), TULO_CH_IDLE);
         EXPECT_EQ(c.ctx->failed.load(), 1u);
         EXPECT_EQ(c.ctx->all_up.load(), 0u);
       }},
      {"connection 1 refused", TUMSGID_TULOCNF_ACK_STARTCHANNEL, tulo_base, bytes(ack_start(1, 1)), -1,
       [](Ctx& c) { EXPECT_EQ(c.ctx->snd_ch_state[0].load(), TULO_CH_IDLE); }},
      {"short payload refused", TUMSGID_TULOCNF_ACK_STARTCHANNEL, tulo_base,
       [] {
         // The four header bytes survive the cut, so the refusal has to come from the payload
         // length and not from the media index or connection.
         auto b = bytes(ack_start(1));
         b.resize(12);
         return b;
       }(),
       -1,
       [](Ctx& c) { EXPECT_EQ(c.ctx->snd_ch_state[0].load(), TULO_CH_IDLE); }},
      {"media index 4 refused", TUMSGID_TULOCNF_ACK_STARTCHANNEL, tulo_base, bytes(ack_start(1, 0, 4)), -1,
       [](Ctx& c) { EXPECT_EQ(c.ctx->all_up.load(), 0u); }},
      {"media index beyond n_media refused", TUMSGID_TULOCNF_ACK_STARTCHANNEL, tulo_base, bytes(ack_start(1, 0, 1)),
       -1, [](Ctx& c) { EXPECT_EQ(c.ctx->all_up.load(), 0u); }},
      {"session up", TUMSGID_TULOCNF_ACK_INIT, tulo_base, bytes(init_ok), 1,
       [](Ctx& c) { EXPECT_EQ(c.ctx->failed.load(), 0u); }},
      {"session init failed", TUMSGID_TULOCNF_ACK_INIT, tulo_base, bytes(init_bad), 1,
       [](Ctx& c) { EXPECT_EQ(c.ctx->failed.load(), 1u); }},
      {"encoder stopped", TUMSGID_CODCNF_ACK_ENC_STOP, tulo_1e, bytes(enc_stop), 1,
       [](Ctx& c) {
         // A stopped encoder returns to READY, not NONE, so it can be started again without a new
         // initiation. The reason is kept because the channel stop that follows has to carry it,
         // as LowRateStopAndRestart shows.
         EXPECT_EQ(c.ctx->enc_state[0].load(), TULO_CODEC_READY);
         EXPECT_EQ(c.ctx->stop_reason[0].load(), 2u);
       }},
      {"encoder rate forwarded", TUMSGID_TULOCNF_SET_ENCRATE, tulo_base, bytes(rate), 1,
       [&](Ctx& c) {
         // Only the message id changes on the way to the encoder; the record is passed on byte for
         // byte.
         auto m = c.t.recv(tulo_1e);
         EXPECT_EQ(m.msgid, TUMSGID_CNFCOD_SET_ENCRATE);
         EXPECT_EQ(m.payload, bytes(rate));
       }},
      {"low rate stops the encoder with reason 2", TUMSGID_TULOCNF_LOW_TRANS_RATE, tulo_base, bytes(low_rate), 1,
       [](Ctx& c) {
         // The encoder is merely READY here, not STARTED, and the stop is sent to it all the same.
         // The requested state changes to STOP at once, without waiting for the encoder's answer.
         auto m = c.t.recv(tulo_1e);
         EXPECT_EQ(m.msgid, TUMSGID_CNFCOD_XXX_ENC_STOP);
         tulo_codec_ctl_msg_t got{};
         memcpy(&got, m.payload.data(), std::min(m.payload.size(), sizeof got));
         EXPECT_EQ(got.stop_reason, 2u);
         EXPECT_EQ(c.ctx->media_req[0].load(), TULO_MEDIA_REQ_STOP);
       }},
      {"low-rate stop acknowledged: rate check and host notice", TUMSGID_TULOCNF_ACK_STOPCHANNEL, tulo_base,
       bytes(low), 1,
       [](Ctx& c) {
         // Both effects follow from the acknowledgement carrying the low-rate reason.
         EXPECT_EQ(c.t.recv(tulo_base).msgid, TUMSGID_CNFTULO_START_TRANSRATE_CHK);
         EXPECT_EQ(g_events, std::vector<uint32_t>{0x0700000C});
       }},
      {"remote address text without terminator", TUMSGID_TULOCNF_RMT_ADDR_CHANGED, tulo_base, bytes(addr), 1,
       [](Ctx& c) { EXPECT_TRUE(c.t.nothing_queued(tulo_base)) << "an RTP address: no FIR"; }, fir_on},
      {"new RTCP address: FIR to the peer", TUMSGID_TULOCNF_RMT_ADDR_CHANGED, tulo_base, bytes(rtcp_addr), 1,
       fir_asked, fir_on},
      {"new RTCP address without the FIR switch: nothing", TUMSGID_TULOCNF_RMT_ADDR_CHANGED, tulo_base,
       bytes(rtcp_addr), 1, [](Ctx& c) { EXPECT_TRUE(c.t.nothing_queued(tulo_base)); },
       [](Ctx& c) { c.ctx->startch[0].bl_fir_req = 0; }},
      {"receive channel up: FIR to the peer", TUMSGID_TULOCNF_ACK_STARTCHANNEL, tulo_base, bytes(rcv_up), 1,
       [&](Ctx& c) {
         EXPECT_EQ(c.ctx->rcv_ch_state[0].load(), TULO_CH_STARTED);
         fir_asked(c);
       },
       fir_on},
      {"receive channel up toward a local peer: no FIR", TUMSGID_TULOCNF_ACK_STARTCHANNEL, tulo_base, bytes(rcv_up),
       1,
       [](Ctx& c) {
         // The channel state advances exactly as with a remote peer; only the request to the peer
         // is left out.
         EXPECT_EQ(c.ctx->rcv_ch_state[0].load(), TULO_CH_STARTED);
         EXPECT_TRUE(c.t.nothing_queued(tulo_base));
       },
       [&](Ctx& c) {
         fir_on(c);
         c.ctx->cnf.bl_remote = 0;
       }},
      {"channel error: both sides stopped", TUMSGID_TULOCNF_ERR_CHANNEL, tulo_base, bytes(err), 1,
       [](Ctx& c) {
         // Two separate stop messages are expected, the sending side first and the receiving side
         // second.
         for (uint32_t flg : {TULO_FLG_SND, TULO_FLG_RCV}) {
           auto m = c.t.recv(tulo_base);
           EXPECT_EQ(m.msgid, TUMSGID_CNFTULO_STOPCHANNEL);
           tulo_stopchannel_msg_t st{};
           memcpy(&st, m.payload.data(), std::min(m.payload.size(), sizeof st));
           EXPECT_EQ(st.flg_sndrcv, flg);
           EXPECT_EQ(st.stop_reason, TULO_STOP_REASON_NORMAL);
           EXPECT_EQ(st.cmn.media_index, 0u);
         }
       }},
      {"session finished: the loop may end", TUMSGID_TULOCNF_ACK_FIN, tulo_base, bytes(fin), 1,
       [](Ctx& c) { EXPECT_EQ(c.ctx->stop_req.load(), 1u); }},
      {"decoder initialised", TUMSGID_CODCNF_ACK_DEC_INIT, tulo_1d, bytes(dec), 1,
       [](Ctx& c) { EXPECT_EQ(c.ctx->dec_state[0].load(), TULO_CODEC_READY); }},
      {"decoder started", TUMSGID_CODCNF_ACK_DEC_START, tulo_1d, bytes(dec), 1,
       [](Ctx& c) { EXPECT_EQ(c.ctx->dec_state[0].load(), TULO_CODEC_STARTED); }},
  };
  // Each case gets a new context, so states, queued messages and host events cannot leak from one
  // case to the next. The log capture is made before the context and therefore also covers its
  // teardown. The prep step runs after the constructor and can override what that set.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DblogCapture cap;
    Ctx c;
    if (k.prep) k.prep(c);
    EXPECT_EQ(c.call(k.msgid, k.src, k.payload), k.result);
    k.check(c);
  }
}

// The low-rate cycle as the session drives it: LOW_TRANS_RATE stops the
// encoder and then the channel with reason 2; the stop's acknowledgement
// starts the rate check and tells the host; INC_TRANS_RATE stops the check
// and restarts the media with reason 3, whose acknowledgement tells the
// host again and gets the encoder started.
TEST(AppTask, LowRateStopAndRestart) {
  DblogCapture cap;
  Ctx c;
  // Begins from a media that is already running, the state a completed start leaves behind.
  c.ctx->media_req[0] = TULO_MEDIA_REQ_START;
  c.ctx->snd_ch_state[0] = TULO_CH_STARTED;
  c.ctx->enc_state[0] = TULO_CODEC_STARTED;
  const tulo_hdr_msg_t hdr{0, TULO_MEDIA_VIDEO, 0, 0xFF};
  const auto payload_of = [](const test_msg_tasks::msg& m, auto* out) {
    memcpy(out, m.payload.data(), std::min(m.payload.size(), sizeof *out));
  };

  ASSERT_EQ(c.call(TUMSGID_TULOCNF_LOW_TRANS_RATE, tulo_base, bytes(hdr)), 1);
  auto m = c.t.recv(tulo_1e);
  ASSERT_EQ(m.msgid, TUMSGID_CNFCOD_XXX_ENC_STOP);
  tulo_codec_ctl_msg_t enc{};
  payload_of(m, &enc);
  EXPECT_EQ(enc.stop_reason, TULO_STOP_REASON_LOW_RATE);
  // Reuses the stop record that the encoder was sent as its acknowledgement, so the reason goes
  // round unchanged; only the header is rewritten to the encoder's form.
  enc.cmn = {0, TULO_MEDIA_VIDEO, 0xFF, 0};
  ASSERT_EQ(c.call(TUMSGID_CODCNF_ACK_ENC_STOP, tulo_1e, bytes(enc)), 1);
  // The channel stop is sent by the loop, not by the callback. The second argument is 0 because
  // the record was handed over directly; the tests pass 1 when a message is waiting on the
  // endpoint.
  EXPECT_EQ(tulo_main_loop_wake(c.ctx, 0), 1);
  m = c.t.recv(tulo_base);
  ASSERT_EQ(m.msgid, TUMSGID_CNFTULO_STOPCHANNEL) << "the channel follows the encoder";
  tulo_stopchannel_msg_t stop{};
  payload_of(m, &stop);
  EXPECT_EQ(stop.stop_reason, TULO_STOP_REASON_LOW_RATE);

  tulo_ack_stopchannel_msg_t stopped{};
  stopped.cmn = {0, TULO_MEDIA_VIDEO, 0, 0xFF};
  stopped.flg_sndrcv = TULO_FLG_SND;
  stopped.result = 1;
  stopped.stop_reason = TULO_STOP_REASON_LOW_RATE;
  ASSERT_EQ(c.call(TUMSGID_TULOCNF_ACK_STOPCHANNEL, tulo_base, bytes(stopped)), 1);
  EXPECT_EQ(c.t.recv(tulo_base).msgid, TUMSGID_CNFTULO_START_TRANSRATE_CHK);
  EXPECT_EQ(g_events, std::vector<uint32_t>{0x0700000C});

  ASSERT_EQ(c.call(TUMSGID_TULOCNF_INC_TRANS_RATE, tulo_base, bytes(hdr)), 1);
  EXPECT_EQ(c.t.recv(tulo_base).msgid, TUMSGID_CNFTULO_STOP_TRANSRATE_CHK) << "the check ends first";
  EXPECT_EQ(c.t.recv(tulo_base).msgid, TUMSGID_CNFTULO_MCU_TABLE);
  // The TOS record is expected only when the table is switched on. Reading it unconditionally
  // would swallow the STARTCHANNEL message that comes next.
  if (c.ctx->cnf.bl_mcu_table != 0) {
    EXPECT_EQ(c.t.recv(tulo_base).msgid, TUMSGID_CNFTULO_TOSINFO);
  }
  m = c.t.recv(tulo_base);
  ASSERT_EQ(m.msgid, TUMSGID_CNFTULO_STARTCHANNEL);
  startchannel_param_t rec{};
  payload_of(m, &rec);
  EXPECT_EQ(rec.start_reason, TULO_START_REASON_RESTART);
  EXPECT_EQ(rec.flg_sndrcv, static_cast<uint32_t>(TULO_FLG_SND));
  EXPECT_EQ(c.ctx->media_req[0].load(), TULO_MEDIA_REQ_START);

  tulo_ack_startchannel_msg_t up = ack_start(1);
  // Replaces the 1 that ack_start fills in, so that the acknowledgement matches the restart just
  // requested.
  up.start_reason = TULO_START_REASON_RESTART;
  ASSERT_EQ(c.call(TUMSGID_TULOCNF_ACK_STARTCHANNEL, tulo_base, bytes(up)), 1);
  // The earlier stop notice is still in the vector, since only a Ctx constructor clears it. The
  // extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(g_events, (std::vector<uint32_t>{0x0700000C, 0x07000012}));
  EXPECT_EQ(tulo_main_loop_wake(c.ctx, 0), 1);
  EXPECT_EQ(c.t.recv(tulo_1e).msgid, TUMSGID_CNFCOD_XXX_ENC_START);
  EXPECT_EQ(c.ctx->enc_state[0].load(), TULO_CODEC_STARTED);
}

TEST(AppTask, MediaStartAndStop) {
  DblogCapture cap;
  Ctx c;
  // The third argument is the media index; with one media only 0 is in range.
  EXPECT_EQ(tulo_app_call_startmedia(c.ctx, 0, 1, 1), -1);
  EXPECT_TRUE(cap.has("tulo_app_call_startmedia: media id [1] is wrong"));
  EXPECT_EQ(tulo_app_call_startmedia(c.ctx, 1, 0, 1), -1);
  // Switched on explicitly so that the TOS record is certain to follow the MCU record and can be
  // read without a condition.
  c.ctx->cnf.bl_mcu_table = 1;
  EXPECT_EQ(tulo_app_call_startmedia(c.ctx, 0, 0, 1), 1);
  EXPECT_EQ(c.t.recv(tulo_base).msgid, TUMSGID_CNFTULO_MCU_TABLE) << "a video media's MCU record first";
  EXPECT_EQ(c.t.recv(tulo_base).msgid, TUMSGID_CNFTULO_TOSINFO);
  auto sc = c.t.recv(tulo_base);
  EXPECT_EQ(sc.msgid, TUMSGID_CNFTULO_STARTCHANNEL);
  EXPECT_EQ(c.ctx->media_req[0].load(), TULO_MEDIA_REQ_START);
  // With its encoder there, a stop goes to the encoder only.
  EXPECT_EQ(tulo_app_call_stopmedia(c.ctx, 0, 0, 1), 1);
  EXPECT_EQ(c.t.recv(tulo_1e).msgid, TUMSGID_CNFCOD_XXX_ENC_STOP);
  EXPECT_TRUE(c.t.nothing_queued(tulo_base));
  // A FECC media starts nothing.
  c.ctx->cnf.media[0].type = TULO_MEDIA_FECC;
  // Starting such a media counts as success even though no message goes out.
  EXPECT_EQ(tulo_app_call_startmedia(c.ctx, 0, 0, 1), 1);
  EXPECT_TRUE(c.t.nothing_queued(tulo_base));
}

// Codec initiation on real encoder tasks: with bonding two video media
// share one codec group; every media gets its task.
TEST(CodecInit, BondedVideoMediaShareOneGroup) {
  DblogCapture cap;
  Ctx c(2);
  // Both media must be video for this case, so the second one is changed before codec initiation
  // reads the configuration.
  c.ctx->cnf.media[1].type = TULO_MEDIA_VIDEO;
  c.ctx->cnf.media[1].codec = TULO_CODEC_H264;
  c.ctx->p_dblog = cap.handler();
  c.ctx->cnf.bonding = 1;
  c.ctx->cnf.shmid = 0x4C3101;
  // Lets the real encoder tasks open endpoints of their own. It is borrowed from t and is cleared
  // again at the end, before the context is finished.
  c.ctx->p_msg_cmn = c.t.cmn;
  // The test's endpoints hold the encoder ports: free them for the tasks.
  tulo_msg_api_fin(c.t.api[tulo_1e]);
  tulo_msg_api_fin(c.t.api[tulo_2e]);
  // The finished endpoints must not be used or finished again through t.
  c.t.api[tulo_1e] = c.t.api[tulo_2e] = nullptr;
  const uint16_t media[2] = {kVideo0, tulo_media_word(TULO_MEDIA_VIDEO, 1)};
  // Created under the same id as cnf.shmid and before the codecs are initiated; it is released
  // only after tulo_app_main_codec_fin has ended the tasks.
  ASSERT_EQ(tulo_shm_init(&c.ctx->session_prm.shm, 0x4C3101, media, 2), 1);
  ASSERT_EQ(tulo_app_main_init_codec(c.ctx), 1);
  EXPECT_EQ(c.ctx->n_codec_grp, 1u);
  EXPECT_EQ(c.ctx->enc_cnf[0].group, c.ctx->enc_cnf[1].group);
  EXPECT_NE(c.ctx->enc_tid[0].load(), 0u);
  EXPECT_NE(c.ctx->enc_tid[1].load(), 0u);
  // The test reads the context's own endpoint here, since no loop is running. One answer per task
  // is expected, and either task may answer first.
  EXPECT_EQ(c.t.recv(kiv_cnf).msgid, TUMSGID_CODCNF_ACK_ENC_INIT);
  EXPECT_EQ(c.t.recv(kiv_cnf).msgid, TUMSGID_CODCNF_ACK_ENC_INIT);
  // An encoder whose finish message could not be delivered ends by its
  // stop flag: the join returns.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(enc_task_stop(&c.ctx->enc_cnf[1]), 1);
  EXPECT_EQ(enc_task_join(&c.ctx->enc_cnf[1]), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_TRUE(cap.has("stopped without ENC_FIN"));
  // Media 1 has already been stopped and joined by hand, so finishing the codecs has to cope with
  // a mix of ended and running encoders.
  EXPECT_EQ(tulo_app_main_codec_fin(c.ctx), 1);
  EXPECT_EQ(c.ctx->enc_cnf[0].enc_thread, nullptr);
  tulo_shm_fin(&c.ctx->session_prm.shm);
  c.ctx->p_msg_cmn = nullptr;
}

// Every encoder configuration carries the configuration's encoder values,
// the start-channel record's destination count and the debug-log settings
// (the host's record, or the defaults when it gives none); a settings
// descriptor of the wrong size ends codec initiation. No direction is set,
// so no encoder task starts.
TEST(CodecInit, EncoderConfigurationCarriesTheRecord) {
  tulo_dblog_cnf_t defaults{};
  ASSERT_EQ(tulo_dblog_cnf_set_default(&defaults), 1);
  tulo_dblog_cnf_t host{};
  host.opt = 7;
  host.prm_e = 99;
  strcpy(host.dir, "/var/log/x");
  strcpy(host.prefix, "enc_");
  struct Case {
    // Pairs a settings descriptor with the expected result and with the record that each encoder
    // configuration should then hold.
    const char* what;
    tulo_obj_t dblog_cnf;
    int32_t want;
    const tulo_dblog_cnf_t* carried;  // null: refused
  } cases[] = {
      {"no settings: the defaults", {nullptr, 0}, 1, &defaults},
      {"the host's settings", {&host, sizeof host}, 1, &host},
      {"settings of the wrong size", {&host, sizeof host - 1}, -1, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    DblogCapture cap;
    Ctx c(2);
    c.ctx->cnf.flg_snd_rcv = 0;
    c.ctx->cnf.dblog_cnf = k.dblog_cnf;
    // Gives the values 10 to 17, different for each index, so a shifted or partial copy would
    // show.
    for (uint32_t i = 0; i < 8; i++) c.ctx->cnf.enc_link_prm[i] = 10 + i;
    c.ctx->cnf.enc_prm_d = 0xD0D0;
    c.ctx->cnf.bl_enc_flag = 1;
    // The two media get different counts, so a configuration filled from the other media's record
    // would fail the check.
    c.ctx->startch[0].n_dst = 2;
    c.ctx->startch[1].n_dst = 1;
    EXPECT_EQ(tulo_app_main_init_codec(c.ctx), k.want);
    if (k.carried == nullptr) {
      // The log line names the given size first and the required size second; the descriptor is
      // one byte short.
      EXPECT_TRUE(cap.has("invalid obj size: obj->size " + std::to_string(sizeof host - 1) + " size " +
                          std::to_string(sizeof host)));
    } else {
      for (uint8_t m = 0; m < 2; m++) {
        const enc_task_cnf_t& e = c.ctx->enc_cnf[m];
        // Compares the whole structure as raw bytes, which also covers the fields this test does
        // not set.
        EXPECT_EQ(memcmp(&e.dblog_cnf, k.carried, sizeof e.dblog_cnf), 0) << "media " << int(m);
        for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(e.enc_link_prm[i], 10 + i);
        EXPECT_EQ(e.enc_prm_d, 0xD0D0u);
        EXPECT_EQ(e.bl_enc_flag, 1u);
        EXPECT_EQ(e.n_dst, m == 0 ? 2u : 1u);
        EXPECT_EQ(e.dec_thread, nullptr);
        EXPECT_EQ(e.enc_thread, nullptr);
      }
    }
    // Finishing must succeed both after a refused initiation and when no encoder thread was ever
    // started.
    EXPECT_EQ(tulo_app_main_codec_fin(c.ctx), 1);
  }
}

TEST(CodecInit, ReceivingInstanceFails) {
  DblogCapture cap;
  Ctx c(1);
  c.ctx->cnf.flg_snd_rcv = TULO_FLG_RCV;
  EXPECT_EQ(tulo_app_main_init_codec(c.ctx), -1);
  EXPECT_TRUE(cap.has("dec[0] task init error, return -1"));
  // The constructor left 1 in this field, so 0 shows that codec initiation cleared it and then
  // gave up before any encoder was started.
  EXPECT_EQ(c.ctx->enc_tid[0].load(), 0u);
  EXPECT_EQ(tulo_app_main_codec_fin(c.ctx), 1);
}

// The host-side calls into the session: packet data, the picture slot, the
// codec stop, the media index of a message and the RTP time stamp.
TEST(AppTask, HostSideCalls) {
  DblogCapture cap;
  Ctx c;
  const uint8_t pkt[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(tulo_app_call_send_pktdata(c.ctx, 0, pkt, sizeof pkt, 2, 5), 1);
  auto m = c.t.recv(tulo_base);
  EXPECT_EQ(m.msgid, TUMSGID_CNFTULO_SEND_PKTDATA);
  EXPECT_EQ(tulo_app_call_send_pktdata(c.ctx, 1, pkt, sizeof pkt, 2, 5), -1);  // one media only
  c.ctx->cnf.flg_snd_rcv = TULO_FLG_RCV;
  EXPECT_EQ(tulo_app_call_send_pktdata(c.ctx, 0, pkt, sizeof pkt, 2, 5), -1);
  EXPECT_TRUE(cap.has("doesn't include SND at packet send"));
  // Puts the sending direction back for the calls that follow.
  c.ctx->cnf.flg_snd_rcv = TULO_FLG_SND;

  // One picture slot: the second picture waits for the encoder to take the first.
  uint8_t pict[TULO_PICT_SIZE] = {};
  // Fills the only slot: the write index moves to 1 while the read index stays 0. Nothing in this
  // test takes the picture out, so the next call finds 1 - 0 = 1 pictures in a buffer of 1, drops
  // its picture and returns -2.
  EXPECT_EQ(tulo_app_call_codec_send_video_data(c.ctx, pict, 900), 1);
  EXPECT_EQ(c.t.recv(tulo_1e).msgid, TUMSGID_CNFCOD_VIDEO_ENC_CAPTURED);
  EXPECT_EQ(tulo_app_call_codec_send_video_data(c.ctx, pict, 1800), -2);
  EXPECT_TRUE(cap.has("buf full ridx 0 widx 1 bufnum 1. skip picture 1, ts 1800"));
  // The slot is still full, yet the result is -1 and not -2, so the null picture is rejected
  // before the buffer is looked at.
  EXPECT_EQ(tulo_app_call_codec_send_video_data(c.ctx, nullptr, 0), -1);

  EXPECT_EQ(tulo_app_call_codec_stop(c.ctx, 0), 1);
  EXPECT_EQ(c.t.recv(tulo_1e).msgid, TUMSGID_CNFCOD_XXX_ENC_STOP);
  // One stop call must produce exactly one message.
  EXPECT_TRUE(c.t.nothing_queued(tulo_1e));

  uint8_t hdr[4] = {2, TULO_MEDIA_VIDEO, 0, 0xFF};
  uint8_t out = 0;
  tulo_obj_t d{hdr, sizeof hdr};
  EXPECT_EQ(tulo_app_get_msg_media_id(0, &d, &out), 1);
  EXPECT_EQ(out, 2);
  // One byte less than the header. The output is reset to TULO_MSG_NONE, so a caller that ignores
  // the result does not go on with the 2 from the call before.
  d.size = 3;
  EXPECT_EQ(tulo_app_get_msg_media_id(0, &d, &out), -1);
  EXPECT_EQ(out, TULO_MSG_NONE);
  EXPECT_EQ(tulo_app_get_msg_media_id(0, &d, nullptr), -1);

  EXPECT_EQ(tulo_app_get_rtp_ts(c.ctx, 0), 0u);  // no external time stamps
  // An index one past the last media gives 0 as well, so the return value alone cannot tell a bad
  // index from a missing time stamp.
  EXPECT_EQ(tulo_app_get_rtp_ts(c.ctx, TULO_MEDIA_NUM), 0u);
}

// Processor affinity for the media threads (here the test's own thread, its
// mask restored afterwards).
TEST(CodecInit, CpuAffinityOfTheMediaThreads) {
  DblogCapture cap;
  Ctx c;
  cpu_set_t saved;
  // Process id 0 means the calling thread, whose mask the call under test is about to change.
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // Needs a real thread id, because the placeholder 1 set by the constructor would name a thread
  // outside the test. Both fields point at this thread, so one saved mask is enough to undo the
  // change.
  c.ctx->enc_tid[0] = tulo_gettid();
  c.ctx->ctr_tid = tulo_gettid();
  const int32_t n = tulo_get_nprocs();
  // The result is kept in r so that the old mask is back in place before anything is checked.
  const int32_t r = tulo_app_main_set_cpu_affinity(c.ctx);
  sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_TRUE(cap.has("CPU_SET: Num. of Processors: " + std::to_string(n)));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(tulo_app_main_set_cpu_affinity(nullptr), -1);
}

}  // namespace
