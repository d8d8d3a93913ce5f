// Whether skein-send's sends have failed for good. The library tells of a
// failed send by a notice (RTP_NOTICE_SEND_ERROR with the errno), once,
// and again only after a packet of that medium went out since: nothing
// says that the failure goes on. A missing route (ENETUNREACH,
// EHOSTUNREACH) fails every send while it lasts, so after such a notice
// the route to the receiver is looked up again every PROBE_EVERY (a UDP
// connect(), which sends nothing); when it is missing at every lookup for
// PERSIST and no first packet went out meanwhile, sending has failed.
// Main thread only.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace skein_send {

// A send error that lasts while the route is missing.
bool route_errno(int err);

// 0 when the machine has a route to the address, else the errno of the
// lookup (ENETUNREACH, ...).
int route_error(const sockaddr_storage& to, socklen_t len);

class SendWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration PERSIST = std::chrono::seconds(1);
  static constexpr Clock::duration PROBE_EVERY = std::chrono::milliseconds(100);

  // The receiver: a numeric IPv4 or IPv6 address and one of its ports;
  // false for an address that is neither (nothing is watched then).
  bool set_peer(const std::string& address, uint16_t port);
  // A send-error notice and its errno; a first-sent notice.
  void on_error(int err, Clock::time_point now);
  void on_sent();
  // Looks the route up again when due; true once the failure has lasted
  // PERSIST, and from then on.
  bool failed(Clock::time_point now);
  int error() const { return err_; }
  double failed_for_s() const { return std::chrono::duration<double>(last_probe_ - since_).count(); }
  // A frame the library took; counted while the route is missing, since
  // the notice that began the watch.
  void pushed(bool video, uint64_t bytes);
  size_t unsent_frames(bool video) const { return video ? unsent_[0] : unsent_[1]; }
  uint64_t unsent_bytes(bool video) const { return video ? unsent_bytes_[0] : unsent_bytes_[1]; }

 private:
  sockaddr_storage to_{};
  socklen_t to_len_ = 0;
  bool watching_ = false, failed_ = false;
  int err_ = 0;
  Clock::time_point since_{}, next_probe_{}, last_probe_{};
  size_t unsent_[2] = {0, 0};
  uint64_t unsent_bytes_[2] = {0, 0};
};

}  // namespace skein_send
