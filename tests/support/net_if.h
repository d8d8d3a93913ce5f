// Network interfaces of the machine, for tests that need a real one.
#pragma once

namespace testsupport {

// The index of an interface that is up and carries multicast (the
// loopback does not), 0 when there is none.
unsigned multicast_ifindex();

}  // namespace testsupport
