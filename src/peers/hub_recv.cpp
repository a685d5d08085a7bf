// The receive direction of the packet hub: one task reads the packet channel
// that every connection (and this node itself) feeds, in arrival order.
//   1. next packet; a closed channel ends the task;
//   2. a buffer without a peer header is dropped;
//   3. a foreign-network packet is unwrapped into the hosted network,
//      re-addressed across this network, or goes on to be relayed (the
//      connection that handed it over checked its sender: admit_carrier);
//   4. not for this node: forward, under the hop limit (drop above 7, count
//      up, clear latency-first from 3 hops), unless it is relayed data while
//      relay data is disabled; a packet this node originated is compressed
//      and encrypted here, and dropped when that fails;
//   5. for this node: relay handshakes go to the relay peer map; while
//      encryption is on, an unsealed packet of a sealed type is dropped;
//      then decrypt, count, decompress (bounded by the header's length),
//      inbound ACL, the sender's claim on the inner source address, and
//      the peer-side pipeline.
#include <algorithm>

#include <fmt/format.h>

#include "base/byte_order.h"
#include "base/log.h"
#include "peers/packet_hub.h"
#include "peers/packet_kinds.h"

TESSARIN_LOGGER("tessarin::peers::peer_manager")

namespace tessarin::peers {
namespace asio = boost::asio;
using tunnel::PacketType;
using tunnel::ZCPacket;

namespace {

bool is_handshake_type(uint8_t t) { return in_type_mask(t, 0xE004, 15); }
bool is_compressed_on_forward_type(uint8_t t) { return in_type_mask(t, 0x1802, 12); }
bool is_relay_handshake_type(uint8_t t) { return (t & ~1u) == uint8_t(PacketType::RelayHandshake); }

// Types that may reach this node unsealed while encryption is on: the
// handshakes and keep-alives, which run before any key exists.
bool may_arrive_unsealed(uint8_t t) {
  return is_handshake_type(t) || t == uint8_t(PacketType::Ping) || t == uint8_t(PacketType::Pong) ||
         is_relay_handshake_type(t);
}

std::optional<tunnel::PeerManagerHeaderView> foreign_inner_header(const ZCPacket& packet) {
  auto fh = packet.foreign_network_hdr();
  if (!fh) return std::nullopt;
  const auto payload = packet.payload();
  const size_t at = fh->inner_offset();
  if (at > payload.size() || payload.size() - at < tunnel::kPeerManagerHeaderSize) return std::nullopt;
  return tunnel::PeerManagerHeaderView(payload.data() + at);
}

std::optional<uint8_t> foreign_inner_type(const ZCPacket& packet) {
  auto h = foreign_inner_header(packet);
  return h ? std::optional(h->packet_type()) : std::nullopt;
}

struct LoopCounters {
  node::Counter fwd_bytes, fwd_packets, ctl_fwd_bytes, ctl_fwd_packets, rx_bytes, rx_packets, rx_before, rx_after;
};

}  // namespace

bool PacketHub::is_relay_data(const ZCPacket& packet) {
  const auto h = packet.try_peer_manager_header();
  if (!h) return false;
  if (h->packet_type() != uint8_t(PacketType::ForeignNetworkPacket)) return is_data_type(h->packet_type());
  if (auto inner = foreign_inner_type(packet)) return is_data_or_foreign_type(*inner);
  logger().warn("foreign network packet has unparseable inner peer manager header hdr={}", h->debug_string());
  return true;
}

Result<void> PacketHub::decompress_packet(ZCPacket& packet) { return tunnel::decompress_packet(packet); }

bool PacketHub::admit_carrier(uint32_t via, const ZCPacket& packet) const {
  const auto hdr = packet.try_peer_manager_header();
  const auto fh = packet.foreign_network_hdr();
  const auto name = fh ? fh->get_network_name(packet.payload()) : std::nullopt;
  const auto inner = foreign_inner_header(packet);
  if (!hdr || !name || !inner) return false;
  const auto& host = p_.foreign_host;
  const uint32_t origin = hdr->from_peer_id();
  const std::string network(*name);
  // Only this node's own entry speaks under its id there; one coming in
  // would be passed on as if this node had sent it.
  if (host) {
    if (auto mine = host->my_peer_id_in(network); mine && *mine == origin) return false;
  }
  if (hdr->to_peer_id() != p_.my_peer_id) return true;  // passing through
  if (!host) return false;
  const auto owner = host->hosting_node(network, origin);
  if (!owner) return false;
  if (*owner != via && p_.peer_map->get_gateway_peer_id(*owner, NextHopPolicy::LeastHop) != via &&
      p_.peer_map->get_gateway_peer_id(*owner, NextHopPolicy::LeastCost) != via) {
    return false;
  }
  const uint32_t speaker = inner->from_peer_id();
  return speaker == origin || host->reaches_through(network, speaker, origin);
}

bool PacketHub::source_belongs_to_sender(const ZCPacket& packet, uint32_t from) const {
  const auto ip = packet.payload();
  asio::ip::address src;
  if (!ip.empty() && ip[0] >> 4 == 4 && ip.size() >= 20) {
    src = asio::ip::address_v4(load_u32_be(ip.data() + 12));
  } else if (!ip.empty() && ip[0] >> 4 == 6 && ip.size() >= 40) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(ip.data() + 8, 16, b.begin());
    src = asio::ip::address_v6(b);
  } else {
    return false;
  }
  if (src.is_loopback() || p_.ctx->is_local_virtual_ip(src)) return false;
  if (p_.peer_map->get_peer_id_by_ip(src) == from) return true;
  // The provider of this node's public IPv6 lease carries the outside
  // world's replies to the leased address.
  if (src.is_v6() && p_.peer_map->public_ipv6_provider() == from) return true;
  // An exit node of this node speaks for the whole outside world.
  return exit_nodes_.with([&](const auto& nodes) {
    for (const auto& n : nodes) {
      if (p_.peer_map->get_peer_id_by_ip(n) == from) return true;
    }
    return false;
  });
}

struct RecvLoop {
  std::shared_ptr<PacketHub> hub;
  PacketHub& h = *hub;
  const uint32_t me = h.p_.my_peer_id;
  bool credential_node = false;
  LoopCounters c;

  explicit RecvLoop(std::shared_ptr<PacketHub> hp) : hub(std::move(hp)) {
    const auto& ctx = *h.p_.ctx;
    const auto id = ctx.get_network_identity();
    credential_node = h.secure_mode_ && (!id.network_secret || id.network_secret->empty());
    auto stats = ctx.get_stats_manager();
    const node::LabelSet labels{{"network_name", id.network_name}};
    c.fwd_bytes = stats->get_counter("traffic_bytes_forwarded", labels);
    c.fwd_packets = stats->get_counter("traffic_packets_forwarded", labels);
    c.ctl_fwd_bytes = stats->get_counter("traffic_control_bytes_forwarded", labels);
    c.ctl_fwd_packets = stats->get_counter("traffic_control_packets_forwarded", labels);
    c.rx_bytes = stats->get_counter("traffic_bytes_self_rx", labels);
    c.rx_packets = stats->get_counter("traffic_packets_self_rx", labels);
    c.rx_before = stats->get_counter("compression_bytes_rx_before", labels);
    c.rx_after = stats->get_counter("compression_bytes_rx_after", labels);
  }

  void count_foreign(const std::string& network, const char* what, size_t len) {
    auto stats = h.p_.ctx->get_stats_manager();
    const node::LabelSet labels{{"network_name", network}};
    stats->get_counter(fmt::format("traffic_bytes_foreign_forward_{}", what), labels).add(len);
    stats->get_counter(fmt::format("traffic_packets_foreign_forward_{}", what), labels).add(1);
  }

  // True when the packet goes on to be relayed.
  asio::awaitable<bool> foreign_steps(ZCPacket& packet, bool disable_relay_data) {
    const auto hdr = *packet.try_peer_manager_header();
    if (disable_relay_data && PacketHub::is_relay_data(packet)) {
      logger().debug("drop foreign network relay data while relay data is disabled from_peer_id={} to_peer_id={} "
                     "inner_packet_type={}",
                     hdr.from_peer_id(), hdr.to_peer_id(), foreign_inner_type(packet).value_or(0));
      h.drops_.add(HubDrop::RelayDisabled);
      co_return false;
    }
    const auto fh = packet.foreign_network_hdr();
    const auto name = fh ? fh->get_network_name(packet.payload()) : std::nullopt;
    if (!name) co_return false;  // malformed carrier: dropped
    const std::string network(*name);
    const uint32_t dst = fh->dst_peer_id();
    const auto& host = h.p_.foreign_host;
    const auto my_id_there = host ? host->my_peer_id_in(network) : std::nullopt;

    if (hdr.to_peer_id() == me) {
      count_foreign(network, "rx", packet.size());
      auto inner = std::move(packet).foreign_network_packet();
      CoreResult<void> r = core_error({CoreErrorKind::RouteError, "network not found"});
      if (inner && host) r = co_await host->send_in_network(network, hdr.from_peer_id(), std::move(*inner), dst);
      if (!r) {
        logger().debug("foreign network mgr send_msg_to_peer failed e={} foreign_network_name={} foreign_peer_id={}",
                       r.error(), network, dst);
      }
      co_return false;
    }
    if (my_id_there && hdr.from_peer_id() == *my_id_there) {
      // A hosted network of this node wrapped it and addressed it to the
      // other host (only this node's own entries speak under this id).
      const uint32_t to = hdr.to_peer_id();
      count_foreign(network, "tx", packet.size());
      if (auto r = co_await h.p_.peer_map->send_msg(std::move(packet), to, NextHopPolicy::LeastHop); !r) {
        logger().debug("send_msg_directly failed when forward local generated foreign network packet e={} "
                       "to_peer_id={}",
                       r.error(), to);
      }
      co_return false;
    }
    count_foreign(network, "forwarded", packet.size());
    co_return true;
  }

  asio::awaitable<void> forward_steps(ZCPacket packet, bool relay_data, bool disable_relay_data) {
    auto hdr = *packet.mut_peer_manager_header();
    const uint8_t type = hdr.packet_type();
    if (relay_data && disable_relay_data) {
      logger().debug("drop forwarded relay data while relay data is disabled from_peer_id={} to_peer_id={} "
                     "packet_type={}",
                     hdr.from_peer_id(), hdr.to_peer_id(), type);
      h.drops_.add(HubDrop::RelayDisabled);
      co_return;
    }
    if (hdr.forward_counter() > kMaxForwardCounter) {
      logger().warn("forward counter exceed, drop packet hdr={}", hdr.debug_string());
      h.drops_.add(HubDrop::HopLimit);
      co_return;
    }
    if (credential_node && is_handshake_type(type)) {
      logger().debug("credential node dropping forwarded handshake packet");
      co_return;
    }
    if (hdr.is_latency_first() && hdr.forward_counter() >= kLatencyFirstHopLimit) {
      if (logger().should_log(spdlog::level::trace)) {
        logger().trace("set_latency_first false because too many hop hdr={}", hdr.debug_string());
      }
      hdr.set_latency_first(false);
    }
    hdr.set_forward_counter(hdr.forward_counter() + 1);
    const uint32_t from = hdr.from_peer_id();
    const uint32_t to = hdr.to_peer_id();
    const bool self_originated = from == me;
    if (self_originated) {
      auto& tx = h.tx_;
      tx.tx_before.add(packet.size());
      if (is_compressed_on_forward_type(type)) {
        if (auto r = h.compress_and_encrypt(packet); !r) {
          // Never sent on half-done: it could leave in the clear.
          h.drops_.add(HubDrop::CipherFailed);
          logger().debug("drop self-originated packet: {}", r.error());
          co_return;
        }
      }
      tx.tx_after.add(packet.size());
      tx.self_tx_bytes.add(packet.size());
      tx.self_tx_packets.add(1);
    } else if (is_data_type(type)) {
      c.fwd_bytes.add(packet.size());
      c.fwd_packets.add(1);
    } else {
      c.ctl_fwd_bytes.add(packet.size());
      c.ctl_fwd_packets.add(1);
    }
    logger().trace("need forward to_peer_id={} my_peer_id={}", to, me);
    if (type == uint8_t(PacketType::DataGso) && !self_originated && !h.next_hop_carries_whole(to)) {
      co_await h.forward_cut(std::move(packet), to);
      co_return;
    }
    if (auto r = co_await h.send_msg_internal(std::move(packet), to, self_originated); !r) {
      // Per packet: a missing route is counted as a drop where it is found.
      logger().trace("forward packet error ret={} to_peer_id={} from_peer_id={}", r.error(), to, from);
    }
  }

  // RPC straight from the relay that hosts this network for us: it does not
  // hold the network secret, so it cannot seal.
  bool from_hosting_relay(const tunnel::PeerManagerHeaderView& hdr) const {
    const uint8_t t = hdr.packet_type();
    const bool rpc = t == uint8_t(PacketType::TaRpc) || t == uint8_t(PacketType::RpcReq) ||
                     t == uint8_t(PacketType::RpcResp);
    return rpc && hdr.forward_counter() <= 1 && h.p_.foreign_client &&
           h.p_.foreign_client->has_peer(hdr.from_peer_id());
  }

  asio::awaitable<void> local_steps(ZCPacket packet) {
    auto hdr = *packet.try_peer_manager_header();
    const uint8_t type = hdr.packet_type();
    const uint32_t from = hdr.from_peer_id();
    if (is_relay_handshake_type(type)) {
      (void)co_await h.p_.relay->handle_responder(std::move(packet));
      co_return;
    }
    // While packets are sealed, plaintext is accepted only where no key can
    // exist yet, from this node itself, or (secure mode) from a neighbour
    // whose connection already opened its session seal.
    if (h.sealing_required() && !hdr.is_encrypted() && !may_arrive_unsealed(type) && from != me &&
        !(h.secure_mode_ && hdr.forward_counter() <= 1) && !from_hosting_relay(hdr)) {
      h.drops_.add(HubDrop::Unsealed);
      logger().trace("drop unsealed packet from {} type {}", from, type);
      co_return;
    }
    if (h.secure_mode_) {
      if (hdr.is_encrypted()) {
        auto r = co_await h.p_.relay->decrypt_if_needed(packet);
        if (!r) {
          logger().error("secure decrypt failed e={}", r.error());
          h.drops_.add(HubDrop::DecryptFailed);
          co_return;
        }
        if (!*r) {
          logger().error("secure session not found");
          h.drops_.add(HubDrop::DecryptFailed);
          co_return;
        }
      }
    } else if (auto r = h.p_.encryptor->decrypt(packet); !r) {
      logger().error("decrypt failed e={}", r.error());
      h.drops_.add(HubDrop::DecryptFailed);
      co_return;
    }
    c.rx_bytes.add(packet.size());
    c.rx_packets.add(1);
    if (h.p_.metrics) co_await h.p_.metrics->record_rx(from, packet.size(), type);

    c.rx_before.add(packet.size());
    if (auto r = PacketHub::decompress_packet(packet); !r) {
      logger().error("decompress failed e={}", r.error());
      h.drops_.add(HubDrop::DecompressFailed);
      co_return;
    }
    c.rx_after.add(packet.size());

    if (type == uint8_t(PacketType::Data) || type == uint8_t(PacketType::DataGso)) {
      if (auto acl = h.p_.ctx->get_acl_filter(); acl && !acl->pass_inbound(packet)) co_return;
      if (from != me && !h.source_belongs_to_sender(packet, from)) {
        h.drops_.add(HubDrop::SourceRefused);
        logger().trace("drop data packet whose source is not its sender's from_peer_id={}", from);
        co_return;
      }
    }
    if (logger().should_log(spdlog::level::trace)) {
      logger().trace("try_process_packet_from_peer zc_packet={}", packet.debug_string());
    }
    auto left = co_await h.pipelines_.walk_peer(std::move(packet));
    if (left) {
      h.drops_.add(HubDrop::Unhandled);
      logger().error("unhandled packet zc_packet={}", left->debug_string());
    }
  }

  asio::awaitable<void> run() {
    logger().trace("start_peer_recv");
    auto& chan = *h.p_.packet_recv_chan;
    for (;;) {
      auto next = co_await chan.recv();
      if (!next) break;
      ZCPacket packet = std::move(*next);
      const auto hdr = packet.try_peer_manager_header();
      if (!hdr) {
        logger().warn("invalid packet, skip ret={}", packet.debug_string());
        continue;
      }
      const bool disable_relay_data = h.p_.ctx->flags_snapshot()->disable_relay_data;
      if (hdr->packet_type() == uint8_t(PacketType::ForeignNetworkPacket)) {
        if (!co_await foreign_steps(packet, disable_relay_data)) continue;
      }
      const auto now = *packet.try_peer_manager_header();
      const bool relay_data = PacketHub::is_relay_data(packet);
      if (logger().should_log(spdlog::level::trace)) {
        logger().trace("peer recv a packet... hdr={}", now.debug_string());
      }
      if (now.to_peer_id() == me) {
        co_await local_steps(std::move(packet));
      } else {
        co_await forward_steps(std::move(packet), relay_data, disable_relay_data);
      }
    }
    logger().trace("done_peer_recv");
  }
};

asio::awaitable<void> PacketHub::run_recv_loop(std::shared_ptr<PacketHub> hub) {
  RecvLoop loop(std::move(hub));
  co_await loop.run();
}

}  // namespace tessarin::peers
