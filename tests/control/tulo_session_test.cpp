/*
 * Builds sessions on the test thread and checks what their start, handlers and end do to a
 * controller context that records registrations and queued messages. A test fills a parameter
 * record, has tulo_session_init build the session from it, reads the session's fields, and ends
 * with tulo_session_fin while the context still exists. Answers to the host wait in the context's
 * task queues, so a test that looks for a later answer must first take the acknowledgement that
 * init leaves there. The remaining tests call the path helper and the component callbacks
 * directly, with no session at all.
 */
#include "tulo/control/tulo_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/ctr_ctx.h"
#include "support/temp_dir.h"
#include "tulo/control/startchannel.h"
#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/runtime/logpkt.h"
#include "tulo/runtime/tulo_codec_info.h"

using ::testing::UnorderedElementsAreArray;

namespace {

using CtrCtx = test_ctr_ctx;

// The record borrows the folder text: log_dir points into the caller's string, so that string has
// to live for as long as the record is used. This is why the tests hold the path in a local
// variable instead of passing a temporary. The position in the list becomes the media index, so
// the first pair is media 0.
tulo_session_prm_t prm_of(const std::vector<tulo_media_pair_t>& media, uint32_t flg, const std::string& dir) {
  tulo_session_prm_t p{};
  p.n_media = static_cast<uint8_t>(media.size());
  for (size_t i = 0; i < media.size(); i++) p.media_id[i] = media[i];
  p.flg_snd_rcv = flg;
  p.log_dir = dir.c_str();
  p.log_prefix = "";
  return p;
}

// The order matters as well as the content. The registered ids are compared without order, but
// tulo_session_handlers is compared with this list entry by entry, so a handler added to the table
// needs its id at the same position here.
const std::vector<uint32_t> kIds = {0x40001, 0x40002, 0x40004, 0x40005, 0x40006, 0x40007, 0x40008, 0x4000f,
                                    0x40010, 0x4000a, 0x10004, 0x10005, 0x10006, 0x10007, 0x10001, 0x10002,
                                    0x10003, 0x4000b, 0x4000c, 0x4000d, 0x4000e, 0x40011};

// Walks through one complete life of a sending session: registration, the shared session record,
// the media objects, the acknowledgement to the host, and the removal of the handlers at the end.
TEST(TuloSession, InitRegistersTheHandlersTheEventAndAcknowledges) {
  testsupport::temp_dir dir;
  CtrCtx c;
  ASSERT_TRUE(c.ok());
  const std::string d = dir.path().string();
  tulo_session_prm_t prm = prm_of({{0, TULO_MEDIA_VIDEO}, {1, TULO_MEDIA_AUDIO}}, TULO_FLG_SND, d);
  // Only media 1 gets a configured SSRC, which is looked for below in its codec record.
  prm.srtp_rtp_prm[1] = 0x1234;
  tulo_session_t* s = nullptr;
  ASSERT_EQ(tulo_session_init(&s, &prm, &c.ctx), 1);

  EXPECT_EQ(c.registered().size(), TULO_SES_HANDLER_NUM);
  EXPECT_THAT(c.registered(), UnorderedElementsAreArray(kIds));
  for (size_t i = 0; i < TULO_SES_HANDLER_NUM; i++) EXPECT_EQ(tulo_session_handlers[i].msgid, kIds[i]) << i;
  EXPECT_NE(s->ev_periodic.unit, TUEVQ_UNIT_NONE) << "a sending instance has the 3 s event";

  const tulo_ses_db_t& db = s->ses_db;
  EXPECT_EQ(db.session_ready, 1u);
  EXPECT_EQ(db.p_self, s);
  EXPECT_EQ(db.n_media, 2u);
  // The word holds the media type in the high byte and the index in the low byte: video at index 0
  // gives 0x0100, audio at index 1 gives 0x0001.
  EXPECT_EQ(db.media_word[0], 0x0100);
  EXPECT_EQ(db.media_word[1], 0x0001);
  // Both directions of a video media start at TULO_MCU_NONE, so a video forwards nothing until the
  // host sends a table. Audio entries stay at the zero they were created with.
  EXPECT_EQ(db.ses_mcu_tbl[0][0], TULO_MCU_NONE);
  EXPECT_EQ(db.ses_mcu_tbl[0][1], TULO_MCU_NONE);
  EXPECT_EQ(db.ses_mcu_tbl[1][0], 0u) << "audio keeps 0";
  EXPECT_EQ(db.ses_mcu_tbl[1][1], 0u);
  ASSERT_NE(s->p_conn, nullptr);
  EXPECT_EQ(s->p_conn->p_media[0]->media_type, TULO_MEDIA_VIDEO);
  EXPECT_EQ(s->p_conn->p_media[1]->media_type, TULO_MEDIA_AUDIO);
  EXPECT_EQ(tulo_session_get_media(s, 1), s->p_conn->p_media[1]);
  // Index 2 equals n_media and is the first one out of range, so the lookup has to return null
  // rather than read past the two media.
  EXPECT_EQ(tulo_session_get_media(s, 2), nullptr);
  ASSERT_NE(s->p_codec_info[1], nullptr);
  EXPECT_EQ(s->p_codec_info[1]->snd.ssrc, 0x1234u) << "the configured SSRC replaces the random one";
  EXPECT_EQ(s->p_codec_info[2], nullptr);

  const test_msg_tasks::msg ack = c.tasks.recv(kiv_cnf);
  ASSERT_EQ(ack.result, 1);
  EXPECT_EQ(ack.msgid, TUMSGID_TULOCNF_ACK_INIT);
  EXPECT_EQ(ack.src, tulo_base);
  // The size is asserted before the copy because the result is read from the first four payload
  // bytes.
  ASSERT_EQ(ack.payload.size(), TUMSGID_TULOCNF_ACK_INIT_SIZE);
  int32_t result = 0;
  memcpy(&result, ack.payload.data(), 4);
  EXPECT_EQ(result, 1);

  EXPECT_EQ(tulo_session_fin(s), 1);
  EXPECT_TRUE(c.registered().empty()) << "no handler may reach the freed session";
}

// The two periodic events belong to different owners: the session's depends on the send side, the
// connection's 1 ms event also runs for a receiver. A receive-only session must therefore show the
// first unset and the second set.
TEST(TuloSession, AnInstanceWithoutTheSendSideHasNoSessionEvent) {
  testsupport::temp_dir dir;
  CtrCtx c;
  ASSERT_TRUE(c.ok());
  const std::string d = dir.path().string();
  tulo_session_prm_t prm = prm_of({{0, TULO_MEDIA_AUDIO}}, TULO_FLG_RCV, d);
  tulo_session_t* s = nullptr;
  ASSERT_EQ(tulo_session_init(&s, &prm, &c.ctx), 1);
  EXPECT_EQ(s->ev_periodic.unit, TUEVQ_UNIT_NONE);
  EXPECT_NE(s->p_conn->ev_periodic.unit, TUEVQ_UNIT_NONE) << "the receiving connection has its 1 ms event";
  EXPECT_EQ(tulo_session_fin(s), 1);
}

// An empty or null prefix gives the folder plus a slash, while a real prefix is followed by an
// underscore, so "/tmp/x" and "tx" become "/tmp/x/tx_".
TEST(TuloSession, LogPathPrefix) {
  char out[TULO_SES_PATH_SIZE];
  tulo_session_path_prefix(out, "log", "");
  EXPECT_STREQ(out, "log/");
  tulo_session_path_prefix(out, "log", nullptr);
  EXPECT_STREQ(out, "log/");
  tulo_session_path_prefix(out, "/tmp/x", "tx");
  EXPECT_STREQ(out, "/tmp/x/tx_");
  // The folder alone is 50 characters longer than the buffer, so the result must be cut to
  // TULO_SES_PATH_SIZE - 1 characters, leaving the last byte for the terminator.
  const std::string longdir(TULO_SES_PATH_SIZE + 50, 'd');
  tulo_session_path_prefix(out, longdir.c_str(), "p");
  EXPECT_EQ(strlen(out), TULO_SES_PATH_SIZE - 1);
}

TEST(TuloSession, AnUnsetLogFolderBecomesLog) {
  CtrCtx c;
  ASSERT_TRUE(c.ok());
  tulo_session_prm_t prm = prm_of({{0, TULO_MEDIA_AUDIO}}, TULO_FLG_SND, "");
  // The string made from "" ended with the previous statement, so its pointer has to be replaced
  // before init reads it. Null selects the default folder, which init also writes back into the
  // caller's record.
  prm.log_dir = nullptr;
  tulo_session_t* s = nullptr;
  ASSERT_EQ(tulo_session_init(&s, &prm, &c.ctx), 1);
  EXPECT_STREQ(prm.log_dir, "log");
  EXPECT_STREQ(s->ses_db.p_logpkt->prefix, "log/");
  EXPECT_EQ(tulo_session_fin(s), 1);
}

// The callbacks compare the sizes of the descriptors with the exact structure sizes before they
// use the pointers. The cases are a component one byte short, parameters one byte long, a null
// pointer with a correct size, and no event at all.
TEST(TuloSession, ComponentCallbacksRefuseWrongDescriptors) {
  tulo_ev_obj_t ev{};
  tulo_session_prm_t prm{};
  tulo_ctr_comp_ent_t comp{};
  ev.module = {&comp, sizeof comp - 1};
  ev.prms = {&prm, sizeof prm};
  EXPECT_EQ(tulo_session_init_cb(&ev), -1);
  ev.module = {&comp, sizeof comp};
  ev.prms = {&prm, sizeof prm + 1};
  EXPECT_EQ(tulo_session_init_cb(&ev), -1);
  ev.prms = {nullptr, sizeof prm};
  EXPECT_EQ(tulo_session_init_cb(&ev), -1);
  ev.module = {nullptr, sizeof comp};
  EXPECT_EQ(tulo_session_fin_cb(&ev), -1);
  EXPECT_EQ(tulo_session_init_cb(nullptr), -1);
  EXPECT_EQ(session_periodic_event_cb(nullptr), -1);
}

// The common check of the handlers: catalogue size, connection 0, a media
// index below n_media, a media that exists.
TEST(TuloSession, HandlerCheck) {
  testsupport::temp_dir dir;
  CtrCtx c;
  ASSERT_TRUE(c.ok());
  const std::string d = dir.path().string();
  tulo_session_prm_t prm = prm_of({{0, TULO_MEDIA_VIDEO}, {1, TULO_MEDIA_AUDIO}}, TULO_FLG_SND, d);
  tulo_session_t* s = nullptr;
  ASSERT_EQ(tulo_session_init(&s, &prm, &c.ctx), 1);

  struct Case {
    const char* name;
    uint32_t msgid, size;
    tusumsg_cmn_t hdr;
    int32_t want;
    int media;
  };
  const uint32_t arc = TUMSGID_CNFTULO_START_ARC;
  // Taken from the message catalogue rather than written as a number, so the good case stays good
  // if the payload changes size.
  const uint32_t arc_size = tulo_msgid_payload_size(arc, tulo_base);
  // Each refused case differs from the good one in a single respect, so a failure names the check
  // that broke. Index 2 tests the boundary, because the session has media 0 and 1.
  const Case cases[] = {
      {"good", arc, arc_size, {1, TULO_MEDIA_AUDIO, 0, 0xFF}, 1, 1},
      {"wrong size", arc, arc_size + 4, {1, TULO_MEDIA_AUDIO, 0, 0xFF}, -1, -1},
      {"unknown id", 0x40003, arc_size, {1, TULO_MEDIA_AUDIO, 0, 0xFF}, -1, -1},
      {"connection 1", arc, arc_size, {1, TULO_MEDIA_AUDIO, 1, 0xFF}, -1, -1},
      {"media index 2 of 2", arc, arc_size, {2, TULO_MEDIA_AUDIO, 0, 0xFF}, -1, -1},
      {"media index 255", arc, arc_size, {0xFF, TULO_MEDIA_AUDIO, 0, 0xFF}, -1, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> payload(k.size, 0);
    memcpy(payload.data(), &k.hdr, sizeof k.hdr);
    tulo_msg_info_t info{k.msgid, kiv_cnf, tulo_base, payload.data(), k.size};
    tulo_obj_t arg{s, sizeof(tulo_session_t)}, prms{&info, sizeof info};
    tulo_session_t* got_s = nullptr;
    tulo_msg_info_t* got_i = nullptr;
    tulo_media_t* got_m = nullptr;
    EXPECT_EQ(tulo_session_handler_check("TU_SES", &arg, &prms, &got_s, &got_i, &got_m), k.want);
    // The output pointers are compared only after a success; the test makes no demand on them when
    // the check refuses.
    if (k.want == 1) {
      EXPECT_EQ(got_s, s);
      EXPECT_EQ(got_i, &info);
      EXPECT_EQ(got_m, s->p_conn->p_media[k.media]);
    }
  }
  tulo_msg_info_t info{arc, kiv_cnf, tulo_base, nullptr, 0};
  // Here the session descriptor is one byte short and the message has no payload. The check must
  // refuse this even when the caller passes null for the three outputs.
  tulo_obj_t wrong{s, sizeof(tulo_session_t) - 1}, prms{&info, sizeof info};
  EXPECT_EQ(tulo_session_handler_check("TU_SES", &wrong, &prms, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(tulo_session_fin(s), 1);
}

// Until the channel handlers land, a channel start or stop is answered
// with a failure rather than left unanswered.
TEST(TuloSession, AnEmptyChannelStartAndAStopOfAnIdleChannelAreAnsweredWithAFailure) {
  testsupport::temp_dir dir;
  CtrCtx c;
  ASSERT_TRUE(c.ok());
  const std::string d = dir.path().string();
  tulo_session_prm_t prm = prm_of({{0, TULO_MEDIA_VIDEO}}, TULO_FLG_SND, d);
  tulo_session_t* s = nullptr;
  ASSERT_EQ(tulo_session_init(&s, &prm, &c.ctx), 1);
  // Takes the init acknowledgement out of the queue, so that the receive in the loop below gets
  // the channel's answer.
  ASSERT_EQ(c.tasks.recv(kiv_cnf).msgid, TUMSGID_TULOCNF_ACK_INIT);

  // Apart from the header, the direction and the reason the record stays zero, which is what makes
  // this channel start an empty one.
  startchannel_param_t start{};
  start.hdr = {0, TULO_MEDIA_VIDEO, 0, 0};
  start.flg_sndrcv = TULO_FLG_SND;
  start.start_reason = TULO_START_REASON_NORMAL;
  tulo_stopchannel_msg_t stop{{0, TULO_MEDIA_VIDEO, 0, 0xFF}, TULO_FLG_SND, TULO_STOP_REASON_NORMAL};
  struct Case {
    uint32_t msgid;
    void* payload;
    uint32_t size;
    uint32_t ack;
  };
  for (const Case& k : {Case{TUMSGID_CNFTULO_STARTCHANNEL, &start, sizeof start, TUMSGID_TULOCNF_ACK_STARTCHANNEL},
                        Case{TUMSGID_CNFTULO_STOPCHANNEL, &stop, sizeof stop, TUMSGID_TULOCNF_ACK_STOPCHANNEL}}) {
    tulo_msg_info_t info{k.msgid, kiv_cnf, tulo_base, static_cast<uint8_t*>(k.payload), k.size};
    tulo_obj_t arg{s, sizeof(tulo_session_t)}, prms{&info, sizeof info};
    // The function is looked up by message id, so the pairing of id and function in the table is
    // tested along with the handler.
    const tulo_session_handler_t* h =
        std::find_if(std::begin(tulo_session_handlers), std::end(tulo_session_handlers),
                     [&](const tulo_session_handler_t& e) { return e.msgid == k.msgid; });
    EXPECT_EQ(h->fn(&arg, &prms), -1);
    const test_msg_tasks::msg ack = c.tasks.recv(kiv_cnf);
    ASSERT_EQ(ack.result, 1);
    EXPECT_EQ(ack.msgid, k.ack);
    // The answer carries the direction flags in bytes 4 to 7 and the result in bytes 8 to 11, so
    // it needs at least 12 bytes before the two copies.
    ASSERT_GE(ack.payload.size(), 12u);
    uint32_t flg = 0;
    int32_t result = 0;
    memcpy(&flg, ack.payload.data() + 4, 4);
    memcpy(&result, ack.payload.data() + 8, 4);
    EXPECT_EQ(flg, TULO_FLG_SND);
    EXPECT_EQ(result, -1);
  }
  EXPECT_EQ(tulo_session_fin(s), 1);
}

}  // namespace
