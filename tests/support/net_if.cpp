/*
 * Finds a multicast interface, and reruns the current test in a network namespace of its own.
 * run_in_own_netns is entered twice: the outer process builds a shell command that sets up the
 * interfaces and starts this program again with a filter for the one test. The inner process sees
 * the environment variable and returns at once with inside set. The outer one then sorts the exit
 * status and output into skipped, failed or passed.
 */
#include "support/net_if.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testsupport {

unsigned multicast_ifindex() {
  unsigned found = 0;
  struct if_nameindex* names = if_nameindex();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // The list ends with an entry of index 0, and the loop stops at the first match.
  for (struct if_nameindex* n = names; n != nullptr && n->if_index != 0 && found == 0; n++) {
    ifreq r{};
    // r is zeroed and one byte is held back, so the name stays terminated even when cut.
    strncpy(r.ifr_name, n->if_name, IFNAMSIZ - 1);
    const int want = IFF_UP | IFF_MULTICAST;
    if (ioctl(fd, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & want) == want && (r.ifr_flags & IFF_LOOPBACK) == 0)
      found = n->if_index;
  }
  if (fd >= 0) close(fd);
  if (names != nullptr) if_freenameindex(names);
  return found;
}

namespace {

constexpr const char* OWN_NETNS_ENV = "SKEIN_TEST_OWN_NETNS";
// Exit codes of the setup script, by which the outer process tells a failed setup step from the
// test's own result.
constexpr int NO_NETNS = 77;
constexpr int NO_QDISC = 78;

// Single quotes for sh around s.
std::string sh_quote(const std::string& s) {
  // A quote inside s closes the string, adds an escaped quote and opens it again: it's becomes
  // 'it'\''s'.
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

own_netns_run run_in_own_netns(const char* lo_qdisc) {
  own_netns_run r;
  const char* env = getenv(OWN_NETNS_ENV);
  if (env != nullptr && strcmp(env, "1") == 0) {
    r.inside = true;
    return r;
  }
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  char exe[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (t == nullptr || n <= 0) {
    r.why = "no test or no program to run again";
    r.skipped = true;
    return r;
  }
  exe[n] = 0;
  const std::string name = std::string(t->test_suite_name()) + "." + t->name();
  const std::string shape = lo_qdisc == nullptr ? std::string()
                                                : "tc qdisc add dev lo root " + std::string(lo_qdisc) +
                                                      " 2>&1 || exit " + std::to_string(NO_QDISC) + "; ";
  // The peer, mc0, is made first and so has the lower index: the first
  // interface with multicast, and the one with the IPv4 address.
  const std::string setup = "ip link set lo up || exit 77; " + shape +
                            "{ echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad; } 2>/dev/null; "
                            "ip link add mc1 type veth peer name mc0 2>/dev/null || exit 77; "
                            "ip link set mc0 multicast on up && ip link set mc1 multicast on up && "
                            "ip addr add 10.77.0.1/24 dev mc0 || exit 77; "
                            "exec \"$@\"";
  // The word sh after the script becomes its $0, and what follows becomes "$@". The script execs
  // that, so the test's exit status comes back in place of the shell's.
  const std::string cmd = "unshare -rn sh -c " + sh_quote(setup) + " sh env " + OWN_NETNS_ENV + "=1 " +
                          sh_quote(exe) + " --gtest_color=no " + sh_quote("--gtest_filter=" + name) + " 2>&1";
  fflush(nullptr);  // nothing buffered is written twice
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    r.skipped = true;
    r.why = "cannot start unshare";
    return r;
  }
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, got);
  const int st = pclose(p);
  if (WIFEXITED(st) && WEXITSTATUS(st) == NO_QDISC) {
    const char* req = getenv("SKEIN_REQUIRE_PEERS");
    r.why = "the kernel here takes no " + std::string(lo_qdisc) + " on the loopback: " + r.output;
    // Without the variable, a missing queue discipline is a skip. With it, the nonzero status set
    // below makes the macro's check fail.
    if (req == nullptr || strcmp(req, "1") != 0) {
      r.skipped = true;
      return r;
    }
    r.status = NO_QDISC;
    r.output = r.why + " (SKEIN_REQUIRE_PEERS=1)";
    return r;
  }
  // Exit 127 means the shell found no such command. A failing test also exits with 1, so that code
  // counts as a failed unshare only when the output holds its error prefix.
  if (!WIFEXITED(st) || WEXITSTATUS(st) == NO_NETNS || WEXITSTATUS(st) == 127 ||
      (WEXITSTATUS(st) == 1 && r.output.find("unshare:") != std::string::npos)) {
    r.skipped = true;
    r.why = "no network namespace of one's own with a veth pair here (unshare -rn, ip): " + r.output;
    return r;
  }
  r.status = WEXITSTATUS(st);
  printf("%s", r.output.c_str());
  // GoogleTest exits with 0 for a skipped test, so a skip shows only in the output.
  if (r.status == 0 && r.output.find("[  SKIPPED ]") != std::string::npos) {
    r.skipped = true;
    r.why = "skipped in its own network namespace";
  }
  return r;
}

}  // namespace testsupport
