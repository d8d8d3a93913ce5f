#include "support/net_if.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {

unsigned multicast_ifindex() {
  unsigned found = 0;
  struct if_nameindex* names = if_nameindex();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  for (struct if_nameindex* n = names; n != nullptr && n->if_index != 0 && found == 0; n++) {
    ifreq r{};
    strncpy(r.ifr_name, n->if_name, IFNAMSIZ - 1);
    const int want = IFF_UP | IFF_MULTICAST;
    if (ioctl(fd, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & want) == want && (r.ifr_flags & IFF_LOOPBACK) == 0)
      found = n->if_index;
  }
  if (fd >= 0) close(fd);
  if (names != nullptr) if_freenameindex(names);
  return found;
}

}  // namespace testsupport
