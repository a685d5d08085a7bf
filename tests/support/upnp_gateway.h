// A UPnP IGD and NAT-PMP gateway (Debian's miniupnpd) on router k of a NAT
// lab (support/nat_lab.h), mapping UDP ports for the hosts on its LAN; and
// the means to start a program in a namespace and wait until it listens.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include "support/process.h"

namespace tessarin::test {

// Starts `argv` inside namespace `ns`, its output discarded (appended to the
// file $TSN_SPAWN_LOG names, when set); ended with SIGTERM.
inline Process spawn_in_netns(const std::string& ns, std::vector<std::string> argv) {
  const char* log = std::getenv("TSN_SPAWN_LOG");
  const Stream out = log ? Stream::append(log) : Stream::null();
  return Process({.argv = std::move(argv), .netns = ns, .out = out, .err = out, .stop_signal = SIGTERM});
}

// Polls until every listed "proto addr:port" ("udp 10.2.0.1:5351") is bound
// in the namespace of process `pid` (read from its /proc view, which never
// blocks); false after about ten seconds.
inline bool wait_bound(pid_t pid, const std::vector<std::string>& socks) {
  auto table = [&](const std::string& proto) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, proto));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (int i = 0; i < 1000; ++i) {
    bool all = true;
    for (const auto& s : socks) {
      const auto colon = s.find(':');
      const auto addr = boost::asio::ip::make_address_v4(s.substr(4, colon - 4));
      const auto port = std::stoi(s.substr(colon + 1));
      // /proc shows the address as the host-order number of its network bytes.
      const auto b = addr.to_bytes();
      const auto hex = fmt::format(" {:02X}{:02X}{:02X}{:02X}:{:04X} ", b[3], b[2], b[1], b[0], port);
      all = all && table(s.substr(0, 3)).find(hex) != std::string::npos;
    }
    if (all) return true;
    usleep(10000);
  }
  return false;
}

class UpnpGateway {
 public:
  // Router k's namespace; `tag` keeps its files apart from other runs.
  UpnpGateway(std::string router_ns, int k, const std::string& tag)
      : ns_(std::move(router_ns)),
        k_(k),
        conf_(fmt::format("/tmp/tsn-miniupnpd-{}-{}.conf", tag, k)),
        leases_(fmt::format("/tmp/tsn-miniupnpd-{}-{}.leases", tag, k)) {}
  ~UpnpGateway() { stop(); }
  UpnpGateway(const UpnpGateway&) = delete;
  UpnpGateway& operator=(const UpnpGateway&) = delete;

  // Installs the nftables chains it fills, starts it and waits until it
  // listens; empty, or what failed.
  std::string start() {
    std::ofstream(conf_) << fmt::format(
        "ext_ifname=w{0}\nlistening_ip=l{0}\nhttp_port=5555\nenable_natpmp=yes\nenable_upnp=yes\n"
        "secure_mode=yes\nsystem_uptime=yes\nlease_file={1}\nuuid=3c1e0a5e-1d0c-4a55-9d1b-5a3c0f1d2e77\n"
        "allow 1024-65535 10.{0}.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n",
        k_, leases_);
    const auto chains = fmt::format(
        "ip netns exec {} nft 'table inet filter {{ chain forward {{ type filter hook forward priority 0; "
        "policy accept; jump miniupnpd; }}; chain miniupnpd {{ }}; chain prerouting {{ type nat hook "
        "prerouting priority -100; policy accept; jump prerouting_miniupnpd; }}; chain postrouting {{ type "
        "nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }}; chain "
        "prerouting_miniupnpd {{ }}; chain postrouting_miniupnpd {{ }}; }}' >/dev/null 2>&1",
        ns_);
    if (std::system(chains.c_str()) != 0) return "nft: " + chains;
    proc_ = spawn_in_netns(ns_, {"miniupnpd", "-d", "-4", "-1", "-f", conf_, "-P", conf_ + ".pid"});
    if (!wait_bound(proc_.pid(), {fmt::format("udp 10.{}.0.1:5351", k_), "tcp 0.0.0.0:5555", "udp 0.0.0.0:1900"}))
      return "miniupnpd did not come up";
    return {};
  }

  // Whether the router forwards external UDP port `port` (a mapping exists).
  bool maps(uint16_t port) const {
    const auto cmd = fmt::format(
        "ip netns exec {} nft list chain inet filter prerouting_miniupnpd 2>/dev/null | grep -q 'dport {} '", ns_,
        port);
    return std::system(cmd.c_str()) == 0;
  }

  // The external UDP ports of its mappings with the time each lease ends,
  // as its lease file has them.
  std::vector<std::pair<uint16_t, uint64_t>> udp_leases() const {
    std::vector<std::pair<uint16_t, uint64_t>> out;
    std::ifstream in(leases_);
    // UDP:external port:client:internal port:end of the lease:description
    for (std::string line; std::getline(in, line);) {
      unsigned port = 0;
      unsigned long long until = 0;
      if (std::sscanf(line.c_str(), "UDP:%u:%*[^:]:%*u:%llu:", &port, &until) == 2)
        out.emplace_back(static_cast<uint16_t>(port), until);
    }
    return out;
  }

  void stop() {
    if (!proc_.spawned()) return;
    proc_ = Process();
    for (const auto& f : {conf_, conf_ + ".pid", leases_}) std::remove(f.c_str());
  }

 private:
  std::string ns_;
  int k_;
  std::string conf_, leases_;
  Process proc_;
};

}  // namespace tessarin::test
