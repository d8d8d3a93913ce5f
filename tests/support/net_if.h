// Network interfaces of the machine, for tests that need a real one.
#pragma once

#include <string>

namespace testsupport {

// The index of an interface that is up and carries multicast (the
// loopback does not), 0 when there is none.
unsigned multicast_ifindex();

// A test that joins groups or sends multicast runs in a network namespace
// of its own (with a user namespace, so no privilege is needed): the
// loopback and a veth pair up with multicast, mc0 first (10.77.0.1/24 and
// its IPv6 link-local address, no duplicate address detection) and mc1.
// Nothing the test sends there leaves the machine.
struct own_netns_run {
  bool inside = false;   // this process runs in such a namespace: the test goes on here
  bool skipped = false;  // the machine gives no namespace of one's own (why)
  int status = -1;       // the test's exit status in the namespace
  std::string output;    // what it printed there
  std::string why;
};
// Inside such a namespace (this program was started there by the call
// below): inside. Otherwise runs the current test alone again in a new
// namespace, this program started anew, and returns how it ended.
// lo_qdisc (optional): the loopback's root queue discipline there, tc's
// words after "root" (a slow link: "tbf rate 2mbit burst 32kbit latency
// 2000ms"); a kernel without it skips the test, or fails it under
// SKEIN_REQUIRE_PEERS=1.
own_netns_run run_in_own_netns(const char* lo_qdisc = nullptr);

}  // namespace testsupport

// At the top of a test body: the body runs in a network namespace of its
// own; outside, the test's result is the one it had in there.
#define SKEIN_TEST_IN_OWN_NETNS() SKEIN_TEST_IN_SHAPED_NETNS(nullptr)
// The same with the loopback shaped by lo_qdisc (run_in_own_netns).
#define SKEIN_TEST_IN_SHAPED_NETNS(lo_qdisc)                                               \
  do {                                                                                     \
    const testsupport::own_netns_run own_ns_ = testsupport::run_in_own_netns(lo_qdisc);    \
    if (!own_ns_.inside) {                                                                 \
      if (own_ns_.skipped) GTEST_SKIP() << own_ns_.why;                                    \
      EXPECT_EQ(own_ns_.status, 0) << "in its own network namespace:\n" << own_ns_.output; \
      return;                                                                              \
    }                                                                                      \
  } while (0)
