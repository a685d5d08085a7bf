#include "connector/udp_hole_punch/io.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/notifier.h"
#include "async/task_set.h"
#include "connector/factory.h"
#include "nat/collector.h"
#include "proto/convert.h"
#include "rpc/stub.h"
#include "base/log.h"

TESSARIN_LOGGER("tessarin::connector::udp_hole_punch::common")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector::punch {

namespace ip = asio::ip;

std::optional<Budget::Share> Budget::take(const std::shared_ptr<Budget>& b, size_t n) {
  auto share = b->b_.take(std::nullopt, n);
  if (!share) return std::nullopt;
  return std::move(*share);
}

std::optional<PeerJobs::Guard> PeerJobs::try_begin(uint32_t peer) {
  auto job = jobs_.take(peer);
  if (!job) return std::nullopt;
  return std::move(*job);
}

asio::awaitable<std::vector<ip::address>> vouched_targets(const PunchEnv& env, uint32_t caller,
                                                          std::vector<ip::address> wanted) {
  std::vector<ip::address> vouched;
  if (env.vouched_addrs) {
    vouched = co_await env.vouched_addrs(caller, false);
    // A peer's address may have changed since it last reported: ask again
    // before refusing.
    const bool missing = std::any_of(wanted.begin(), wanted.end(), [&](const ip::address& a) {
      return node::is_punch_target_address(a) && std::find(vouched.begin(), vouched.end(), a) == vouched.end();
    });
    if (missing) vouched = co_await env.vouched_addrs(caller, true);
  }
  std::vector<ip::address> out;
  for (const auto& a : wanted) {
    if (auto refused = env.guard->check_target(a, vouched)) {
      logger().debug("punch target {} refused for peer {}: {}", a.to_string(), caller, node::to_string(*refused));
      continue;
    }
    out.push_back(a);
  }
  co_return out;
}

std::optional<std::string> admit_job(const PunchEnv& env, uint32_t caller, std::span<const node::PunchAim> toward) {
  // Only what this node saw the peer use counts as seen: an address the
  // peer merely reports (it may put anyone's on an interface) does not.
  const auto seen = env.host ? env.host->seen_addrs(caller) : std::vector<ip::address>{};
  uint64_t datagrams = 0;
  for (const auto& a : toward) datagrams += a.datagrams;
  if (auto refused = env.guard->admit(caller, datagrams, env.clock->now(), node::unseen_aims(toward, seen)))
    return std::string(node::to_string(*refused));
  return std::nullopt;
}

namespace {

// A peer's own report of its addresses, kept for a while so that a run of
// punch requests costs one question.
class ReportedAddrs {
 public:
  static constexpr std::chrono::seconds kKeep{60};
  static constexpr std::chrono::seconds kAskAgainAfter{5};
  static constexpr size_t kMaxPeers = 1024;
  std::optional<std::vector<ip::address>> get(uint32_t peer, async::TimePoint now, bool fresh) {
    std::lock_guard lk(mu_);
    auto it = m_.find(peer);
    if (it == m_.end() || now - it->second.first > (fresh ? kAskAgainAfter : kKeep)) return std::nullopt;
    return it->second.second;
  }
  void put(uint32_t peer, std::vector<ip::address> addrs, async::TimePoint now) {
    std::lock_guard lk(mu_);
    if (m_.size() >= kMaxPeers && !m_.contains(peer)) m_.clear();
    m_[peer] = {now, std::move(addrs)};
  }

 private:
  std::mutex mu_;
  std::map<uint32_t, std::pair<async::TimePoint, std::vector<ip::address>>> m_;
};

using DirectRpc = pb::peer_rpc::DirectConnectorRpc;

// Everything by value: the caller's closure may be gone before this ends.
asio::awaitable<std::vector<ip::address>> ask_vouched(std::shared_ptr<ConnectorPeerHost> host,
                                                      std::shared_ptr<const TimeSource> clock,
                                                      std::shared_ptr<ReportedAddrs> reported, std::string domain,
                                                      uint32_t peer, bool fresh) {
  if (!host) co_return std::vector<ip::address>{};
  auto out = host->seen_addrs(peer);
  auto mine = reported->get(peer, clock->now(), fresh);
  if (!mine) {
    mine.emplace();
    if (auto stub = host->rpc_stub(peer, domain)) {
      auto r = co_await rpc::ServiceClient<DirectRpc>(std::move(*stub))
                   .call<DirectRpc::GetIpList>(rpc::BaseController{}, {});
      if (r) {
        if (r->public_ipv4) mine->push_back(proto::ipv4_addr_from_pb(*r->public_ipv4));
        for (const auto& a : r->interface_ipv4s) mine->push_back(proto::ipv4_addr_from_pb(a));
        if (r->public_ipv6) mine->push_back(proto::ipv6_addr_from_pb(*r->public_ipv6));
        for (const auto& a : r->interface_ipv6s) mine->push_back(proto::ipv6_addr_from_pb(a));
        reported->put(peer, *mine, clock->now());
      } else {
        logger().debug("peer {} did not report its addresses: {}", peer, r.error().to_string());
      }
    }
  }
  out.insert(out.end(), mine->begin(), mine->end());
  co_return out;
}

}  // namespace

std::string PunchEnv::network_name() const { return ctx ? ctx->get_network_identity().network_name : std::string(); }

PunchEnv with_node_collector(PunchEnv env) {
  std::weak_ptr<node::GlobalCtx> weak = env.ctx;
  auto collector = [weak]() -> std::shared_ptr<nat::NatInfoCollector> {
    auto ctx = weak.lock();
    if (!ctx) return nullptr;
    return std::dynamic_pointer_cast<nat::NatInfoCollector>(ctx->get_stun_info_collector());
  };
  if (!env.stun_info) {
    env.stun_info = [weak] {
      auto ctx = weak.lock();
      auto c = ctx ? ctx->get_stun_info_collector() : nullptr;
      return c ? c->get_stun_info() : pb::common::StunInfo{};
    };
  }
  if (!env.udp_mapping_of_port) {
    env.udp_mapping_of_port = [collector](uint16_t port) -> asio::awaitable<Result<Endpoint>> {
      auto c = collector();
      if (!c) co_return make_error("no stun collector for udp port mapping");
      co_return co_await c->get_udp_port_mapping(port);
    };
  }
  if (!env.tcp_mapping) {
    env.tcp_mapping = [collector](uint16_t port) -> asio::awaitable<Result<Endpoint>> {
      auto c = collector();
      if (!c) co_return make_error("no stun collector for tcp port mapping");
      co_return co_await c->get_tcp_port_mapping(port);
    };
  }
  if (!env.vouched_addrs && env.host) {
    // The service that asks this lives in the host's own registry: a strong
    // reference here would keep the whole node alive.
    env.vouched_addrs = [host = std::weak_ptr<ConnectorPeerHost>(env.host), clock = env.clock,
                         reported = std::make_shared<ReportedAddrs>(),
                         domain = env.network_name()](uint32_t peer, bool fresh) {
      return ask_vouched(host.lock(), clock, reported, domain, peer, fresh);
    };
  }
  if (!env.send_datagram) {
    env.send_datagram = [](const UdpSocketPtr& s, const Endpoint& to, std::span<const uint8_t> d) {
      boost::system::error_code ec;
      s->send_to(asio::buffer(d.data(), d.size()), to, 0, ec);
    };
  }
  if (!env.public_addr) {
    auto budget = std::make_shared<nat::MappingBudget>();
    env.public_addr = [weak, collector, budget](Url url, UdpSocketPtr s) -> asio::awaitable<Result<nat::PublicAddr>> {
      auto ctx = weak.lock();
      auto c = collector();
      if (!ctx || !c) co_return make_error("no stun collector for udp port mapping");
      co_return co_await nat::resolve_udp_public_addr(ctx, *c, budget, url, std::move(s));
    };
  }
  return env;
}

Result<UdpSocketPtr> bind_udp_v4(asio::any_io_executor ex, uint16_t port) {
  auto s = std::make_shared<ip::udp::socket>(ex);
  boost::system::error_code ec;
  s->open(ip::udp::v4(), ec);
  if (!ec) s->bind({ip::address_v4::any(), port}, ec);
  if (!ec) s->non_blocking(true, ec);
  if (ec) return make_error(ec.message());
  return s;
}

namespace {

using Caughts = Guarded<std::vector<CatchResult>>;

// Reads one socket until a datagram of the attempt arrives on it.
asio::awaitable<void> read_until_caught(std::shared_ptr<Guarded<CatchLoop>> loop, UdpSocketPtr sock, size_t idx,
                                        std::shared_ptr<Caughts> caught, std::shared_ptr<async::Notifier> wake) {
  // Room for more than a punch datagram, so a longer one shows its size.
  std::array<uint8_t, 64> buf{};
  Endpoint from;
  for (;;) {
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      logger().debug("udp socket recv loop end e={}", ec.message());
      co_return;
    }
    logger().debug("got raw packet len={} addr={}:{}", n, from.address().to_string(), from.port());
    auto c = loop->with([&](CatchLoop& l) { return l.on_datagram(idx, std::span<const uint8_t>(buf.data(), n), from); });
    if (!c) continue;
    logger().info("got hole punching packet with intreast tid addr={}:{}", from.address().to_string(), from.port());
    caught->with([&](std::vector<CatchResult>& v) { v.push_back({c->socket, c->from}); });
    wake->notify_one();
    co_return;
  }
}

}  // namespace

asio::awaitable<std::optional<CatchResult>> drive_catch(const PunchEnv& env, std::shared_ptr<Guarded<CatchLoop>> loop,
                                                        std::vector<UdpSocketPtr> sockets, PunchPacket packet,
                                                        std::function<bool()> remote_done) {
  const auto& clock = env.clock;
  // The readers share this task's strand: a socket is never used from two
  // threads at once.
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<async::Notifier>();
  auto caught = std::make_shared<Caughts>();
  async::TaskSet readers(ex);
  for (size_t i = 0; i < sockets.size(); ++i) {
    readers.spawn(read_until_caught(loop, sockets[i], i, caught, wake), "udp array socket recv loop");
  }
  for (;;) {
    const auto now = clock->now();
    if (remote_done && remote_done()) loop->with([&](CatchLoop& l) { l.remote_done(now); });
    auto got = caught->load();
    if (!got.empty()) {
      // The newest catch is taken; the others watch again.
      const auto answer = loop->with([&](CatchLoop& l) {
        for (size_t i = 0; i + 1 < got.size(); ++i) l.release(got[i].socket);
        return l.answer(got.back().socket);
      });
      for (const auto& s : answer) env.send_datagram(sockets[s.socket], s.to, packet);
      co_return got.back();
    }
    if (loop->with([&](const CatchLoop& l) { return l.expired(now); })) co_return std::nullopt;
    const auto sends = loop->with([&](CatchLoop& l) { return l.poll(now); });
    if (!sends.empty()) logger().debug("sending hole punching packet addr={}:{}", sends[0].to.address().to_string(), sends[0].to.port());
    for (const auto& s : sends) env.send_datagram(sockets[s.socket], s.to, packet);
    const auto deadline = loop->with([](const CatchLoop& l) { return l.next_deadline(); });
    (void)co_await async::notified_any(*clock, deadline, {wake.get()});
  }
}

asio::awaitable<Result<tunnel::TunnelPtr>> try_connect_punched_socket(const PunchEnv& env, UdpSocketPtr socket,
                                                                     Endpoint remote) {
  auto ex = co_await asio::this_coro::executor;
  {
    ip::udp::socket probe(ex);
    boost::system::error_code ec;
    probe.open(remote.address().is_v4() ? ip::udp::v4() : ip::udp::v6(), ec);
    if (!ec) probe.connect(remote, ec);
    if (ec) co_return make_error(ec.message());
    const auto local = probe.local_endpoint(ec);
    if (!ec && env.ctx) {
      const auto a = local.address();
      if (a.is_v4()) {
        if (auto mine = env.ctx->get_ipv4(); mine && mine->address() == a.to_v4())
          co_return make_error("local address is virtual ipv4");
      } else if (is_own_virtual_ip(*env.ctx, a)) {
        co_return make_error("local address is tessarin-managed ipv6");
      }
    }
  }
  const std::string host = remote.address().is_v6() ? "[" + remote.address().to_string() + "]"
                                                      : remote.address().to_string();
  auto url = Url::parse(fmt::format("udp://{}:{}", host, remote.port()));
  if (!url) co_return std::unexpected(url.error());
  tunnel::UdpTunnelConnector connector(ex, *url, env.clock);
  auto t = co_await connector.try_connect_with_socket(std::move(socket), tunnel::SocketAddr::from(remote));
  if (!t) co_return make_error(t.error().to_string());
  co_return std::move(*t);
}

}  // namespace tessarin::connector::punch
