#include "tulo/control/tulo_media.h"

#include <memory>

void tulo_media_snd_clear(tulo_media_t* m) {
  if (m == nullptr) return;
  lowrate_ctrl_t* keep = m->snd.p_lowrate_ctrl;
  std::destroy_at(&m->snd);
  std::construct_at(&m->snd);
  m->snd.p_lowrate_ctrl = keep;
}

void tulo_media_rcv_clear(tulo_media_t* m) {
  if (m == nullptr) return;
  const uint32_t keep = m->rcv.n_dst;
  std::destroy_at(&m->rcv);
  std::construct_at(&m->rcv);
  m->rcv.n_dst = keep;
}
