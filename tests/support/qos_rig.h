// A connection of sending media without sockets for the rate-control and
// channel-condition tests: media objects with a send ring buffer, a send
// rate database, a condition lock and the host callback, bonded when asked.
// The host events arrive in `events`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tulo/control/tulo_connection.h"
#include "tulo/control/tulo_media.h"
#include "tulo/control/tulo_ses_db.h"
#include "tulo/runtime/tulo_ctr.h"

namespace testsupport {

struct host_event {
  uint32_t id;
  std::vector<uint8_t> data;
  uint8_t media;
  uint32_t u32() const;  // the first four bytes, host order
};

class qos_rig {
 public:
  qos_rig();
  ~qos_rig();
  qos_rig(const qos_rig&) = delete;
  qos_rig& operator=(const qos_rig&) = delete;

  // A sending media of connection 0 at index idx, started at `start`.
  tulo_media_t* add(uint8_t idx, uint8_t type, const tmv& start = tmv{});
  // Every added media of `type` becomes a link of the others.
  void bond(uint8_t type);
  // The events with that id.
  std::vector<host_event> of(uint32_t id) const;

  tulo_ses_db_t ses{};
  tulo_ctr_ctx_t ctr{};
  std::unique_ptr<tulo_connection_t> conn;
  std::vector<host_event> events;

 private:
  std::array<std::unique_ptr<tulo_media_t>, TULO_MEDIA_MAX> media_;
  std::array<std::recursive_mutex, TULO_MEDIA_MAX> cond_mtx_;
  media_sender_t snd_mtx_;  // shared by every media here, as bonded links share theirs
};

}  // namespace testsupport
