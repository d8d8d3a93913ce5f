/*
 * Plays the encoder's part in a test: a thread takes coded frames as messages, cuts them into RTP
 * packets and announces them in lists. loop acknowledges its start, then serves messages until
 * TEST_MSGID_ENC_FIN; packetize fills pkt_, and send_list writes a list to shared memory and sends
 * a notice with its offset. Frames are read straight from the host's buffer, which must stay
 * unchanged until the frame's semaphore is posted. Only frames that come between START and STOP
 * are packetized.
 */
#include "support/test_enc_task.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "tulo/rtp/rtphdr.h"
#include "tulo/runtime/dblog.h"
#include "tulo/runtime/tulo_util.h"

namespace {

constexpr const char* TAG = "ENC";

uint32_t pktlist_msgid(uint8_t media_type) {
  switch (media_type) {
    case TULO_MEDIA_AUDIO:
      return TEST_MSGID_AUDIO_PKTLIST;
    case TULO_MEDIA_VIDEO:
      return TEST_MSGID_VIDEO_PKTLIST;
    case TULO_MEDIA_FECC:
      return TEST_MSGID_FECC_PKTLIST;
    default:
      return 0;
  }
}

}  // namespace

void TestEncTask::loop() {
  tulo_set_thread_name("tuEncT");
  const uint16_t mw = tulo_media_word(cnf_.media_type, cnf_.media_index);
  // A failure here or in the message setup ends the thread without the acknowledgement.
  if (tulo_shm_init(&cnf_.shm, cnf_.shmid, nullptr, 0) != 1) return;
  tulo_msg_api_t* api = nullptr;
  if (tulo_msg_api_init(task_id(), nullptr, &api, cnf_.cmn, nullptr) != 1) return;
  for (uint32_t i = 0; i < TEST_ENC_PKT_MAX; i++) ptrs_[i] = pkt_[i];
  seq_ = cnf_.first_seq;

  test_enc_ctl_msg_t ack{};
  tulo_msg_set_tulomsg_cmn(&ack.cmn, TEST_MSGID_ACK_ENC_INIT, mw, 0xFF, 0);
  tulo_msg_api_send2(api, kiv_cnf, TEST_MSGID_ACK_ENC_INIT, &ack, sizeof ack);

  int32_t state = 1;
  tusem_t** owed = nullptr;  // semaphore of the frame handled last
  alignas(8) uint8_t buf[TULO_MSG_BUF_SIZE];
  for (;;) {
    // The frame buffer is no longer read: release the host thread.
    if (owed != nullptr) {
      if (tusem_post_internal(*owed) == 1) sem_posts++;
      owed = nullptr;
    }
    pollfd pfd{tulo_msg_api_get_fd(api), POLLIN, 0};
    if (poll(&pfd, 1, -1) < 1) continue;
    uint32_t msgid, src, dst, size;
    uint8_t* payload;
    if (tulo_msg_api_recv_parse(api, buf, sizeof buf, &msgid, &src, &dst, &payload, &size) != 1) continue;
    if (msgid == TEST_MSGID_ENC_FIN) break;
    switch (msgid) {
      case TEST_MSGID_ENC_START:
        if (state == 2) {
          dblog_printf(TAG, DBLOG_INFO, "TUMSGID_CNFCOD_ENC_START encoder has already started");
        } else {
          state = 2;
        }
        break;
      case TEST_MSGID_ENC_STOP: {
        state = 1;
        test_enc_ctl_msg_t in{};
        // A short message leaves the rest of in at zero, and a long one cannot run past it; word2
        // goes back in the answer unchanged.
        memcpy(&in, payload, std::min<uint32_t>(size, sizeof in));
        test_enc_ctl_msg_t out{};
        tulo_msg_set_tulomsg_cmn(&out.cmn, TEST_MSGID_ACK_ENC_STOP, mw, 0xFF, 0);
        out.word2 = in.word2;
        tulo_msg_api_send2(api, kiv_cnf, TEST_MSGID_ACK_ENC_STOP, &out, sizeof out);
        break;
      }
      case TEST_MSGID_CODED_DATA: {
        if (size != sizeof(test_coded_data_msg_t)) {
          dblog_printf(TAG, DBLOG_ERR, "encoder[%s] bad frame message size %u", "ENC_T", size);
          break;
        }
        test_coded_data_msg_t m;
        memcpy(&m, payload, sizeof m);
        // Noted in either state, so a frame that arrives while stopped is not sent but still
        // releases the host on the next turn of the loop.
        owed = reinterpret_cast<tusem_t**>(m.sem_slot);
        if (state == 2) packetize(api, reinterpret_cast<const uint8_t*>(m.data), m.size, m.ts);
        break;
      }
      default:
        dblog_printf(TAG, DBLOG_ERR, "encoder[%s] unknown message %lu", "ENC_T", static_cast<unsigned long>(msgid));
        break;
    }
  }
  if (owed != nullptr && tusem_post_internal(*owed) == 1) sem_posts++;
  tulo_msg_api_fin(api);
}

void TestEncTask::packetize(tulo_msg_api_t* api, const uint8_t* frame, uint32_t size, uint32_t ts) {
  // Rounds up: 3000 bytes at payload_max 1200 give 4199 / 1200 = 3 packets, of 1200, 1200 and 600
  // bytes. An empty frame, or one needing more than TEST_ENC_PKT_MAX packets, is dropped whole
  // before it uses a sequence number.
  uint32_t npkt = size == 0 ? 0 : (size + cnf_.payload_max - 1) / cnf_.payload_max;
  if (npkt == 0 || npkt > TEST_ENC_PKT_MAX) return;
  uint32_t sizes[TEST_ENC_LIST_MAX];
  uint32_t done = 0;
  for (uint32_t first = 0; first < npkt; first += TEST_ENC_LIST_MAX) {
    uint32_t n = std::min(TEST_ENC_LIST_MAX, npkt - first);
    for (uint32_t i = 0; i < n; i++) {
      uint32_t len = std::min(cnf_.payload_max, size - done);
      uint8_t* p = pkt_[first + i];
      // The marker goes on the last packet of the frame, not of each list, and seq_ runs on from
      // frame to frame.
      rtphdr_set(p, 0, 0, first + i == npkt - 1 ? 1 : 0, cnf_.pt, seq_++, ts, cnf_.ssrc);
      memcpy(p + RTPHDR_MIN_SIZE, frame + done, len);
      sizes[i] = RTPHDR_MIN_SIZE + len;
      done += len;
    }
    // A failed list ends the frame. Lists already announced stay announced, the sequence numbers
    // taken for this one are not reused, so the stream shows a gap, and the frame is not counted.
    if (!send_list(api, first, n, sizes, ts)) return;
  }
  frames_packetized++;
}

// The notice goes out only after the whole list is in the ring; a notice
// that cannot be sent takes the list out again, so no unannounced packets
// stay in the ring.
bool TestEncTask::send_list(tulo_msg_api_t* api, uint32_t first, uint32_t n, const uint32_t* sizes, uint32_t ts) {
  uint8_t* const* pkts = ptrs_ + first;
  // The returned offset ties the ring to the notice: the receiver gets it in note.offset, and the
  // rollback below passes the same value.
  int32_t off = tulo_shm_write_pktlist(&cnf_.shm, 0, cnf_.media_index, cnf_.stream_id, 0, pkts, sizes,
                                       static_cast<int32_t>(n), 0, -1);
  if (off < 0) {
    dblog_printf("PKTZ", DBLOG_ERR, "packetize[%s][%d]:tulo_shm_write_pktlist failed->remove %d pkts", "ENC_T",
                 cnf_.media_index, n);
    return false;
  }
  tulo_pktlist_msg_t note{};
  tulo_msg_set_tulomsg_cmn(&note.cmn, 0, tulo_media_word(cnf_.media_type, cnf_.media_index), 0xFF, cnf_.stream_id);
  note.pktnum = n;
  note.read_arg = 0;
  note.offset = off;
  note.idr = 0;
  // The RTP timestamp travels in the machine's own byte order at the start of frame_info.
  memcpy(note.frame_info, &ts, sizeof ts);
  if (tulo_msg_api_send(api, task_id(), cnf_.notice_dst, pktlist_msgid(cnf_.media_type), &note, sizeof note) != 1) {
    tulo_shm_delete_written_pkts(&cnf_.shm, 0, cnf_.media_index, cnf_.stream_id, 0, off, 0);
    lists_rolled_back++;
    return false;
  }
  lists_sent++;
  return true;
}
