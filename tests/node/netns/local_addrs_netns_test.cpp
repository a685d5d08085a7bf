// Address collection inside a network namespace that the test builds: a veth
// pair, a TUN device and default routes. Needs root; removes the namespace.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "node/local_addrs.h"

namespace tessarin::node {
namespace {

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class NetnsAddrs : public ::testing::Test {
 protected:
  std::string ns = fmt::format("tsn-addrs-{}", getpid());

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    sh("ip netns del " + ns);
    const std::string n = "ip -n " + ns + " ";
    const std::string steps[] = {
        "ip netns add " + ns,
        n + "link set lo up",
        n + "link add v0 type veth peer name v1",
        n + "addr add 10.77.0.1/24 dev v0",
        n + "addr add 10.77.0.2/24 dev v1",
        n + "addr add 2001:db8:77::1/64 dev v0 nodad",
        n + "addr add 2001:db8:77::2/64 dev v1 nodad",
        n + "link set v0 up",
        n + "link set v1 up",
        n + "tuntap add dev tun0 mode tun",
        n + "addr add 10.78.0.1/24 dev tun0",
        n + "addr add 2001:db8:78::1/64 dev tun0 nodad",
        n + "link set tun0 up",
        n + "route add default dev v0",
        n + "-6 route add default dev v0",
    };
    for (const auto& s : steps) ASSERT_EQ(sh(s), 0) << s;
  }
  void TearDown() override {
    if (geteuid() == 0) sh("ip netns del " + ns);
  }

  // Runs the whole collection (interfaces and probes) in a child that entered
  // the namespace; returns its lists as text lines "4 <ip>" / "6 <ip>".
  std::vector<std::string> collect_in_child() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
      if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) _exit(2);
      IpList l = do_collect_local_ip_addrs(*system_local_addr_source(), std::nullopt);
      std::string out;
      for (auto& a : l.interface_ipv4s) out += "4 " + a.to_string() + "\n";
      for (auto& a : l.interface_ipv6s) out += "6 " + a.to_string() + "\n";
      if (write(fds[1], out.data(), out.size()) != ssize_t(out.size())) _exit(3);
      _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> lines;
    for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
      lines.push_back(text.substr(pos, nl - pos));
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

TEST_F(NetnsAddrs, CollectionMatchesTheNamespace) {
  // veth addresses in both families; the TUN device has no hardware address,
  // so only its IPv6 address counts; loopback and link-local never.
  EXPECT_EQ(collect_in_child(), (std::vector<std::string>{"4 10.77.0.1", "4 10.77.0.2", "6 2001:db8:77::1",
                                                          "6 2001:db8:77::2", "6 2001:db8:78::1"}));
}

TEST_F(NetnsAddrs, InterfacesListedThroughTheNamespaceName) {
  std::vector<std::string> all, kept;
  for (auto& i : collect_interfaces(*system_local_addr_source(), ns, false)) all.push_back(i.name);
  for (auto& i : collect_interfaces(*system_local_addr_source(), ns, true)) kept.push_back(i.name);
  std::sort(all.begin(), all.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(all, (std::vector<std::string>{"lo", "tun0", "v0", "v1"}));
  EXPECT_EQ(kept, (std::vector<std::string>{"v0", "v1"}));
  // A name that would steer the path elsewhere is refused, not listed.
  EXPECT_TRUE(collect_interfaces(*system_local_addr_source(), std::string("../../proc/1/ns/net"), false).empty());
}

}  // namespace
}  // namespace tessarin::node
