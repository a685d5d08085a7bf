// Node programs run as real processes inside network namespaces that the
// test creates: start one from a configuration text, call its control
// socket, stop it with a signal and collect its exit status and stderr.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/netns.h"
#include "support/process.h"

namespace tessarin::e2e {

// One directory per test process, so a leftover of an earlier run is never
// mistaken for a node of this one.
inline const std::filesystem::path kWorkDir =
    std::filesystem::temp_directory_path() / ("tessarin-e2e-" + std::to_string(::getpid()));

using test::capture;
using test::Output;

// These tests read what a node did from its log, line by line: the node
// programs they start write every line, with no repeat held back.
inline const bool kEveryLogLine = (::setenv("TESSARIN_LOG_REPEATS", "all", 0), true);

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sends `request` as it is to the control socket at `path` and returns what
// comes back until the node closes the connection; empty when nothing could
// be sent.
inline std::string control_exchange(const std::filesystem::path& path, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

class NodeProcess {
 public:
  // Writes `toml` and starts `tessarin-node run` in namespace `ns`.
  NodeProcess(std::string name, const std::string& ns, const std::string& toml)
      : NodeProcess(std::move(name), ns, toml, TESSARIN_NODE_BIN, {}) {}
  // As above with another program of the same command line shape (`run
  // --config FILE --control PATH`) and further arguments; its stdout is kept.
  NodeProcess(std::string name, const std::string& ns, const std::string& toml, const std::string& bin,
              const std::vector<std::string>& extra)
      : name_(std::move(name)) {
    std::filesystem::create_directories(kWorkDir);
    config_ = kWorkDir / (name_ + ".toml");
    control_ = kWorkDir / (name_ + ".sock");
    stderr_ = kWorkDir / (name_ + ".err");
    stdout_ = kWorkDir / (name_ + ".out");
    std::ofstream(config_) << toml;
    test::SpawnOptions o{.argv = {bin, "run", "--config", config_.string()}, .netns = ns};
    if (extra.empty()) {
      o.argv.insert(o.argv.end(), {"--control", control_.string()});
    } else {
      o.argv.insert(o.argv.end(), extra.begin(), extra.end());
      o.out = test::Stream::file(stdout_.string());
    }
    o.err = test::Stream::file(stderr_.string());
    proc_ = test::Process(std::move(o));
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  bool spawned() const { return proc_.spawned(); }
  // The node's own pid ("ip netns exec" runs it in its own place).
  pid_t pid() const { return proc_.pid(); }
  const std::filesystem::path& control() const { return control_; }

  // `tessarin-node call` against this node; the parsed result, or null with
  // the status.
  Output call(const std::string& method, const std::string& params = "") const {
    std::string cmd = std::string(TESSARIN_NODE_BIN) + " call --control " + control_.string() + " " + method;
    if (!params.empty()) cmd += " '" + params + "'";
    return capture(cmd);
  }

  // The running information once the node answers it; null when the
  // process ended first.
  nlohmann::ordered_json wait_running_info() {
    for (;;) {
      auto o = call("running_info");
      if (o.status == 0) return nlohmann::ordered_json::parse(o.out);
      if (has_exited()) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  bool has_exited() { return proc_.has_exited(); }

  // Waits for the process to end; its exit status.
  // A node that has not ended after `bound` is killed and reported as
  // kNoExit: a shutdown that hangs fails its test instead of stalling it.
  static constexpr int kNoExit = test::Process::kNoExit;
  int wait_exit(std::chrono::seconds bound = std::chrono::seconds(30)) { return proc_.wait(bound); }

  int terminate(int sig = SIGTERM) { return proc_.terminate(sig); }

  std::string stderr_text() const { return read_file(stderr_); }
  std::string stdout_text() const { return read_file(stdout_); }

 private:
  std::string name_;
  std::filesystem::path config_, control_, stderr_, stdout_;
  test::Process proc_;
};

// Polls `done` every 100 ms until it holds; false after `bound`.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(90)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A node of network "fleet" at virtual address `ipv4` that asks no STUN
// server; `extra` holds further top-level keys and tables.
// The lines of a node's log at error level or above.
inline std::string error_lines(const std::string& log) {
  std::istringstream in(log);
  std::string line, out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string stamp, level;
    fields >> stamp >> level;
    if (level == "error" || level == "critical") out += line + "\n";
  }
  return out;
}

// The lines of `log` at info level or above, by level, leaving out the
// token buckets' upkeep line, which comes every 5 s whoever calls.
inline std::map<std::string, int> lines_by_level(const std::string& log) {
  std::map<std::string, int> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string stamp, level;
    fields >> stamp >> level;
    if (line.find("Retained buckets: ") != std::string::npos) continue;
    if (level == "info" || level == "warning" || level == "error" || level == "critical") ++out[level];
  }
  return out;
}

inline int lines_total(const std::map<std::string, int>& by_level) {
  int n = 0;
  for (const auto& [level, count] : by_level) n += count;
  return n;
}

inline std::string fleet_node_toml(const std::string& name, const std::string& ipv4, const std::string& extra) {
  return "instance_name = \"" + name + "\"\nhostname = \"" + name +
         "\"\nstun_servers = []\nstun_servers_v6 = []\nipv4 = \"" + ipv4 + "\"\n" + extra +
         "\n[network_identity]\nnetwork_name = \"fleet\"\nnetwork_secret = \"fleet-secret\"\n";
}

// A secure-mode key pair, printed by the hostile peer's keygen.
struct Keypair {
  std::string priv, pub;
};

inline Keypair keygen() {
  auto o = capture(std::string(TESSARIN_HOSTILE_BIN) + " keygen");
  std::istringstream in(o.out);
  Keypair k;
  in >> k.priv >> k.pub;
  return k;
}

// A secure-mode node of `network`; `ipv4` empty opens no adapter.
inline std::string secure_toml(const std::string& name, const std::string& network, const std::string& secret,
                               const Keypair& key, const std::string& ipv4, const std::vector<std::string>& peers,
                               const std::string& listeners = "") {
  std::string t = "instance_name = \"" + name + "\"\nhostname = \"" + name +
                  "\"\nstun_servers = []\nstun_servers_v6 = []\nlisteners = [" + listeners + "]\n";
  if (!ipv4.empty()) t += "ipv4 = \"" + ipv4 + "\"\n";
  for (const auto& p : peers) t += "[[peer]]\nuri = \"" + p + "\"\n";
  if (ipv4.empty()) t += "[flags]\nno_tun = true\n";
  t += "[secure_mode]\nenabled = true\nlocal_private_key = \"" + key.priv + "\"\nlocal_public_key = \"" + key.pub +
       "\"\n";
  t += "[network_identity]\nnetwork_name = \"" + network + "\"\n";
  if (!secret.empty()) t += "network_secret = \"" + secret + "\"\n";
  return t;
}

// The route `node` holds to the peer at virtual address `ipv4`, once it has
// one; null when the node ended or nothing came within a minute (a bound
// against a hung run, not a measurement). A record may come before its
// address does.
inline nlohmann::ordered_json wait_for_route(NodeProcess& node, const std::string& ipv4) {
  const auto addr = boost::asio::ip::make_address_v4(ipv4).to_uint();
  for (int i = 0; i < 600; ++i) {
    auto info = node.wait_running_info();
    if (info.is_null()) return nullptr;
    for (const auto& r : info["routes"]) {
      if (r.contains("ipv4_addr") && !r["ipv4_addr"].is_null() &&
          r["ipv4_addr"]["address"]["addr"].get<uint64_t>() == addr) {
        return r;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

// A veth pair between two namespaces, up: `net`1/24 on `a`'s end `a_dev`,
// `net`2/24 on `b`'s end `b_dev` (`net` like "10.80.1.").
inline void join_veth(const test::TestNetns& a, const test::TestNetns& b, const std::string& net,
                      const std::string& a_dev, const std::string& b_dev) {
  ASSERT_EQ(test::sh(a.ip() + "link add " + a_dev + " type veth peer name " + b_dev + " netns " + b.name()), 0);
  ASSERT_EQ(test::sh(a.ip() + "addr add " + net + "1/24 dev " + a_dev), 0);
  ASSERT_EQ(test::sh(b.ip() + "addr add " + net + "2/24 dev " + b_dev), 0);
  ASSERT_EQ(test::sh(a.ip() + "link set " + a_dev + " up"), 0);
  ASSERT_EQ(test::sh(b.ip() + "link set " + b_dev + " up"), 0);
}

// How many rounds of a hostile peer printed a non-zero count for every
// attack ("round N NAME sent M ...").
inline int full_rounds(const NodeProcess& attacker) {
  std::istringstream in(attacker.stdout_text());
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("round ") && line.find(" sent 0") == std::string::npos) ++n;
  return n;
}

// Statistic `name` with the label values given, summed over the rest.
inline uint64_t stat_of(const NodeProcess& node, const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& labels) {
  const auto o = node.call("get_stats");
  if (o.status != 0) return 0;
  const auto j = nlohmann::json::parse(o.out, nullptr, false);
  if (!j.is_object() || !j.contains("metrics")) return 0;
  uint64_t total = 0;
  for (const auto& m : j["metrics"]) {
    if (m.value("name", "") != name) continue;
    bool match = true;
    for (const auto& [k, v] : labels) {
      match = match && m.contains("labels") && m["labels"].contains(k) && m["labels"][k] == v;
    }
    if (!match) continue;
    const auto& v = m["value"];
    total += v.is_string() ? std::stoull(v.get<std::string>()) : v.get<uint64_t>();
  }
  return total;
}

// Whether a ping from namespace `ns` reaches `addr` within about half a
// minute: the first packets of a new relayed path may go while the far end
// still sets its side up, and a route announced by a peer reaches the
// kernel a moment after the peer's own route does (a ping without a route
// fails at once, so the bound is time, not attempts).
inline bool pings(const std::string& ns, const std::string& addr) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (test::sh("ip netns exec " + ns + " ping -c 1 -W 2 " + addr) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

}  // namespace tessarin::e2e
