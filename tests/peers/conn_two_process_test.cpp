// Handshakes and traffic between two processes over real TCP and UDP tunnels
// on loopback: each end is a driver process (conn_peer_driver.cpp) that
// reports what its side of the connection holds; both sides must agree.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace tessarin::peers {
namespace {

// One driver process; its stdout is read line by line. The driver bounds
// its own run, so reading never blocks for ever.
class Driver {
 public:
  explicit Driver(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(std::string_view(TESSARIN_CONN_PEER_DRIVER)));
    proc_ = test::Process({.argv = std::move(args),
                           .out = test::Stream::pipe(),
                           .err = test::Stream::inherit(),
                           .env = test::environment_with({"TESSARIN_LOG="}, {"TESSARIN_LOG=warn"})});
  }

  bool spawned() const { return proc_.spawned() && proc_.out() >= 0; }

  // The next line without its newline; none once the process ended.
  std::optional<std::string> line() { return proc_.read_line(test::Process::kNoBound); }

  // The lines up to "done", by their first word; empty when the driver
  // ended before (its reason is on stderr).
  std::map<std::string, std::string> until_done() {
    std::map<std::string, std::string> out;
    while (auto l = line()) {
      if (*l == "done") return out;
      const auto sp = l->find(' ');
      out[l->substr(0, sp)] = sp == std::string::npos ? "" : l->substr(sp + 1);
    }
    return {};
  }

 private:
  test::Process proc_;
};

// "a=1 b=2" as a map.
std::map<std::string, std::string> fields(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string kv; in >> kv;) {
    const auto eq = kv.find('=');
    if (eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return out;
}

struct Case {
  const char* name;
  const char* listen_url;
  const char* mode;
};

class TwoProcesses : public ::testing::TestWithParam<Case> {};

TEST_P(TwoProcesses, HandshakeAgreesAndTrafficFlowsBothWays) {
  const auto& c = GetParam();
  const bool noise = std::string_view(c.mode) == "noise";
  Driver server({"listen", c.listen_url, c.mode, "2"});
  ASSERT_TRUE(server.spawned());
  const auto url_line = server.line();
  ASSERT_TRUE(url_line && url_line->starts_with("url ")) << url_line.value_or("(ended)");
  Driver client({"dial", url_line->substr(4), c.mode, "1"});
  ASSERT_TRUE(client.spawned());

  auto s = server.until_done();
  auto d = client.until_done();
  ASSERT_FALSE(s.empty()) << "server driver failed";
  ASSERT_FALSE(d.empty()) << "client driver failed";

  const auto sh = fields(s["handshake"]), dh = fields(d["handshake"]);
  EXPECT_EQ(sh.at("peer_id"), "1");
  EXPECT_EQ(dh.at("peer_id"), "2");
  if (noise) {
    EXPECT_EQ(sh.at("hash").size(), 64u);
    EXPECT_EQ(sh.at("hash"), dh.at("hash"));
    EXPECT_NE(sh.at("session"), "-");
    EXPECT_EQ(sh.at("session"), dh.at("session"));  // generation, epoch and root key digest
    EXPECT_EQ(sh.at("remote_key"), dh.at("local_key"));
    EXPECT_EQ(dh.at("remote_key"), sh.at("local_key"));
    EXPECT_EQ(sh.at("local_key").size(), 64u);
  } else {
    EXPECT_EQ(sh.at("session"), "-");
    EXPECT_EQ(dh.at("session"), "-");
  }

  EXPECT_EQ(s["received"], "hello from 1");
  EXPECT_EQ(d["received"], "reply from 2");
  // The data packets as they crossed the wire: sealed in Noise mode, the
  // text readable only in legacy mode.
  for (auto* side : {&s, &d}) {
    const auto w = fields((*side)["wire"]);
    EXPECT_EQ(w.at("data"), "1");
    EXPECT_EQ(w.at("encrypted"), noise ? "1" : "0");
    EXPECT_EQ(w.at("plaintext"), noise ? "0" : "1");
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, TwoProcesses,
                         ::testing::Values(Case{"tcp_legacy", "tcp://127.0.0.1:0", "legacy"},
                                           Case{"tcp_noise", "tcp://127.0.0.1:0", "noise"},
                                           Case{"udp_legacy", "udp://127.0.0.1:0", "legacy"},
                                           Case{"udp_noise", "udp://127.0.0.1:0", "noise"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessarin::peers
