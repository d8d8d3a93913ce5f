// label: threads
// The host-callback thread: while the host's callback is held, rates and
// statistics are replaced by the newest of their kind and media, notices
// keep their order up to the bound and one more is dropped, counted and
// logged once; after close nothing more is called but each media's last
// send statistics, which join delivers.
#include "tulo/control/tulo_host_cb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/dblog_capture.h"
#include "tulo/control/tulo_host_ev.h"

namespace {

struct Call {
  uint32_t ev;
  uint32_t word;  // the first word of the data; 0 without
  uint8_t media;
};

// The host: records each call; the first waits until released.
struct Host {
  std::mutex m;
  std::vector<Call> calls;
  std::atomic<bool> hold{true};
  std::atomic<int32_t> entered{0};
  static int32_t cb(void* u, uint32_t ev, void* data, uint32_t len, uint8_t media) {
    auto* h = static_cast<Host*>(u);
    uint32_t w = 0;
    if (data != nullptr && len >= 4) memcpy(&w, data, 4);
    {
      std::lock_guard<std::mutex> lk(h->m);
      h->calls.push_back({ev, w, media});
    }
    if (h->entered++ == 0) {
      for (int i = 0; i < 60000 && h->hold.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }
  std::vector<Call> got() {
    std::lock_guard<std::mutex> lk(m);
    return calls;
  }
};

bool wait_for(const std::function<bool()>& pred) {
  for (int i = 0; i < 60000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

int32_t post_word(tulo_host_cb_t& q, uint32_t ev, uint32_t w, uint8_t media) {
  return q.post(ev, &w, sizeof w, media);
}

TEST(TuloHostCb, WhileTheHostIsHeldTheLatestIsKeptAndTheNoticesUpToTheBound) {
  DblogCapture cap;
  Host host;
  tulo_host_cb_t q;
  ASSERT_EQ(q.start(Host::cb, &host, cap.handler()), 1);
  ASSERT_EQ(post_word(q, TULIB_EV_ENC_RATE, 1000, 0), 1);
  ASSERT_TRUE(wait_for([&] { return host.entered.load() == 1; }));
  // Held: three rates of media 0, two statistics of media 1, notices
  // past the bound.
  for (uint32_t r : {2000u, 3000u, 4000u}) EXPECT_EQ(post_word(q, TULIB_EV_ENC_RATE, r, 0), 1);
  EXPECT_EQ(post_word(q, TULIB_EV_SND_INFO, 11, 1), 1);
  EXPECT_EQ(post_word(q, TULIB_EV_SND_INFO, 12, 1), 1);
  for (uint32_t i = 0; i < TULO_HOST_CB_NOTICES + 3; i++)
    EXPECT_EQ(post_word(q, TULIB_EV_NOTICE, 0x100 + i, 0), i < TULO_HOST_CB_NOTICES ? 1 : 0) << i;
  EXPECT_EQ(q.post(TULIB_EV_ARC_INFO, nullptr, 0, 0), -1) << "not carried: the caller calls the host";
  EXPECT_EQ(q.notices_dropped(), 3u);
  EXPECT_EQ(q.replaced(), 3u);
  host.hold = false;
  const size_t want = 1 + TULO_HOST_CB_NOTICES + 2;
  ASSERT_TRUE(wait_for([&] { return host.got().size() == want; }));
  q.join();
  const std::vector<Call> c = host.got();
  ASSERT_EQ(c.size(), want);
  // Notices first, in their order; then the latest rate and statistics.
  for (uint32_t i = 0; i < TULO_HOST_CB_NOTICES; i++) {
    EXPECT_EQ(c[1 + i].ev, TULIB_EV_NOTICE);
    EXPECT_EQ(c[1 + i].word, 0x100 + i);
  }
  std::vector<uint32_t> rest;
  for (size_t i = 1 + TULO_HOST_CB_NOTICES; i < c.size(); i++) rest.push_back(c[i].word);
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<uint32_t>{12, 4000}));
  EXPECT_EQ(cap.count("notices wait for the host's notice callback"), 1u) << "said once";
  EXPECT_TRUE(cap.has("3 notices dropped for a slow notice callback"));
}

TEST(TuloHostCb, NothingIsCalledOnceClosed) {
  Host host;
  host.hold = false;
  tulo_host_cb_t q;
  EXPECT_EQ(post_word(q, TULIB_EV_ENC_RATE, 1, 0), -1) << "not started: the caller calls the host";
  ASSERT_EQ(q.start(Host::cb, &host, nullptr), 1);
  q.close();
  EXPECT_EQ(post_word(q, TULIB_EV_ENC_RATE, 1, 0), 0);
  EXPECT_EQ(post_word(q, TULIB_EV_NOTICE, 1, 0), 0);
  q.join();
  EXPECT_TRUE(host.got().empty());
}

// The stop's last statistics come after close, the newest of each media;
// what else was queued stays dropped; none is taken once join has begun.
TEST(TuloHostCb, OnceClosedTheLastStatisticsAloneAreCalled) {
  Host host;
  tulo_host_cb_t q;
  ASSERT_EQ(q.start(Host::cb, &host, nullptr), 1);
  ASSERT_EQ(post_word(q, TULIB_EV_ENC_RATE, 1, 0), 1);
  ASSERT_TRUE(wait_for([&] { return host.entered.load() == 1; }));
  // Held: a statistics and a notice queued, then the stop closes.
  EXPECT_EQ(post_word(q, TULIB_EV_SND_INFO, 2, 0), 1);
  EXPECT_EQ(post_word(q, TULIB_EV_NOTICE, 3, 0), 1);
  q.close();
  EXPECT_EQ(post_word(q, TULIB_EV_SND_INFO, 4, 0), 0);
  EXPECT_EQ(post_word(q, TULIB_EV_SND_LAST, 5, 0), 1);
  EXPECT_EQ(post_word(q, TULIB_EV_SND_LAST, 6, 1), 1);
  EXPECT_EQ(post_word(q, TULIB_EV_SND_LAST, 7, 1), 1) << "replaces media 1's";
  host.hold = false;
  q.join();
  EXPECT_EQ(post_word(q, TULIB_EV_SND_LAST, 8, 0), 0) << "after join";
  const std::vector<Call> c = host.got();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].word, 1u);
  EXPECT_EQ(c[1].ev, TULIB_EV_SND_LAST);
  EXPECT_EQ(c[1].word, 5u);
  EXPECT_EQ(c[1].media, 0);
  EXPECT_EQ(c[2].ev, TULIB_EV_SND_LAST);
  EXPECT_EQ(c[2].word, 7u);
  EXPECT_EQ(c[2].media, 1);
}

}  // namespace
