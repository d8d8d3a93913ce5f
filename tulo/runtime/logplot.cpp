/*
 * Turns rate, ratio and rtt samples into text lines in the file of their series. logplot_init
 * creates the plot with its fixed graphs, logplot_add_data places a series in the first graph that
 * serves its kind and cid, and the put functions pass their input through sample() before
 * printing. Times count from the plot's time_offset, which its series share. Nothing here takes a
 * lock, so calls on one plot must not overlap. Series live inside their graph, so deleting a graph
 * or the plot invalidates the pointers to them.
 */
#include "tulo/runtime/logplot.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "TU_PLOT";

// A RATE graph takes both directions of the one cid in its key, while SND_RATE, RCV_RATE and RTT
// graphs accept every cid. With only the graphs of logplot_init, a send rate of cid 0 finds its
// graph and one of cid 1 finds none.
bool graph_serves(const logplot_graph_t* g, uint32_t kind, uint32_t cid) {
  switch (kind) {
    case LOGPLOT_DATA_SND_RATE: return g->type == LOGPLOT_GRAPH_SND_RATE || (g->type == LOGPLOT_GRAPH_RATE && g->key == cid);
    case LOGPLOT_DATA_RCV_RATE: return g->type == LOGPLOT_GRAPH_RCV_RATE || (g->type == LOGPLOT_GRAPH_RATE && g->key == cid);
    case LOGPLOT_DATA_RATIO: return g->type == LOGPLOT_GRAPH_RATIO && g->key == cid;
    case LOGPLOT_DATA_RTT: return g->type == LOGPLOT_GRAPH_RTT;
    default: return false;
  }
}

// The second %s of every name is always empty.
void data_name(char* out, size_t size, const char* prefix, uint32_t kind, uint32_t cid, uint32_t media,
               uint32_t stream) {
  // Only the receive and ratio names carry the stream: a receive rate of cid 0, media 1, stream 0
  // with an empty prefix gives log_rcv_c0_m1_s0.log.
  int c = static_cast<int>(cid), m = static_cast<int>(media), s = static_cast<int>(stream);
  switch (kind) {
    case LOGPLOT_DATA_SND_RATE: snprintf(out, size, "%slog%s_snd_c%d_m%d.log", prefix, "", c, m); break;
    case LOGPLOT_DATA_RCV_RATE: snprintf(out, size, "%slog%s_rcv_c%d_m%d_s%d.log", prefix, "", c, m, s); break;
    case LOGPLOT_DATA_RATIO: snprintf(out, size, "%slog%s_ratio_c%d_m%d_s%d.log", prefix, "", c, m, s); break;
    default: snprintf(out, size, "%slog%s_rtt_c%d_m%d.log", prefix, "", c, m); break;
  }
}

// Counts one line in its 10 s bucket; the total covers the last 20 to 30 s.
// t is the sample's time column in ms.
[[nodiscard]] bool sample(logplot_t* p, logplot_data_t* d, const tmv* now, const char* fn, int32_t* t) {
  if (p == nullptr || d == nullptr || now == nullptr) return false;
  // When the difference cannot be had, the plot's zero moves to this sample, so the time column
  // restarts for every series of the plot.
  if (tmv_sub_2msec(now, &p->time_offset, t) != 1) {
    dblog_printf(TAG, DBLOG_ERR, "%s: tmv_sub_2msec error -> update tmv_offset\n", fn);
    p->time_offset = *now;
    *t = 0;
  }
  // A sample older than the offset still lands in a bucket of the cycle.
  int32_t cycle = (*t / 1000) % 30;
  // Maps the second within a 30 s cycle to bucket 0 to 2: 25000 ms gives 25 and bucket 2, and
  // -5000 ms gives -5, then 25 and again bucket 2. Without the added 30, a remainder of -15 would
  // become a huge index.
  auto b = static_cast<uint32_t>((cycle + 30) % 30 / 10);
  // Entering a bucket first drops the lines left in it from an earlier cycle, which keeps total
  // equal to the sum of the buckets: the first sample at 31 s removes those counted from 0 to 10
  // s.
  if (b != d->bucket) {
    d->total -= d->bucket_lines[b];
    d->bucket_lines[b] = 0;
    d->bucket = b;
  }
  d->bucket_lines[b]++;
  d->total++;
  return true;
}

// Bytes to megabits: 1250000 bytes a second give 10.0.
double mbit(uint32_t bytes_per_sec) { return static_cast<double>(bytes_per_sec) * 8.0 / 1000000.0; }

}  // namespace

int32_t logplot_init(logplot_t** out, int32_t mode, int32_t, int32_t, const char* prefix, uint32_t prefix_len) {
  if (mode == static_cast<int32_t>(LOGPLOT_MODE_OFF)) return 1;
  if (out == nullptr) return -1;
  auto* p = static_cast<logplot_t*>(calloc(1, sizeof(logplot_t)));
  if (p == nullptr) return -1;
  // A prefix that does not fit is refused: files without it would land in
  // the working directory.
  if (prefix != nullptr && prefix_len > 0 &&
      tulo_strncpy_wnull(p->prefix, sizeof p->prefix, prefix, static_cast<int32_t>(prefix_len)) != 1) {
    free(p);
    return -1;
  }
  p->mode = static_cast<uint32_t>(mode);
  tmv_get(&p->time_offset);
  *out = p;
  // the plot's fixed graphs: a refusal is logged and leaves the graph out
  (void)logplot_add_graph(p, LOGPLOT_GRAPH_RATE, 1, 0, 3, 10);
  // the plot's fixed graphs: a refusal is logged and leaves the graph out
  (void)logplot_add_graph(p, LOGPLOT_GRAPH_RATIO, 2, 0, 3, 20);
  // the plot's fixed graphs: a refusal is logged and leaves the graph out
  (void)logplot_add_graph(p, LOGPLOT_GRAPH_RTT, 1, 3, 2, 300);
  return 1;
}

void logplot_fin(logplot_t* p) {
  if (p == nullptr) return;
  for (auto* g : p->graphs) logplot_del_graph(p, g);
  free(p);
}

logplot_graph_t* logplot_add_graph(logplot_t* p, int32_t type, uint32_t line_group, uint32_t key, int32_t y_axis,
                                   uint32_t y_scale) {
  if (p == nullptr || p->mode == LOGPLOT_MODE_OFF) return nullptr;
  auto t = static_cast<uint32_t>(type);
  for (auto* g : p->graphs) {
    if (g == nullptr) continue;
    // A repeated request returns the existing graph with its old scale and axis. RATE graphs are
    // told apart by key; of each other type there is one, so a second RATIO request with a new key
    // gets the first graph.
    if (t == LOGPLOT_GRAPH_RATE ? (g->type == t && g->key == key) : g->type == t) return g;
  }
  if (p->graph_count >= static_cast<int32_t>(LOGPLOT_GRAPH_MAX)) return nullptr;
  uint32_t slot = 0;
  while (slot < LOGPLOT_GRAPH_MAX && p->graphs[slot] != nullptr) slot++;
  if (slot == LOGPLOT_GRAPH_MAX) return nullptr;
  auto* g = static_cast<logplot_graph_t*>(calloc(1, sizeof(logplot_graph_t)));
  if (g == nullptr) {
    int e = errno;
    dblog_printf(TAG, DBLOG_ERR, "logplot_add_graph: logplot_graph_t malloc error[%d][%s]", e, tulo_strerror(e));
    return nullptr;
  }
  g->type = t;
  g->slot = slot;
  g->key = key;
  g->line_group = line_group;
  g->y_axis = static_cast<uint32_t>(y_axis);
  g->created = p->time_offset;
  switch (t) {
    case LOGPLOT_GRAPH_RATE:
    case LOGPLOT_GRAPH_SND_RATE:
    case LOGPLOT_GRAPH_RCV_RATE: g->y_scale = y_scale != 0 ? static_cast<float>(y_scale) : 5.0f; break;
    case LOGPLOT_GRAPH_RATIO: g->y_scale = y_scale != 0 ? static_cast<float>(y_scale) : 1.0f; break;
    case LOGPLOT_GRAPH_RTT: g->y_scale = y_scale != 0 ? static_cast<float>(y_scale) : 500.0f; break;
    default:
      g->y_axis = std::min<uint32_t>(g->y_axis, 3);
      g->y_scale = y_scale != 0 ? static_cast<float>(y_scale) : 500.0f;
      break;
  }
  p->graphs[slot] = g;
  p->graph_count++;
  return g;
}

void logplot_del_graph(logplot_t* p, logplot_graph_t* g) {
  if (p == nullptr || g == nullptr) return;
  uint32_t slot = 0;
  while (slot < LOGPLOT_GRAPH_MAX && p->graphs[slot] != g) slot++;
  if (slot == LOGPLOT_GRAPH_MAX) return;  // not this plot's graph
  for (auto& d : g->data)
    if (d.state != LOGPLOT_SLOT_FREE) logplot_del_data(&d);
  p->graphs[slot] = nullptr;
  p->graph_count--;
  free(g);
}

logplot_data_t* logplot_add_data(logplot_t* p, uint32_t mode, uint32_t kind, const uint8_t* media_word, uint32_t cid,
                                 const void*, uint32_t, uint32_t stream) {
  if (p == nullptr || mode == LOGPLOT_MODE_OFF || p->mode == LOGPLOT_MODE_OFF) return nullptr;
  // The plot takes the mode of this call even when no series results; NOSERIES stores it and
  // returns null.
  p->mode = mode;
  if (mode == LOGPLOT_MODE_NOSERIES || media_word == nullptr) return nullptr;
  logplot_graph_t* g = nullptr;
  for (auto* c : p->graphs) {
    if (c != nullptr && graph_serves(c, kind, cid)) {
      g = c;
      break;
    }
  }
  if (g == nullptr || g->data_count >= static_cast<int32_t>(LOGPLOT_DATA_MAX)) return nullptr;
  logplot_data_t* d = nullptr;
  for (auto& c : g->data) {
    if (c.state == LOGPLOT_SLOT_FREE) {
      d = &c;
      break;
    }
  }
  if (d == nullptr) return nullptr;

  uint32_t media = media_word[0], type = media_word[1];
  d->kind = kind;
  d->media_type = type;
  d->cid = cid;
  data_name(d->name, sizeof d->name, p->prefix, kind, cid, media, stream);
  if (mode == LOGPLOT_MODE_FILE || mode == LOGPLOT_MODE_FILE2) {
    d->file = tulo_log_file_open_rotating(d->name, "w", TULO_LOG_ROTATE_SIZE, DBLOG_ROTATE_MAX);
    if (d->file == nullptr) {
      int e = errno;
      dblog_printf(TAG, DBLOG_ERR, "logplot_add_data: fopen error[%d][%s] of file %s\n", e, tulo_strerror(e), d->name);
      // Zeroing puts the slot back into its state from calloc, so a later call can take it;
      // data_count has not been raised yet.
      memset(d, 0, sizeof *d);
      return nullptr;
    }
    d->state = LOGPLOT_SLOT_OPEN;
  } else {
    // Without a file the slot is still taken, so it is never handed out twice.
    d->state = LOGPLOT_SLOT_KEPT;
  }
  // The cast keeps the arithmetic signed: for ratio and RTT, cid 1 gives 1, cid 2 gives 3 and cid
  // 0 gives -1.
  d->line_style = kind == LOGPLOT_DATA_SND_RATE   ? 1
                  : kind == LOGPLOT_DATA_RCV_RATE ? 4
                                                  : 2 * static_cast<int32_t>(cid) - 1;
  d->graph = g;
  g->data_count++;
  dblog_printf(TAG, DBLOG_INFO, "logplot_add_data[%s][%d]: type %d %s\n", tulo_media_name(static_cast<uint8_t>(type)),
               static_cast<int>(cid), static_cast<int>(kind), d->name);
  return d;
}

void logplot_del_data(logplot_data_t* d) {
  if (d == nullptr || d->state == LOGPLOT_SLOT_FREE) return;
  // Saved before the memset, which wipes the back pointer together with the rest of the slot.
  logplot_graph_t* g = d->graph;
  tulo_log_file_close(d->file);
  memset(d, 0, sizeof *d);
  if (g != nullptr && g->data_count > 0) g->data_count--;
}

void logplot_put_rate(logplot_t* p, logplot_data_t* d, const tmv* now, uint32_t a1, uint32_t a2, uint32_t a3,
                      uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9, double v) {
  int32_t t = 0;
  // sample() runs first, so a series without a file still has its lines counted.
  if (!sample(p, d, now, "logplot_put_rate", &t) || d->file == nullptr) return;
  // The columns do not follow the parameter order: a9 and v come right after a6, and a7 and a8 end
  // the line behind the time stamp and the total.
  tulo_log_file_printf(d->file, "%5.3f %2.3f %2.3f %2.3f %2.3f %2.3f %2.3f %6.3f %2.6f %ld.%06ld %d %2.3f %2.3f\n",
                       t / 1000.0, mbit(a1), mbit(a2), mbit(a3), mbit(a4), mbit(a5), mbit(a6), a9 / 1000.0, v,
                       static_cast<long>(now->sec), static_cast<long>(now->usec), static_cast<int>(d->total), mbit(a7),
                       mbit(a8));
}

void logplot_put_rtt(logplot_t* p, logplot_data_t* d, const tmv* now, uint32_t a, uint32_t b) {
  int32_t t = 0;
  if (!sample(p, d, now, "logplot_put_rtt", &t) || d->file == nullptr) return;
  // Both values are divided by 1000, so 12345 prints as 12.345; the fourth column is a constant
  // 0.000.
  tulo_log_file_printf(d->file, "%5.3f %2.3f %2.3f %2.3f %ld.%06ld %d\n", t / 1000.0, a / 1000.0, b / 1000.0, 0.0,
                       static_cast<long>(now->sec), static_cast<long>(now->usec), static_cast<int>(d->total));
}

void logplot_put_ratio(logplot_t* p, logplot_data_t* d, const tmv* now, double r1, double r2, double r3, double r4,
                       double r5, double r6) {
  int32_t t = 0;
  if (!sample(p, d, now, "logplot_put_ratio", &t) || d->file == nullptr) return;
  // The ratios arrive as fractions and print as percent: 0.25 becomes 25.000.
  tulo_log_file_printf(d->file, "%5.3f %6.3f %6.3f %6.3f %7.3f %6.3f %6.3f %ld.%06ld %d\n", t / 1000.0, r1 * 100,
                       r2 * 100, r3 * 100, r4 * 100, r5 * 100, r6 * 100, static_cast<long>(now->sec),
                       static_cast<long>(now->usec), static_cast<int>(d->total));
}
