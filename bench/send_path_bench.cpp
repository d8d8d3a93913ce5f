// Data send per packet (immediate, and through the send ring buffer and the
// shaper) and one shaper tick with nothing to send, over a real RTP channel
// whose send function only counts. Each reports allocations per iteration
// (every malloc, calloc and realloc of the process is counted).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/media/buf/ringbuf.h"
#include "tulo/media/enc/enc_task.h"
#include "tulo/media/send/rtp_data_send.h"
#include "tulo/media/send/shaper.h"
#include "tulo/media/send/shaper_media.h"
#include "tulo/media/send/shaper_send_loop.h"
#include "tulo/rtp/rtcp_session.h"
#include "tulo/rtp/rtphdr.h"
#include "tulo/rtp/rtpstack_api.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/ratedb.h"
#include "tulo/runtime/tulo_codec_info.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}

namespace {

// Log lines below ERR are dropped, as a library instance's own log does.
struct QuietLog {
  dblog_handler_t* h = nullptr;
  QuietLog() {
    dblog_init(0, nullptr, &h, [](const char*, int32_t, const char*, va_list) {}, DBLOG_ERR, nullptr, nullptr);
  }
  ~QuietLog() { dblog_fin(&h); }
};

int32_t count_send(rtpstack_send_req_t* req) {
  if (req->media_id < RTPSTK_MEDIA_MAX) req->sent_by[req->media_id] = 1;
  return static_cast<int32_t>(req->len);
}

// One sending video media on a channel to a loopback address nobody reads.
struct Media {
  media_sender_t mtx;
  tulo_ses_db_t ses{};
  tulo_codec_snd_t cod{};
  rtcp_s* s = nullptr;
  rtp_rtcp_cmn_t* rtp = nullptr;
  tulo_media_t m{};

  explicit Media(uint32_t shp_mode, uint32_t ringbuf) {
    s = rtcp_init(0x0A0B0C0D, 1, "bench@skein", 0, 300000);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(9);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ostack_params prm{tulo_media_word(TULO_MEDIA_VIDEO, 1), 0, 1, 0, 0, 0, -1};
    uint16_t port = 0;
    uint32_t fd = 0;
    if (rtpstack_rtpopen(&prm, &rtp, 0, &port, reinterpret_cast<const sockaddr*>(&dst), sizeof dst, nullptr, nullptr,
                         nullptr, nullptr, nullptr, s, 64000, 64000, &fd, nullptr, 0, 0, 0, count_send, nullptr,
                         0) != 1) {
      fprintf(stderr, "send_path_bench: rtpstack_rtpopen failed\n");
      std::abort();  // no channel, no figure
    }
    m.ch_flg_sndrcv = TULO_MEDIA_SND;
    m.media_type = TULO_MEDIA_VIDEO;
    m.media_id = 1;
    m.p_rtp = rtp;
    m.p_rtcp_s = s;
    m.p_ses_db = &ses;
    cod.codec_id = 19;  // H.264, 90 kHz
    m.synccod_snd = &cod;
    m.qos[Q_SHP] = shp_mode;
    tulo_media_snd_t& sn = m.snd;
    sn.p_sender = &mtx;
    sn.bl_encode = 1;
    sn.max_rate = 100000000;  // the shaper never holds a packet back
    sn.init_rate = sn.max_rate;
    sn.cur_rate = sn.max_rate.load();
    sn.shp_turbo = 1.5f;
    sn.buftime_us = 500000;
    mtx.link(m.media_id).rates = ratedb_snd_init();
    sn.bl_ringbuf = ringbuf;
    if (ringbuf)
      mtx.link(m.media_id).ring =
          ringbuf_init(tulo_media_get_word(&m), 0, 4 << 20, 4096, 1000, 0, 0, 1, 256, 500000, nullptr, nullptr);
    media_qos_init_prm_t ip{};
    ip.media = &m;
    ip.status = 1;
    if (rtpchannel_shp_init(ip) != 1) std::abort();
  }
  ~Media() {
    shaper_media_fin({&m, nullptr, nullptr, nullptr, nullptr, 1});
    ringbuf_fin(media_snd_ring(&m));
    ratedb_snd_fin(media_snd_rates_ctrl(&m));
    rtpstack_rtpclose(&rtp);
    rtcp_fin(s);
  }
};

std::vector<uint8_t> packet(uint32_t size) {
  std::vector<uint8_t> p(size, 0x5A);
  rtphdr_set(p.data(), 0, 0, 1, 105, 0, 0, 0x0A0B0C0D);
  return p;
}

void report_allocs(benchmark::State& st, uint64_t before) {
  st.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_DataSendImmediate(benchmark::State& st) {
  QuietLog quiet;
  Media md(0, 0);
  auto p = packet(1200);
  uint16_t seq = 0;
  uint32_t ts = 0;
  for (int i = 0; i < 100; i++) rtp_data_send(&md.m, {.pkt = p.data(), .size = 1200});
  const uint64_t before = g_allocs.load();
  for (auto _ : st) {
    rtphdr_set_field(p.data(), RTPHDR_SEQ, ++seq);
    rtphdr_set_field(p.data(), RTPHDR_TS, ts += 3000);
    media_snd_lock g(&md.mtx);
    benchmark::DoNotOptimize(rtp_data_send(&md.m, {.pkt = p.data(), .size = 1200}));
  }
  report_allocs(st, before);
}
BENCHMARK(BM_DataSendImmediate);

// Queued in the ring, counted into the shaper, released by one shaper pass
// (the bucket is topped up so every pass has the tokens for its packet).
void BM_DataSendRingShaper(benchmark::State& st) {
  QuietLog quiet;
  Media md(1, 1);
  shaper_t* shp = tulo_media_obj<shaper_t>(media_snd_shaper(&md.m, false));
  auto p = packet(1200);
  uint16_t seq = 0;
  uint32_t ts = 0;
  tmv now;
  auto one = [&] {
    rtphdr_set_field(p.data(), RTPHDR_SEQ, ++seq);
    rtphdr_set_field(p.data(), RTPHDR_TS, ts += 90);
    shp->tokens = 1500;
    tmv_get(&now);
    {
      media_snd_lock g(&md.mtx);
      rtp_data_send(&md.m, {.pkt = p.data(), .size = 1200, .frm_time = &now});
    }
    shaper_media_send_loop(&md.m);
  };
  for (int i = 0; i < 5000; i++) one();  // the ring wraps: steady state
  const uint64_t before = g_allocs.load();
  for (auto _ : st) one();
  report_allocs(st, before);
  st.counters["left_queued"] = static_cast<double>(ringbuf_get_unsent_size(media_snd_ring(&md.m)));
}
BENCHMARK(BM_DataSendRingShaper);

void BM_ShaperIdleTick(benchmark::State& st) {
  QuietLog quiet;
  Media md(1, 1);
  rtpchannel_shp_send(&md.m);
  const uint64_t before = g_allocs.load();
  for (auto _ : st) rtpchannel_shp_send(&md.m);
  report_allocs(st, before);
}
BENCHMARK(BM_ShaperIdleTick);

}  // namespace
