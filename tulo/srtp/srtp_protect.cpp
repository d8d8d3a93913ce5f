/*
 * Turns RTP and RTCP packets into SRTP and SRTCP and back, in place in the caller's buffer, with
 * *len growing or shrinking by the tag and, for RTCP, the trailer. An entry point finds the stream
 * by SSRC or falls back on the session's template, settles a packet index, builds the IV from
 * both, and then uses a GCM helper or counter mode with a separate tag. Receivers check the index
 * for replay early but record it, and clone the template, only after the packet has been accepted.
 * No lock is taken here, although calls change stream and cipher state.
 */
#include "tulo/srtp/srtp_protect.h"

#include <cstring>

#include "tulo/runtime/be_bytes.h"
#include "tulo/srtp/srtp_datatypes.h"
#include "tulo/srtp/srtp_debug.h"

namespace {

constexpr int32_t kRtpHeaderLen = 12;
constexpr int32_t kRtcpHeaderLen = 8;
constexpr int32_t kTrailerLen = 4;

// Length of the RTP header with CSRC list and extension, or 2 when it runs
// past the packet.
[[nodiscard]] srtp_status_t rtp_header_len(const uint8_t* pkt, int32_t len, int32_t* hdr_len) {
  if (len < kRtpHeaderLen) return SRTP_STATUS_BAD_ARG;
  // The low four bits of the first byte count the 4-byte CSRC entries. With a first byte of 0x92
  // the header is 12 + 4 * 2 = 20 bytes before the extension.
  int32_t h = kRtpHeaderLen + 4 * (pkt[0] & 0x0F);
  if ((pkt[0] & 0x10) != 0) {
    // The 4-byte extension header must lie inside the packet before its length field can be read.
    // That field counts 32-bit words after the extension header: at h = 20 a value of 1 gives 20 +
    // 4 + 4 = 28.
    if (h + 4 > len) return SRTP_STATUS_BAD_ARG;
    h += 4 + 4 * static_cast<int32_t>(tulo::get_be16(pkt + h + 2));
  }
  if (h > len) return SRTP_STATUS_BAD_ARG;
  *hdr_len = h;
  return SRTP_STATUS_OK;
}

uint32_t ssrc_word(const uint8_t* p) {
  uint32_t v;
  // Copied bytewise because the packet pointer need not be aligned for a 32-bit read.
  memcpy(&v, p, 4);
  return v;  // network order, as stored in streams
}

bool is_gcm(const srtp_cipher_t* c) { return srtp_cipher_is_gcm(c); }

void put_be64(uint8_t* p, uint64_t v) {
  tulo::put_be32(p, static_cast<uint32_t>(v >> 32));
  tulo::put_be32(p + 4, static_cast<uint32_t>(v));
}

// IVs take the SSRC word as it stands in the packet: a provisional template
// stream has no SSRC of its own.
//
// Counter-mode IV of an RTP packet: SSRC in bytes 4-7 and index << 16 in
// bytes 8-15 (the cipher XORs in its salt); the null cipher gets the index.
void rtp_cm_iv(uint8_t iv[16], const srtp_stream_t* st, uint32_t ssrc, srtp_packet_index_t index) {
  memset(iv, 0, 16);
  if (st->rtp_cipher->algorithm == SRTP_ALG_NULL) {
    put_be64(iv + 8, index);
  } else {
    memcpy(iv + 4, &ssrc, 4);
    // The shift leaves the low 16 bits free for the cipher's block counter, so packets with
    // neighbouring indices do not share keystream. Index 0x10005 gives bytes 00 00 00 01 00 05 00
    // 00.
    put_be64(iv + 8, index << 16);
  }
}

// Same layout as the RTP counter-mode IV, but with the SRTCP index, which the packet carries in
// its trailer. The null cipher gets the bare index in the last four bytes.
void rtcp_cm_iv(uint8_t iv[16], const srtp_stream_t* st, uint32_t ssrc, uint32_t index) {
  memset(iv, 0, 16);
  if (st->rtcp_cipher->algorithm == SRTP_ALG_NULL) {
    tulo::put_be32(iv + 12, index);
  } else {
    memcpy(iv + 4, &ssrc, 4);
    put_be64(iv + 8, static_cast<uint64_t>(index) << 16);
  }
}

// RFC 7714 IVs, XORed with the session salt; the last 4 bytes stay zero.
void rtp_gcm_iv(uint8_t iv[16], const srtp_stream_t* st, uint32_t ssrc, srtp_packet_index_t index) {
  memset(iv, 0, 16);
  memcpy(iv + 2, &ssrc, 4);
  // The 48-bit index is split into rollover counter (bytes 6-9) and sequence number (bytes 10-11).
  // Index 0x10005 gives 00 00 00 01 and 00 05.
  tulo::put_be32(iv + 6, static_cast<uint32_t>(index >> 16));
  tulo::put_be16(iv + 10, static_cast<uint16_t>(index & 0xFFFF));
  for (int i = 0; i < SRTP_GCM_SALT_LEN; ++i) iv[i] ^= st->salt[i];
}

void rtcp_gcm_iv(uint8_t iv[16], const srtp_stream_t* st, uint32_t ssrc, uint32_t index) {
  memset(iv, 0, 16);
  memcpy(iv + 2, &ssrc, 4);
  // Bytes 6-7 stay zero before the salt goes in, since the SRTCP index fills only bytes 8-11. RTCP
  // has a salt of its own, c_salt, so the two IV functions must not be swapped.
  tulo::put_be32(iv + 8, index);
  for (int i = 0; i < SRTP_GCM_SALT_LEN; ++i) iv[i] ^= st->c_salt[i];
}

// Counts one use of the stream's key: 15 at the hard limit.
[[nodiscard]] srtp_status_t count_key_use(srtp_session_t* s, srtp_stream_t* st) {
  // Called from the RTP paths only. The use that brings the count to zero is itself refused, so a
  // limit of 65536 lets 65535 packets through. As the limit is shared between a template and its
  // clones, the packets of all of them draw on one count.
  switch (srtp_key_usage_count(st->limit)) {
    case SRTP_KEY_EVENT_HARD_LIMIT:
      srtp_handle_event(s, st, SRTP_EVENT_KEY_HARD_LIMIT);
      return SRTP_STATUS_KEY_EXPIRED;
    // The soft limit is only reported; the packet still goes through, which leaves the application
    // time to change keys.
    case SRTP_KEY_EVENT_SOFT_LIMIT: srtp_handle_event(s, st, SRTP_EVENT_KEY_SOFT_LIMIT); break;
    default: break;
  }
  return SRTP_STATUS_OK;
}

// The first use settles the direction. A stream already marked as receiver raises the collision
// event but keeps its direction, and the packet is still processed.
void mark_sender(srtp_session_t* s, srtp_stream_t* st) {
  if (st->direction == STREAM_DIR_UNKNOWN) {
    st->direction = STREAM_DIR_SENDER;
  } else if (st->direction == STREAM_DIR_RECEIVER) {
    srtp_handle_event(s, st, SRTP_EVENT_SSRC_COLLISION);
  }
}

void mark_receiver(srtp_session_t* s, srtp_stream_t* st) {
  if (st->direction == STREAM_DIR_UNKNOWN) {
    st->direction = STREAM_DIR_RECEIVER;
  } else if (st->direction == STREAM_DIR_SENDER) {
    srtp_handle_event(s, st, SRTP_EVENT_SSRC_COLLISION);
  }
}

// The listed stream of the SSRC, or a new clone of the template put at the
// head of the list.
[[nodiscard]] srtp_status_t stream_for_sending(srtp_session_t* s, uint32_t ssrc, srtp_stream_t** out, bool* cloned) {
  // The lookup uses the SSRC in network order, as ssrc_word returns it.
  srtp_stream_t* st = srtp_find_stream(s, ssrc);
  *cloned = st == nullptr;
  if (st == nullptr) {
    if (s->stream_template == nullptr) return SRTP_STATUS_NO_STREAM;
    srtp_status_t rc = srtp_stream_copy_template(s->stream_template, ssrc, &st);
    if (rc != SRTP_STATUS_OK) return rc;
    // The clone is linked at once, so it stays in the list even if a later step fails for this
    // packet. The receiving side waits until the packet has been accepted instead.
    st->next = s->stream_list;
    s->stream_list = st;
  }
  *out = st;
  return SRTP_STATUS_OK;
}

// After a provisional template stream passed authentication: its clone for
// the packet's SSRC, at the head of the list.
[[nodiscard]] srtp_status_t adopt_clone(srtp_session_t* s, uint32_t ssrc, srtp_stream_t** st) {
  // Works on a local pointer so that the caller's stream stays as it was when the copy fails. On
  // success the caller's pointer moves from the template to the clone, and later replay records go
  // there.
  srtp_stream_t* clone = nullptr;
  srtp_status_t rc = srtp_stream_copy_template(s->stream_template, ssrc, &clone);
  if (rc != SRTP_STATUS_OK) return rc;
  clone->next = s->stream_list;
  s->stream_list = clone;
  *st = clone;
  return SRTP_STATUS_OK;
}

// Index of an outgoing RTP packet: estimated, checked and recorded. A
// repeat is let through unrecorded when the stream allows resending.
[[nodiscard]] srtp_status_t sender_index(srtp_stream_t* st, const uint8_t* rtp, srtp_packet_index_t* index) {
  uint16_t seq = tulo::get_be16(rtp + 2);
  uint32_t ts = tulo::get_be32(rtp + 4);
  int32_t delta = srtp_replay_estimate(&st->rtp_replay_db, index, seq, ts);
  srtp_status_t rc = srtp_replay_check(&st->rtp_replay_db, delta);
  // The index is already set by the estimate, so the repeat gets the same IV as the first sending
  // and an unchanged packet comes out the same. It is not added again because the database holds
  // it already.
  if (rc == SRTP_STATUS_REPLAYED && st->allow_resend == 1) return SRTP_STATUS_OK;
  if (rc != SRTP_STATUS_OK) return rc;
  srtp_debug_trace(srtp_mod_srtp, "%s: estimated packet index: %016llx\n", static_cast<unsigned long long>(*index));
  // Recorded before the cipher runs: if a later step fails, the index counts as used and cannot be
  // given to a different packet unless resending is allowed.
  return srtp_replay_add(&st->rtp_replay_db, delta, ts);
}

[[nodiscard]] srtp_status_t srtp_protect_aead(srtp_session_t* s, srtp_stream_t* st, uint8_t* rtp, int32_t* len,
                                              int32_t hdr_len) {
  srtp_debug_trace(srtp_mod_srtp, "%s: function srtp_protect_aead\n");
  int32_t n = *len;
  srtp_status_t rc = count_key_use(s, st);
  if (rc != SRTP_STATUS_OK) return rc;
  // The authentication object serves here only to hold the length of the GCM tag; no separate tag
  // is computed.
  int32_t tag_len = srtp_auth_tag_len(st->rtp_auth);
  if (hdr_len > n) return SRTP_STATUS_PARSE_ERROR;
  srtp_packet_index_t index = 0;
  rc = sender_index(st, rtp, &index);
  if (rc != SRTP_STATUS_OK) return rc;
  uint8_t iv[16];
  rtp_gcm_iv(iv, st, ssrc_word(rtp + 8), index);
  if (srtp_cipher_set_iv(st->rtp_cipher, iv, SRTP_DIR_ENCRYPT) != SRTP_STATUS_OK) return SRTP_STATUS_CIPHER_ERROR;
  // The header stays readable but is covered by the tag. GCM needs this order: IV, then associated
  // data, then payload, then tag.
  if (srtp_cipher_set_aad(st->rtp_cipher, rtp, static_cast<uint32_t>(hdr_len)) != SRTP_STATUS_OK)
    return SRTP_STATUS_CIPHER_ERROR;
  auto enc_len = static_cast<uint32_t>(n - hdr_len);
  if (srtp_cipher_encrypt(st->rtp_cipher, rtp + hdr_len, &enc_len) != SRTP_STATUS_OK) return SRTP_STATUS_CIPHER_ERROR;
  uint32_t got = 0;
  // The tag goes right behind the payload, so the caller's buffer needs tag_len spare bytes beyond
  // *len. With n = 172 and a 16-byte tag it fills bytes 172 to 187 and *len becomes 188.
  if (srtp_cipher_get_tag(st->rtp_cipher, rtp + n, &got) != SRTP_STATUS_OK) return SRTP_STATUS_CIPHER_ERROR;
  *len = n + tag_len;
  return SRTP_STATUS_OK;
}

[[nodiscard]] srtp_status_t srtp_unprotect_aead(srtp_session_t* s, srtp_stream_t* st, bool provisional, uint8_t* pkt,
                                                int32_t* len, int32_t hdr_len, srtp_packet_index_t index,
                                                int32_t delta) {
  srtp_debug_trace(srtp_mod_srtp, "%s: function srtp_unprotect_aead\n");
  int32_t n = *len;
  int32_t tag_len = srtp_auth_tag_len(st->rtp_auth);
  // The region (GCM tag included) shorter than the tag: a cipher failure.
  if (n - tag_len < hdr_len) return SRTP_STATUS_CIPHER_ERROR;
  uint8_t iv[16];
  rtp_gcm_iv(iv, st, ssrc_word(pkt + 8), index);
  if (srtp_cipher_set_iv(st->rtp_cipher, iv, SRTP_DIR_DECRYPT) != SRTP_STATUS_OK) return SRTP_STATUS_CIPHER_ERROR;
  // Counted before decryption because GCM decrypts and checks the tag in a single call, with no
  // point in between where the packet is known to be authentic.
  srtp_status_t rc = count_key_use(s, st);
  if (rc != SRTP_STATUS_OK) return rc;
  if (srtp_cipher_set_aad(st->rtp_cipher, pkt, static_cast<uint32_t>(hdr_len)) != SRTP_STATUS_OK)
    return SRTP_STATUS_CIPHER_ERROR;
  // The region includes the tag, which the cipher needs for its check: 188 bytes with a 12-byte
  // header give 176, that is 160 of payload and 16 of tag.
  auto region = static_cast<uint32_t>(n - hdr_len);
  rc = srtp_cipher_decrypt(st->rtp_cipher, pkt + hdr_len, &region);
  // The cipher's own status goes back unchanged, unlike the other cipher calls, whose failures all
  // become SRTP_STATUS_CIPHER_ERROR.
  if (rc != SRTP_STATUS_OK) return rc;
  uint32_t ssrc = ssrc_word(pkt + 8);
  // For a provisional stream st is still the template, so the template takes the mark; the clone
  // is made on the next line and receives the replay record.
  mark_receiver(s, st);
  if (provisional && (rc = adopt_clone(s, ssrc, &st)) != SRTP_STATUS_OK) return rc;
  // A packet whose index is not recorded could be replayed: refused.
  if ((rc = srtp_replay_add(&st->rtp_replay_db, delta, tulo::get_be32(pkt + 4))) != SRTP_STATUS_OK) return rc;
  *len = n - tag_len;
  return SRTP_STATUS_OK;
}

[[nodiscard]] srtp_status_t srtcp_protect_aead(srtp_stream_t* st, uint8_t* rtcp, int32_t* len) {
  int32_t n = *len;
  int32_t tag_len = srtp_auth_tag_len(st->rtcp_auth);
  bool conf = (st->rtcp_services & SEC_SERVICE_CONF) != 0;
  uint32_t trailer = conf ? SRTCP_ENCRYPT_FLAG : 0;
  // The index moves on before it is used, so a failure further down skips a number instead of
  // using one IV for two packets.
  srtp_status_t rc = srtcp_window_next(&st->srtcp_window);
  if (rc != SRTP_STATUS_OK) return rc;
  uint32_t index = srtcp_window_value(&st->srtcp_window);
  srtp_debug_trace(srtp_mod_srtp, "%s: srtcp index: %x\n", index);
  trailer |= index;
  // With GCM the trailer comes last, behind the tag; in counter mode it stands before the tag. A
  // 28-byte packet with a 16-byte tag has the tag at 28 to 43, the trailer at 44 to 47 and a final
  // length of 48.
  uint8_t* trailer_pos = rtcp + n + tag_len;
  tulo::put_be32(trailer_pos, trailer);
  uint8_t iv[16];
  rtcp_gcm_iv(iv, st, ssrc_word(rtcp + 4), index);
  if (srtp_cipher_set_iv(st->rtcp_cipher, iv, SRTP_DIR_ENCRYPT) != SRTP_STATUS_OK) return SRTP_STATUS_CIPHER_ERROR;
  // With encryption only the 8 header bytes are associated data; without it the whole packet is,
  // so it is still authenticated. The trailer follows as a second piece, which protects the flag
  // and the index as well.
  auto aad_len = static_cast<uint32_t>(conf ? kRtcpHeaderLen : n);
  if (srtp_cipher_set_aad(st->rtcp_cipher, rtcp, aad_len) != SRTP_STATUS_OK ||
      srtp_cipher_set_aad(st->rtcp_cipher, trailer_pos, kTrailerLen) != SRTP_STATUS_OK)
    return SRTP_STATUS_CIPHER_ERROR;
  // Without confidentiality the cipher is given zero bytes and the packet stays readable.
  auto enc_len = static_cast<uint32_t>(conf ? n - kRtcpHeaderLen : 0);
  if (srtp_cipher_encrypt(st->rtcp_cipher, rtcp + kRtcpHeaderLen, &enc_len) != SRTP_STATUS_OK)
    return SRTP_STATUS_CIPHER_ERROR;
  uint32_t got = 0;
  if (srtp_cipher_get_tag(st->rtcp_cipher, rtcp + n, &got) != SRTP_STATUS_OK) return SRTP_STATUS_CIPHER_ERROR;
  *len = n + tag_len + kTrailerLen;
  return SRTP_STATUS_OK;
}

[[nodiscard]] srtp_status_t srtcp_unprotect_aead(srtp_session_t* s, srtp_stream_t* st, bool provisional, uint8_t* pkt,
                                                 int32_t* len) {
  int32_t n = *len;
  int32_t tag_len = srtp_auth_tag_len(st->rtcp_auth);
  // The caller has already made sure that header, tag and trailer fit, so none of the positions
  // below falls outside the packet.
  uint8_t* trailer_pos = pkt + n - kTrailerLen;
  uint32_t trailer = tulo::get_be32(trailer_pos);
  // The flag is read from the packet itself. It is part of the associated data, so a changed flag
  // or index makes the tag check fail.
  bool enc = (trailer & SRTCP_ENCRYPT_FLAG) != 0;
  uint32_t index = trailer & SRTCP_INDEX_BITS;
  // A known index is turned away before any cipher work. It is recorded only at the end, so a
  // forged packet cannot use up the index of a genuine one.
  srtp_status_t rc = srtcp_window_check(&st->srtcp_window, index);
  if (rc != SRTP_STATUS_OK) return rc;
  uint8_t iv[16];
  rtcp_gcm_iv(iv, st, ssrc_word(pkt + 4), index);
  if (srtp_cipher_set_iv(st->rtcp_cipher, iv, SRTP_DIR_DECRYPT) != SRTP_STATUS_OK) return SRTP_STATUS_CIPHER_ERROR;
  auto aad_len = static_cast<uint32_t>(enc ? kRtcpHeaderLen : n - tag_len - kTrailerLen);
  if (srtp_cipher_set_aad(st->rtcp_cipher, pkt, aad_len) != SRTP_STATUS_OK ||
      srtp_cipher_set_aad(st->rtcp_cipher, trailer_pos, kTrailerLen) != SRTP_STATUS_OK)
    return SRTP_STATUS_CIPHER_ERROR;
  // With E the region (tag included) is decrypted; without it only the tag
  // is run through the cipher, which checks it.
  uint8_t* region = enc ? pkt + kRtcpHeaderLen : pkt + n - kTrailerLen - tag_len;
  // For a 48-byte packet with a 16-byte tag this is 48 - 4 - 8 = 36 bytes, 20 of payload and 16 of
  // tag; without encryption it is the 16 tag bytes at offset 28.
  auto region_len = static_cast<uint32_t>(enc ? n - kTrailerLen - kRtcpHeaderLen : tag_len);
  rc = srtp_cipher_decrypt(st->rtcp_cipher, region, &region_len);
  if (rc != SRTP_STATUS_OK) return rc;
  *len = n - tag_len - kTrailerLen;
  mark_receiver(s, st);
  if (provisional && (rc = adopt_clone(s, ssrc_word(pkt + 4), &st)) != SRTP_STATUS_OK) return rc;
  if ((rc = srtcp_window_add(&st->srtcp_window, index)) != SRTP_STATUS_OK) return rc;  // else replayable
  return SRTP_STATUS_OK;
}

}  // namespace

srtp_status_t srtp_protect(srtp_session_t* s, uint8_t* rtp, int32_t* len) {
  if (s == nullptr || rtp == nullptr || len == nullptr) return SRTP_STATUS_BAD_ARG;
  srtp_debug_trace(srtp_mod_srtp, "%s: function srtp_protect\n");
  int32_t n = *len;
  int32_t hdr_len = 0;
  srtp_status_t rc = rtp_header_len(rtp, n, &hdr_len);
  if (rc != SRTP_STATUS_OK) return rc;
  srtp_stream_t* st = nullptr;
  bool cloned = false;
  rc = stream_for_sending(s, ssrc_word(rtp + 8), &st, &cloned);
  if (rc != SRTP_STATUS_OK) return rc;
  // A clone made for sending is a sender whatever its template was.
  if (cloned) {
    st->direction = STREAM_DIR_SENDER;
  } else {
    mark_sender(s, st);
  }
  // GCM leaves before the key use is counted here, since its helper counts on its own; counting
  // first would charge the packet twice.
  if (is_gcm(st->rtp_cipher)) return srtp_protect_aead(s, st, rtp, len, hdr_len);

  rc = count_key_use(s, st);
  if (rc != SRTP_STATUS_OK) return rc;
  bool conf = (st->rtp_services & SEC_SERVICE_CONF) != 0;
  bool auth = (st->rtp_services & SEC_SERVICE_AUTH) != 0;
  // A stream without authentication adds no tag, so *len comes out unchanged.
  int32_t tag_len = auth ? srtp_auth_tag_len(st->rtp_auth) : 0;
  if (conf && hdr_len > n) return SRTP_STATUS_PARSE_ERROR;
  srtp_packet_index_t index = 0;
  rc = sender_index(st, rtp, &index);
  if (rc != SRTP_STATUS_OK) return rc;
  uint8_t iv[16];
  rtp_cm_iv(iv, st, ssrc_word(rtp + 8), index);
  if (srtp_cipher_set_iv(st->rtp_cipher, iv, SRTP_DIR_ENCRYPT) != SRTP_STATUS_OK) return SRTP_STATUS_CIPHER_ERROR;
  uint8_t* tag = rtp + n;
  int32_t prefix = srtp_auth_prefix_len(st->rtp_auth);
  // This keystream must be drawn before the payload is encrypted. The receiver draws it at the
  // same point, and any other order would shift the payload keystream between the two sides.
  if (auth && prefix > 0 &&
      srtp_cipher_keystream(st->rtp_cipher, tag, static_cast<uint32_t>(prefix)) != SRTP_STATUS_OK)
    return SRTP_STATUS_CIPHER_ERROR;
  if (conf) {
    auto enc_len = static_cast<uint32_t>(n - hdr_len);
    if (srtp_cipher_encrypt(st->rtp_cipher, rtp + hdr_len, &enc_len) != SRTP_STATUS_OK)
      return SRTP_STATUS_CIPHER_ERROR;
  }
  if (auth) {
    uint8_t roc[4];
    // The rollover counter, the upper 32 bits of the index, is not sent but is authenticated after
    // the packet. If the receiver estimates another value, its tag does not match.
    tulo::put_be32(roc, static_cast<uint32_t>(index >> 16));
    if ((rc = srtp_auth_start(st->rtp_auth)) != SRTP_STATUS_OK) return rc;
    // The tag covers the header and the already encrypted payload, so encryption has to come
    // first. With n = 172 and a 10-byte tag, *len becomes 182.
    if (srtp_auth_update(st->rtp_auth, rtp, n) != SRTP_STATUS_OK ||
        srtp_auth_compute(st->rtp_auth, roc, 4, tag) != SRTP_STATUS_OK)
      return SRTP_STATUS_TAG_MISMATCH;
    srtp_debug_trace(srtp_mod_srtp, "%s: srtp auth tag:    %s\n", bytes_to_hex(tag, static_cast<size_t>(tag_len)));
  }
  *len = n + tag_len;
  return SRTP_STATUS_OK;
}

srtp_status_t srtp_unprotect(srtp_session_t* s, uint8_t* pkt, int32_t* len) {
  if (s == nullptr || pkt == nullptr || len == nullptr) return SRTP_STATUS_BAD_ARG;
  srtp_debug_trace(srtp_mod_srtp, "%s: function srtp_unprotect\n");
  int32_t n = *len;
  int32_t hdr_len = 0;
  srtp_status_t rc = rtp_header_len(pkt, n, &hdr_len);
  if (rc != SRTP_STATUS_OK) return rc;
  uint32_t ssrc = ssrc_word(pkt + 8);
  uint16_t seq = tulo::get_be16(pkt + 2);
  srtp_stream_t* st = srtp_find_stream(s, ssrc);
  bool provisional = false;
  srtp_packet_index_t index = 0;
  int32_t delta = 0;
  if (st != nullptr) {
    // Only 16 bits of the index travel in the packet, so the rest is estimated from the stream's
    // replay database. Repeats are dropped here before any cipher work.
    delta = srtp_replay_estimate(&st->rtp_replay_db, &index, seq, tulo::get_be32(pkt + 4));
    if ((rc = srtp_replay_check(&st->rtp_replay_db, delta)) != SRTP_STATUS_OK) return rc;
  } else if (s->stream_template != nullptr) {
    // The template stands in until the packet has been authenticated.
    st = s->stream_template;
    provisional = true;
    // Without a history for this SSRC the rollover counter is taken as 0, so the index is the
    // sequence number itself.
    index = seq;
    delta = seq;
    srtp_debug_trace(srtp_mod_srtp, "%s: using provisional stream (SSRC: 0x%08x)\n", tulo::get_be32(pkt + 8));
  } else {
    return SRTP_STATUS_NO_STREAM;
  }
  srtp_debug_trace(srtp_mod_srtp, "%s: estimated u_packet index: %016llx\n", static_cast<unsigned long long>(index));
  if (is_gcm(st->rtp_cipher)) return srtp_unprotect_aead(s, st, provisional, pkt, len, hdr_len, index, delta);

  bool conf = (st->rtp_services & SEC_SERVICE_CONF) != 0;
  bool auth = (st->rtp_services & SEC_SERVICE_AUTH) != 0;
  int32_t tag_len = auth ? srtp_auth_tag_len(st->rtp_auth) : 0;
  // Header and tag must both fit before anything is authenticated: the
  // region would start past its end.
  if (n - tag_len < hdr_len) return SRTP_STATUS_PARSE_ERROR;
  uint8_t iv[16];
  rtp_cm_iv(iv, st, ssrc, index);
  if (srtp_cipher_set_iv(st->rtp_cipher, iv, SRTP_DIR_DECRYPT) != SRTP_STATUS_OK) return SRTP_STATUS_CIPHER_ERROR;
  if (auth) {
    uint8_t tmp[SRTP_MAX_TAG_LEN] = {};
    int32_t prefix = srtp_auth_prefix_len(st->rtp_auth);
    // Checked before the keystream is written, because tmp holds no more than SRTP_MAX_TAG_LEN
    // bytes.
    if (prefix > SRTP_MAX_TAG_LEN) return SRTP_STATUS_BAD_ARG;
    if (prefix > 0 && srtp_cipher_keystream(st->rtp_cipher, tmp, static_cast<uint32_t>(prefix)) != SRTP_STATUS_OK)
      return SRTP_STATUS_CIPHER_ERROR;
    uint8_t roc[4];
    tulo::put_be32(roc, static_cast<uint32_t>(index >> 16));
    if ((rc = srtp_auth_start(st->rtp_auth)) != SRTP_STATUS_OK) return rc;
    // The received tag is left out of the computation, just as it was not yet there when the
    // sender computed it.
    if (srtp_auth_update(st->rtp_auth, pkt, n - tag_len) != SRTP_STATUS_OK ||
        srtp_auth_compute(st->rtp_auth, roc, 4, tmp) != SRTP_STATUS_OK)
      return SRTP_STATUS_TAG_MISMATCH;
    bool differ = bytes_differ(tmp, pkt + n - tag_len, static_cast<size_t>(tag_len)) != 0;
    // The expected tag is wiped before the result is acted on, so that it does not stay on the
    // stack on either path.
    bytes_wipe(tmp, sizeof tmp);
    if (differ) return SRTP_STATUS_TAG_MISMATCH;
  }
  // Counted after the tag check, so on an authenticated stream a forged packet does not spend a
  // use of the key.
  if ((rc = count_key_use(s, st)) != SRTP_STATUS_OK) return rc;
  if (conf) {
    // For 182 bytes with a 10-byte tag and a 12-byte header this leaves 160 bytes of payload.
    auto dec_len = static_cast<uint32_t>(n - tag_len - hdr_len);
    if (srtp_cipher_decrypt(st->rtp_cipher, pkt + hdr_len, &dec_len) != SRTP_STATUS_OK)
      return SRTP_STATUS_CIPHER_ERROR;
  }
  mark_receiver(s, st);
  if (provisional && (rc = adopt_clone(s, ssrc, &st)) != SRTP_STATUS_OK) return rc;
  // A packet whose index is not recorded could be replayed: refused.
  if ((rc = srtp_replay_add(&st->rtp_replay_db, delta, tulo::get_be32(pkt + 4))) != SRTP_STATUS_OK) return rc;
  *len = n - tag_len;
  return SRTP_STATUS_OK;
}

srtp_status_t srtcp_protect(srtp_session_t* s, uint8_t* rtcp, int32_t* len) {
  if (s == nullptr || rtcp == nullptr || len == nullptr) return SRTP_STATUS_BAD_ARG;
  int32_t n = *len;
  if (n < kRtcpHeaderLen) return SRTP_STATUS_BAD_ARG;
  srtp_stream_t* st = nullptr;
  bool cloned = false;
  srtp_status_t rc = stream_for_sending(s, ssrc_word(rtcp + 4), &st, &cloned);
  if (rc != SRTP_STATUS_OK) return rc;
  mark_sender(s, st);
  if (is_gcm(st->rtcp_cipher)) return srtcp_protect_aead(st, rtcp, len);

  // Unlike RTP, the tag is made whatever the services say; only encryption depends on them.
  int32_t tag_len = srtp_auth_tag_len(st->rtcp_auth);
  uint8_t* trailer_pos = rtcp + n;
  // Packet, trailer, tag: 28 bytes put the trailer at 28 to 31 and a 10-byte tag at 32 to 41, so
  // the caller's buffer must hold 42.
  uint8_t* tag = trailer_pos + kTrailerLen;
  bool conf = (st->rtcp_services & SEC_SERVICE_CONF) != 0;
  uint32_t trailer = conf ? SRTCP_ENCRYPT_FLAG : 0;
  if ((rc = srtcp_window_next(&st->srtcp_window)) != SRTP_STATUS_OK) return rc;
  uint32_t index = srtcp_window_value(&st->srtcp_window);
  srtp_debug_trace(srtp_mod_srtp, "%s: srtcp index: %x\n", index);
  tulo::put_be32(trailer_pos, trailer | index);
  uint8_t iv[16];
  rtcp_cm_iv(iv, st, ssrc_word(rtcp + 4), index);
  if (srtp_cipher_set_iv(st->rtcp_cipher, iv, SRTP_DIR_ENCRYPT) != SRTP_STATUS_OK) return SRTP_STATUS_CIPHER_ERROR;
  int32_t prefix = srtp_auth_prefix_len(st->rtcp_auth);
  if (prefix > 0 && srtp_cipher_keystream(st->rtcp_cipher, tag, static_cast<uint32_t>(prefix)) != SRTP_STATUS_OK)
    return SRTP_STATUS_CIPHER_ERROR;
  if (conf) {
    auto enc_len = static_cast<uint32_t>(n - kRtcpHeaderLen);
    if (srtp_cipher_encrypt(st->rtcp_cipher, rtcp + kRtcpHeaderLen, &enc_len) != SRTP_STATUS_OK)
      return SRTP_STATUS_CIPHER_ERROR;
  }
  if ((rc = srtp_auth_start(st->rtcp_auth)) != SRTP_STATUS_OK) return rc;
  // Runs last because the tag covers the encrypted payload and the trailer. No rollover counter is
  // added, since the full index is in the trailer.
  if (srtp_auth_compute(st->rtcp_auth, rtcp, n + kTrailerLen, tag) != SRTP_STATUS_OK) return SRTP_STATUS_TAG_MISMATCH;
  *len = n + kTrailerLen + tag_len;
  return SRTP_STATUS_OK;
}

srtp_status_t srtcp_unprotect(srtp_session_t* s, uint8_t* pkt, int32_t* len) {
  if (s == nullptr || pkt == nullptr || len == nullptr) return SRTP_STATUS_BAD_ARG;
  int32_t n = *len;
  if (n < kRtcpHeaderLen + kTrailerLen) return SRTP_STATUS_BAD_ARG;
  uint32_t ssrc = ssrc_word(pkt + 4);
  srtp_stream_t* st = srtp_find_stream(s, ssrc);
  bool provisional = false;
  if (st == nullptr) {
    if (s->stream_template == nullptr) return SRTP_STATUS_NO_STREAM;
    st = s->stream_template;
    provisional = true;
    srtp_debug_trace(srtp_mod_srtp, "%s: srtcp using provisional stream (SSRC: 0x%08x)\n", tulo::get_be32(pkt + 4));
  }
  int32_t tag_len = srtp_auth_tag_len(st->rtcp_auth);
  // Repeated with the tag included, now that the stream is known: a 10-byte tag needs at least 22
  // bytes. This also covers the GCM helper, which reads the trailer without a check of its own.
  if (n - tag_len < kRtcpHeaderLen + kTrailerLen) return SRTP_STATUS_BAD_ARG;
  if (is_gcm(st->rtcp_cipher)) return srtcp_unprotect_aead(s, st, provisional, pkt, len);

  uint8_t* trailer_pos = pkt + n - tag_len - kTrailerLen;
  uint32_t trailer = tulo::get_be32(trailer_pos);
  bool expect_enc = (st->rtcp_services & SEC_SERVICE_CONF) != 0;
  bool enc = (trailer & SRTCP_ENCRYPT_FLAG) != 0;
  // The flag must agree with the stream's services, so a plain packet is refused where encryption
  // is expected, and the reverse.
  if (enc != expect_enc) return SRTP_STATUS_CANNOT_CHECK;
  uint32_t index = trailer & SRTCP_INDEX_BITS;
  // Only a check at this point; the index is recorded after the tag has matched and the payload is
  // decrypted.
  srtp_status_t rc = srtcp_window_check(&st->srtcp_window, index);
  if (rc != SRTP_STATUS_OK) return rc;
  uint8_t iv[16];
  rtcp_cm_iv(iv, st, ssrc, index);
  if (srtp_cipher_set_iv(st->rtcp_cipher, iv, SRTP_DIR_DECRYPT) != SRTP_STATUS_OK) return SRTP_STATUS_CIPHER_ERROR;
  // Keystream that precedes the tag (none for HMAC) comes first, as on the
  // protect side, so the payload keystream lines up.
  uint8_t tmp[SRTP_MAX_TAG_LEN] = {};
  int32_t prefix = srtp_auth_prefix_len(st->rtcp_auth);
  if (prefix > SRTP_MAX_TAG_LEN) return SRTP_STATUS_BAD_ARG;
  if (prefix > 0 && srtp_cipher_keystream(st->rtcp_cipher, tmp, static_cast<uint32_t>(prefix)) != SRTP_STATUS_OK)
    return SRTP_STATUS_CIPHER_ERROR;
  if ((rc = srtp_auth_start(st->rtcp_auth)) != SRTP_STATUS_OK) return rc;
  // The range runs up to the tag and so includes the trailer, which means the flag and index read
  // above are authenticated too.
  if (srtp_auth_compute(st->rtcp_auth, pkt, n - tag_len, tmp) != SRTP_STATUS_OK) return SRTP_STATUS_TAG_MISMATCH;
  bool differ = bytes_differ(tmp, pkt + n - tag_len, static_cast<size_t>(tag_len)) != 0;
  bytes_wipe(tmp, sizeof tmp);
  if (differ) return SRTP_STATUS_TAG_MISMATCH;
  if (enc) {
    // Ends at the trailer, which was never encrypted: with 42 bytes and a 10-byte tag the trailer
    // is at 28, leaving 28 - 8 = 20 bytes.
    auto dec_len = static_cast<uint32_t>(trailer_pos - pkt - kRtcpHeaderLen);
    if (srtp_cipher_decrypt(st->rtcp_cipher, pkt + kRtcpHeaderLen, &dec_len) != SRTP_STATUS_OK)
      return SRTP_STATUS_CIPHER_ERROR;
  }
  *len = n - tag_len - kTrailerLen;
  mark_receiver(s, st);
  // From here st is the clone, so the index goes into its window and not into the template's.
  if (provisional && (rc = adopt_clone(s, ssrc, &st)) != SRTP_STATUS_OK) return rc;
  if ((rc = srtcp_window_add(&st->srtcp_window, index)) != SRTP_STATUS_OK) return rc;  // else replayable
  return SRTP_STATUS_OK;
}
