#include "tulo/media/send/sender.h"

#include <gtest/gtest.h>

#include "support/dblog_capture.h"
#include "support/send_rig.h"
#include "tulo/control/tulo_media.h"

namespace {

using testsupport::sendrig::Rig;

// What a resend walk was shown, and how often it ran.
struct resend_seen_t {
  int runs;
  media_sender_t::resend_view_t v;
};

void note_resend(void* ctx, const media_sender_t::resend_view_t& v) {
  auto* s = static_cast<resend_seen_t*>(ctx);
  s->runs++;
  s->v = v;
}

ringbuf_t* ring_held(tulo_media_t* m) {
  media_snd_lock lk(m);
  return media_snd_ring(m);
}

// The doors of retransmission and of the full-intra checks act on a media
// only through the sender it sends through: a walk sees its ring, the
// ring of a link of its group and its shaper; another group's sender
// finds nothing and runs no walk, though its own media of that index has
// all of it.
TEST(SenderDoors, ActOnlyForAMediaThatSendsThroughThem) {
  DblogCapture quiet;
  Rig a;
  Rig link;
  Rig b;
  ASSERT_TRUE(a.ok() && link.ok() && b.ok());
  link.share_mutex_of(a, 3);  // a's is 1
  tulo_media_t* m = a.m();
  media_sender_t* own = m->snd.p_sender;
  media_sender_t* other = b.m()->snd.p_sender;
  ASSERT_NE(own, other);
  // Both groups' media of that index sent a full-intra picture, and one
  // waits in each ring for the shaper's pass.
  auto p = Rig::packet(1, 90, 1, 600);
  for (Rig* r : {&a, &b}) {
    {
      media_snd_lock lk(r->m());
      media_snd_state(r->m())->last_fipic_time = tmv{5, 6};
    }
    ASSERT_EQ(r->m()->snd.p_sender->enqueue(r->m(),
                                            {.pkt = p.data(), .size = static_cast<uint32_t>(p.size()), .bl_fipic = 1}),
              1);
  }
  ASSERT_EQ(b.m()->media_id, m->media_id);

  resend_seen_t s{};
  EXPECT_TRUE(own->resend(m, link.m(), note_resend, &s));
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(s.v.ring, ring_held(m));
  EXPECT_EQ(s.v.link_ring, ring_held(link.m()));
  EXPECT_TRUE(s.v.shaper);
  EXPECT_TRUE(own->resend(m, b.m(), note_resend, &s));
  EXPECT_EQ(s.v.link_ring, nullptr) << "b is not of a's group";
  EXPECT_EQ(own->fipic_time(m).sec, 5);
  EXPECT_TRUE(own->ring_has_fipic(m));

  s = resend_seen_t{};
  EXPECT_FALSE(other->resend(m, nullptr, note_resend, &s));
  EXPECT_EQ(s.runs, 0);
  EXPECT_EQ(other->fipic_time(m).sec, 0);
  EXPECT_FALSE(other->ring_has_fipic(m));
}

}  // namespace
