// Catalogue of the control messages between the tasks of one instance: every
// message id, the record of its payload and the payload's size.
//
// The high 16 bits of an id name the family: 0x0001 codec to base, 0x0002
// base to main, 0x0003 base to codec, 0x0004 main to base (0x4000f to
// 0x40012 also travel base to main as notices, with other meanings and their
// own names here), 0xf000 main or host threads to codec, 0xf100 codec to main,
// 0xf200 codec to codec. Names read TUMSGID_<sender><receiver>_<what>: CNF the
// main task, COD a codec task, TULO the base task, XXX any sender.
//
// Every payload has one size; a handler refuses any other before it reads
// (tulo_msgid_check). Words are host byte order. Text fields are read with a
// forced terminator (tulo_msg_get_text): a peer task need not terminate them.
// Pointer fields are u64 addresses inside this process; their messages are
// accepted only from the main task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tulo/runtime/tmv.h"
#include "tulo/runtime/tulo_msg.h"
#include "tulo/runtime/tulo_msg_api.h"

// ---- family 0xf000: main task or host thread to a codec task (source 0) ----
constexpr uint32_t TUMSGID_CNFCOD_XXX_ENC_START = 0xf000f001;
constexpr uint32_t TUMSGID_CNFCOD_XXX_ENC_STOP = 0xf000f002;
constexpr uint32_t TUMSGID_CNFCOD_XXX_ENC_FIN = 0xf000f003;
constexpr uint32_t TUMSGID_CNFCOD_SET_ENCRATE = 0xf000f004;
constexpr uint32_t TUMSGID_CNFCOD_ENC_TRIGGER = 0xf000f005;
constexpr uint32_t TUMSGID_CNFCOD_ENC_IFRAME_REQ = 0xf000f006;
constexpr uint32_t TUMSGID_CNFCOD_ENC_NOTICE = 0xf000f007;
constexpr uint32_t TUMSGID_CNFCOD_XXX_DEC_START = 0xf000f008;
constexpr uint32_t TUMSGID_CNFCOD_XXX_DEC_STOP = 0xf000f009;
constexpr uint32_t TUMSGID_CNFCOD_XXX_DEC_FIN = 0xf000f00a;
constexpr uint32_t TUMSGID_TULOCOD_CNAME_CHANGED = 0xf000f00c;  // sent by the base task (source 3)
constexpr uint32_t TUMSGID_CNFCOD_ENC_INPUT = 0xf000f00d;
constexpr uint32_t TUMSGID_CNFCOD_AUDIO_ENC_CAPTURED = 0xf000f00f;
constexpr uint32_t TUMSGID_CNFCOD_DEC_SET_VALUE = 0xf000f011;
constexpr uint32_t TUMSGID_CNFCOD_VIDEO_ENC_CAPTURED = 0xf000f012;
constexpr uint32_t TUMSGID_CNFCOD_SET_PICTURE_FILE = 0xf000f013;
constexpr uint32_t TUMSGID_CNFCOD_SET_VIDEO_VALUE = 0xf000f014;
constexpr uint32_t TUMSGID_CNFCOD_CODED_DATA = 0xf000f015;
constexpr uint32_t TUMSGID_CNFCOD_USE_ONLY_IDR_PIC = 0xf000f016;

// ---- family 0xf100: codec task to main (destination 0) ----
constexpr uint32_t TUMSGID_CODCNF_ACK_ENC_INIT = 0xf100f001;
constexpr uint32_t TUMSGID_CODCNF_ACK_DEC_INIT = 0xf100f002;
constexpr uint32_t TUMSGID_CODCNF_ACK_ENC_STOP = 0xf100f003;
constexpr uint32_t TUMSGID_CODCNF_ACK_DEC_START = 0xf100f004;

// ---- family 0xf200: codec task to codec task ----
constexpr uint32_t TUMSGID_CODCOD_RTPTS_SET = 0xf200f001;

// ---- family 0x0001: codec task to base (destination 3) ----
constexpr uint32_t TUMSGID_CODTULO_VIDEO_PKTLIST = 0x10001;
constexpr uint32_t TUMSGID_CODTULO_AUDIO_PKTLIST = 0x10002;
constexpr uint32_t TUMSGID_CODTULO_FECC_PKTLIST = 0x10003;
constexpr uint32_t TUMSGID_CODTULO_IDR_SENT = 0x10004;
constexpr uint32_t TUMSGID_CODTULO_ACK_ENC_CNT_RTPTS = 0x10005;
constexpr uint32_t TUMSGID_CODTULO_DEC_INFO = 0x10006;
constexpr uint32_t TUMSGID_CODTULO_ACK_SSRC = 0x10007;

// ---- family 0x0002: base to main (source 3, destination 0) ----
constexpr uint32_t TUMSGID_TULOCNF_SET_ENCRATE = 0x20001;
constexpr uint32_t TUMSGID_TULOCNF_ACK_SNDRCVINFO = 0x20002;
constexpr uint32_t TUMSGID_TULOCNF_ACK_MCU_TABLE = 0x20003;
constexpr uint32_t TUMSGID_TULOCNF_ACK_INIT = 0x20004;
constexpr uint32_t TUMSGID_TULOCNF_ACK_STARTCHANNEL = 0x20005;
constexpr uint32_t TUMSGID_TULOCNF_ACK_STOPCHANNEL = 0x20006;
constexpr uint32_t TUMSGID_TULOCNF_ACK_FIN = 0x20007;
constexpr uint32_t TUMSGID_TULOCNF_ACK_SETMAXMINRATE = 0x20008;
constexpr uint32_t TUMSGID_TULOCNF_ERR_CHANNEL = 0x20009;
constexpr uint32_t TUMSGID_TULOCNF_PKT_LOSS = 0x2000a;

// ---- family 0x0003: base to codec (source 3) ----
constexpr uint32_t TUMSGID_TULOCOD_VIDEO_FRAME = 0x30001;
constexpr uint32_t TUMSGID_TULOCOD_AUDIO_FRAME = 0x30002;
constexpr uint32_t TUMSGID_TULOCOD_FECC_FRAME = 0x30003;
constexpr uint32_t TUMSGID_TULOCOD_ENC_CNT_RTPTS_REQ = 0x30005;
constexpr uint32_t TUMSGID_TULOCOD_DEC_SET_VALUE = 0x30006;
constexpr uint32_t TUMSGID_TULOCOD_SET_SSRC = 0x30007;
constexpr uint32_t TUMSGID_TULOCOD_SET_FEC_INFO = 0x3000c;
constexpr uint32_t TUMSGID_TULOCOD_USE_ONLY_IDR_PIC = 0x3000d;

// ---- family 0x0004: main task or host thread to base (source 0, destination 3) ----
// 0x40003 and 0x40009 are not assigned.
constexpr uint32_t TUMSGID_CNFTULO_STARTCHANNEL = 0x40001;
constexpr uint32_t TUMSGID_CNFTULO_STOPCHANNEL = 0x40002;
constexpr uint32_t TUMSGID_CNFTULO_SETMAXMINRATE = 0x40004;
constexpr uint32_t TUMSGID_CNFTULO_MCU_TABLE = 0x40005;
constexpr uint32_t TUMSGID_CNFTULO_REQ_SNDRCVINFO = 0x40006;
constexpr uint32_t TUMSGID_CNFTULO_TOSINFO = 0x40007;
constexpr uint32_t TUMSGID_CNFTULO_PRIORITY_NODE = 0x40008;
constexpr uint32_t TUMSGID_CNFTULO_RTCP_PSFB_SND = 0x4000a;
constexpr uint32_t TUMSGID_CNFTULO_START_TRANSRATE_CHK = 0x4000b;
constexpr uint32_t TUMSGID_CNFTULO_STOP_TRANSRATE_CHK = 0x4000c;
constexpr uint32_t TUMSGID_CNFTULO_START_ARC = 0x4000d;
constexpr uint32_t TUMSGID_CNFTULO_STOP_ARC = 0x4000e;
constexpr uint32_t TUMSGID_CNFTULO_R_BUFTIME = 0x4000f;
constexpr uint32_t TUMSGID_CNFTULO_PKTSIZE = 0x40010;
constexpr uint32_t TUMSGID_CNFTULO_SEND_PKTDATA = 0x40011;

// ---- notices of family 0x0004 from base to main (source 3, destination 0) ----
// Same numbers as R_BUFTIME .. SEND_PKTDATA above, other payloads: a handler
// tells them apart by its own task (tulo_msgid_payload_size takes the
// destination).
constexpr uint32_t TUMSGID_TULOCNF_IFRAME_REQ = 0x4000f;
constexpr uint32_t TUMSGID_TULOCNF_RMT_ADDR_CHANGED = 0x40010;
constexpr uint32_t TUMSGID_TULOCNF_LOW_TRANS_RATE = 0x40011;
constexpr uint32_t TUMSGID_TULOCNF_INC_TRANS_RATE = 0x40012;

// Stop reason (u32): 0 codec tasks only, 1 normal stop, 2 transmission rate
// too low, 3 the instance's Stop (the send side first sends what it has
// queued, tulo_trans_stopchannel.h). Start reason (u32): 1 normal start, 3
// restart after the rate rose.
enum : uint32_t {
  TULO_STOP_REASON_CODEC = 0,
  TULO_STOP_REASON_NORMAL = 1,
  TULO_STOP_REASON_LOW_RATE = 2,
  TULO_STOP_REASON_CLOSE = 3,
  TULO_START_REASON_NORMAL = 1,
  TULO_START_REASON_RESTART = 3,
};

// flg_sndrcv of the channel messages.
enum : uint32_t {
  TULO_FLG_SND = 1,
  TULO_FLG_RCV = 2,
};

// "None" in a tusumsg_cmn_t byte.
constexpr uint8_t TULO_MSG_NONE = 0xFF;

// ---- payload records ----

// 4 bytes: the header alone. RTPTS_SET, START/STOP_TRANSRATE_CHK,
// START/STOP_ARC, LOW/INC_TRANS_RATE.
using tulo_hdr_msg_t = tusumsg_cmn_t;

// 8 bytes: header and one word. SET_VIDEO_VALUE, DEC_SET_VALUE (0xf000f011),
// USE_ONLY_IDR_PIC (0xf000f016, 0x3000d), IDR_SENT (RTP timestamp of the IDR
// picture), SET_SSRC, PKTSIZE,
// PRIORITY_NODE (word unused; the node is the header's connection byte), and
// the results of ACK_MCU_TABLE, ACK_FIN and ACK_SETMAXMINRATE (as i32).
struct tulo_value_msg_t {
  tusumsg_cmn_t cmn;
  uint32_t value;
};

// 12 bytes: codec task control and its acknowledgements, zeroed by the
// sender. ENC_START/STOP/FIN, ENC_IFRAME_REQ, ENC_NOTICE, DEC_START/STOP/FIN,
// CNAME_CHANGED, ACK_ENC_INIT, ACK_DEC_INIT, ACK_ENC_STOP, ACK_DEC_START,
// ENC_CNT_RTPTS_REQ, ERR_CHANNEL.
struct tulo_codec_ctl_msg_t {
  tusumsg_cmn_t cmn;
  uint32_t reserved;
  uint32_t stop_reason;  // ENC_STOP and ACK_ENC_STOP; 0 otherwise
};

// 12 bytes: SET_ENCRATE (0x20001) and its forward to the encoder (0xf000f004).
struct tulo_encrate_msg_t {
  tusumsg_cmn_t cmn;  // (mw, 0xFF, stream id)
  uint32_t rate_bps;  // new encoder rate, bits/s
  uint32_t pktsize;   // payload size, at most the media's maximum packet size
};

// 8 bytes given by the caller; byte 0 is the encoder's media index.
struct tulo_enc_trigger_msg_t {
  uint8_t data[8];
};

// 24 bytes accepted by the encoder task; nothing sends them.
struct tulo_enc_input_msg_t {
  uint8_t data[24];
};

// 48 bytes: AUDIO_ENC_CAPTURED.
struct tulo_audio_captured_msg_t {
  uint8_t reserved_a[8];
  uint64_t data;  // address of the samples
  uint32_t count;
  uint32_t reserved_b;
  tmv sent;          // time of sending
  uint64_t sem_slot;  // address of the media's send-semaphore slot (tusem_t**)
};

// 32 bytes: VIDEO_ENC_CAPTURED, zeroed.
struct tulo_video_captured_msg_t {
  tusumsg_cmn_t cmn;
  uint32_t reserved;
  uint64_t picture_slot;  // address of the context's picture slot
  tmv sent;
};

// 260 bytes: SET_PICTURE_FILE.
constexpr uint32_t TULO_MSG_FILENAME_SIZE = 256;
struct tulo_picture_file_msg_t {
  tusumsg_cmn_t cmn;  // (mw, 0xFF, 0xFF)
  char name[TULO_MSG_FILENAME_SIZE];
};

// 48 bytes: CODED_DATA, zeroed. The frame copy and the semaphore slot stay
// owned by the library context until the encoder task posts the semaphore.
struct tulo_coded_data_msg_t {
  tusumsg_cmn_t cmn;  // (mw, 0xFF, stream id)
  uint32_t reserved;
  uint64_t data;  // address of the frame copy
  uint32_t size;
  uint32_t timestamp;
  uint64_t sem_slot;  // address of the media's send-semaphore slot (tusem_t**)
  tmv push_time;
};

// 20 bytes: ACK_ENC_CNT_RTPTS.
struct tulo_enc_cnt_rtpts_msg_t {
  tusumsg_cmn_t cmn;
  uint32_t cnt_hi;  // codec counter, high word
  uint32_t cnt_lo;  // codec counter, low word
  uint32_t rtp_ts;
  uint32_t one;  // 1
};

// 16 bytes given by the decoder slot, starting with the header.
struct tulo_dec_info_msg_t {
  tusumsg_cmn_t cmn;
  uint8_t data[12];
};

// 12 bytes: ACK_SSRC, zeroed.
struct tulo_ack_ssrc_msg_t {
  tusumsg_cmn_t cmn;
  int32_t result;
  uint32_t reserved;
};

// 112 bytes: ACK_SNDRCVINFO.
struct tulo_ack_sndrcvinfo_msg_t {
  tusumsg_cmn_t cmn;  // (mw, connection id, 0xFF)
  uint32_t rtt;
  uint32_t lpkts;
  uint32_t rpkts;
  uint32_t pkts;
  uint32_t dpkts;
  uint32_t srate;       // bits/s
  uint32_t retx_rate;   // bits/s
  uint32_t parity_rate; // bits/s
  uint32_t rrate;       // bits/s
  double snd_fps;
  double rcv_fps;
  double snd_loss_a;  // smoothed loss ratios of the send rate database
  double snd_loss_b;
  int32_t ret;
  uint32_t state;  // 0 valid, 1 not active, 2 invalid connection or stream
  uint8_t rr_info[32];
};

// 8 bytes: ACK_INIT. No header: the first byte is the result's low byte,
// so a failed session init (-1) reads as media index 0xFF.
struct tulo_ack_init_msg_t {
  int32_t result;
  uint32_t reserved;
};

// 16 bytes: ACK_STARTCHANNEL.
struct tulo_ack_startchannel_msg_t {
  tusumsg_cmn_t cmn;  // (mw, connection id, 0xFF)
  uint32_t flg_sndrcv;
  int32_t result;
  uint32_t start_reason;
};

// 36 bytes: ACK_STOPCHANNEL.
struct tulo_ack_stopchannel_msg_t {
  tusumsg_cmn_t cmn;  // (mw, 0, 0xFF)
  uint32_t flg_sndrcv;
  int32_t result;
  uint32_t reserved;
  uint32_t lpkts;  // first receive stream; 0 for a send stop
  uint32_t rpkts;
  uint32_t pkts;
  uint32_t dpkts;
  uint32_t stop_reason;
};

// 8 bytes: ACK_MCU_TABLE (mw, 0xFF, 0xFF), ACK_FIN (0xFFFF, 0xFF, 0xFF),
// ACK_SETMAXMINRATE (mw, connection id, 0xFF).
struct tulo_result_msg_t {
  tusumsg_cmn_t cmn;
  int32_t result;
};

// 12 bytes: PKT_LOSS.
struct tulo_pkt_loss_msg_t {
  tusumsg_cmn_t cmn;  // (mw, connection id, 0xFF)
  uint32_t lost;
  uint32_t reserved;
};

// 40 bytes: VIDEO/AUDIO/FECC_FRAME, built by the receive path; the sender
// reads only the header (byte 3 is the decoder id of a video frame).
struct tulo_dec_handler_msg_t {
  tusumsg_cmn_t cmn;
  uint8_t data[36];
};

// 12 bytes: DEC_SET_VALUE (0x30006).
struct tulo_dec_value_msg_t {
  tusumsg_cmn_t cmn;  // (mw, 0xFF, stream id)
  uint32_t value;
  uint32_t reserved;
};

// The 24 bytes of FEC channel state that SET_FEC_INFO carries at payload
// offsets 8 to 31, in the layout of the FEC parity controller's parameters.
struct tulo_fec_info_t {
  int32_t rtt_us;
  uint32_t carried;  // passed through unchanged; no receiver reads it
  double plr;        // packet loss ratio
  uint32_t bl_congest;
  int32_t buftime_us;
};

// 32 bytes: SET_FEC_INFO. The encoder task does not handle it.
struct tulo_fec_info_msg_t {
  tusumsg_cmn_t cmn;  // (mw, 0xFF, stream id)
  uint32_t reserved;
  tulo_fec_info_t info;
};

// 12 bytes: STOPCHANNEL, zeroed.
struct tulo_stopchannel_msg_t {
  tusumsg_cmn_t cmn;  // (mw, connection id, 0xFF)
  uint32_t flg_sndrcv;
  uint32_t stop_reason;
};

// 16 bytes: SETMAXMINRATE, zeroed.
struct tulo_setmaxminrate_msg_t {
  tusumsg_cmn_t cmn;  // (mw, connection id, 0xFF)
  uint32_t max_bps;
  uint32_t min_bps;
  // 1: the host's callback that was told an encoder rate set these (see
  // tulo_rate_answer_scope); 0: any other caller.
  uint32_t bl_answer;
};

// 6 bytes: MCU_TABLE; the context's mcu_info[m] of a video media.
struct tulo_mcu_info_t {
  tusumsg_cmn_t cmn;  // (m, 1, 0, 0)
  uint8_t snd;        // 0xFE: this end encodes its own stream
  uint8_t rcv;        // 0xFE: this end decodes its own stream
};

// 12 bytes: REQ_SNDRCVINFO, zeroed.
struct tulo_req_sndrcvinfo_msg_t {
  tusumsg_cmn_t cmn;  // (mw, connection id, 0xFF)
  uint32_t reserved;
  uint32_t stream_index;
};

// 11 bytes: TOSINFO; the context's mcu_table[m].
struct tulo_mcu_table_t {
  tusumsg_cmn_t cmn;  // (m, media type, 0, 0)
  uint8_t mode;       // 1 precedence bits, 2 DiffServ
  uint8_t ipprece;
  uint8_t ldelay;
  uint8_t hthput;
  uint8_t hreli;
  uint8_t mcost;
  uint8_t dfsv;
};

// 12 bytes: RTCP_PSFB_SND.
struct tulo_rtcp_psfb_msg_t {
  tusumsg_cmn_t cmn;  // (mw, connection id, 0xFF)
  uint32_t fb_msg_type;  // 1, or 2 to ask the peer for a full intra picture (FIR)
  uint32_t one;          // 1
};

// 12 bytes: R_BUFTIME (to base). A negative value keeps the current one.
struct tulo_r_buftime_msg_t {
  tusumsg_cmn_t cmn;  // (mw, connection id, 0xFF)
  int32_t r_buftime_ms;
  int32_t r_buftime_extra_fast_ms;
};

// 1532 bytes: SEND_PKTDATA.
constexpr uint32_t TULO_MSG_PKTDATA_MAX = 1516;
struct tulo_pktdata_msg_t {
  tusumsg_cmn_t cmn;  // (mw, connection id, 0)
  uint8_t pkt[TULO_MSG_PKTDATA_MAX];
  uint32_t size;
  uint32_t kind;   // 0 an RTP packet
  uint32_t extra;  // handed to the send functions
};

// 12 bytes: IFRAME_REQ notice (to main).
struct tulo_iframe_req_msg_t {
  tusumsg_cmn_t cmn;  // (mw, connection id, 0xFF)
  uint32_t kind;
  uint32_t value;
};

// 268 bytes: RMT_ADDR_CHANGED notice (to main).
constexpr uint32_t TULO_MSG_ADDRSTR_SIZE = 256;
struct tulo_rmt_addr_msg_t {
  tusumsg_cmn_t cmn;  // (mw, connection id, 0xFF)
  char addr[TULO_MSG_ADDRSTR_SIZE];  // numeric address text
  uint32_t port;   // the receiver reads the low 16 bits
  uint32_t rtcp;   // 1 the RTCP address, 0 the RTP address
};

// ---- payload sizes ----
constexpr uint32_t TUMSGID_HDR_ONLY_SIZE = 4;
constexpr uint32_t TUMSGID_VALUE_SIZE = 8;
constexpr uint32_t TUMSGID_CODEC_CTL_SIZE = 12;
constexpr uint32_t TUMSGID_ENCRATE_SIZE = 12;
constexpr uint32_t TUMSGID_CNFCOD_ENC_TRIGGER_SIZE = 8;
constexpr uint32_t TUMSGID_CNFCOD_ENC_INPUT_SIZE = 24;
constexpr uint32_t TUMSGID_CNFCOD_AUDIO_ENC_CAPTURED_SIZE = 48;
constexpr uint32_t TUMSGID_CNFCOD_VIDEO_ENC_CAPTURED_SIZE = 32;
constexpr uint32_t TUMSGID_CNFCOD_SET_PICTURE_FILE_SIZE = 260;
constexpr uint32_t TUMSGID_CNFCOD_CODED_DATA_SIZE = 48;
constexpr uint32_t TUMSGID_CODTULO_PKTLIST_SIZE = 40;  // tulo_pktlist_msg_t of the packet rings
constexpr uint32_t TUMSGID_CODTULO_ACK_ENC_CNT_RTPTS_SIZE = 20;
constexpr uint32_t TUMSGID_CODTULO_DEC_INFO_SIZE = 16;
constexpr uint32_t TUMSGID_CODTULO_ACK_SSRC_SIZE = 12;
constexpr uint32_t TUMSGID_TULOCNF_ACK_SNDRCVINFO_SIZE = 112;
constexpr uint32_t TUMSGID_TULOCNF_ACK_INIT_SIZE = 8;
constexpr uint32_t TUMSGID_TULOCNF_ACK_STARTCHANNEL_SIZE = 16;
constexpr uint32_t TUMSGID_TULOCNF_ACK_STOPCHANNEL_SIZE = 36;
constexpr uint32_t TUMSGID_RESULT_SIZE = 8;
constexpr uint32_t TUMSGID_TULOCNF_PKT_LOSS_SIZE = 12;
constexpr uint32_t TUMSGID_TULOCOD_FRAME_SIZE = 40;
constexpr uint32_t TUMSGID_TULOCOD_DEC_SET_VALUE_SIZE = 12;
constexpr uint32_t TUMSGID_TULOCOD_SET_FEC_INFO_SIZE = 32;
constexpr uint32_t TUMSGID_CNFTULO_STARTCHANNEL_SIZE = 1728;  // startchannel_param_t
constexpr uint32_t TUMSGID_CNFTULO_STOPCHANNEL_SIZE = 12;
constexpr uint32_t TUMSGID_CNFTULO_SETMAXMINRATE_SIZE = 16;
constexpr uint32_t TUMSGID_CNFTULO_MCU_TABLE_SIZE = 6;
constexpr uint32_t TUMSGID_CNFTULO_REQ_SNDRCVINFO_SIZE = 12;
constexpr uint32_t TUMSGID_CNFTULO_TOSINFO_SIZE = 11;
constexpr uint32_t TUMSGID_CNFTULO_RTCP_PSFB_SND_SIZE = 12;
constexpr uint32_t TUMSGID_CNFTULO_R_BUFTIME_SIZE = 12;
constexpr uint32_t TUMSGID_CNFTULO_SEND_PKTDATA_SIZE = 1532;
constexpr uint32_t TUMSGID_TULOCNF_IFRAME_REQ_SIZE = 12;
constexpr uint32_t TUMSGID_TULOCNF_RMT_ADDR_CHANGED_SIZE = 268;

static_assert(sizeof(tulo_hdr_msg_t) == TUMSGID_HDR_ONLY_SIZE);
static_assert(sizeof(tulo_value_msg_t) == TUMSGID_VALUE_SIZE);
static_assert(sizeof(tulo_codec_ctl_msg_t) == TUMSGID_CODEC_CTL_SIZE && offsetof(tulo_codec_ctl_msg_t, stop_reason) == 8);
static_assert(sizeof(tulo_encrate_msg_t) == TUMSGID_ENCRATE_SIZE && offsetof(tulo_encrate_msg_t, pktsize) == 8);
static_assert(sizeof(tulo_enc_trigger_msg_t) == TUMSGID_CNFCOD_ENC_TRIGGER_SIZE);
static_assert(sizeof(tulo_enc_input_msg_t) == TUMSGID_CNFCOD_ENC_INPUT_SIZE);
static_assert(sizeof(tmv) == 16);
static_assert(sizeof(tulo_audio_captured_msg_t) == TUMSGID_CNFCOD_AUDIO_ENC_CAPTURED_SIZE &&
              offsetof(tulo_audio_captured_msg_t, data) == 8 && offsetof(tulo_audio_captured_msg_t, count) == 16 &&
              offsetof(tulo_audio_captured_msg_t, sent) == 24 && offsetof(tulo_audio_captured_msg_t, sem_slot) == 40);
static_assert(sizeof(tulo_video_captured_msg_t) == TUMSGID_CNFCOD_VIDEO_ENC_CAPTURED_SIZE &&
              offsetof(tulo_video_captured_msg_t, picture_slot) == 8 && offsetof(tulo_video_captured_msg_t, sent) == 16);
static_assert(sizeof(tulo_picture_file_msg_t) == TUMSGID_CNFCOD_SET_PICTURE_FILE_SIZE);
static_assert(sizeof(tulo_coded_data_msg_t) == TUMSGID_CNFCOD_CODED_DATA_SIZE &&
              offsetof(tulo_coded_data_msg_t, data) == 8 && offsetof(tulo_coded_data_msg_t, size) == 16 &&
              offsetof(tulo_coded_data_msg_t, timestamp) == 20 && offsetof(tulo_coded_data_msg_t, sem_slot) == 24 &&
              offsetof(tulo_coded_data_msg_t, push_time) == 32);
static_assert(sizeof(tulo_enc_cnt_rtpts_msg_t) == TUMSGID_CODTULO_ACK_ENC_CNT_RTPTS_SIZE &&
              offsetof(tulo_enc_cnt_rtpts_msg_t, rtp_ts) == 12 && offsetof(tulo_enc_cnt_rtpts_msg_t, one) == 16);
static_assert(sizeof(tulo_dec_info_msg_t) == TUMSGID_CODTULO_DEC_INFO_SIZE);
static_assert(sizeof(tulo_ack_ssrc_msg_t) == TUMSGID_CODTULO_ACK_SSRC_SIZE);
static_assert(sizeof(tulo_ack_sndrcvinfo_msg_t) == TUMSGID_TULOCNF_ACK_SNDRCVINFO_SIZE &&
              offsetof(tulo_ack_sndrcvinfo_msg_t, rrate) == 36 && offsetof(tulo_ack_sndrcvinfo_msg_t, snd_fps) == 40 &&
              offsetof(tulo_ack_sndrcvinfo_msg_t, snd_loss_a) == 56 && offsetof(tulo_ack_sndrcvinfo_msg_t, ret) == 72 &&
              offsetof(tulo_ack_sndrcvinfo_msg_t, state) == 76 && offsetof(tulo_ack_sndrcvinfo_msg_t, rr_info) == 80);
static_assert(sizeof(tulo_ack_init_msg_t) == TUMSGID_TULOCNF_ACK_INIT_SIZE);
static_assert(sizeof(tulo_ack_startchannel_msg_t) == TUMSGID_TULOCNF_ACK_STARTCHANNEL_SIZE &&
              offsetof(tulo_ack_startchannel_msg_t, start_reason) == 12);
static_assert(sizeof(tulo_ack_stopchannel_msg_t) == TUMSGID_TULOCNF_ACK_STOPCHANNEL_SIZE &&
              offsetof(tulo_ack_stopchannel_msg_t, lpkts) == 16 && offsetof(tulo_ack_stopchannel_msg_t, stop_reason) == 32);
static_assert(sizeof(tulo_result_msg_t) == TUMSGID_RESULT_SIZE);
static_assert(sizeof(tulo_pkt_loss_msg_t) == TUMSGID_TULOCNF_PKT_LOSS_SIZE);
static_assert(sizeof(tulo_dec_handler_msg_t) == TUMSGID_TULOCOD_FRAME_SIZE);
static_assert(sizeof(tulo_dec_value_msg_t) == TUMSGID_TULOCOD_DEC_SET_VALUE_SIZE);
static_assert(sizeof(tulo_fec_info_t) == 24 && offsetof(tulo_fec_info_t, plr) == 8 &&
              offsetof(tulo_fec_info_t, bl_congest) == 16 && offsetof(tulo_fec_info_t, buftime_us) == 20);
static_assert(sizeof(tulo_fec_info_msg_t) == TUMSGID_TULOCOD_SET_FEC_INFO_SIZE && offsetof(tulo_fec_info_msg_t, info) == 8);
static_assert(sizeof(tulo_stopchannel_msg_t) == TUMSGID_CNFTULO_STOPCHANNEL_SIZE);
static_assert(sizeof(tulo_setmaxminrate_msg_t) == TUMSGID_CNFTULO_SETMAXMINRATE_SIZE);
static_assert(sizeof(tulo_mcu_info_t) == TUMSGID_CNFTULO_MCU_TABLE_SIZE);
static_assert(sizeof(tulo_req_sndrcvinfo_msg_t) == TUMSGID_CNFTULO_REQ_SNDRCVINFO_SIZE &&
              offsetof(tulo_req_sndrcvinfo_msg_t, stream_index) == 8);
static_assert(sizeof(tulo_mcu_table_t) == TUMSGID_CNFTULO_TOSINFO_SIZE && offsetof(tulo_mcu_table_t, dfsv) == 10);
static_assert(sizeof(tulo_rtcp_psfb_msg_t) == TUMSGID_CNFTULO_RTCP_PSFB_SND_SIZE);
static_assert(sizeof(tulo_r_buftime_msg_t) == TUMSGID_CNFTULO_R_BUFTIME_SIZE);
static_assert(sizeof(tulo_pktdata_msg_t) == TUMSGID_CNFTULO_SEND_PKTDATA_SIZE &&
              offsetof(tulo_pktdata_msg_t, size) == 1520 && offsetof(tulo_pktdata_msg_t, kind) == 1524 &&
              offsetof(tulo_pktdata_msg_t, extra) == 1528);
static_assert(sizeof(tulo_iframe_req_msg_t) == TUMSGID_TULOCNF_IFRAME_REQ_SIZE);
static_assert(sizeof(tulo_rmt_addr_msg_t) == TUMSGID_TULOCNF_RMT_ADDR_CHANGED_SIZE &&
              offsetof(tulo_rmt_addr_msg_t, port) == 260 && offsetof(tulo_rmt_addr_msg_t, rtcp) == 264);

// The one payload size of msgid on its way to task dst (the notices
// 0x4000f..0x40012 go to task 0, the requests with the same numbers to task
// 3); 0 for an id this catalogue does not know.
[[nodiscard]] constexpr uint32_t tulo_msgid_payload_size(uint32_t msgid, uint32_t dst) {
  if (msgid >= TUMSGID_CNFTULO_R_BUFTIME && msgid <= TUMSGID_TULOCNF_INC_TRANS_RATE && dst == kiv_cnf) {
    switch (msgid) {
      case TUMSGID_TULOCNF_IFRAME_REQ: return TUMSGID_TULOCNF_IFRAME_REQ_SIZE;
      case TUMSGID_TULOCNF_RMT_ADDR_CHANGED: return TUMSGID_TULOCNF_RMT_ADDR_CHANGED_SIZE;
      default: return TUMSGID_HDR_ONLY_SIZE;  // LOW_TRANS_RATE, INC_TRANS_RATE
    }
  }
  switch (msgid) {
    case TUMSGID_CNFCOD_XXX_ENC_START:
    case TUMSGID_CNFCOD_XXX_ENC_STOP:
    case TUMSGID_CNFCOD_XXX_ENC_FIN:
    case TUMSGID_CNFCOD_ENC_IFRAME_REQ:
    case TUMSGID_CNFCOD_ENC_NOTICE:
    case TUMSGID_CNFCOD_XXX_DEC_START:
    case TUMSGID_CNFCOD_XXX_DEC_STOP:
    case TUMSGID_CNFCOD_XXX_DEC_FIN:
    case TUMSGID_TULOCOD_CNAME_CHANGED:
    case TUMSGID_CODCNF_ACK_ENC_INIT:
    case TUMSGID_CODCNF_ACK_DEC_INIT:
    case TUMSGID_CODCNF_ACK_ENC_STOP:
    case TUMSGID_CODCNF_ACK_DEC_START:
    case TUMSGID_TULOCOD_ENC_CNT_RTPTS_REQ:
    case TUMSGID_TULOCNF_ERR_CHANNEL: return TUMSGID_CODEC_CTL_SIZE;
    case TUMSGID_CNFCOD_SET_ENCRATE:
    case TUMSGID_TULOCNF_SET_ENCRATE: return TUMSGID_ENCRATE_SIZE;
    case TUMSGID_CNFCOD_ENC_TRIGGER: return TUMSGID_CNFCOD_ENC_TRIGGER_SIZE;
    case TUMSGID_CNFCOD_ENC_INPUT: return TUMSGID_CNFCOD_ENC_INPUT_SIZE;
    case TUMSGID_CNFCOD_AUDIO_ENC_CAPTURED: return TUMSGID_CNFCOD_AUDIO_ENC_CAPTURED_SIZE;
    case TUMSGID_CNFCOD_VIDEO_ENC_CAPTURED: return TUMSGID_CNFCOD_VIDEO_ENC_CAPTURED_SIZE;
    case TUMSGID_CNFCOD_SET_PICTURE_FILE: return TUMSGID_CNFCOD_SET_PICTURE_FILE_SIZE;
    case TUMSGID_CNFCOD_CODED_DATA: return TUMSGID_CNFCOD_CODED_DATA_SIZE;
    case TUMSGID_CNFCOD_DEC_SET_VALUE:
    case TUMSGID_CNFCOD_SET_VIDEO_VALUE:
    case TUMSGID_CNFCOD_USE_ONLY_IDR_PIC:
    case TUMSGID_CODTULO_IDR_SENT:
    case TUMSGID_TULOCOD_SET_SSRC:
    case TUMSGID_TULOCOD_USE_ONLY_IDR_PIC:
    case TUMSGID_CNFTULO_PRIORITY_NODE:
    case TUMSGID_CNFTULO_PKTSIZE: return TUMSGID_VALUE_SIZE;
    case TUMSGID_CODCOD_RTPTS_SET:
    case TUMSGID_CNFTULO_START_TRANSRATE_CHK:
    case TUMSGID_CNFTULO_STOP_TRANSRATE_CHK:
    case TUMSGID_CNFTULO_START_ARC:
    case TUMSGID_CNFTULO_STOP_ARC: return TUMSGID_HDR_ONLY_SIZE;
    case TUMSGID_CODTULO_VIDEO_PKTLIST:
    case TUMSGID_CODTULO_AUDIO_PKTLIST:
    case TUMSGID_CODTULO_FECC_PKTLIST: return TUMSGID_CODTULO_PKTLIST_SIZE;
    case TUMSGID_CODTULO_ACK_ENC_CNT_RTPTS: return TUMSGID_CODTULO_ACK_ENC_CNT_RTPTS_SIZE;
    case TUMSGID_CODTULO_DEC_INFO: return TUMSGID_CODTULO_DEC_INFO_SIZE;
    case TUMSGID_CODTULO_ACK_SSRC: return TUMSGID_CODTULO_ACK_SSRC_SIZE;
    case TUMSGID_TULOCNF_ACK_SNDRCVINFO: return TUMSGID_TULOCNF_ACK_SNDRCVINFO_SIZE;
    case TUMSGID_TULOCNF_ACK_INIT: return TUMSGID_TULOCNF_ACK_INIT_SIZE;
    case TUMSGID_TULOCNF_ACK_STARTCHANNEL: return TUMSGID_TULOCNF_ACK_STARTCHANNEL_SIZE;
    case TUMSGID_TULOCNF_ACK_STOPCHANNEL: return TUMSGID_TULOCNF_ACK_STOPCHANNEL_SIZE;
    case TUMSGID_TULOCNF_ACK_MCU_TABLE:
    case TUMSGID_TULOCNF_ACK_FIN:
    case TUMSGID_TULOCNF_ACK_SETMAXMINRATE: return TUMSGID_RESULT_SIZE;
    case TUMSGID_TULOCNF_PKT_LOSS: return TUMSGID_TULOCNF_PKT_LOSS_SIZE;
    case TUMSGID_TULOCOD_VIDEO_FRAME:
    case TUMSGID_TULOCOD_AUDIO_FRAME:
    case TUMSGID_TULOCOD_FECC_FRAME: return TUMSGID_TULOCOD_FRAME_SIZE;
    case TUMSGID_TULOCOD_DEC_SET_VALUE: return TUMSGID_TULOCOD_DEC_SET_VALUE_SIZE;
    case TUMSGID_TULOCOD_SET_FEC_INFO: return TUMSGID_TULOCOD_SET_FEC_INFO_SIZE;
    case TUMSGID_CNFTULO_STARTCHANNEL: return TUMSGID_CNFTULO_STARTCHANNEL_SIZE;
    case TUMSGID_CNFTULO_STOPCHANNEL: return TUMSGID_CNFTULO_STOPCHANNEL_SIZE;
    case TUMSGID_CNFTULO_SETMAXMINRATE: return TUMSGID_CNFTULO_SETMAXMINRATE_SIZE;
    case TUMSGID_CNFTULO_MCU_TABLE: return TUMSGID_CNFTULO_MCU_TABLE_SIZE;
    case TUMSGID_CNFTULO_REQ_SNDRCVINFO: return TUMSGID_CNFTULO_REQ_SNDRCVINFO_SIZE;
    case TUMSGID_CNFTULO_TOSINFO: return TUMSGID_CNFTULO_TOSINFO_SIZE;
    case TUMSGID_CNFTULO_RTCP_PSFB_SND: return TUMSGID_CNFTULO_RTCP_PSFB_SND_SIZE;
    case TUMSGID_CNFTULO_R_BUFTIME: return TUMSGID_CNFTULO_R_BUFTIME_SIZE;
    case TUMSGID_CNFTULO_SEND_PKTDATA: return TUMSGID_CNFTULO_SEND_PKTDATA_SIZE;
    default: return 0;
  }
}

// The ids whose payload carries an address inside this process.
[[nodiscard]] constexpr bool tulo_msgid_carries_pointer(uint32_t msgid) {
  return msgid == TUMSGID_CNFCOD_AUDIO_ENC_CAPTURED || msgid == TUMSGID_CNFCOD_VIDEO_ENC_CAPTURED ||
         msgid == TUMSGID_CNFCOD_CODED_DATA;
}

// The check a handler makes before it reads a payload: the id is known, the
// size is the id's size, and a pointer-carrying message comes from the main
// task (task 0, whose socket host threads share). 1, or -1 with a line
// under `tag` naming the id.
[[nodiscard]] int32_t tulo_msgid_check(const char* tag, uint32_t msgid, uint32_t src, uint32_t dst, uint32_t size);

// Copies a payload text field of field_size bytes into dst (dst_size bytes),
// always terminated: a field without a terminator is cut at its own end (or
// at dst's). Returns the length copied.
uint32_t tulo_msg_get_text(char* dst, uint32_t dst_size, const char* field, uint32_t field_size);

// ---- what every sender shares ----

// Encoder task of a media index, or the invalid id for an index of 4 or more
// (index + 5 would name a decoder slot).
[[nodiscard]] uint32_t tulo_msgid_enc_task(uint8_t media_index);
// Decoder slot of a media index through the endpoint's decoder map.
[[nodiscard]] uint32_t tulo_msgid_dec_task(const tulo_msg_api_t* api, uint8_t media_index);
// The same for the media index of a media word.
[[nodiscard]] inline uint32_t tulo_msgid_enc_task_mw(uint16_t mw) { return tulo_msgid_enc_task(tulo_media_index(mw)); }
[[nodiscard]] inline uint32_t tulo_msgid_dec_task_mw(const tulo_msg_api_t* api, uint16_t mw) {
  return tulo_msgid_dec_task(api, tulo_media_index(mw));
}

// Sends a whole message record as the payload from task src.
template <typename T>
[[nodiscard]] int32_t tulo_msgid_send_rec(const tulo_msg_api_t* api, uint32_t src, uint32_t dst, uint32_t msgid,
                                          const T& msg) {
  return tulo_msg_api_send(api, src, dst, msgid, &msg, sizeof msg);
}

// Builds and sends the common small payloads from task src; each returns the
// send result. A 12-byte zeroed codec control payload {cmn, 0, stop_reason}:
[[nodiscard]] int32_t tulo_msgid_send_codec_ctl(const tulo_msg_api_t* api, uint32_t src, uint32_t dst, uint32_t msgid,
                                                uint16_t mw, uint8_t cid, uint8_t sid, uint32_t stop_reason);
// {cmn, value}:
[[nodiscard]] int32_t tulo_msgid_send_value(const tulo_msg_api_t* api, uint32_t src, uint32_t dst, uint32_t msgid,
                                            uint16_t mw, uint8_t cid, uint8_t sid, uint32_t value);
// The header alone, stream id 0xFF:
[[nodiscard]] int32_t tulo_msgid_send_hdr(const tulo_msg_api_t* api, uint32_t src, uint32_t dst, uint32_t msgid,
                                          uint16_t mw, uint8_t cid);
