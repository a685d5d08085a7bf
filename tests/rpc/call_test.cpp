#include <algorithm>
#include <random>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.h"

#include "rpc/fixture.h"
#include "support/error_capture.h"

namespace tessarin::rpc::test {
namespace {

using namespace std::chrono_literals;

Bytes noise(std::size_t n) {
  std::mt19937 rng(42);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

class RpcCallTest : public RpcFixture {};

TEST_F(RpcCallTest, TypedCallsBothWaysWithLargeFrames) {
  add_node(1);
  add_node(2);
  auto body = noise(10000);  // incompressible: about nine pieces each way
  auto echo = drive(io, client(1, 2).call<Svc::Echo>({}, {.payload = body, .delay_ms = 0, .tag = 7}));
  ASSERT_TRUE(echo && *echo) << (echo && !*echo ? echo->error().to_string() : "stuck");
  EXPECT_EQ((*echo)->payload, body);
  EXPECT_EQ((*echo)->tag, 7u);
  EXPECT_GT(sent_by(1), 5u);
  EXPECT_GT(sent_by(2), 5u);

  auto sel = drive(io, client(2, 1).call<Svc::SelectPunchListener>({}, {.force_new = true, .prefer_port_mapping = false}));
  ASSERT_TRUE(sel && *sel);
  ASSERT_TRUE((*sel)->listener_mapped_addr);
  EXPECT_EQ((*sel)->listener_mapped_addr->port, 1001u);
  EXPECT_EQ(nodes[1].manager->rpc_client().inflight_count(), 0u);
}

TEST_F(RpcCallTest, CompressesOnlyAfterTheCalleeAcceptedIt) {
  add_node(1);
  add_node(2);
  tpb::EchoRequest req{.payload = Bytes(3000, 0), .delay_ms = 0, .tag = 1};
  ASSERT_TRUE(*drive(io, client(1, 2).call<Svc::Echo>({}, req)));
  ASSERT_TRUE(*drive(io, client(1, 2).call<Svc::Echo>({}, req)));
  auto firsts = first_request_pieces(1);
  ASSERT_EQ(firsts.size(), 2u);
  EXPECT_EQ(firsts[0].compression_info->algo, kAlgoNone);
  EXPECT_EQ(firsts[0].compression_info->accepted_algo, kAlgoZstd);
  EXPECT_EQ(firsts[1].compression_info->algo, kAlgoZstd);

  // Forgotten after the clean-up sweeps an entry 120 s old: uncompressed again.
  clock->advance(150s);
  settle(io);
  ASSERT_TRUE(*drive(io, client(1, 2).call<Svc::Echo>({}, req)));
  EXPECT_EQ(first_request_pieces(1).back().compression_info->algo, kAlgoNone);
}

TEST_F(RpcCallTest, LocalTimeoutEndsTheCall) {
  add_node(1);
  add_node(2);
  BaseController ctrl;
  ctrl.timeout_ms = 100;
  auto slot = std::make_shared<std::optional<RpcResult<tpb::EchoResponse>>>();
  start(io, client(1, 2).call<Svc::Echo>(ctrl, {.payload = {}, .delay_ms = 10000, .tag = 1}), slot);
  settle(io);
  EXPECT_FALSE(*slot);
  clock->advance(100ms);
  settle(io);
  ASSERT_TRUE(*slot);
  ASSERT_FALSE(**slot);
  EXPECT_EQ((*slot)->error().kind(), RpcError::Kind::Timeout);
  EXPECT_EQ(nodes[1].manager->rpc_client().inflight_count(), 0u);
}

TEST_F(RpcCallTest, ServerClampsThePeersTimeout) {
  add_node(1);
  RpcServerOptions server;
  server.max_handler_timeout = 50ms;
  add_node(2, server);
  for (std::int32_t timeout : {-1, 60000}) {
    BaseController ctrl;
    ctrl.timeout_ms = timeout;
    auto slot = std::make_shared<std::optional<RpcResult<tpb::EchoResponse>>>();
    start(io, client(1, 2).call<Svc::Echo>(ctrl, {.payload = {}, .delay_ms = 100000, .tag = 1}), slot);
    settle(io);
    clock->advance(50ms);
    settle(io);
    ASSERT_TRUE(*slot) << timeout;
    ASSERT_FALSE(**slot);
    // A remote time-out reaches the caller as an execution error.
    EXPECT_EQ((*slot)->error().to_string(), "Execution error: Elapsed(())");
  }
}

TEST_F(RpcCallTest, ZeroTimeoutServesAHandlerThatDoesNotWait) {
  add_node(1);
  add_node(2);
  BaseController ctrl;
  ctrl.timeout_ms = 0;
  auto r = drive(io, client(1, 2).call<Svc::SelectPunchListener>(ctrl, {.force_new = true, .prefer_port_mapping = false}));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().kind(), RpcError::Kind::Timeout);  // nothing can answer in no time
  settle(io);
  std::optional<pb::common::RpcResponse> answer;
  for (auto& [sender, p] : net->sent)
    if (sender == 2) answer = *pb::common::RpcResponse::decode(*decompress_rpc_body(p.body, p.compression_info->algo));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->error);  // the server polled the handler before its deadline
}

TEST_F(RpcCallTest, ServiceAndMethodErrors) {
  add_node(1);
  add_node(2);
  struct Case {
    const char* service;
    std::uint8_t index;
    const char* text;
  };
  const Case cases[] = {
      // The serving side sends names in their quoted Debug form.
      {"Nope", 1, R"(Invalid service name: "Nope", proto name: )"},
      {"PunchLike", 0, R"(Invalid method index: 0, service: "PunchLike")"},
      {"PunchLike", 3, R"(Invalid method index: 3, service: "PunchLike")"},
  };
  for (const auto& c : cases) {
    auto r = drive(io, rpc_client_call(nodes[1].manager->stub(2, "net"), {}, c.index, c.service, "m", {}));
    ASSERT_TRUE(r && !*r) << c.text;
    EXPECT_EQ(r->error().to_string(), c.text);
  }
  auto wrong_domain = drive(io, rpc_client_call(nodes[1].manager->stub(2, "other"), {}, 1, "PunchLike", "m", {}));
  EXPECT_EQ(wrong_domain->error().kind(), RpcError::Kind::InvalidServiceKey);
  auto failed = drive(io, client(1, 2).call<Svc::Echo>({}, {.payload = {}, .delay_ms = 0, .tag = 999}));
  EXPECT_EQ(failed->error().to_string(), "Execution error: boom");
}

node::LabelSet labels(std::uint32_t src, std::uint32_t dst, const char* method, node::LabelSet more = {}) {
  node::LabelSet l = {{"network_name", "net"}, {"src_peer_id", std::to_string(src)},
                        {"dst_peer_id", std::to_string(dst)}, {"service_name", "PunchLike"},
                        {"method_name", method}};
  l.insert(l.end(), more.begin(), more.end());
  std::sort(l.begin(), l.end());
  return l;
}

TEST_F(RpcCallTest, CallsAreCountedOnBothSides) {
  add_node(1);
  add_node(2);
  auto ok = std::make_shared<std::optional<RpcResult<tpb::EchoResponse>>>();
  start(io, client(1, 2).call<Svc::Echo>({}, {.payload = {}, .delay_ms = 30, .tag = 1}), ok);
  settle(io);
  clock->advance(30ms);
  settle(io);
  ASSERT_TRUE(*ok && **ok);
  auto failed = drive(io, client(1, 2).call<Svc::Echo>({}, {.payload = {}, .delay_ms = 0, .tag = 999}));
  ASSERT_TRUE(failed && !*failed);

  const node::LabelSet success = {{"status", "success"}};
  const node::LabelSet error = {{"status", "error"}};
  const node::LabelSet client_error = {
      {"error_type", R"(Some(ExecuteError(ExecuteError { error_message: "boom" })))"}, {"status", "error"}};
  using Key = std::pair<std::string, node::LabelSet>;
  const std::map<Key, std::uint64_t> client_side = {
      {{"peer_rpc_client_tx", labels(1, 2, "echo")}, 2},
      {{"peer_rpc_client_rx", labels(1, 2, "echo", success)}, 1},
      {{"peer_rpc_duration_ms", labels(1, 2, "echo", success)}, 30},
      {{"peer_rpc_errors", labels(1, 2, "echo", client_error)}, 1},
      {{"peer_rpc_duration_ms", labels(1, 2, "echo", client_error)}, 0},
  };
  EXPECT_EQ(counters(1), client_side);
  const std::map<Key, std::uint64_t> server_side = {
      {{"peer_rpc_server_rx", labels(1, 2, "echo")}, 2},
      {{"peer_rpc_server_tx", labels(1, 2, "echo", success)}, 1},
      {{"peer_rpc_duration_ms", labels(1, 2, "echo", success)}, 30},
      {{"peer_rpc_errors", labels(1, 2, "echo", error)}, 1},
      {{"peer_rpc_duration_ms", labels(1, 2, "echo", error)}, 0},
  };
  EXPECT_EQ(counters(2), server_side);
}

TEST_F(RpcCallTest, UnknownMethodIsCountedUnderNilAndTimeoutOnlyAsSent) {
  add_node(1);
  add_node(2);
  auto bad = drive(io, rpc_client_call(nodes[1].manager->stub(2, "net"), {}, 9, "PunchLike", "m", {}));
  ASSERT_TRUE(bad && !*bad);
  const auto nil = labels(1, 2, "<Nil>", {{"status", "error"}});
  EXPECT_EQ((counters(2)[{"peer_rpc_errors", nil}]), 1u);

  // A service nobody registered: one counter whatever names the caller sends.
  for (const char* name : {"MadeUp1", "MadeUp2"}) {
    auto made_up = drive(io, rpc_client_call(nodes[1].manager->stub(2, name), {}, 0, name, "m", {}));
    ASSERT_TRUE(made_up && !*made_up);
  }
  node::LabelSet unknown = {{"network_name", "<unknown>"}, {"src_peer_id", "1"}, {"dst_peer_id", "2"},
                            {"service_name", "<unknown>"}, {"method_name", "<Nil>"}, {"status", "error"}};
  std::sort(unknown.begin(), unknown.end());
  EXPECT_EQ((counters(2)[{"peer_rpc_errors", unknown}]), 2u);
  for (auto& [key, value] : counters(2))
    for (auto& [k, v] : key.second) EXPECT_FALSE(v.starts_with("MadeUp")) << key.first;

  BaseController ctrl;
  ctrl.timeout_ms = 10;
  auto slot = std::make_shared<std::optional<RpcResult<tpb::EchoResponse>>>();
  start(io, client(1, 2).call<Svc::Echo>(ctrl, {.payload = {}, .delay_ms = 10000, .tag = 1}), slot);
  settle(io);
  clock->advance(10ms);
  settle(io);
  ASSERT_TRUE(*slot && !**slot);
  std::uint64_t echo_counters = 0;
  for (auto& [key, value] : counters(1))
    if (key.second == labels(1, 2, "echo")) echo_counters += key.first == "peer_rpc_client_tx" ? value : 100;
  EXPECT_EQ(echo_counters, 1u);
}

TEST_F(RpcCallTest, RawInputAndRawOutput) {
  add_node(1);
  add_node(2);
  BaseController ctrl;
  ctrl.set_raw_input(tpb::EchoRequest{.payload = {9}, .delay_ms = 0, .tag = 1000}.encode_to_vec());
  auto r = drive(io, client(1, 2).call<Svc::Echo>(ctrl, {}));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->tag, 4242u);  // the handler's raw output replaced its response
  EXPECT_EQ(ctrl.raw_output(), (tpb::EchoResponse{.payload = {}, .tag = 4242}.encode_to_vec()));
}

TEST_F(RpcCallTest, MetadataTooLargeFailsAtOnceWithoutSending) {
  add_node(1);
  add_node(2);
  auto r = drive(io, rpc_client_call(nodes[1].manager->stub(2, std::string(1300, 'n')), {}, 1, "PunchLike", "m", {}));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().to_string(), "Execution error: rpc metadata exceeds udp payload budget");
  EXPECT_EQ(sent_by(1), 0u);
  EXPECT_EQ(nodes[1].manager->rpc_client().inflight_count(), 0u);
}

// A request piece for node 2's PunchLike.SelectPunchListener from `from_peer`.
RpcPacket request_piece(std::uint32_t from_peer, bool with_descriptor = true, std::uint32_t total = 1) {
  pb::common::RpcRequest frame;
  frame.request = tpb::SelectPunchListenerRequest{.force_new = true, .prefer_port_mapping = false}.encode_to_vec();
  frame.timeout_ms = 1000;
  RpcPacket p;
  p.from_peer = from_peer;
  p.to_peer = 2;
  p.transaction_id = 5;
  p.is_request = true;
  p.total_pieces = total;
  p.body = frame.encode_to_vec();
  if (with_descriptor) p.descriptor = pb::common::RpcDescriptor{"net", "PunchLike", "PunchLike", 1};
  return p;
}

TEST_F(RpcCallTest, PiecesAreTakenOnlyFromTheirAuthenticatedSender) {
  add_node(2);
  struct Case {
    const char* name;
    RpcPacket piece;
    std::uint32_t hdr_from, hdr_to;
    bool answered;
  };
  const Case cases[] = {
      {"genuine", request_piece(1), 1, 2, true},
      {"spoofed sender", request_piece(1), 3, 2, false},
      {"not for this node", request_piece(1), 1, 9, false},
      {"lone piece without descriptor", request_piece(1, false, 0), 1, 2, false},
  };
  for (const auto& c : cases) {
    net->sent.clear();
    ASSERT_TRUE(net->inbox[2]->try_send(wrap(c.piece, c.hdr_from, c.hdr_to, true)));
    settle(io);
    EXPECT_EQ(sent_by(2) > 0, c.answered) << c.name;
  }
  const auto& drops = nodes[2].manager->rpc_server().shared()->drops;
  EXPECT_EQ(drops.unauthenticated.load(), 1u);
  EXPECT_EQ(drops.unexpected.load(), 1u);
  EXPECT_EQ(nodes[2].manager->misaddressed_drops(), 1u);
}

// Records at warn level or above that the RPC loggers write while it lives.
class LoudLines {
 public:
  explicit LoudLines(std::vector<std::string> targets = {"tessarin::proto::rpc_impl::server",
                                                         "tessarin::proto::rpc_impl::client",
                                                         "tessarin::proto::rpc_impl::packet",
                                                         "tessarin::proto::rpc_impl::bidirect"})
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    sink_->set_level(spdlog::level::warn);
    for (const auto& t : targets) loggers_.push_back(tessarin::log::get(t));
    for (auto& l : loggers_) l->sinks().push_back(sink_);
  }
  ~LoudLines() {
    for (auto& l : loggers_) std::erase(l->sinks(), sink_);
  }
  std::size_t count() const { return sink_->last_raw().size(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

// Hostile pieces cost a counter each, by reason, and no log line above trace.
TEST_F(RpcCallTest, HostilePiecesAreCountedNotLogged) {
  add_node(2);
  LoudLines loud;
  auto raw = [](Bytes payload, tunnel::PacketType type) {
    auto pkt = tunnel::ZCPacket::new_with_payload(payload);
    pkt.fill_peer_manager_hdr(1, 2, type);
    return pkt;
  };
  RpcPacket refused = request_piece(1, true, 2);
  refused.piece_idx = 5;
  RpcPacket stray_answer = request_piece(1);
  stray_answer.is_request = false;
  struct Case {
    const char* name;
    tunnel::ZCPacket pkt;
    DropReason reason;
    bool at_server;
  };
  Case cases[] = {
      {"not a piece", raw(Bytes(40, 0xff), tunnel::PacketType::RpcReq), DropReason::Malformed, true},
      {"refused by the merger", wrap(refused, 1, 2, true), DropReason::Malformed, true},
      {"answer nobody waits for", wrap(stray_answer, 1, 2, false), DropReason::Unexpected, false},
  };
  for (auto& c : cases) {
    auto& drops = c.at_server ? nodes[2].manager->rpc_server().shared()->drops
                              : nodes[2].manager->rpc_client().shared()->drops;
    const auto before = drops.get(c.reason);
    ASSERT_TRUE(net->inbox[2]->try_send(std::move(c.pkt)));
    settle(io);
    EXPECT_EQ(drops.get(c.reason), before + 1) << c.name;
  }
  EXPECT_EQ(loud.count(), 0u);
}

// A peer that left stays the destination of periodic calls: its failure is
// logged once, not per call, until a send to it works again.
TEST_F(RpcCallTest, UnreachablePeerIsLoggedOnceNotPerCall) {
  add_node(1);
  LoudLines loud({"tessarin::peers::peer_rpc"});
  auto call_and_time_out = [&] {
    BaseController ctrl;
    ctrl.timeout_ms = 100;
    auto slot = std::make_shared<std::optional<RpcResult<tpb::EchoResponse>>>();
    start(io, client(1, 2).call<Svc::Echo>(ctrl, {.payload = {}, .delay_ms = 0, .tag = 1}), slot);
    settle(io);
    clock->advance(100ms);
    settle(io);
    ASSERT_TRUE(*slot);
    EXPECT_FALSE(**slot);
  };
  for (int i = 0; i < 3; ++i) call_and_time_out();
  EXPECT_EQ(loud.count(), 1u);

  add_node(2);
  ASSERT_TRUE(*drive(io, client(1, 2).call<Svc::Echo>({}, {.payload = {}, .delay_ms = 0, .tag = 2})));
  net->inbox[2]->close();
  net->inbox.erase(2);
  nodes.erase(2);
  settle(io);
  for (int i = 0; i < 3; ++i) call_and_time_out();
  EXPECT_EQ(loud.count(), 2u);  // reachable in between: its next failure is news
}

TEST_F(RpcCallTest, HandlersAreCappedPerPeerAndInTotal) {
  struct Case {
    const char* name;
    std::size_t per_peer, total;
    std::uint32_t caller, callee;
  };
  for (const Case c : {Case{"per peer", 1, 1024, 1, 2}, Case{"in total", 64, 1, 3, 4}}) {
    add_node(c.caller);
    RpcServerOptions server;
    server.max_handlers_per_peer = c.per_peer;
    server.max_handlers_total = c.total;
    add_node(c.callee, server);
    auto a = std::make_shared<std::optional<RpcResult<tpb::EchoResponse>>>();
    auto b = std::make_shared<std::optional<RpcResult<tpb::EchoResponse>>>();
    BaseController ctrl;
    ctrl.timeout_ms = 2000;
    start(io, client(c.caller, c.callee).call<Svc::Echo>(ctrl, {.payload = {}, .delay_ms = 1000, .tag = 1}), a);
    start(io, client(c.caller, c.callee).call<Svc::Echo>(ctrl, {.payload = {}, .delay_ms = 1000, .tag = 2}), b);
    settle(io);
    EXPECT_EQ(nodes[c.callee].manager->rpc_server().shared()->drops.overloaded.load(), 1u) << c.name;
    clock->advance(1000ms);
    settle(io);
    ASSERT_TRUE(*a && **a) << c.name;
    clock->advance(1000ms);
    settle(io);
    ASSERT_TRUE(*b) << c.name;
    EXPECT_EQ((*b)->error().kind(), RpcError::Kind::Timeout) << c.name;
    EXPECT_EQ(nodes[c.callee].manager->rpc_server().shared()->handlers->used(), 0u) << c.name;
  }
}

// Answer pieces are charged in full, descriptors included, against the
// client's cap; what a call buffered is released when it ends.
TEST_F(RpcCallTest, ClientChargesAnswerPiecesAgainstItsCap) {
  RpcClientOptions opts;
  opts.max_buffered_bytes = 16 * 1024;
  add_node(1, {}, opts);
  add_node(2);
  BaseController ctrl;
  ctrl.timeout_ms = 100;
  auto slot = std::make_shared<std::optional<RpcResult<tpb::EchoResponse>>>();
  start(io, client(1, 2).call<Svc::Echo>(ctrl, {.payload = {}, .delay_ms = 10000, .tag = 1}), slot);
  settle(io);
  const auto req = first_request_pieces(1).at(0);
  auto& shared = *nodes[1].manager->rpc_client().shared();
  for (std::uint32_t i = 0; i < 20; ++i) {
    RpcPacket answer;
    answer.from_peer = 2;
    answer.to_peer = 1;
    answer.transaction_id = req.transaction_id;
    answer.total_pieces = 100;
    answer.piece_idx = i;
    answer.descriptor.emplace().service_name = std::string(1900, 's');
    ASSERT_TRUE(net->inbox[1]->try_send(wrap(answer, 2, 1, false)));
  }
  settle(io);
  const auto overloaded = shared.drops.overloaded.load();
  EXPECT_GT(overloaded, 0u);
  EXPECT_LT(overloaded, 20u);
  {
    std::lock_guard lock(shared.inflight_mu);
    EXPECT_GT(shared.buffered_bytes, (20 - overloaded) * 1900);
    EXPECT_LE(shared.buffered_bytes, opts.max_buffered_bytes);
  }
  clock->advance(100ms);
  settle(io);
  ASSERT_TRUE(*slot);
  EXPECT_EQ((*slot)->error().kind(), RpcError::Kind::Timeout);
  {
    std::lock_guard lock(shared.inflight_mu);
    EXPECT_EQ(shared.buffered_bytes, 0u);
  }
  auto ok = drive(io, client(1, 2).call<Svc::Echo>({}, {.payload = Bytes(3000, 1), .delay_ms = 0, .tag = 3}));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->tag, 3u);
}

TEST_F(RpcCallTest, AnswerFromAnotherPeerDoesNotEndTheCall) {
  add_node(1);
  add_node(2);
  BaseController ctrl;
  ctrl.timeout_ms = 100;
  auto slot = std::make_shared<std::optional<RpcResult<tpb::EchoResponse>>>();
  start(io, client(1, 2).call<Svc::Echo>(ctrl, {.payload = {}, .delay_ms = 10000, .tag = 1}), slot);
  settle(io);
  auto req = first_request_pieces(1).at(0);
  RpcPacket answer;
  answer.from_peer = 3;  // not the callee
  answer.to_peer = 1;
  answer.transaction_id = req.transaction_id;
  answer.total_pieces = 1;
  answer.descriptor = req.descriptor;
  answer.body = pb::common::RpcResponse{}.encode_to_vec();
  ASSERT_TRUE(net->inbox[1]->try_send(wrap(answer, 3, 1, false)));
  settle(io);
  EXPECT_FALSE(*slot);
  clock->advance(100ms);
  settle(io);
  EXPECT_EQ((*slot)->error().kind(), RpcError::Kind::Timeout);
}

// A manager that goes away (a hosted network's last member left, the node
// stops) ends its transport's tasks: the normal end, not an error.
TEST_F(RpcCallTest, DroppingAManagerLogsNoErrors) {
  tessarin::test::ErrorCapture errors({"tessarin::proto::rpc_impl::bidirect", "tessarin::peers::peer_rpc"});
  add_node(1);
  add_node(2);
  auto echo = drive(io, client(1, 2).call<Svc::Echo>({}, {.payload = {1, 2, 3}, .delay_ms = 0, .tag = 7}));
  ASSERT_TRUE(echo && *echo);
  nodes.erase(2);
  settle(io);
  nodes.erase(1);
  settle(io);
  EXPECT_EQ(errors.lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessarin::rpc::test
