// Two nodes in one process on one fake clock, each with its management
// services: "guarded" (10.144.0.1) listens on its ring, "other" (10.144.0.2)
// dials it. Both have adapters in memory, so a test sees what the data path
// delivers to a node's host, and fake interface configurers, so it sees the
// routes a node installs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/services.h"
#include "async/channel.h"
#include "base/byte_order.h"
#include "instance/instance.h"
#include "nic/fakes.h"
#include "peers/map/credential_manager.h"
#include "node/ctx_fixture.h"
#include "platform/registry.h"
#include "rpc/util.h"
#include "support/co_run.h"
#include "support/instance_pair.h"
#include "support/packets.h"
#include "tunnel/ring.h"

namespace tessarin::api::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr std::string_view kSecret = "fleet-secret-7c41";

using nic::test::MemoryAdapter;
using nic::test::MemoryTun;

struct Node : test::InstanceNode {
  std::shared_ptr<async::TaskSet> calls;
  std::shared_ptr<InstanceApiServices> api;
};

enum Proto : uint8_t { kTcp = 6, kUdp = 17 };

// An IPv4 TCP SYN or UDP datagram from `src`:`sport` to `dst`:`dport`.
inline std::vector<uint8_t> probe(Proto proto, uint16_t dport, uint16_t sport, std::string_view src = "10.144.0.2",
                                  std::string_view dst = "10.144.0.1") {
  return test::first_packet(proto, std::string(src), sport, std::string(dst), dport);
}

struct TwoNodes : test::InstancePair<Node> {
  // More configuration lines for each node; a derived fixture sets them
  // before SetUp.
  std::string guarded_extra, other_extra;

  TwoNodes() { secret = kSecret; }

  void started(Node& n) override {
    n.calls = std::make_shared<async::TaskSet>(io.get_executor());
    n.api = std::make_shared<InstanceApiServices>(launcher::StartedNode{n.inst, n.calls},
                                                  ServicesOptions{.clock = clock});
  }

  void SetUp() override {
    guarded_config = "hostname = \"guarded\"\nipv4 = \"10.144.0.1/24\"\n" + guarded_extra;
    other_config = "hostname = \"other\"\nipv4 = \"10.144.0.2/24\"\n" + other_extra;
    InstancePair::SetUp();
  }

  void stop(Node& n) override {
    if (n.calls) n.calls->stop();
    InstancePair::stop(n);
  }

  // The JSON text of a call by name on `n`, or the failure's display text.
  std::string call(Node& n, const std::string& method, const std::string& params = "{}") {
    auto v = proto::parse_structured(params);
    EXPECT_TRUE(v) << params;
    auto r = test::run_until_done(io, n.api->json_call({}, method, v ? std::move(*v) : proto::SValue{}));
    return r ? *r : r.error().to_string();
  }
};

}  // namespace tessarin::api::testing
