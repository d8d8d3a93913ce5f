/*
 * Plays the session's part in library tests: a test files its record under a shmid, and the
 * component started with that shmid looks the record up and reports into it. Starting registers
 * one callback for eight message ids; that callback then answers, counts or records each message
 * as the record's settings say. Stopping unregisters the ids and frees the running state. The
 * record is borrowed through a raw pointer for that whole time, so a test must keep it alive until
 * the component has been finished, even if it has already left the registry.
 */
#include "support/test_session.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/msg_fixture.h"
#include "tulo/control/tulo_msgid.h"
#include "tulo/runtime/pktbuflist.h"
#include "tulo/runtime/shmbuf.h"
#include "tulo/runtime/tulo_shm.h"

namespace {

// Guards the map only. The records it points to are used after the lock is released, which is why
// their result fields are atomics.
std::mutex g_mtx;
std::map<uint32_t, test_session_t*>& registry() {
  static std::map<uint32_t, test_session_t*> m;
  return m;
}

test_session_t* find(uint32_t shmid) {
  std::lock_guard<std::mutex> lk(g_mtx);
  auto it = registry().find(shmid);
  return it == registry().end() ? nullptr : it->second;
}

// The running component: on tuCtrM only.
struct running_t {
  test_session_t* s;
  // A copy, because on_msg needs the ring object in it long after the start event that delivered
  // it.
  tulo_session_prm_t prm;
  tulo_msg_api_t* api;
  tulo_ev_t* pool;
  // Parallel to IDS: cids[i] belongs to the registration of IDS[i], so both arrays and the loop
  // bound in comp_init change together.
  tulo_ev_cidlist_t cids[8];
  pktbuflist_t* list;
};

// The two packet-list ids have no case of their own in on_msg and land in its default branch, so
// an id added here needs its own case there.
constexpr uint32_t IDS[8] = {TUMSGID_CNFTULO_STARTCHANNEL, TUMSGID_CNFTULO_STOPCHANNEL, TUMSGID_CODTULO_VIDEO_PKTLIST,
                             TUMSGID_CODTULO_AUDIO_PKTLIST, TUMSGID_CNFTULO_START_ARC,    TUMSGID_CNFTULO_STOP_ARC,
                             TUMSGID_CNFTULO_R_BUFTIME,     TUMSGID_CNFTULO_PKTSIZE};

int32_t on_msg(tulo_obj_t* arg, tulo_obj_t* prms) {
  auto* r = static_cast<running_t*>(arg->ptr);
  auto* info = static_cast<tulo_msg_info_t*>(prms->ptr);
  test_session_t* s = r->s;
  // Nothing in the payload is read before this check passes; a refused message only raises the bad
  // count.
  if (tulo_msgid_check("TSES", info->msgid, info->src_task_id, tulo_base, info->size) != 1) {
    s->bad++;
    return -1;
  }
  switch (info->msgid) {
    case TUMSGID_CNFTULO_STARTCHANNEL: {
      startchannel_param_t sc;
      memcpy(&sc, info->data, sizeof sc);
      s->startchannels++;
      if (!s->ack_start) {
        // The start's bound then expires at the main loop's next time-out.
        if (s->shift_on_silence_us != 0) tulo_clock_test_shift(s->shift_on_silence_us);
        return 1;
      }
      tulo_ack_startchannel_msg_t a{};
      tulo_msg_set_tulomsg_cmn(&a.cmn, TUMSGID_TULOCNF_ACK_STARTCHANNEL,
                               tulo_media_word(sc.hdr.media_type, sc.hdr.media_index), 0, TULO_MSG_NONE);
      a.flg_sndrcv = sc.flg_sndrcv;
      a.result = s->start_result;
      a.start_reason = sc.start_reason;
      EXPECT_EQ(tulo_msgid_send_rec(r->api, tulo_base, kiv_cnf, TUMSGID_TULOCNF_ACK_STARTCHANNEL, a), 1);
      // Work queued behind the acknowledgement keeps tuMain busy in the
      // same wake-up.
      for (int32_t i = 0; i < s->noise_after_start_ack; i++) {
        tulo_pkt_loss_msg_t n{};
        n.cmn = a.cmn;
        EXPECT_EQ(tulo_msgid_send_rec(r->api, tulo_base, kiv_cnf, TUMSGID_TULOCNF_PKT_LOSS, n), 1);
      }
      return 1;
    }
    case TUMSGID_CNFTULO_STOPCHANNEL: {
      tulo_stopchannel_msg_t m;
      memcpy(&m, info->data, sizeof m);
      s->stopchannels++;
      if (!s->ack_stop) return 1;
      // The header comes from the request, so the answer names the same media and connection; only
      // the stream id is replaced.
      tulo_ack_stopchannel_msg_t a{};
      a.cmn = m.cmn;
      a.cmn.stream_id = TULO_MSG_NONE;
      a.flg_sndrcv = m.flg_sndrcv;
      a.result = 1;
      a.stop_reason = m.stop_reason;
      if (s->hold_stop_ack.load()) {
        s->stop_held = 1;
        // Waiting here blocks the thread that delivers messages, so this component handles nothing
        // else meanwhile. The bound lets a test that forgets to release the hold still finish.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (s->hold_stop_ack.load() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Cleared before the send, so stop_held back at 0 does not mean the answer is out;
        // stop_ack_result tells that.
        s->stop_held = 0;
      }
      s->stop_ack_result = tulo_msgid_send_rec(r->api, tulo_base, kiv_cnf, TUMSGID_TULOCNF_ACK_STOPCHANNEL, a);
      return 1;
    }
    case TUMSGID_CNFTULO_START_ARC:
    case TUMSGID_CNFTULO_STOP_ARC:
    case TUMSGID_CNFTULO_R_BUFTIME:
    case TUMSGID_CNFTULO_PKTSIZE: {
      // Control requests are recorded, not carried out: words 1 and 2 after
      // the common header (zero when the request has none).
      if (info->size < sizeof(tusumsg_cmn_t)) return 1;
      int32_t w[2] = {0, 0};
      // The common header takes 4 bytes. A 12-byte request gives n = 8 and fills both words, an
      // 8-byte one gives n = 4 and leaves w[1] at 0, and a longer one is cut to the 8 bytes of w.
      const uint32_t n = info->size > sizeof(tusumsg_cmn_t) ? info->size - sizeof(tusumsg_cmn_t) : 0;
      memcpy(w, info->data + sizeof(tusumsg_cmn_t), n < sizeof w ? n : sizeof w);
      tusumsg_cmn_t c;
      memcpy(&c, info->data, sizeof c);
      s->ctl_media_word = tulo_media_word(c.media_type, c.media_index);
      s->ctl_cid = c.conn_id;
      s->ctl_value[0] = w[0];
      s->ctl_value[1] = w[1];
      s->ctl_msgid = info->msgid;
      // Raising the count after the other fields publishes them: a test that sees the new count
      // also sees this request's values, as long as no further request follows.
      s->ctl_msgs++;
      return 1;
    }
    default: {
      tulo_pktlist_msg_t note;
      memcpy(&note, info->data, sizeof note);
      uint8_t** bufs;
      uint32_t* lens;
      pktbuflist_set_copy_mode(r->list, &bufs, &lens);
      // The count is checked first, so the ring read is not asked for zero packets or for more
      // than SHMBUF_MAX_PKTNUM.
      if (note.pktnum < 1 || note.pktnum > static_cast<uint32_t>(SHMBUF_MAX_PKTNUM) ||
          tulo_shm_read_pktlist(&r->prm.shm, 0, note.cmn.media_index, note.cmn.stream_id, 0, note.offset, bufs, lens,
                                static_cast<int32_t>(note.pktnum), PKTBUFLIST_BUF_SIZE, note.read_arg) != 1) {
        s->bad++;
        return -1;
      }
      // Added before lists, so a test that waits for a list count finds that list's packets
      // already included.
      s->packets += static_cast<int32_t>(note.pktnum);
      s->lists++;
      return 1;
    }
  }
}

int32_t comp_init(tulo_ev_obj_t* ev) {
  auto* ent = static_cast<tulo_ctr_comp_ent_t*>(ev->module.ptr);
  if (ev->prms.size != sizeof(tulo_session_prm_t)) return -1;
  auto* prm = static_cast<tulo_session_prm_t*>(ev->prms.ptr);
  test_session_t* s = find(prm->shmid);
  if (s == nullptr) return -1;
  // Counted before the scripted failure below, so a start that is made to fail shows up in inits
  // but not in fins.
  s->inits++;
  if (s->init_result != 1) return s->init_result;
  auto* r = new running_t{};
  r->s = s;
  r->prm = *prm;
  r->api = ent->ctx->msg_api;
  r->pool = ent->ctx->pool;
  r->list = pktbuflist_init();
  tulo_obj_t arg{r, sizeof *r};
  tulo_obj_t none{nullptr, 0};
  for (int i = 0; i < 8; i++) {
    tulo_msg_api_ev mev{};
    if (tulo_msg_api_ev_norm_cb_set_event(r->pool, &mev, IDS[i], on_msg, &arg, &none, &r->cids[i]) != 1 ||
        tulo_msg_api_register_callback_ev(r->api, &mev, &r->cids[i]) != 1) {
      // undoing a half registration: some ids are not registered
      for (uint32_t id : IDS) (void)tulo_msg_api_unregister_callback_ev(r->api, id);
      pktbuflist_fin(r->list);
      delete r;
      return -1;
    }
  }
  // Set only once all eight ids are registered; comp_fin takes a null object as nothing to undo.
  ent->object = r;
  // Sent after the registrations, so a request that follows the acknowledgement finds its callback
  // in place.
  if (s->ack_init) {
    tulo_ack_init_msg_t a{};
    a.result = s->ack_init_result;
    EXPECT_EQ(tulo_msgid_send_rec(r->api, tulo_base, kiv_cnf, TUMSGID_TULOCNF_ACK_INIT, a), 1);
  }
  return 1;
}

// Unregisters before freeing, because the callbacks carry a pointer to the running state. Clearing
// the object at the end makes a repeated call do nothing and return 1.
int32_t comp_fin(tulo_ev_obj_t* ev) {
  auto* ent = static_cast<tulo_ctr_comp_ent_t*>(ev->module.ptr);
  auto* r = static_cast<running_t*>(ent->object);
  if (r == nullptr) return 1;
  for (uint32_t id : IDS) EXPECT_EQ(tulo_msg_api_unregister_callback_ev(r->api, id), 1);
  pktbuflist_fin(r->list);
  r->s->fins++;
  delete r;
  ent->object = nullptr;
  return 1;
}

}  // namespace

void test_session_add(uint32_t shmid, test_session_t* s) {
  std::lock_guard<std::mutex> lk(g_mtx);
  // A second add under the same shmid replaces the first record.
  registry()[shmid] = s;
}

void test_session_remove(uint32_t shmid) {
  std::lock_guard<std::mutex> lk(g_mtx);
  registry().erase(shmid);
}

tulo_session_comp_t test_session_comp() { return tulo_session_comp_t{comp_init, comp_fin}; }

void test_session_cnf(tulo_cnf_t* cnf, uint32_t shmid, uint8_t n_media) {
  memset(cnf, 0, sizeof *cnf);
  // The defaults go in after the clearing and before the test's own values, which would otherwise
  // be overwritten.
  tulo_lib_main_set_default(cnf);
  cnf->testmode = -1;  // no log file
  cnf->n_media = n_media;
  cnf->media[0].type = TULO_MEDIA_VIDEO;
  cnf->media[0].codec = TULO_CODEC_H264;
  if (n_media > 1) {
    cnf->media[1].type = TULO_MEDIA_AUDIO;
    cnf->media[1].codec = TULO_CODEC_AAC;
  }
  snprintf(cnf->cid0_addr, sizeof cnf->cid0_addr, "%s", "127.0.0.1");
  cnf->flg_snd_rcv = 1;
  cnf->bl_auto_start = 1;
  cnf->shmid = shmid;
}

namespace testsupport {

uint32_t next_shmid(uint32_t base, uint32_t mask) {
  static std::atomic<uint32_t> n{0};
  // With process id 0x1234, base 0x40 and mask 0x3F the first call gives 0x123441. base + mask has
  // to stay within 0xFF or it runs into the process id bits, and ids repeat after mask + 1 calls.
  return (static_cast<uint32_t>(getpid()) & 0xFFFFu) << 8 | (base + (++n & mask));
}

}  // namespace testsupport
