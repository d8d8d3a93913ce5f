/* A minimal libSkein host: streams a 48 kHz ADTS AAC file in real time as
 * RTP to ADDRESS:PORT (RTCP on PORT + 1), one ADTS frame per push.
 *   cc send_aac.c $(pkg-config --cflags --libs libSkein) -o send_aac
 *   ./send_aac clip.aac 127.0.0.1 5006 */
#define _POSIX_C_SOURCE 200809L
#include <libSkein.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void on_stats(const RtpSendStats* s, void* user) {
  (void)user;
  fprintf(stderr, "sent %u bit/s, rtt %u us\n", s->send_bps, s->rtt_us);
}

int main(int argc, char** argv) {
  if (argc != 4) return fprintf(stderr, "usage: %s FILE.aac ADDRESS PORT\n", argv[0]), 2;
  FILE* f = fopen(argv[1], "rb");
  static uint8_t buf[1 << 24];
  const size_t n = f ? fread(buf, 1, sizeof buf, f) : 0;
  if (f) fclose(f);
  RtpCallbackTable cb = {0};
  cb.on_send_stats = on_stats;
  RtpTransmitterParams p = {0};
  strncpy(p.address, argv[2], sizeof p.address - 1);
  p.ports[2] = (uint32_t)atoi(argv[3]);
  p.ports[3] = p.ports[2] + 1;
  p.mode = RTP_MODE_AUDIO;
  p.qos_preset = RTP_QOS_NONE;
  p.log_level = 4;
  void* tx = NULL;
  Skein_Initialize();
  if (!RtpTransmitter_Create(&tx, &cb) || !RtpTransmitter_Start(tx, &p)) {
    fprintf(stderr, "start failed (the debug log says why)\n");
    if (tx) RtpTransmitter_Delete(tx);
    Skein_Shutdown();
    return 1;
  }
  uint64_t ts = 0; /* 48 kHz; each AAC block is 1024 samples */
  size_t off = 0, frames = 0;
  /* ADTS: sync 0xFFF, then the frame length in 13 bits from bit 30. */
  while (off + 7 <= n && buf[off] == 0xFF && (buf[off + 1] & 0xF0) == 0xF0) {
    const size_t len = ((size_t)(buf[off + 3] & 3) << 11) | ((size_t)buf[off + 4] << 3) | (buf[off + 5] >> 5);
    if (len < 7 || off + len > n) break;
    if (RtpTransmitter_PushEncodedAudioFrame(tx, buf + off, (int32_t)len, ts)) frames++;
    off += len;
    const long samples = 1024L * ((buf[off - len + 6] & 3) + 1);
    ts += (uint64_t)samples;
    const struct timespec gap = {0, samples * 1000000000L / 48000};
    nanosleep(&gap, NULL);
  }
  RtpTransmitter_Stop(tx);
  RtpTransmitter_Delete(tx);
  Skein_Shutdown();
  printf("%zu frames sent, %zu of %zu bytes read\n", frames, off, n);
  return off == n && n > 0 ? 0 : 1;
}
