// label: threads
#include "tulo/media/fec/rtpchannel_fec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/dblog_capture.h"
#include "support/fec_blocks.h"
#include "support/param_name.h"
#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_media_tick.h"
#include "tulo/control/tulo_session.h"
#include "tulo/media/fec/fec_enc.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_codec_info.h"
#include "tulo/runtime/tulo_ctr.h"
#include "support/msg_tasks.h"

namespace rtpchannel_fec_test {
namespace {

// One session with up to four sending media on connection 0, each with its
// codec record and send statistics, as media start leaves them.
struct Rig {
  DblogCapture log{DBLOG_DEBUG};
  tulo_ctr_ctx_t ctr{};
  std::unique_ptr<tulo_session_t> ses = std::make_unique<tulo_session_t>();
  std::unique_ptr<tulo_connection_t> conn = std::make_unique<tulo_connection_t>();
  std::vector<std::unique_ptr<media_sender_t>> senders;
  std::vector<std::unique_ptr<tulo_media_t>> media;
  std::vector<std::unique_ptr<tulo_codec_snd_t>> codec;
  std::vector<std::unique_ptr<ratedb_snd_t>> rdb;

  Rig() {
    ctr.dblog = log.handler();
    ses->p_ctr = &ctr;
    ses->p_conn = conn.get();
  }
  ~Rig() {
    for (auto& m : media) fin(m.get());
  }
  tulo_media_t* add(uint8_t type, uint32_t q_fec, int32_t renumbering = 0, uint32_t fps = 30) {
    auto m = std::make_unique<tulo_media_t>();
    auto c = std::make_unique<tulo_codec_snd_t>();
    auto r = std::make_unique<ratedb_snd_t>();
    m->media_type = type;
    m->media_id = static_cast<uint8_t>(media.size());
    m->ch_flg_sndrcv.store(TULO_MEDIA_SND);
    m->qos[Q_FEC] = q_fec;
    m->snd.renumbering = renumbering;
    m->snd.max_rate = 500000;
    m->snd.buftime_us = 500000;
    m->snd.bl_encode = 1;
    auto snd = std::make_unique<media_sender_t>();
    m->snd.p_sender = snd.get();
    {
      media_snd_lock lk(snd.get());
      snd->link(m->media_id).rates = r.get();
    }
    senders.push_back(std::move(snd));
    c->fps = fps;
    m->synccod_snd = c.get();
    conn->p_media[media.size()] = m.get();
    ses->ses_db.n_media = static_cast<uint8_t>(media.size() + 1);
    media.push_back(std::move(m));
    codec.push_back(std::move(c));
    rdb.push_back(std::move(r));
    return media.back().get();
  }
  // Media start's call.
  int32_t init(tulo_media_t* m, tulo_obj_t* shared = nullptr) {
    media_qos_init_prm_t p{};
    p.media = m;
    p.conn_tbl = ses.get();
    p.fec_obj = shared != nullptr ? shared : &m->synccod_snd->fec_enc;
    p.pt = 96;
    p.clock_rate = 90000;
    p.status = 1;
    return rtpchannel_fec_init(p);
  }
  static void fin(tulo_media_t* m) { rtpchannel_fec_fin({m, &m->snd.p_fecenc, nullptr, nullptr, nullptr, 1}); }
};

fec_enc_t* enc(const tulo_media_t* m) { return tulo_media_obj<fec_enc_t>(m->snd.p_fecenc); }

TEST(RtpchannelFec, InitByMode) {
  struct Case {
    const char* what;
    uint8_t type;
    uint32_t q_fec;
    int32_t renumbering;
    uint32_t syc;
    uint32_t fps;
    int32_t want_status;
    bool want_enc;
    uint32_t want_mode;
    const char* want_line;
  } cases[] = {
      {"FEC off", TULO_MEDIA_VIDEO, 0, -1, 0, 30, 1, false, 0, nullptr},
      {"plain video FEC", TULO_MEDIA_VIDEO, 2, 0, 0, 30, 1, true, FECENC_MODE_PLAIN, nullptr},
      {"MARTEN video FEC", TULO_MEDIA_VIDEO, 3, 1, 0, 30, 1, true, FECENC_MODE_MARTEN, nullptr},
      {"MFF variant has no encoder", TULO_MEDIA_VIDEO, 4, 0, 1, 30, 1, false, 0, nullptr},
      {"video mode 1 is invalid", TULO_MEDIA_VIDEO, 1, 0, 1, 30, -1, false, 0, "invalid qos[Q_FEC] value:1"},
      {"renumbered mode 1 without sync", TULO_MEDIA_VIDEO, 1, 1, 0, 30, -1, false, 0, "mff needs SYC"},
      {"MARTEN with MFF", TULO_MEDIA_VIDEO, 1, 2, 1, 30, -1, false, 0, "MARTEN + MFF is not supported"},
      {"mode 6 is invalid", TULO_MEDIA_VIDEO, 6, 1, 1, 30, -1, false, 0, "invalid qos[Q_FEC] value:6"},
      {"frame rate 0 refuses FEC", TULO_MEDIA_VIDEO, 2, 0, 0, 0, -1, false, 0, "invalid fps 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    tulo_media_t* m = r.add(c.type, c.q_fec, c.renumbering, c.fps);
    m->qos[Q_SYC] = c.syc;
    EXPECT_EQ(r.init(m), c.want_status);
    EXPECT_EQ(enc(m) != nullptr, c.want_enc);
    if (c.want_enc) {
      EXPECT_EQ(enc(m)->mode, c.want_mode);
      EXPECT_EQ(enc(m)->multi_fecblk, c.q_fec == 3 ? 1u : 0u);
      EXPECT_EQ(m->synccod_snd->fec_enc.ptr, enc(m));  // for the media's other links
    }
    if (c.want_line != nullptr) {
      EXPECT_TRUE(r.log.has(c.want_line));
    }
  }
}

TEST(RtpchannelFec, MffVariantStillEstimatesTheParityRate) {
  Rig r;
  tulo_media_t* m = r.add(TULO_MEDIA_VIDEO, 4);
  m->snd.fec_fix_num_par = 2;
  EXPECT_EQ(r.init(m), 1);
  EXPECT_EQ(enc(m), nullptr);
  // par 2 (fixed) x 30 fps x 1406 bytes.
  EXPECT_EQ(media_snd_rates_ctrl(m)->rate_parity, 2 * 30 * 1406);
}

TEST(RtpchannelFec, AudioCopies) {
  Rig r;
  tulo_media_t* a = r.add(TULO_MEDIA_AUDIO, 1);
  a->snd.adup_num = 3;
  EXPECT_EQ(r.init(a), 1);
  EXPECT_EQ(a->snd.adup_cur, 3u);
  EXPECT_EQ(enc(a), nullptr);
}

// Bonded links share one encoder; it goes with its last user.
TEST(RtpchannelFec, SharedEncoderFreedOnceByItsLastUser) {
  Rig r;
  tulo_media_t* a = r.add(TULO_MEDIA_VIDEO, 2);
  tulo_media_t* b = r.add(TULO_MEDIA_VIDEO, 2);
  b->synccod_snd = a->synccod_snd;  // one codec record for the links of a media
  tulo_obj_t& slot = a->synccod_snd->fec_enc;
  ASSERT_EQ(r.init(a, &slot), 1);
  ASSERT_EQ(r.init(b, &slot), 1);
  ASSERT_NE(enc(a), nullptr);
  EXPECT_EQ(enc(a), enc(b));
  EXPECT_EQ(enc(a)->users, 2u);
  Rig::fin(a);
  EXPECT_EQ(a->snd.p_fecenc.ptr, nullptr);
  ASSERT_NE(enc(b), nullptr);
  EXPECT_EQ(enc(b)->users, 1u);
  EXPECT_EQ(slot.ptr, enc(b));
  Rig::fin(b);
  EXPECT_EQ(b->snd.p_fecenc.ptr, nullptr);
  EXPECT_EQ(slot.ptr, nullptr);
  EXPECT_EQ(r.log.count("] end"), 1u);
}

// Media stop as it counts the links itself: the shared slot only with the
// last one.
TEST(RtpchannelFec, SharedEncoderFreedOnceWhenTheCallerNamesTheSlotLast) {
  Rig r;
  tulo_media_t* a = r.add(TULO_MEDIA_VIDEO, 2);
  tulo_media_t* b = r.add(TULO_MEDIA_VIDEO, 2);
  b->synccod_snd = a->synccod_snd;
  tulo_obj_t& slot = a->synccod_snd->fec_enc;
  ASSERT_EQ(r.init(a, &slot), 1);
  ASSERT_EQ(r.init(b, &slot), 1);
  fec_enc_t* e = enc(a);
  ASSERT_NE(e, nullptr);
  rtpchannel_fec_fin({a, nullptr, nullptr, nullptr, nullptr, 1});
  EXPECT_EQ(a->snd.p_fecenc.ptr, nullptr);
  EXPECT_EQ(slot.ptr, e);
  EXPECT_EQ(e->users, 1u);
  // The ARC switch-off names no encoder: nothing changes.
  rtpchannel_fec_fin({b, nullptr, nullptr, nullptr, nullptr, 0});
  EXPECT_EQ(enc(b), e);
  rtpchannel_fec_fin({b, &slot, nullptr, nullptr, nullptr, 1});
  EXPECT_EQ(slot.ptr, nullptr);
  EXPECT_EQ(b->snd.p_fecenc.ptr, nullptr);
  EXPECT_EQ(r.log.count("] end"), 1u);  // tuFecE ended once
}

TEST(RtpchannelFec, HeaderSize) {
  struct Case {
    const char* what;
    uint8_t type;
    uint32_t q_fec;
    int32_t renumbering;
    int32_t want;
  } cases[] = {
      {"audio", TULO_MEDIA_AUDIO, 1, -1, 0},
      {"video without FEC", TULO_MEDIA_VIDEO, 0, -1, 0},
      {"plain video", TULO_MEDIA_VIDEO, 2, 0, 16},
      {"MARTEN video", TULO_MEDIA_VIDEO, 3, 1, 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    tulo_media_t* m = r.add(c.type, c.q_fec, c.renumbering);
    EXPECT_EQ(rtpchannel_fec_get_hdr_size(m), static_cast<uint32_t>(c.want));
    EXPECT_EQ(rtpchannel_fec_calc_hdr_size(m), static_cast<uint32_t>(c.want));
  }
}

TEST(RtpchannelFec, RefusesBadEncoderSlots) {
  Rig r;
  tulo_media_t* m = r.add(TULO_MEDIA_VIDEO, 2);
  ASSERT_EQ(r.init(m), 1);
  // An encoder slot of another size: the packet is refused, nothing breaks.
  tulo_obj_t bad_slot{m->snd.p_fecenc.ptr, 8};
  auto pkt = testsupport::rtp_test_packet(96, 1, 1, true, 5, 300, 1);
  rtpchannel_fec_add_prm_t ap{&bad_slot, 5, pkt.data(), static_cast<int32_t>(pkt.size()), nullptr, 0};
  EXPECT_EQ(rtpchannel_fec_add_packet(ap), -1);
  EXPECT_TRUE(r.log.has("invalid obj size"));
  ap.enc = &m->snd.p_fecenc;
  EXPECT_EQ(rtpchannel_fec_add_packet(ap), 1);
  EXPECT_EQ(rtpchannel_fec_print_param(&bad_slot), -1);
  EXPECT_EQ(rtpchannel_fec_print_param(&m->snd.p_fecenc), 1);
}

// The media's fast event closes a MARTEN block whose time is up.
TEST(RtpchannelFec, FlushClosesADueBlock) {
  Rig r;
  tulo_media_t* m = r.add(TULO_MEDIA_VIDEO, 3, 1);
  m->snd.fec_fix_num_par = 4;
  ASSERT_EQ(r.init(m), 1);
  fec_enc_t* e = enc(m);
  ASSERT_NE(e, nullptr);
  for (uint16_t i = 0; i < 3; i++) {
    auto pkt = testsupport::rtp_test_packet(96, i, 10, i == 2, 5, 300, i);
    EXPECT_EQ(
        rtpchannel_fec_add_packet({&m->snd.p_fecenc, 5, pkt.data(), static_cast<int32_t>(pkt.size()), nullptr, 0}), 1);
  }
  ASSERT_GT(e->n_mfrm, 1u);  // one frame does not close the block
  rtpchannel_fec_flush(m);
  EXPECT_EQ(e->st_blocks, 0u);
  // The controller's loop plans the flush at the block's deadline: there,
  // not before, it closes the block.
  tmv due{};
  ASSERT_EQ(rtpchannel_fec_flush_due(m, &due), 1);
  EXPECT_EQ(tmv_cmp(&due, &e->block[e->cur].deadline), 0);
  tulo_clock_test_freeze();
  tmv now{};
  tmv_get(&now);
  int32_t to_due = 0;
  ASSERT_EQ(tmv_sub_2usec(&due, &now, &to_due), 1);
  tulo_clock_test_shift(to_due);
  rtpchannel_fec_flush(m);
  EXPECT_EQ(e->st_blocks, 0u) << "at the deadline itself";
  m->kick.store(0);
  tulo_clock_test_shift(1);
  rtpchannel_fec_flush(m);
  tulo_clock_test_reset();
  EXPECT_EQ(e->st_blocks, 1u);
  // The coding thread kicks the media once it has the block done, so the
  // loop need not poll while it holds one.
  {
    tulo_lock_t lk(e->ho.mtx);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((e->ho.busy[0] || e->ho.busy[1]) && lk.wait_until(e->ho.cv_end, until) == std::cv_status::no_timeout) {
    }
    EXPECT_TRUE(!e->ho.busy[0] && !e->ho.busy[1]);
  }
  for (int i = 0; i < 30000 && m->kick.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(m->kick.load(), 1u);
  EXPECT_EQ(e->state.load(), 0);
  EXPECT_EQ(rtpchannel_fec_flush_due(m, &due), 0) << "no open block: nothing to flush";
  EXPECT_EQ(e->block[1 - e->cur].n_org, 3u);
  EXPECT_EQ(e->block[1 - e->cur].n_par, 4u);
}

// Per-link switch off: each media's record holds the largest RTT of itself
// and the media before it.
// The MFF modes make no encoder: the 3 s update hands the channel state of
// the first video media that asks for it to its encoder task (0x3000c),
// with the congestion flag cleared for a bonded media.
TEST(RtpchannelFec, MffModeTellsTheEncoderTaskOnce) {
  for (uint8_t links : {0, 1}) {
    Rig r;
    test_msg_tasks tasks;
    ASSERT_TRUE(tasks.ok());
    r.ctr.msg_api = tasks.api[tulo_base];
    tulo_media_t* a = r.add(TULO_MEDIA_AUDIO, 1);
    tulo_media_t* v = r.add(TULO_MEDIA_VIDEO, 4, 1);
    tulo_media_t* w = r.add(TULO_MEDIA_VIDEO, 5, 1);
    w->stream_id = 1;
    v->qos[Q_SYC] = w->qos[Q_SYC] = 1;
    ASSERT_EQ(r.init(a), 1);
    ASSERT_EQ(r.init(v), 1);
    ASSERT_EQ(enc(v), nullptr);
    a->snd.rtt_us = 80000;
    v->snd.rtt_us = 50000;
    v->synccod_snd->mff_info = 1;
    w->synccod_snd->mff_info = 1;
    tulo_media_t other{};
    v->n_link = links;
    v->p_link[0] = &other;
    EXPECT_EQ(snd_fec_update_param(r.ses.get()), 1);
    test_msg_tasks::msg m = tasks.recv(tulo_2e);
    ASSERT_EQ(m.result, 1) << int(links);
    EXPECT_EQ(m.msgid, 0x3000cu);
    test_payload want(32);
    // Congested: the maximum rate is far above the send rate of 0.
    want.hdr(1, TULO_MEDIA_VIDEO, 0xFF, 0).u32(8, 80000).f64(16, 0.0).u32(24, links != 0 ? 0 : 1).u32(28, 500000);
    EXPECT_EQ(want.diff(m.payload), "") << int(links);
    EXPECT_TRUE(tasks.nothing_queued(tulo_2e));
    EXPECT_TRUE(tasks.nothing_queued(tulo_3e));  // only the first
    // Without the switch word nothing is sent.
    v->synccod_snd->mff_info = 0;
    w->synccod_snd->mff_info = 0;
    EXPECT_EQ(snd_fec_update_param(r.ses.get()), 1);
    EXPECT_TRUE(tasks.nothing_queued(tulo_2e));
  }
}

// Per-link switch on: a media's RTT is its own, unless a link beats it: in
// the same Good condition a shorter RTT, in a better condition the first
// such link whatever its RTT and then only shorter ones. Links without an
// RTT or in a worse condition count for nothing.
TEST(RtpchannelFec, UpdateWithLinkRttSelection) {
  struct Link {
    uint32_t cond, rtt_us;
  };
  struct Case {
    const char* what;
    uint32_t cond;
    std::vector<Link> links;
    int32_t want;
  } cases[] = {
      {"both Good: a shorter link", COND_GOOD, {{COND_GOOD, 50000}}, 50000},
      {"both Good: a longer link is passed over", COND_GOOD, {{COND_GOOD, 120000}}, 80000},
      {"a better link is taken even when slower", COND_BAD, {{COND_GOOD, 120000}}, 120000},
      {"of better links the first, then only shorter ones", COND_VERYBAD,
       {{COND_GOOD, 150000}, {COND_BAD, 130000}, {COND_GOOD, 170000}}, 130000},
      {"no RTT, or a worse condition, counts for nothing", COND_BAD, {{COND_GOOD, 0}, {COND_VERYBAD, 10000}}, 80000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.ses->ses_db.bl_link_rtt_sel = 1;
    tulo_media_t* v = r.add(TULO_MEDIA_VIDEO, 2);
    ASSERT_EQ(r.init(v), 1);
    ASSERT_NE(enc(v), nullptr);
    v->snd.rtt_us = 80000;
    v->snd.cond_state = c.cond;
    std::vector<std::unique_ptr<tulo_media_t>> links;
    for (const Link& l : c.links) {
      links.push_back(std::make_unique<tulo_media_t>());
      links.back()->snd.cond_state = l.cond;
      links.back()->snd.rtt_us = l.rtt_us;
      v->p_link[v->n_link++] = links.back().get();
    }
    EXPECT_EQ(snd_fec_update_param(r.ses.get()), 1);
    EXPECT_EQ(enc(v)->ctl->rtt_us, c.want);
    v->n_link = 0;
  }
}

TEST(RtpchannelFec, UpdateTakesTheLargestRttSoFar) {
  Rig r;
  tulo_media_t* a = r.add(TULO_MEDIA_AUDIO, 1);
  tulo_media_t* v = r.add(TULO_MEDIA_VIDEO, 2);
  ASSERT_EQ(r.init(a), 1);
  ASSERT_EQ(r.init(v), 1);
  a->snd.rtt_us = 80000;
  v->snd.rtt_us = 50000;
  a->snd.max_rate = 0;
  v->snd.max_rate = 0;
  v->fps_snd = 24.0f;
  EXPECT_EQ(snd_fec_update_param(r.ses.get()), 1);
  ASSERT_NE(enc(v), nullptr);
  EXPECT_EQ(enc(v)->ctl->rtt_us, 80000);
  EXPECT_EQ(enc(v)->ctl->buftime_us, 500000);
  EXPECT_EQ(enc(v)->ctl->fps, 24);
  // Audio without a configured copy count: 2 copies without ARQ.
  a->snd.adup_num = 0;
  EXPECT_EQ(snd_fec_update_param(r.ses.get()), 1);
  EXPECT_EQ(a->snd.adup_cur, 2u);
}

// The 1 s tick logs the encoder's parameters every log interval, except in
// the sync-coupled FEC modes (4, 5), whatever the sync mode.
TEST(RtpchannelFec, TickLogsParametersOutsideSyncCoupledModes) {
  struct Case {
    const char* what;
    uint32_t q_fec;
    int32_t renumbering;
    uint32_t syc;
    bool want_line;
  } cases[] = {
      {"plain FEC without sync", 2, 0, 0, true},
      {"plain FEC with sync 2", 2, 0, 2, true},
      {"MARTEN FEC with sync 2", 3, 1, 2, true},
      {"sync-coupled mode 4 on a shared encoder", 4, 0, 1, false},
      {"sync-coupled mode 5 on a shared encoder", 5, 0, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.ses->ses_db.log_intval_s = 1;
    tulo_media_t* owner = r.add(TULO_MEDIA_VIDEO, 2);
    ASSERT_EQ(r.init(owner), 1);
    tulo_media_t* m = owner;
    if (c.q_fec != 2 || c.syc != 0) {
      m = r.add(TULO_MEDIA_VIDEO, c.q_fec, c.renumbering);
      m->qos[Q_SYC] = c.syc;
      ASSERT_EQ(r.init(m, c.q_fec >= 4 ? &owner->synccod_snd->fec_enc : nullptr), 1);
    }
    ASSERT_NE(enc(m), nullptr);
    m->p_ses_db = &r.ses->ses_db;
    const size_t before = r.log.count("bl_congest:");
    media_tick(m);
    EXPECT_EQ(r.log.count("bl_congest:") - before, c.want_line ? 1u : 0u);
  }
}

}  // namespace
}  // namespace rtpchannel_fec_test
