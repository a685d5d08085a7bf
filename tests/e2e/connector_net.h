// What the connector cases share: a relay namespace with veth links to the
// others, the connector listing of a node, counting lines of its log, and
// polling with a generous bound (a bound against a hung run, never a
// measurement).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "node_process.h"

namespace tessarin::e2e {

using test::TestNetns;

// URL text -> status ("Connected", "Disconnected", "Connecting") of the
// node's configured connectors; empty when the call fails.
inline std::map<std::string, std::string> connector_states(const NodeProcess& node) {
  std::map<std::string, std::string> out;
  auto o = node.call("list_connector");
  if (o.status != 0) return out;
  auto j = nlohmann::ordered_json::parse(o.out, nullptr, false);
  if (!j.is_object() || !j.contains("connectors")) return out;
  for (const auto& c : j["connectors"]) {
    // The management message's enum: Connected 0, Disconnected 1, Connecting 2.
    static const char* const kNames[] = {"Connected", "Disconnected", "Connecting"};
    const auto& s = c["status"];
    const int v = s.is_number_integer() ? s.get<int>() : -1;
    const std::string status = v >= 0 && v < 3 ? kNames[v] : s.dump();
    out[c["url"].value("url", "")] = status;
  }
  return out;
}

inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Sets TESSARIN_LOG for the node programs started while it lives.
class LogFilter {
 public:
  explicit LogFilter(const std::string& filter) { ::setenv("TESSARIN_LOG", filter.c_str(), 1); }
  ~LogFilter() { ::unsetenv("TESSARIN_LOG"); }
};

// "relay" joined to each further namespace by a veth pair: relay
// 10.83.<i>.1 <-> 10.83.<i>.2 in the i-th namespace (i from 1).
struct RelayStar : ::testing::Test {
  static std::string ns_name(const char* role) {
    return std::string("connector-") + role + "-" + std::to_string(::getpid());
  }

  TestNetns relay{ns_name("r")};

  // Links `ns` as the i-th namespace.
  void link(const TestNetns& ns, int i) {
    join_veth(relay, ns, "10.83." + std::to_string(i) + ".", "cr" + std::to_string(i), "co" + std::to_string(i));
  }
};

inline std::string relay_toml(const std::string& name) {
  return fleet_node_toml(name, "10.144.0.1/24", "listeners = [\"tcp://0.0.0.0:11010\"]");
}

// A node without listeners that dials `peers` (URL texts).
inline std::string dialler_toml(const std::string& name, const std::string& ipv4, const std::vector<std::string>& peers,
                                const std::string& listeners = "[]") {
  std::string extra = "listeners = " + listeners;
  for (const auto& p : peers) extra += "\n[[peer]]\nuri = \"" + p + "\"";
  return fleet_node_toml(name, ipv4, extra);
}

}  // namespace tessarin::e2e
