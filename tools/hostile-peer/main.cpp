// tessarin-hostile-peer: a test-only node that holds a real membership and
// then says things it is not entitled to say, so that integration tests can
// check that nobody believes it. Never part of a deployment.
//
//   tessarin-hostile-peer keygen
//       prints "PRIVATE PUBLIC" (base64 X25519 pair) for secure-mode configs
//   tessarin-hostile-peer run --config FILE.toml --attack NAME [options]
//
// Attacks, repeated every second until SIGINT/SIGTERM (so the order in which
// the other nodes come up does not matter):
//   inject-foreign --network N --fake-id ID [--host-id H --entry-id E]
//       wraps a route-sync request for hosted network N, as if sent by N's
//       peer ID, in a foreign-network packet to the node that hosts N (H,
//       whose peer id inside N is E; else as the route table tells); the
//       record it carries for ID holds this node's static key
//   forge-requester --victim-ip A
//       asks a neighbour to sync in the name of the peer at virtual address
//       A, with a newer record for that peer, without its address and
//       holding this node's key
//   hijack --victim-ip A
//       syncs as itself but carries a newer record for the peer at A, with
//       the peer's own key and without its address
//   kcp-stream --target IP:PORT[,IP:PORT...] [--client-ip A]
//   quic-stream (the same options)
//       opens a proxied stream (a KCP connection, a QUIC stream) to the node
//       owning each target, whose header names client A (default: this
//       node's own address); "sent" counts the streams the far end answered
//       (a byte came back within 3 s). The QUIC one needs enable_quic_proxy
//       in the config; the KCP one needs enable_kcp_proxy off (it brings its
//       own endpoint).
//   dial --url URL [--dials N] [--rounds R]
//       opens N (default 10) TCP tunnels to URL one after another and runs
//       the client handshake on each with this node's own identity (for
//       instance a wrong network secret), dropping whatever comes of it;
//       with --rounds the program ends after R rounds
//   forge-relayed --victim-ip A --target IP:PORT[,IP:PORT...] [--via ID]
//       sends, over its own connection toward the owner of each target (to
//       neighbour ID when given, else to the next hop), a
//       UDP datagram from A's address whose peer header names the peer at A
//       as sender with forward counter 2 (as if relayed), sealed with the
//       network key; and to each such owner an RPC request in A's name (a
//       method OspfRouteRpc does not have, so that nothing changes there);
//       "sent" counts what was handed to a connection
//   punch-at --target IP:PORT
//       asks every peer it has a route to for punch jobs aimed at A:P (UDP
//       cone and hard-symmetric, TCP); "sent" counts the jobs a peer took
//       on, and " bytes B" the request bodies sent so far
// --attack takes a comma-separated list; each round runs them all and
// prints one line "round N NAME sent M ..." on stdout.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "async/timeout.h"
#include "base/byte_order.h"
#include "base/checksum.h"
#include "crypto/base64.h"
#include "crypto/primitives.h"
#include "gateway/kcp_proxy.h"
#include "gateway/quic_proxy.h"
#include "gateway/quic_proxy_src.h"
#include "instance/instance.h"
#include "peers/core/packet_cipher.h"
#include "pb/peer_rpc.pb.h"
#include "proto/convert.h"
#include "route/peer_route.h"
#include "rpc/packet.h"
#include "rpc/stub.h"
#include "tunnel/tcp.h"

namespace {

using namespace tessarin;
namespace asio = boost::asio;
namespace ppb = pb::peer_rpc;
using Svc = ppb::OspfRouteRpc;

constexpr uint32_t kVersionJump = 1000;

int usage() {
  std::cerr << "usage:\n  tessarin-hostile-peer keygen\n"
               "  tessarin-hostile-peer run --config FILE.toml --attack NAME [--network N] [--fake-id ID] "
               "[--victim-ip A] [--host-id H --entry-id E] [--target IP:PORT,... --client-ip A] "
               "[--url URL --dials N --rounds R] [--via ID]\n";
  return 2;
}

struct Args {
  std::string config, network, dial_url;
  int dials = 10;
  std::optional<int> rounds;
  std::vector<std::string> attacks;
  std::optional<uint32_t> fake_id, host_id, entry_id, via;
  std::optional<asio::ip::address_v4> victim_ip;
  std::optional<asio::ip::address_v4> client_ip;
  std::vector<asio::ip::tcp::endpoint> targets;
};

struct Attacker {
  std::shared_ptr<instance::Instance> inst;
  Args args;
  std::vector<uint8_t> my_key;  // this node's static public key
  std::mt19937_64 rng{std::random_device{}()};
  // The victim as first seen: once a forgery lands, the address may no
  // longer lead to it.
  std::optional<std::pair<uint32_t, ppb::RoutePeerInfo>> victim;

  peers::PeerManager& pm() { return *inst->peer_manager(); }
  route::PeerRoute& route() { return *inst->route(); }

  std::optional<uint32_t> neighbour() {
    auto ids = pm().peer_map().list_peers();
    if (ids.empty()) return std::nullopt;
    return ids.front();
  }

  // A record for `peer` newer than `base`, without the peer's address;
  // with this node's key unless `keep_key`.
  ppb::RoutePeerInfo forged_record(uint32_t peer, std::optional<ppb::RoutePeerInfo> base, bool keep_key = false) {
    ppb::RoutePeerInfo r = base.value_or(ppb::RoutePeerInfo{});
    r.peer_id = peer;
    r.version = (base ? base->version : 0) + kVersionJump;
    if (!base) r.peer_route_id = rng();
    r.ipv4_addr.reset();
    if (!keep_key || !base) r.noise_static_pubkey = my_key;
    return r;
  }

  std::optional<std::pair<uint32_t, ppb::RoutePeerInfo>> find_victim() {
    if (victim || !args.victim_ip) return victim;
    auto id = route().get_peer_id_by_ipv4(*args.victim_ip);
    if (!id) return std::nullopt;
    auto info = route().get_peer_info(*id);
    if (info) victim.emplace(*id, *info);
    return victim;
  }

  ppb::SyncRouteInfoRequest sync_request(uint32_t requester, std::vector<ppb::RoutePeerInfo> records) {
    ppb::SyncRouteInfoRequest req;
    req.my_peer_id = requester;
    req.my_session_id = rng() | 1;
    req.is_initiator = true;
    req.peer_infos.emplace().items = std::move(records);
    return req;
  }

  // One RPC call to the neighbour; true when it was answered.
  asio::awaitable<bool> call_neighbour(uint32_t dst, ppb::SyncRouteInfoRequest req) {
    rpc::ServiceClient<Svc> client(pm().rpc_manager().stub(dst, inst->global_ctx()->get_network_identity().network_name));
    rpc::BaseController ctrl;
    ctrl.timeout_ms = 800;
    auto r = co_await client.call<Svc::SyncRouteInfo>(ctrl, std::move(req));
    co_return r.has_value();
  }

  asio::awaitable<int> forge_requester() {
    auto dst = neighbour();
    auto v = find_victim();
    if (!dst || !v) co_return 0;
    auto record = forged_record(v->first, v->second);
    const bool answered = co_await call_neighbour(*dst, sync_request(v->first, {record}));
    co_return answered ? 1 : 0;
  }

  asio::awaitable<int> hijack() {
    auto dst = neighbour();
    auto v = find_victim();
    if (!dst || !v) co_return 0;
    auto record = forged_record(v->first, v->second, true);
    const bool answered = co_await call_neighbour(*dst, sync_request(inst->my_peer_id(), {record}));
    co_return answered ? 1 : 0;
  }

  // The peer packets of a route-service request in `from`'s name to `to`
  // (method `method` of OspfRouteRpc, in network `domain`).
  rpc::RpcResult<std::vector<tunnel::ZCPacket>> route_rpc_pieces(uint32_t from, uint32_t to, const std::string& domain,
                                                                 uint8_t method, const ppb::SyncRouteInfoRequest& req) {
    pb::common::RpcRequest frame;
    frame.request = req.encode_to_vec();
    frame.timeout_ms = 800;
    const auto body = frame.encode_to_vec();
    rpc::RpcPacketInfo info;
    info.from_peer = from;
    info.to_peer = to;
    info.transaction_id = static_cast<int64_t>(rng() >> 1);
    info.descriptor.domain_name = domain;
    info.descriptor.proto_name = std::string(Svc::kName);
    info.descriptor.service_name = std::string(Svc::kName);
    info.descriptor.method_index = method;
    info.body = body;
    info.is_request = true;
    info.compression_info.algo = rpc::kAlgoNone;
    info.compression_info.accepted_algo = rpc::kAlgoNone;
    return rpc::build_rpc_pieces(info);
  }

  asio::awaitable<int> inject_foreign() {
    if (args.network.empty() || !args.fake_id) co_return 0;
    int sent = 0;
    auto hosts = route().get_foreign_network_owners(args.network, std::nullopt);
    if (args.host_id) hosts = {*args.host_id};
    for (uint32_t host : hosts) {
      auto entry_id = args.entry_id ? args.entry_id : route().get_foreign_network_my_peer_id(args.network, host);
      if (!entry_id) continue;
      auto req = sync_request(*args.fake_id, {forged_record(*args.fake_id, std::nullopt)});
      // Claims a link to the host's entry, so the made-up peer is reachable
      // and its record travels on.
      ppb::RouteConnPeerList links;
      links.peer_conn_infos.push_back({.peer_id = ppb::PeerIdVersion{.peer_id = *args.fake_id, .version = kVersionJump},
                                       .connected_peer_ids = {*entry_id}});
      req.conn_info = std::move(links);
      auto pieces = route_rpc_pieces(*args.fake_id, *entry_id, args.network, 1, req);
      if (!pieces) continue;
      for (auto& piece : *pieces) {
        auto carrier = tunnel::ZCPacket::new_for_foreign_network(args.network, *entry_id, piece);
        carrier.fill_peer_manager_hdr(inst->my_peer_id(), host, tunnel::PacketType::ForeignNetworkPacket);
        auto r = co_await pm().send_msg(std::move(carrier), host);
        if (r) ++sent;
      }
    }
    co_return sent;
  }

  // The stream attacks' connectors, made on first use.
  std::shared_ptr<kcp_endpoint::KcpEndpoint> kcp_ep;
  std::unique_ptr<gateway::DstConnector> kcp, quic;
  uint16_t next_port = 40000;

  asio::awaitable<gateway::DstConnector*> connector(bool over_quic) {
    auto ex = co_await asio::this_coro::executor;
    auto ctx = inst->global_ctx();
    auto view = std::make_shared<gateway::NodeWrappedPeerView>(inst->peer_manager(), ctx, inst->my_peer_id());
    if (over_quic) {
      auto proxy = inst->quic_proxy();
      if (!quic && proxy && proxy->src()) {
        quic = std::make_unique<gateway::QuicDstConnector>(ex, ctx->clock(), proxy->endpoint(), view);
      }
      co_return quic.get();
    }
    if (!kcp) {
      // An endpoint of its own, joined to the peers as a source side is.
      kcp_ep = std::make_shared<kcp_endpoint::KcpEndpoint>(ex, ctx->clock());
      kcp_ep->run();
      asio::co_spawn(ex,
                     gateway::handle_kcp_output(inst->peer_manager(), std::move(*kcp_ep->output_receiver()),
                                                inst->my_peer_id(), true, ctx->clock()),
                     asio::detached);
      co_await pm().add_packet_process_pipeline(
          std::make_shared<gateway::KcpPacketReceiver>(kcp_ep, inst->my_peer_id(), true));
      kcp = std::make_unique<gateway::KcpDstConnector>(ex, kcp_ep, view, ctx->clock());
    }
    co_return kcp.get();
  }

  // One stream per target naming the client; how many were answered.
  asio::awaitable<int> streams(bool over_quic) {
    auto* c = co_await connector(over_quic);
    auto own = inst->global_ctx()->get_ipv4();
    const auto client = args.client_ip ? *args.client_ip : own ? own->address() : asio::ip::address_v4();
    int answered = 0;
    for (const auto& target : args.targets) {
      if (!c) break;
      auto s = co_await c->connect(asio::ip::tcp::endpoint(client, next_port++), target);
      if (next_port < 40000) next_port = 40000;
      if (!s) continue;
      const uint8_t hello[] = {'h', 'i'};
      (void)co_await (*s)->write_all(hello);
      std::array<uint8_t, 64> buf{};
      auto got = co_await async::with_timeout(*inst->global_ctx()->clock(), (*s)->read_some(buf),
                                              std::chrono::seconds(3));
      if (got && *got && **got > 0) ++answered;
    }
    co_return answered;
  }

  // Handshakes with the target; how many tunnels were opened.
  asio::awaitable<int> dial() {
    auto url = Url::parse(args.dial_url);
    if (!url) co_return 0;
    int opened = 0;
    for (int i = 0; i < args.dials; ++i) {
      tunnel::TcpTunnelConnector connector(*url);
      auto tunnel = co_await connector.connect();
      if (!tunnel) continue;
      ++opened;
      (void)co_await pm().add_client_tunnel(std::move(*tunnel), std::nullopt, true);
    }
    co_return opened;
  }

  // The network key's cipher, as the node's own hub holds it.
  std::shared_ptr<peers::PacketCipher> cipher;

  peers::PacketCipher& network_cipher() {
    if (!cipher) {
      auto ctx = inst->global_ctx();
      const auto flags = ctx->flags_snapshot();
      cipher = flags->enable_encryption
                   ? peers::create_encryptor(flags->encryption_algorithm, ctx->derive_key_128(), ctx->derive_key_256())
                   : peers::create_null_cipher();
    }
    return *cipher;
  }

  // An IPv4/UDP datagram (no UDP checksum).
  static std::vector<uint8_t> udp_datagram(const asio::ip::address_v4& src, const asio::ip::tcp::endpoint& dst,
                                           uint16_t sport, std::string_view text) {
    std::vector<uint8_t> p(28 + text.size());
    p[0] = 0x45;
    store_u16_be(p.data() + 2, uint16_t(p.size()));
    p[8] = 64;
    p[9] = 17;
    store_u32_be(p.data() + 12, src.to_uint());
    store_u32_be(p.data() + 16, dst.address().to_v4().to_uint());
    store_u16_be(p.data() + 10, internet_checksum(std::span(p).first(20)));
    store_u16_be(p.data() + 20, sport);
    store_u16_be(p.data() + 22, dst.port());
    store_u16_be(p.data() + 24, uint16_t(8 + text.size()));
    std::copy(text.begin(), text.end(), p.begin() + 28);
    return p;
  }

  // Names `from` as the sender, as if relayed once already, sealed with the
  // network key, to the next hop toward `to`; true when a connection took it.
  asio::awaitable<bool> send_as_relayed(tunnel::ZCPacket packet, uint32_t to) {
    packet.mut_peer_manager_header()->set_forward_counter(2);
    if (!network_cipher().encrypt(packet)) co_return false;
    auto gw = args.via ? args.via : pm().peer_map().get_gateway_peer_id(to, peers::NextHopPolicy::LeastHop);
    if (!gw) co_return false;
    auto r = co_await pm().peer_map().send_msg_directly(std::move(packet), *gw);
    co_return r.has_value();
  }

  asio::awaitable<int> forge_relayed() {
    auto v = find_victim();
    if (!v || !args.victim_ip) co_return 0;
    int sent = 0;
    std::set<uint32_t> owners;
    for (const auto& target : args.targets) {
      auto owner = route().get_peer_id_by_ipv4(target.address().to_v4());
      if (!owner || *owner == inst->my_peer_id()) continue;
      owners.insert(*owner);
      auto packet = tunnel::ZCPacket::new_with_payload(udp_datagram(*args.victim_ip, target, 40000, "forged"));
      packet.fill_peer_manager_hdr(v->first, *owner, tunnel::PacketType::Data);
      if (co_await send_as_relayed(std::move(packet), *owner)) ++sent;
    }
    for (uint32_t owner : owners) {
      auto pieces = route_rpc_pieces(v->first, owner, inst->global_ctx()->get_network_identity().network_name, 200,
                                     ppb::SyncRouteInfoRequest{});
      if (!pieces) continue;
      for (auto& piece : *pieces)
        if (co_await send_as_relayed(std::move(piece), owner)) ++sent;
    }
    co_return sent;
  }

  uint64_t punch_bytes = 0;

  template <class M>
  asio::awaitable<bool> punch_call(uint32_t dst, typename M::Request req) {
    using Rpc = std::conditional_t<std::is_same_v<M, ppb::TcpHolePunchRpc::ExchangeMappedAddr>, ppb::TcpHolePunchRpc,
                                   ppb::UdpHolePunchRpc>;
    punch_bytes += req.encode_to_vec().size();
    rpc::ServiceClient<Rpc> client(pm().rpc_manager().stub(dst, inst->global_ctx()->get_network_identity().network_name));
    rpc::BaseController ctrl;
    ctrl.timeout_ms = 8000;
    auto r = co_await client.template call<M>(ctrl, std::move(req));
    co_return r.has_value();
  }

  asio::awaitable<int> punch_at() {
    if (args.targets.empty()) co_return 0;
    const asio::ip::udp::endpoint at(args.targets.front().address(), args.targets.front().port());
    using U = ppb::UdpHolePunchRpc;
    const auto target = proto::socket_addr_to_pb(at);
    int taken = 0;
    for (const auto& r : route().list_routes()) {
      const uint32_t dst = r.peer_id;
      if (dst == inst->my_peer_id()) continue;
      rpc::ServiceClient<U> client(pm().rpc_manager().stub(dst, inst->global_ctx()->get_network_identity().network_name));
      ppb::SelectPunchListenerRequest sel;
      auto l = co_await client.call<U::SelectPunchListener>(rpc::BaseController{}, sel);
      if (l && l->listener_mapped_addr) {
        ppb::SendPunchPacketConeRequest cone;
        cone.listener_mapped_addr = l->listener_mapped_addr;
        cone.dest_addr = target;
        cone.transaction_id = uint32_t(rng());
        cone.packet_count_per_batch = 2;
        cone.packet_batch_count = 5;
        cone.packet_interval_ms = 400;
        if (co_await punch_call<U::SendPunchPacketCone>(dst, cone)) ++taken;
        ppb::SendPunchPacketHardSymRequest hard;
        hard.listener_mapped_addr = l->listener_mapped_addr;
        hard.public_ips = {proto::ipv4_addr_to_pb(at.address().to_v4())};
        hard.transaction_id = uint32_t(rng());
        hard.port_index = uint32_t(rng());
        if (co_await punch_call<U::SendPunchPacketHardSym>(dst, hard)) ++taken;
      }
      ppb::TcpHolePunchRequest tcp;
      tcp.connector_mapped_addr = target;
      if (co_await punch_call<ppb::TcpHolePunchRpc::ExchangeMappedAddr>(dst, tcp)) ++taken;
    }
    co_return taken;
  }

  asio::awaitable<int> run_one(const std::string& attack) {
    if (attack == "dial") co_return co_await dial();
    if (attack == "kcp-stream") co_return co_await streams(false);
    if (attack == "quic-stream") co_return co_await streams(true);
    if (attack == "punch-at") co_return co_await punch_at();
    if (attack == "forge-relayed") co_return co_await forge_relayed();
    if (attack == "inject-foreign") co_return co_await inject_foreign();
    if (attack == "forge-requester") co_return co_await forge_requester();
    if (attack == "hijack") co_return co_await hijack();
    co_return 0;
  }
};

std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--config") {
      a.config = v;
    } else if (k == "--attack") {
      std::stringstream list(v);
      for (std::string one; std::getline(list, one, ',');) a.attacks.push_back(one);
    } else if (k == "--network") {
      a.network = v;
    } else if (k == "--url") {
      a.dial_url = v;
    } else if (k == "--rounds") {
      a.rounds = std::stoi(v);
    } else if (k == "--dials") {
      a.dials = std::stoi(v);
    } else if (k == "--fake-id") {
      a.fake_id = static_cast<uint32_t>(std::stoul(v));
    } else if (k == "--host-id") {
      a.host_id = static_cast<uint32_t>(std::stoul(v));
    } else if (k == "--via") {
      a.via = static_cast<uint32_t>(std::stoul(v));
    } else if (k == "--entry-id") {
      a.entry_id = static_cast<uint32_t>(std::stoul(v));
    } else if (k == "--client-ip") {
      boost::system::error_code ec;
      auto ip = asio::ip::make_address_v4(v, ec);
      if (ec) return std::nullopt;
      a.client_ip = ip;
    } else if (k == "--target") {
      std::stringstream list(v);
      for (std::string one; std::getline(list, one, ',');) {
        const auto colon = one.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        boost::system::error_code ec;
        auto ip = asio::ip::make_address_v4(one.substr(0, colon), ec);
        if (ec) return std::nullopt;
        a.targets.emplace_back(ip, static_cast<uint16_t>(std::stoul(one.substr(colon + 1))));
      }
    } else if (k == "--victim-ip") {
      boost::system::error_code ec;
      auto ip = asio::ip::make_address_v4(v, ec);
      if (ec) return std::nullopt;
      a.victim_ip = ip;
    } else {
      return std::nullopt;
    }
  }
  if ((argc - 2) % 2 != 0 || a.config.empty()) return std::nullopt;
  if (a.attacks.empty()) return std::nullopt;
  for (const auto& one : a.attacks)
    if (one != "inject-foreign" && one != "forge-requester" && one != "hijack" && one != "kcp-stream" &&
        one != "quic-stream" && one != "dial" && one != "punch-at" && one != "forge-relayed") {
      return std::nullopt;
    }
  return a;
}

asio::awaitable<void> attack_loop(std::shared_ptr<Attacker> at) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int n = 1;; ++n) {
    std::string line = "round " + std::to_string(n);
    for (const auto& attack : at->args.attacks) {
      const int sent = co_await at->run_one(attack);
      line += " " + attack + " sent " + std::to_string(sent);
      if (attack == "punch-at") line += " bytes " + std::to_string(at->punch_bytes);
    }
    std::cout << line << std::endl;
    if (at->args.rounds && n >= *at->args.rounds) co_return;
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

int run(int argc, char** argv) {
  auto args = parse(argc, argv);
  if (!args) return usage();
  std::ifstream in(args->config);
  std::stringstream text;
  text << in.rdbuf();
  auto config = config::TomlConfigLoader::from_str(text.str());
  if (!config) {
    std::cerr << "invalid configuration: " << config.error().full_text() << "\n";
    return 2;
  }
  auto sm = config->get_secure_mode();
  std::vector<uint8_t> key;
  if (sm && sm->local_public_key) {
    auto k = crypto::base64_decode(*sm->local_public_key);
    if (k) key.assign(k->begin(), k->end());
  }

  asio::io_context io;
  auto at = std::make_shared<Attacker>();
  at->args = *args;
  at->my_key = key;
  int code = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto inst = instance::Instance::create(io.get_executor(), std::move(*config), {});
        if (!inst) {
          std::cerr << inst.error().full_text() << "\n";
          code = 1;
          io.stop();
          co_return;
        }
        at->inst = *inst;
        auto r = co_await at->inst->run();
        if (!r) {
          std::cerr << r.error().full_text() << "\n";
          code = 1;
          io.stop();
          co_return;
        }
        co_await attack_loop(at);
        io.stop();
      },
      asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  // Several threads, as a node's runtime has.
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  if (at->kcp_ep) at->kcp_ep->stop();
  if (at->inst) at->inst->stop();
  return code;
}

int keygen() {
  crypto::Key32 pub{};
  auto priv = crypto::x25519_generate(pub);
  std::cout << crypto::base64_encode(priv.span()) << " " << crypto::base64_encode(pub) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "keygen") return keygen();
  if (cmd == "run") return run(argc, argv);
  return usage();
}
