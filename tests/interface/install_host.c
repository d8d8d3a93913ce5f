/* A C host built against the installed library: the exports resolve and
 * the lifecycle answers as the header says while nothing runs; and it
 * writes the receiver's SDP for a stream by the header's template alone
 * (its second argument names the file). */
#include <stdio.h>
#include <string.h>

#include <libSkein.h>

static void on_rate(uint32_t bps, void* user) {
  (void)bps;
  (void)user;
}

#define CHECK(cond)                                     \
  do {                                                  \
    if (!(cond)) {                                      \
      fprintf(stderr, "install_host: failed: %s\n", #cond);   \
      return 1;                                         \
    }                                                   \
  } while (0)

/* x264's SPS and PPS for 1280x720 High at 25 fps, as the stream carries them. */
static const uint8_t SPS[] = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xb4, 0x02, 0x80, 0x2d, 0xd8, 0x08, 0x80,
                              0x00, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00, 0x19, 0x07, 0x8c, 0x19, 0x50};
static const uint8_t PPS[] = {0x68, 0xef, 0x3c, 0xb0};

static void base64(FILE* f, const uint8_t* b, size_t n) {
  static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t v = ((uint32_t)b[i] << 16) | (i + 1 < n ? (uint32_t)b[i + 1] << 8 : 0) | (i + 2 < n ? b[i + 2] : 0);
    fprintf(f, "%c%c%c%c", A[(v >> 18) & 63], A[(v >> 12) & 63], i + 1 < n ? A[(v >> 6) & 63] : '=',
            i + 2 < n ? A[v & 63] : '=');
  }
}

/* The header's SDP template: video at 5004, AAC LC 48 kHz stereo at 5006,
 * to 127.0.0.1. */
static int write_sdp(const char* path) {
  FILE* f = fopen(path, "w");
  if (f == NULL) return 0;
  fprintf(f, "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=stream\nc=IN IP4 127.0.0.1\nt=0 0\n");
  fprintf(f, "m=video 5004 RTP/AVP %u\na=rtpmap:%u H264/90000\n", RTP_PT_H264, RTP_PT_H264);
  fprintf(f, "a=fmtp:%u packetization-mode=1; profile-level-id=%02x%02x%02x; sprop-parameter-sets=", RTP_PT_H264,
          SPS[1], SPS[2], SPS[3]);
  base64(f, SPS, sizeof SPS);
  fputc(',', f);
  base64(f, PPS, sizeof PPS);
  fprintf(f, "\nm=audio 5006 RTP/AVP %u\na=rtpmap:%u MPEG4-GENERIC/48000/2\n", RTP_PT_AAC, RTP_PT_AAC);
  fprintf(f, "a=fmtp:%u streamtype=5; profile-level-id=1; mode=AAC-hbr; sizelength=13; indexlength=3; "
             "indexdeltalength=3; config=%04x\n",
          RTP_PT_AAC, (2u << 11) | (3u << 7) | (2u << 3));
  return fclose(f) == 0;
}

int main(int argc, char** argv) {
  void* tx = NULL;
  void* rx = NULL;
  RtpCallbackTable cb;
  const uint8_t frame[4] = {0, 0, 1, 0x65};
  memset(&cb, 0, sizeof cb);
  cb.on_encoder_rate = on_rate;
  CHECK(argc == 3);
  CHECK(write_sdp(argv[2]));
  CHECK(Skein_Initialize());
  CHECK(RtpTransmitter_Create(&tx, &cb));
  CHECK(RtpTransmitter_SetLogFolder(tx, argv[1]));
  CHECK(!RtpTransmitter_PushEncodedVideoFrame(tx, frame, sizeof frame, 0));
  CHECK(!RtpTransmitter_Stop(tx));
  CHECK(RtpTransmitter_Delete(tx));
  CHECK(RtpReceiver_Create(&rx, &cb));
  CHECK(RtpReceiver_Delete(rx));
  CHECK(Skein_Shutdown());
  puts("install_host: ok");
  return 0;
}
