#include "tulo/control/tulo_media.h"

#include <gtest/gtest.h>

#include <memory>

#include "tulo/control/tulo_connection.h"

namespace {

TEST(TuloMediaSides, SendClearZeroesTheSideButKeepsTheLowRateControl) {
  auto m = std::make_unique<tulo_media_t>();
  auto* lr = reinterpret_cast<lowrate_ctrl_t*>(&m->snd);  // any non-null address
  m->snd.p_lowrate_ctrl = lr;
  m->snd.max_rate = 1000;
  m->snd.shp_boost_link = 3;
  m->snd.last_fipic_time = {5, 6};
  m->rcv.n_dst = 2;
  m->rcv.reorder_num = 7;
  m->media_id = 1;

  tulo_media_snd_clear(m.get());
  EXPECT_EQ(m->snd.p_lowrate_ctrl, lr);
  EXPECT_EQ(m->snd.max_rate, 0u);
  EXPECT_EQ(m->snd.shp_boost_link, 0);
  EXPECT_EQ(m->snd.last_fipic_time.sec, 0);
  EXPECT_EQ(m->rcv.reorder_num, 7u);  // the other side and the identity stay
  EXPECT_EQ(m->media_id, 1u);

  tulo_media_rcv_clear(m.get());
  EXPECT_EQ(m->rcv.n_dst, 2u);
  EXPECT_EQ(m->rcv.reorder_num, 0u);
  EXPECT_EQ(m->snd.p_lowrate_ctrl, lr);
}

TEST(TuloMediaSides, ObjectSlotsAreTypedOnlyWhenTheSizeMatches) {
  struct rec_t {
    uint32_t a, b;
  } r{};
  EXPECT_EQ(tulo_media_obj<rec_t>(tulo_obj_t{&r, sizeof(rec_t)}), &r);
  EXPECT_EQ(tulo_media_obj<rec_t>(tulo_obj_t{&r, sizeof(rec_t) + 1}), nullptr);
  EXPECT_EQ(tulo_media_obj<rec_t>(tulo_obj_t{nullptr, sizeof(rec_t)}), nullptr);
}

}  // namespace
