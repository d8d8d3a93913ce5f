/*
 * Runs a packetizer against real messaging and packet-ring objects and collects what it publishes.
 * The constructor creates the messaging record, the ring and the endpoints first and the
 * packetizer, which is given them, last. A test drives p, then drain() takes each notice from base
 * and copies its packets out of shm.
 */
#include "support/pktz_rig.h"

#include <cstring>

#include "support/fds.h"
#include "support/msg_fixture.h"

// Any failed step returns early and leaves p null, so ok() is true only when the whole rig stands.
// A codec other than AAC is set up as video on media 0.
PktzRig::PktzRig(int32_t codec, int32_t dummy_mode) {
  cmn = test_msg_cmn_new();
  if (cmn == nullptr) return;
  const uint16_t media[2] = {tulo_media_word(TULO_MEDIA_VIDEO, 0), tulo_media_word(TULO_MEDIA_AUDIO, 1)};
  if (tulo_shm_init(&shm, 0x77, media, 2) != 1) return;
  if (tulo_msg_api_init(tulo_1e, nullptr, &enc, cmn, nullptr) != 1) return;
  if (tulo_msg_api_init(tulo_base, nullptr, &base, cmn, nullptr) != 1) return;
  const bool audio = codec == TULO_CODEC_AAC;
  cnf.codec_id = codec;
  cnf.media_index = audio ? 1 : 0;
  cnf.media_type = audio ? TULO_MEDIA_AUDIO : TULO_MEDIA_VIDEO;
  cnf.stream_id = 0;
  cnf.ssrc = 0x11223344;
  cnf.dummy_mode = dummy_mode;
  rtp.hdr_size = 12;
  rtp.pt = audio ? 98 : 105;
  rtp.seq = 65500;  // wraps within a few frames
  rtp.ts = 90000;
  p = packetizer_init(&cnf, nullptr, shm.ptr, shm.size, &rtp, enc, 0);
}

PktzRig::~PktzRig() {
  packetizer_fin(p);
  if (base != nullptr) tulo_msg_api_fin(base);
  if (enc != nullptr) tulo_msg_api_fin(enc);
  if (shm.ptr != nullptr) tulo_shm_fin(&shm);
  tulo_msg_cmn_fin(cmn);
}

std::vector<pktz_batch_t> PktzRig::drain() {
  std::vector<pktz_batch_t> out;
  alignas(8) uint8_t buf[TULO_MSG_BUF_SIZE];
  for (;;) {
    uint32_t msgid, src, dst, size;
    uint8_t* payload;
    // The notices were sent before packetize returned: what is not queued
    // now was never sent.
    if (!test_wait_readable(tulo_msg_api_get_fd(base), 0)) break;
    if (tulo_msg_api_recv_parse(base, buf, sizeof buf, &msgid, &src, &dst, &payload, &size) != 1) break;
    pktz_batch_t b{};
    b.msgid = msgid;
    // A message of another size is no packet-list notice: it is kept with its msgid, a zeroed note
    // and no packets, so the test still sees it.
    if (size != sizeof b.note) {
      out.push_back(b);
      continue;
    }
    memcpy(&b.note, payload, sizeof b.note);
    std::vector<std::vector<uint8_t>> data(b.note.pktnum, std::vector<uint8_t>(SHMBUF_MAX_DATA_SIZE));
    std::vector<uint8_t*> ptrs;
    for (auto& d : data) ptrs.push_back(d.data());
    std::vector<uint32_t> sizes(b.note.pktnum);
    if (b.note.pktnum <= static_cast<uint32_t>(SHMBUF_MAX_PKTNUM) &&
        tulo_shm_read_pktlist(&shm, 0, b.note.cmn.media_index, b.note.cmn.stream_id, 0, b.note.offset, ptrs.data(),
                              sizes.data(), static_cast<int32_t>(b.note.pktnum), SHMBUF_MAX_DATA_SIZE, 0) == 1) {
      // The buffers were made for the largest packet; each is cut to the length read. When the
      // list cannot be read, the batch is still returned, with pkts empty.
      for (uint32_t i = 0; i < b.note.pktnum; i++) data[i].resize(sizes[i]);
      b.pkts = std::move(data);
    }
    out.push_back(std::move(b));
  }
  return out;
}
