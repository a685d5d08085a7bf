// A node context on a fake clock, a peer host double that records what the
// connectors hand it, and a loopback TCP acceptor to dial.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/uuid/uuid.hpp>

#include "async/notifier.h"
#include "connector/env.h"
#include "connector/peer_host.h"
#include "node/ctx_fixture.h"
#include "rpc/util.h"
#include "support/co_run.h"

namespace tessarin::connector::testing {

namespace asio = boost::asio;

class FakeHost final : public ConnectorPeerHost {
 public:
  uint32_t my_id = 1;
  // Peer id the handshake reports; an error when unset.
  std::optional<uint32_t> answer_peer = 7;
  // While set, handshakes wait for it.
  std::shared_ptr<async::Notifier> hold;
  std::vector<std::optional<tunnel::TunnelInfo>> handshakes;
  std::vector<std::optional<uint32_t>> expected_ids;
  std::set<std::string> alive_urls;
  std::set<uint32_t> direct;
  std::vector<std::pair<uint32_t, peers::ConnId>> closed;
  // Live connections this node dialled whose transport is stuck, by URL;
  // those reset, and what the host was asked, in order ("admitted",
  // "reset").
  std::map<std::string, std::vector<std::pair<uint32_t, peers::ConnId>>> stuck;
  std::vector<std::pair<uint32_t, peers::ConnId>> resets;
  std::vector<std::string> calls;
  std::vector<peers::RouteEntry> routes;
  std::map<uint32_t, async::TimePoint> demand;
  std::map<uint32_t, uint32_t> record_versions;
  std::function<std::optional<rpc::RpcClientStub>(uint32_t)> stub;
  std::vector<tunnel::TunnelPtr> kept;  // tunnels stay open for the test
  std::map<uint32_t, std::vector<asio::ip::address>> seen;  // each peer's connection addresses
  // A successful handshake makes the peer directly connected.
  bool mark_direct = false;

  uint32_t my_peer_id() const override { return my_id; }
  asio::awaitable<peers::CoreResult<std::pair<uint32_t, peers::ConnId>>> add_client_tunnel(
      tunnel::TunnelPtr t, std::optional<uint32_t> expected, bool) override {
    handshakes.push_back(t->info());
    expected_ids.push_back(expected);
    if (hold) co_await hold->notified();
    if (!answer_peer) co_return peers::core_error(peers::CoreError::wait_resp("handshake refused"));
    kept.push_back(std::move(t));
    if (mark_direct) direct.insert(*answer_peer);
    calls.push_back("admitted");
    co_return std::pair<uint32_t, peers::ConnId>{*answer_peer, peers::ConnId{{1}}};
  }
  std::vector<peers::StuckClientConn> stuck_client_conns() const override {
    std::vector<peers::StuckClientConn> out;
    for (const auto& [url, conns] : stuck)
      for (const auto& [peer, conn] : conns) out.push_back({*Url::parse(url), peer, conn});
    return out;
  }
  asio::awaitable<peers::CoreResult<void>> reset_peer_conn(uint32_t peer, peers::ConnId conn) override {
    resets.emplace_back(peer, conn);
    calls.push_back("reset");
    co_return peers::CoreResult<void>{};
  }
  bool is_client_url_alive(const Url& url) const override { return alive_urls.contains(url.str()); }
  bool has_direct_conn(uint32_t peer) const override { return direct.contains(peer); }
  asio::awaitable<peers::CoreResult<void>> close_peer_conn(uint32_t peer, peers::ConnId conn) override {
    closed.emplace_back(peer, conn);
    co_return peers::CoreResult<void>{};
  }
  std::vector<peers::RouteEntry> list_routes() const override { return routes; }
  std::optional<async::TimePoint> p2p_demand(uint32_t peer) const override {
    auto it = demand.find(peer);
    return it == demand.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<rpc::RpcClientStub> rpc_stub(uint32_t peer, const std::string&) override {
    return stub ? stub(peer) : std::nullopt;
  }
  std::vector<asio::ip::address> seen_addrs(uint32_t peer) const override {
    auto it = seen.find(peer);
    return it == seen.end() ? std::vector<asio::ip::address>{} : it->second;
  }
  std::optional<uint32_t> peer_info_version(uint32_t peer) const override {
    auto it = record_versions.find(peer);
    return it == record_versions.end() ? std::nullopt : std::optional(it->second);
  }
};

// Accepts TCP connections on 127.0.0.1 and keeps them open.
class TcpSink {
 public:
  explicit TcpSink(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) { accept(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  size_t accepted() const { return conns_.size(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      conns_.push_back(std::move(s));
      accept();
    });
  }
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> conns_;
};

class ConnectorFixture : public node::testing::CtxFixture {
 protected:
  void TearDown() override {
    if (ctx) ctx->stop();
    rpc::test::settle(io);
  }
  // An environment that never asks the OS resolver or the real network.
  ConnectorEnv env_for(std::shared_ptr<tunnel::HostResolver> names = nullptr) {
    ConnectorEnv env;
    env.global_ctx = ctx;
    env.resolvers.system_dns_first = false;
    env.resolvers.system = nullptr;
    env.resolvers.global = std::move(names);
    return env;
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return tessarin::test::run_until_done(io, std::move(op));
  }

  std::shared_ptr<node::GlobalCtx> ctx = make_ctx("[network_identity]\nnetwork_name = \"garage\"\n");
};

// Fixed answers for host names.
class FakeNames final : public tunnel::HostResolver {
 public:
  std::map<std::string, std::vector<asio::ip::address>> names;
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookup(std::string host, uint16_t) override {
    auto it = names.find(host);
    if (it == names.end()) co_return make_error("no such host: " + host);
    co_return it->second;
  }
};

}  // namespace tessarin::connector::testing
