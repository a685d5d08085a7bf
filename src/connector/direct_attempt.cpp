// One announced address of one peer (try_connect_to_ip) and the RPC calls
// the direct connector makes.
#include <random>

#include "async/timeout.h"
#include "base/ip_address.h"
#include "base/log.h"
#include "connector/direct.h"
#include "base/random.h"
#include "nat/collector.h"
#include "proto/convert.h"
#include "rpc/stub.h"
#include "tunnel/udp_tunnel.h"

TESSARIN_LOGGER("tessarin::connector::direct")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::connector {
namespace asio = boost::asio;
namespace ip = asio::ip;

bool punches_first(const ip::address_v4& a) {
  const auto u = a.to_uint();
  if (u == 0 || u == 0xffffffffu) return false;
  const auto b0 = u >> 24;
  if (b0 == 10 || b0 == 127) return false;
  if ((u >> 20) == ((172u << 4) | 1)) return false;  // 172.16.0.0/12
  if ((u >> 16) == ((192u << 8) | 168)) return false;
  return !is_link_local_v4(a);
}
using DirectRpc = pb::peer_rpc::DirectConnectorRpc;
using PeerAndConn = std::pair<uint32_t, peers::ConnId>;

namespace {

constexpr std::chrono::milliseconds kAttemptPauses[] = {std::chrono::milliseconds(1000),
                                                        std::chrono::milliseconds(2000),
                                                        std::chrono::milliseconds(4000)};

std::string network_name(const DirectConnectorManagerData& data) {
  return data.env.global_ctx ? data.env.global_ctx->get_network_identity().network_name : "";
}

asio::awaitable<Result<ip::udp::endpoint>> port_mapping(DirectConnectorManagerData& data, UdpSocketPtr sock) {
  if (data.udp_port_mapping) co_return co_await data.udp_port_mapping(std::move(sock));
  auto collector = data.env.global_ctx ? data.env.global_ctx->get_stun_info_collector() : nullptr;
  auto* nat = dynamic_cast<nat::NatInfoCollector*>(collector.get());
  if (!nat) co_return make_error("no stun collector for udp port mapping");
  co_return co_await nat->get_udp_port_mapping_with_socket(std::move(sock));
}

Result<UdpSocketPtr> bind_udp(asio::any_io_executor ex, bool v6) {
  auto sock = std::make_shared<ip::udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(v6 ? ip::udp::v6() : ip::udp::v4(), ec);
  if (!ec) sock->bind({v6 ? ip::address(ip::address_v6::any()) : ip::address(ip::address_v4::any()), 0}, ec);
  if (ec) return make_error(ec.message());
  return sock;
}

// Dials the UDP listener from the punch socket and hands the tunnel over.
asio::awaitable<CoreResult<PeerAndConn>> connect_from_socket(DirectConnectorManagerData& data, uint32_t dst,
                                                             const Url& url, UdpSocketPtr sock, tunnel::IpVersion v) {
  auto ex = co_await asio::this_coro::executor;
  tunnel::UdpTunnelConnector connector(ex, url, data.clock);
  auto addr = co_await tunnel::resolve_url_socket_addrs(url, v, data.env.resolvers);
  if (!addr) co_return peers::core_error(CoreError::tunnel(addr.error().to_string()));
  auto t = co_await connector.try_connect_with_socket(std::move(sock), *addr);
  if (!t) co_return peers::core_error(CoreError::tunnel(t.error().to_string()));
  co_return co_await data.host->add_client_tunnel(std::move(*t), dst, true);
}

asio::awaitable<CoreResult<PeerAndConn>> punch_v4(DirectConnectorManagerData& data, uint32_t dst, const Url& url) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = bind_udp(ex, false);
  if (!sock) co_return peers::core_error(CoreError::anyhow("failed to bind local socket for " + url.str()));
  auto mapped = co_await port_mapping(data, *sock);
  if (!mapped)
    co_return peers::core_error(CoreError::anyhow(fmt::format("failed to get udp port mapping for {}: {}", url.str(),
                                                              mapped.error().full_text())));
  (void)co_await remote_send_udp_hole_punch_packet(data, dst, url, *mapped);
  co_return co_await connect_from_socket(data, dst, url, *sock, tunnel::IpVersion::V4);
}

asio::awaitable<CoreResult<PeerAndConn>> punch_v6(DirectConnectorManagerData& data, uint32_t dst, const Url& url) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = bind_udp(ex, true);
  if (!sock) co_return peers::core_error(CoreError::anyhow("failed to bind local socket for " + url.str()));
  std::optional<ip::address_v6> mine;
  if (auto collector = data.env.global_ctx ? data.env.global_ctx->get_stun_info_collector() : nullptr) {
    for (const auto& text : collector->get_stun_info().public_ip) {
      boost::system::error_code ec;
      auto a = ip::make_address_v6(text, ec);
      if (!ec && !is_own_virtual_ip(*data.env.global_ctx, a)) {
        mine = a;
        break;
      }
    }
  }
  if (!mine) {
    logger().debug("skip remote IPv6 hole-punch packet; no non-Tessarin public IPv6 in STUN info remote_url={}",
                   url.str());
  } else {
    boost::system::error_code ec;
    const auto local = (*sock)->local_endpoint(ec);
    if (ec) co_return peers::core_error({CoreErrorKind::IOError, ec.message()});
    (void)co_await remote_send_udp_hole_punch_packet(data, dst, url, {*mine, local.port()});
  }
  co_return co_await connect_from_socket(data, dst, url, *sock, tunnel::IpVersion::V6);
}

asio::awaitable<CoreResult<PeerAndConn>> plain_connect(DirectConnectorManagerData& data, uint32_t dst,
                                                       ConnectorPtr connector) {
  auto t = co_await connector->connect();
  if (!t) co_return peers::core_error(CoreError::tunnel(t.error().to_string()));
  co_return co_await data.host->add_client_tunnel(std::move(*t), dst, true);
}

asio::awaitable<CoreResult<void>> one_attempt(DirectConnectorManagerData& data, uint32_t dst, const std::string& addr) {
  auto connector = co_await create_connector_by_url(addr, data.env, tunnel::IpVersion::Both);
  if (!connector) co_return std::unexpected(std::move(connector.error()));
  const Url url = (*connector)->remote_url();
  std::optional<CoreResult<PeerAndConn>> got;
  if (url.scheme() == "udp" && url.host_kind() != HostKind::Ipv6) {
    if (auto v4 = url.ipv4(); v4 && punches_first(*v4)) {
      auto r = co_await punch_v4(data, dst, url);
      if (r) got = std::move(r);
      else logger().debug("udp public ipv4 listener punch failed, falling back to direct connect err={} remote_url={}",
                          r.error().to_string(), url.str());
    }
  } else if (url.scheme() == "udp") {
    got = co_await punch_v6(data, dst, url);
    if (!*got) co_return std::unexpected(std::move(got->error()));
  }
  if (!got) {
    auto r = co_await async::with_timeout(*data.clock, plain_connect(data, dst, std::move(*connector)),
                                          kDirectConnectTimeout);
    if (!r) co_return peers::core_error(CoreError::timeout("connect to " + addr));
    got = std::move(*r);
  }
  if (!*got) co_return std::unexpected(std::move(got->error()));
  const auto [peer, conn] = **got;
  if (peer == dst) co_return CoreResult<void>{};
  logger().info("connect to ip succ: {}, but peer id mismatch, expect: {}, actual: {}", addr, dst, peer);
  auto closed = co_await data.host->close_peer_conn(peer, conn);
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  co_return peers::core_error({CoreErrorKind::InvalidUrl, addr});
}

}  // namespace

asio::awaitable<rpc::RpcResult<pb::peer_rpc::GetIpListResponse>> rpc_get_ip_list(DirectConnectorManagerData& data,
                                                                                uint32_t dst) {
  auto stub = data.host->rpc_stub(dst, network_name(data));
  if (!stub) co_return rpc::rpc_error(rpc::RpcError::Shutdown{});
  rpc::ServiceClient<DirectRpc> client(std::move(*stub));
  co_return co_await client.call<DirectRpc::GetIpList>(rpc::BaseController{}, {});
}

asio::awaitable<CoreResult<void>> remote_send_udp_hole_punch_packet(DirectConnectorManagerData& data, uint32_t dst,
                                                                   const Url& listener, ip::udp::endpoint target) {
  if (listener.scheme() != "udp")
    co_return peers::core_error(CoreError::anyhow("udp hole punch packet only applies to udp listener: " + listener.str()));
  const auto port = listener.port() ? listener.port() : tunnel_default_port(listener);
  if (!port) co_return peers::core_error(CoreError::anyhow("failed to parse port from remote url: " + listener.str()));
  auto stub = data.host->rpc_stub(dst, network_name(data));
  rpc::RpcResult<pb::common::Void> r = rpc::rpc_error(rpc::RpcError::Shutdown{});
  if (stub) {
    pb::peer_rpc::SendUdpHolePunchPacketRequest req;
    req.connector_addr = proto::socket_addr_to_pb(target);
    req.listener_port = *port;
    r = co_await rpc::ServiceClient<DirectRpc>(std::move(*stub))
            .call<DirectRpc::SendUdpHolePunchPacket>(rpc::BaseController{}, std::move(req));
  }
  if (!r)
    co_return peers::core_error(CoreError::anyhow(
        fmt::format("do rpc, send udp hole punch packet to peer {}: {}", dst, r.error().to_string())));
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<void>> try_connect_to_ip(std::shared_ptr<DirectConnectorManagerData> data, uint32_t dst,
                                                   std::string addr) {
  logger().debug("try_connect_to_ip start dst_peer_id={} addr={}", dst, addr);
  const auto key = std::make_pair(dst, addr);
  data->addr_blacklist.purge(data->clock->now());
  if (data->addr_blacklist.contains(key, data->clock->now()))
    co_return peers::core_error({CoreErrorKind::UrlInBlacklist, ""});
  for (int c = 0;; ++c) {
    if (data->host->has_direct_conn(dst)) co_return CoreResult<void>{};
    logger().debug("try_connect_to_ip start one round dst_peer_id={} addr={}", dst, addr);
    auto r = co_await one_attempt(*data, dst, addr);
    logger().debug("try_connect_to_ip return ret={} dst_peer_id={} addr={}",
                   r ? "Ok(())" : "Err(" + r.error().to_string() + ")", dst, addr);
    if (r || data->host->has_direct_conn(dst)) co_return CoreResult<void>{};
    if (c + 1 >= kMaxAddrAttempts) {
      data->addr_blacklist.insert(key, data->clock->now() + kAddrBlacklistTime);
      co_return r;
    }
    const auto base = kAttemptPauses[c].count();
    const auto jitter = std::uniform_int_distribution<long long>(-base / 2, base / 2 - 1)(thread_rng());
    co_await data->clock->sleep_for(std::chrono::milliseconds(base + jitter));
  }
}

}  // namespace tessarin::connector
