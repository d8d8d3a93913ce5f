// Plot data files: column text files, one line per sample, of a media's
// rates, loss ratios and round-trip times. The session owns the plot object
// with its three graphs ("rate", "ratio", "RTT"); a media adds its data
// series at start and removes them at stop; each series is one file
// written through an asynchronous sink. Graphs and series change on the
// controller thread only; a series is written by one thread at a time.
#pragma once

#include <cstdint>

#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_log.h"

// Plot modes
enum : uint32_t {
  LOGPLOT_MODE_FILE = 0,     // series with files (2 as well)
  LOGPLOT_MODE_NOFILE = 1,   // series without files
  LOGPLOT_MODE_FILE2 = 2,
  LOGPLOT_MODE_NOSERIES = 3, // no series are added
  LOGPLOT_MODE_OFF = 4,      // no plotting at all
};

// Graph types
enum : uint32_t {
  LOGPLOT_GRAPH_RATE = 1,
  LOGPLOT_GRAPH_RATIO = 2,
  LOGPLOT_GRAPH_RTT = 3,
  LOGPLOT_GRAPH_SND_RATE = 4,
  LOGPLOT_GRAPH_RCV_RATE = 5,
};

// Series kinds
enum : uint32_t {
  LOGPLOT_DATA_SND_RATE = 0,
  LOGPLOT_DATA_RCV_RATE = 1,
  LOGPLOT_DATA_RATIO = 2,
  LOGPLOT_DATA_RTT = 3,
};

// Series states
enum : uint32_t {
  LOGPLOT_SLOT_FREE = 0,
  LOGPLOT_SLOT_KEPT = 1,  // in use without a file (mode 1)
  LOGPLOT_SLOT_OPEN = 2,  // in use with its file open
};

constexpr uint32_t LOGPLOT_GRAPH_MAX = 9;
constexpr uint32_t LOGPLOT_DATA_MAX = 9;

struct logplot_graph_t;

struct logplot_data_t {
  uint32_t kind;
  uint32_t media_type;  // 0 audio, 1 video, 2 fecc
  uint32_t cid;
  uint32_t state;
  logplot_graph_t* graph;
  char name[TULO_LOG_PATH_SIZE];
  tulo_log_file_t* file;
  uint32_t bucket_lines[3];  // lines per 10 s bucket of a 30 s cycle
  uint32_t bucket;           // the current bucket
  uint32_t total;            // lines of the three buckets
  int32_t line_style;        // for a plotting tool: 1 send, 4 receive, 2 x cid - 1 ratio and RTT
};

struct logplot_graph_t {
  uint32_t type;
  uint32_t slot;
  uint32_t key;         // connection served by a rate or ratio graph
  uint32_t line_group;  // presentation for a plotting tool, not read here
  uint32_t y_axis;
  float y_scale;
  tmv created;
  logplot_data_t data[LOGPLOT_DATA_MAX];
  int32_t data_count;
};

struct logplot_t {
  uint32_t mode;
  logplot_graph_t* graphs[LOGPLOT_GRAPH_MAX];
  int32_t graph_count;
  tmv time_offset;  // zero of the time column
  char prefix[TULO_LOG_PREFIX_SIZE];
};

// Mode 4 returns 1 and leaves *out untouched. The two ints are not read.
[[nodiscard]] int32_t logplot_init(logplot_t** out, int32_t mode, int32_t, int32_t, const char* prefix,
                                   uint32_t prefix_len);
void logplot_fin(logplot_t* p);
[[nodiscard]] logplot_graph_t* logplot_add_graph(logplot_t* p, int32_t type, uint32_t line_group, uint32_t key,
                                                 int32_t y_axis, uint32_t y_scale);
void logplot_del_graph(logplot_t* p, logplot_graph_t* g);
// media_word: {media index, media type}. The pointer and value after cid
// (the media's CNAME) are not read.
[[nodiscard]] logplot_data_t* logplot_add_data(logplot_t* p, uint32_t mode, uint32_t kind, const uint8_t* media_word,
                                               uint32_t cid, const void*, uint32_t, uint32_t stream);
void logplot_del_data(logplot_data_t* d);

// One sample line each. a1..a9 are byte rates and times as the callers
// give them; the meaning of each column is the caller's.
void logplot_put_rate(logplot_t* p, logplot_data_t* d, const tmv* now, uint32_t a1, uint32_t a2, uint32_t a3,
                      uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9, double v);
void logplot_put_rtt(logplot_t* p, logplot_data_t* d, const tmv* now, uint32_t a, uint32_t b);
void logplot_put_ratio(logplot_t* p, logplot_data_t* d, const tmv* now, double r1, double r2, double r3, double r4,
                       double r5, double r6);
