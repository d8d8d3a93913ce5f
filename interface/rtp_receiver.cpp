/*
 * Exports the receiver to a C host and carries library events back to its callbacks. Each call
 * first resolves the host's pointer through receiver_from, then works under the object's use count
 * and, for Start, Stop, Delete and SetLogFolder, its call turn. Start checks the request, copies
 * it into the object, and has rtp_receiver_fill_cnf choose ports and write both the configuration
 * and the host's start information before the library start. The handle in the object is what
 * Stop, Delete and a second Start look at to tell whether an instance runs.
 */
#include "interface/rtp_receiver.h"

#include <cstring>
#include <mutex>
#include <new>

#include "tulo/control/tulo_host_ev.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_fork.h"

namespace {

constexpr uint32_t RX_BUFTIME_MS = 80;

// QoS presets 0 to 3, then every other value.
// q: ARQ, FEC, ARC, shaper, sync.
constexpr rtp_if_preset_t RX_PRESETS[5] = {
    {.q = {0, 0, 0, 0, 0}, .fec_mode = FEC_MODE_MARTEN, .buftime = 80},
    {.q = {0, 1, 0, 1, 0}, .fec_mode = FEC_MODE_PLAIN, .buftime = 80, .shp_ref_del = 0, .reorder_num = 1, .snd_opt = 6},
    {.q = {1, 1, 0, 1, 1},
     .fec_mode = FEC_MODE_MARTEN,
     .buftime = 250,
     .shp_ref_del = 0,
     .reorder_num = 1,
     .fix_mfrm_num = 3},
    {.q = {0, 1, 0, 0, 0}, .fec_mode = FEC_MODE_PLAIN, .buftime = 100},
    {.q = {1, 1, 1, 1, 1}, .fec_mode = FEC_MODE_MARTEN, .buftime = 80},
};

// Process-wide by design: held from the port search to the end of the
// library start, so that two receivers never take the same free ports.
std::mutex g_rx_start_mtx;
[[maybe_unused]] const bool g_rx_start_mtx_forks = tulo_fork_hold(&g_rx_start_mtx, TULO_FORK_RX_START);

// Null also when the calling process did not create the object, so every export must test the
// result, or pass it to a helper that does, before using the object.
RtpReceiver* receiver_from(void* p, const char* fn) {
  return rtp_if_object_from<RtpReceiver>(p, RTP_IF_MAGIC_RX, "receiver", fn);
}

// Needs the call turn and a handle that is not null; rtp_if_stop and rtp_if_delete check both
// before they call it. The exchange empties the handle first, so the object counts as not running
// even when the library reports a failed stop.
[[nodiscard]] bool stop_instance(RtpReceiver* rx) { return tulo_lib_main_stop(rx->handle.exchange(nullptr)) == 1; }

// The start information of a Start refused before its port search: the
// requested mode and preset, no port chosen.
bool refused(const RtpReceiverParams* p, RtpReceiverStartInfo* info) {
  memset(info->ports, 0, sizeof info->ports);
  info->mode = p->mode;
  info->qos_preset = p->qos_preset;
  return false;
}

// A receiver's start always fails in this send-only library, so it never
// holds an instance whose gate Stop or Delete could close early.
void close_gate(RtpReceiver*) {}

}  // namespace

// Call with g_rx_start_mtx held, since the ports found are not reserved by the search. The
// const_cast only fits the callback's context type: RtpReceiver_OnLibEvent reads the object as
// const.
bool rtp_receiver_fill_cnf(const RtpReceiver* rx, const RtpReceiverParams* p, tulo_cnf_t* c,
                           RtpReceiverStartInfo* info) {
  rtp_if_cnf_begin(c, TULO_FLG_RCV, p->log_level, p->test_mode, const_cast<RtpReceiver*>(rx), RtpReceiver_OnLibEvent);
  c->buftime = RX_BUFTIME_MS;
  c->bl_enc_flag = 1;
  info->mode = p->mode;
  info->qos_preset = p->qos_preset;
  // P0..P3: the given ports (multicast) or free ones, two per media.
  uint32_t P[4] = {0, 0, 0, 0};
  const bool mcast = (p->multicast & 1) != 0;
  // Two ports per medium, RTP then RTCP. A mode above 2 needs none: it skips the search and sets
  // no media entry below.
  const uint32_t need = p->mode == 2 ? 4 : p->mode <= 1 ? 2 : 0;
  if (mcast) {
    memcpy(P, p->ports, sizeof P);
  } else if (need > 0) {
    uint32_t found[4] = {0, 0, 0, 0};
    if (tulo_find_free_ports(found, need) != 1) {
      memset(info->ports, 0, sizeof info->ports);
      dblog_printf(RTP_IF_TAG, DBLOG_ERR, "%s: no %u free ports between %u and %u", "RtpReceiver_Start", need,
                   RTP_IF_PORT_FIRST, RTP_IF_PORT_END - 1);
      return false;
    }
    // Slots 0 and 1 belong to video, 2 and 3 to audio, whatever the mode. With 10000 and 10001
    // found, mode 0 gives P = {0, 0, 10000, 10001} and mode 1 gives {10000, 10001, 0, 0}.
    if (p->mode == 0) {
      P[2] = found[0];
      P[3] = found[1];
    } else {
      memcpy(P, found, sizeof P);
    }
  }
  const auto port = [](uint32_t v) { return static_cast<int32_t>(v); };
  constexpr int32_t LEARN_RTCP = -2;  // remote RTP 0 and RTCP -2: learned from the first packets
  switch (p->mode) {
    case 0:
      info->ports[2] = P[2];
      info->ports[3] = P[3];
      c->n_media = 1;
      rtp_if_set_media(c, 0, TULO_MEDIA_AUDIO, TULO_CODEC_AAC, port(P[2]), 0, port(P[3]), LEARN_RTCP);
      break;
    case 1:
      info->ports[0] = P[0];
      info->ports[1] = P[1];
      c->n_media = 1;
      rtp_if_set_media(c, 0, TULO_MEDIA_VIDEO, TULO_CODEC_H264, port(P[0]), 0, port(P[1]), LEARN_RTCP);
      break;
    case 2:
      memcpy(info->ports, P, sizeof P);
      c->n_media = 2;
      rtp_if_set_media(c, 0, TULO_MEDIA_VIDEO, TULO_CODEC_H264, port(P[0]), 0, port(P[1]), LEARN_RTCP);
      rtp_if_set_media(c, 1, TULO_MEDIA_AUDIO, TULO_CODEC_AAC, port(P[2]), 0, port(P[3]), LEARN_RTCP);
      break;
    default:
      break;
  }
  rtp_if_cnf_end(c, RX_PRESETS, p->qos_preset, rx->log_folder, "tulo_rx_", p->address, p->multicast);
  return true;
}

int32_t RtpReceiver_OnLibEvent(void* user, uint32_t ev_id, void* data, uint32_t len, uint8_t media_index) {
  const auto* rx = static_cast<const RtpReceiver*>(user);
  if (rx == nullptr) return 0;
  const RtpCallbackTable& cb = rx->cb;
  rtp_if_cb_scope scope;
  switch (ev_id) {
    case TULIB_EV_RCV_FRAME: {
      if (data == nullptr || len < sizeof(tulib_ev_rcv_frame_t)) break;
      tulib_ev_rcv_frame_t f;
      // Copied out because a void pointer promises no alignment for the record; the length test
      // above keeps the copy within the event's data.
      memcpy(&f, data, sizeof f);
      if (f.drop != 0) break;
      // The index is the media entry's position, not its kind: audio arrives at on_frame0 in mode
      // 0 but at on_frame1 in mode 2, where video is entry 0.
      RtpFrameCallback fn = media_index == 0 ? cb.on_frame0 : media_index == 1 ? cb.on_frame1 : nullptr;
      if (fn != nullptr) fn(f.data, f.size, f.timestamp, cb.user);
      break;
    }
    case TULIB_EV_RCV_INFO:
      rtp_if_deliver_receive_stats(cb, data, len);
      break;
    case TULIB_EV_SND_INFO:
      if (cb.on_send_stats != nullptr && data != nullptr && len >= RTP_IF_SND_STATS_SIZE) {
        // The record lives on this stack frame, so the host must copy what it wants to keep before
        // its callback returns.
        const RtpSendStats s = rtp_if_send_stats(static_cast<const uint8_t*>(data), len);
        cb.on_send_stats(&s, cb.user);
      }
      break;
    case TULIB_EV_NOTICE:
      if (cb.on_notice != nullptr && data != nullptr && len >= sizeof(uint32_t)) {
        uint32_t code;
        memcpy(&code, data, sizeof code);
        cb.on_notice(code, cb.user);
      }
      break;
    default:
      break;
  }
  return 0;
}

extern "C" {

SKEIN_API bool RtpReceiver_Create(void** out, const RtpCallbackTable* callbacks) {
  rtp_if_no_cancel no_cancel;
  return rtp_if_create_object<RtpReceiver>(out, callbacks);
}

SKEIN_API bool RtpReceiver_Delete(void* receiver) {
  rtp_if_no_cancel no_cancel;
  return rtp_if_delete(receiver_from(receiver, "RtpReceiver_Delete"), "RtpReceiver_Delete", close_gate,
                       stop_instance);
}

SKEIN_API bool RtpReceiver_Start(void* receiver, const RtpReceiverParams* params, RtpReceiverStartInfo* info) {
  // Declared first so that it is destroyed last: the turn and the use of the object are given back
  // before cancellation is possible again.
  rtp_if_no_cancel no_cancel;
  const char* fn = "RtpReceiver_Start";
  RtpReceiver* rx = receiver_from(receiver, fn);
  if (rx == nullptr || params == nullptr || info == nullptr) return false;
  rtp_if_object_use use(&rx->calls, fn);
  if (!use) return refused(params, info);
  rtp_if_call_turn turn(&rx->calls, fn, RTP_IF_TURN_UNBOUNDED);
  if (!turn) return refused(params, info);
  {
    dblog_packet_scope lines(&rx->calls.sites);
    if (rtp_if_already_started(rx->handle.load(), fn, &rx->calls.sites) ||
        !rtp_if_test_mode_ok(params->test_mode, fn) || !rtp_if_log_folder_ok(rx->log_folder, params->test_mode, fn))
      return refused(params, info);
  }
  rx->params = *params;
  tulo_cnf_t cnf;
  // Taken after the turn and kept until the handle is stored. A Start waiting here already holds
  // its own object's turn, so a Stop of that receiver waits behind it too.
  std::lock_guard<std::mutex> lk(g_rx_start_mtx);
  if (!rtp_receiver_fill_cnf(rx, &rx->params, &cnf, info)) return false;
  tulo_lib_handle_t* h = rtp_if_start_instance(rx, &cnf);
  // A failed start stores null, which leaves the object startable again.
  rx->handle.store(h);
  return h != nullptr;
}

SKEIN_API bool RtpReceiver_Stop(void* receiver) {
  rtp_if_no_cancel no_cancel;
  return rtp_if_stop(receiver_from(receiver, "RtpReceiver_Stop"), "RtpReceiver_Stop", close_gate, stop_instance);
}

// The folder is read when the next Start fills its configuration. Its length is judged there, not
// here: 300 characters are accepted now and refused by a Start that would write logs.
SKEIN_API bool RtpReceiver_SetLogFolder(void* receiver, const char* folder) {
  rtp_if_no_cancel no_cancel;
  return rtp_if_set_log_folder(receiver_from(receiver, "RtpReceiver_SetLogFolder"), folder, "RtpReceiver_SetLogFolder");
}

}  // extern "C"
