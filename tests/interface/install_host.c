/* A C host built against the installed library: the exports resolve and
 * the lifecycle answers as the header says while nothing runs. */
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

int main(int argc, char** argv) {
  void* tx = NULL;
  void* rx = NULL;
  RtpCallbackTable cb;
  const uint8_t frame[4] = {0, 0, 1, 0x65};
  memset(&cb, 0, sizeof cb);
  cb.on_encoder_rate = on_rate;
  CHECK(argc == 2);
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
