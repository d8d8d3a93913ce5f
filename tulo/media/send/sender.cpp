#include "tulo/media/send/sender.h"

#include "tulo/control/tulo_media.h"
#include "tulo/media/buf/ringbuf.h"

uint32_t media_sender_t::queue_delay(const tulo_media_t* m) {
  media_snd_lock lk(this);
  const ringbuf_t* rb = m != nullptr ? m->snd.p_ringbuf : nullptr;
  return rb != nullptr ? rb->queue_delay_us : 0;
}

bool media_sender_t::sent_time(const tulo_media_t* m, uint16_t seq, tmv* t) {
  media_snd_lock lk(this);
  ringbuf_t* rb = m != nullptr ? m->snd.p_ringbuf : nullptr;
  return rb != nullptr && ringbuf_get_sendtime(rb, seq, t, 1) != nullptr;
}
