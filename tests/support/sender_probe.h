// What only a test asks of a sender: whether some thread holds its lock,
// seen through a try-lock that gives it straight back.
#pragma once

#include "tulo/media/send/sender.h"

struct media_sender_probe {
  static bool locked(media_sender_t& s) {
    if (!s.mtx_.try_lock()) return true;
    s.mtx_.unlock();
    return false;
  }
};
