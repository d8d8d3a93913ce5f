/*
 * Turns single send-error notices into a lasting verdict by repeating the route lookup. set_peer
 * has to come first, since on_error starts no watch without a stored address. on_error opens a
 * watch, failed polls it, and a sent packet or a returned route ends it; once failed_ is set, it
 * stays set.
 */
#include "tools/skein_send/send_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace skein_send {

bool route_errno(int err) { return err == ENETUNREACH || err == EHOSTUNREACH; }

int route_error(const sockaddr_storage& to, socklen_t len) {
  const int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // errno is taken here, before close() can overwrite it.
  const int err = connect(fd, reinterpret_cast<const sockaddr*>(&to), len) == 0 ? 0 : errno;
  close(fd);
  return err;
}

bool SendWatch::set_peer(const std::string& address, uint16_t port) {
  to_ = sockaddr_storage{};
  to_len_ = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&to_);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&to_);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    to_len_ = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    to_len_ = sizeof *v6;
  }
  return to_len_ != 0;
}

void SendWatch::on_error(int err, Clock::time_point now) {
  if (failed_ || watching_ || to_len_ == 0 || !route_errno(err)) return;
  if (!route_errno(route_error(to_, to_len_))) return;  // the route is back already
  watching_ = true;
  err_ = err;
  since_ = last_probe_ = now;
  next_probe_ = now + PROBE_EVERY;
  // Frames counted in an earlier watch that ended well must not show up as unsent in this one.
  unsent_[0] = unsent_[1] = 0;
  unsent_bytes_[0] = unsent_bytes_[1] = 0;
}

void SendWatch::on_sent() { watching_ = false; }

bool SendWatch::failed(Clock::time_point now) {
  if (failed_ || !watching_ || now < next_probe_) return failed_;
  if (!route_errno(route_error(to_, to_len_))) {
    watching_ = false;
    return false;
  }
  last_probe_ = now;
  next_probe_ = now + PROBE_EVERY;
  // Reached only after a lookup that found no route: polled every 100 ms from the notice, the
  // tenth lookup, at 1000 ms, sets it.
  if (now - since_ >= PERSIST) failed_ = true;
  return failed_;
}

void SendWatch::pushed(bool video, uint64_t bytes) {
  if (!watching_ && !failed_) return;
  unsent_[video ? 0 : 1]++;
  unsent_bytes_[video ? 0 : 1] += bytes;
}

}  // namespace skein_send
