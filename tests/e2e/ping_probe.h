// A ping that runs in the background from a namespace (`ping -D`, five a
// second) and the windows in which its replies stopped, for tests that break
// a path and watch traffic come back.
#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "node_process.h"

namespace tessarin::e2e {

using Seconds = double;  // since 1970, as ping -D and the node's log print it

inline Seconds wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// `ping -n -D -i 0.2` from namespace `ns` to `addr`, written to a file, until
// the probe is destroyed.
class Probe {
 public:
  Probe(const std::string& ns, const std::string& addr, const std::string& name)
      : out_(kWorkDir / (name + ".ping")) {
    std::filesystem::create_directories(kWorkDir);
    ping_ = test::Process({.argv = {"ping", "-n", "-D", "-i", "0.2", addr},
                           .netns = ns,
                           .out = test::Stream::file(out_.string()),
                           .stop_signal = SIGINT});
  }

  bool spawned() const { return ping_.spawned(); }

  // The replies so far: sequence number -> when it came.
  std::map<uint32_t, Seconds> replies() const {
    std::map<uint32_t, Seconds> out;
    std::istringstream in(read_file(out_));
    for (std::string line; std::getline(in, line);) {
      double at = 0;
      unsigned seq = 0;
      const auto pos = line.find("icmp_seq=");
      if (pos == std::string::npos || std::sscanf(line.c_str(), "[%lf]", &at) != 1 ||
          std::sscanf(line.c_str() + pos, "icmp_seq=%u", &seq) != 1) {
        continue;
      }
      out.emplace(seq, at);
    }
    return out;
  }

 private:
  std::filesystem::path out_;
  test::Process ping_;
};

// Where a probe's replies stopped and started again.
struct Window {
  uint32_t last_before = 0, first_after = 0;
  Seconds from = 0, to = 0;
};

struct Outages {
  std::vector<Window> windows;
  size_t replies_after = 0;  // replies after the last window (or all of them)
};

inline Outages outages(const std::map<uint32_t, Seconds>& replies) {
  Outages o;
  const std::pair<const uint32_t, Seconds>* prev = nullptr;
  for (const auto& r : replies) {
    if (prev && r.first != prev->first + 1) {
      o.windows.push_back({prev->first, r.first, prev->second, r.second});
      o.replies_after = 0;
    }
    ++o.replies_after;
    prev = &r;
  }
  return o;
}

inline std::string describe(const Outages& o) {
  std::string s;
  for (const auto& w : o.windows) {
    s += "no reply between icmp_seq " + std::to_string(w.last_before) + " and " + std::to_string(w.first_after) +
         " (" + std::to_string(w.to - w.from) + " s); ";
  }
  return s + std::to_string(o.replies_after) + " replies after";
}

}  // namespace tessarin::e2e
