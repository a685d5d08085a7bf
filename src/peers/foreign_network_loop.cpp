// The packet loop of one hosted foreign network: one task takes, in arrival
// order, the packets that the network's connections (and the entry itself)
// deliver.
//   1. a buffer without a peer header is skipped;
//   2. for the entry: relay handshakes to the relay peer map, sealed relay
//      packets opened; RPC to the entry's RPC endpoint, in secure mode only
//      when a session opened it or it comes unrelayed from a member whose
//      connection sealed it or from another genuine host of the network;
//      anything else ignored;
//   3. what the entry took is counted against its sender, now known;
//   4. for another peer: relayed data only when the network may relay data,
//      within its rate limit; under the hop limit, counted as one hop; then
//      to a directly connected peer (end-to-end
//      sealed when the entry itself originated it for a farther peer), or
//      wrapped as a foreign-network packet addressed to the node of this
//      node's own network that genuinely hosts the network there.
#include <fmt/format.h>

#include "base/log.h"
#include "peers/foreign_network_entry.h"
#include "peers/packet_hub.h"
#include "peers/packet_kinds.h"

TESSARIN_LOGGER("tessarin::peers::foreign_network_manager")

namespace tessarin::peers {
namespace asio = boost::asio;
using tunnel::PacketType;
using tunnel::ZCPacket;

namespace {

bool is_rpc_type(uint8_t t) {
  return t == uint8_t(PacketType::TaRpc) || t == uint8_t(PacketType::RpcReq) || t == uint8_t(PacketType::RpcResp);
}
bool is_relay_handshake_type(uint8_t t) { return (t & ~1u) == uint8_t(PacketType::RelayHandshake); }

struct Counters {
  node::Counter self_rx_bytes, rx_packets, fwd_bytes, fwd_packets, ctl_fwd_bytes, ctl_fwd_packets;
};

}  // namespace

asio::awaitable<void> ForeignNetworkEntry::recv_packet(std::shared_ptr<ForeignNetworkEntry> self) {
  // Parts are held directly: the loop ends with the entry's task set.
  const std::string network = self->name();
  const uint32_t my = self->my_peer_id();
  const bool relay_data_allowed = self->relay_data_allowed();
  auto chan = self->packet_chan_;
  auto metrics = self->metrics_;
  auto relay = self->relay_;
  auto rpc_chan = self->rpc_chan_;
  auto node_ctx = self->p_.node_ctx;
  auto map = self->peer_map_;
  auto hub_chan = self->p_.hub_chan;
  auto bucket = self->bucket_;
  auto hosts = self->hosts_;
  auto drops = self->drops_;
  self.reset();
  const bool secure = relay->secure_relay_enabled();
  // Unsealed RPC in secure mode: only the entry's own, or unrelayed where a
  // hop seal stood in for an end-to-end one (a member's connection, or the
  // other host's connection that the hub let the carrier through).
  auto hop_sealed = [&](const tunnel::PeerManagerHeaderView& h) {
    const uint32_t from = h.from_peer_id();
    if (from == my) return true;
    return h.forward_counter() <= 1 && (map->get_peer_by_id(from) || hosts->host_of(from));
  };

  auto stats = node_ctx->get_stats_manager();
  const node::LabelSet labels{{"network_name", network}};
  Counters c{stats->get_counter("traffic_bytes_self_rx", labels),
             stats->get_counter("traffic_packets_rx", labels),
             stats->get_counter("traffic_bytes_forwarded", labels),
             stats->get_counter("traffic_packets_forwarded", labels),
             stats->get_counter("traffic_control_bytes_forwarded", labels),
             stats->get_counter("traffic_control_packets_forwarded", labels)};

  for (;;) {
    auto next = co_await chan->recv();
    if (!next) co_return;
    ZCPacket packet = std::move(*next);
    const auto hdr = packet.try_peer_manager_header();
    if (!hdr) {
      logger().warn("invalid packet, skip");
      continue;
    }
    if (logger().should_log(spdlog::level::trace)) {
      logger().trace("recv packet in foreign network manager hdr={}", hdr->debug_string());
    }
    const uint32_t from = hdr->from_peer_id();
    const uint32_t to = hdr->to_peer_id();
    const uint8_t type = hdr->packet_type();
    const size_t len = packet.size();

    if (to == my) {
      if (is_relay_handshake_type(type)) {
        (void)co_await relay->handle_responder(std::move(packet));
        continue;
      }
      const bool opened = secure && hdr->is_encrypted();
      if (opened) {
        auto r = co_await relay->decrypt_if_needed(packet);
        if (!r) {
          logger().error("secure decrypt failed e={}", r.error());
          continue;
        }
        if (!*r) {
          logger().error("secure session not found");
          continue;
        }
      }
      if (is_rpc_type(type)) {
        if (secure && !opened && !hop_sealed(*hdr)) {
          drops->add(DropReason::Unsealed);
          logger().trace("drop unsealed rpc in foreign network from_peer_id={} forward_counter={}", from,
                         hdr->forward_counter());
          continue;
        }
        if (from != my) co_await metrics->record_rx(from, len, type);
        c.self_rx_bytes.add(len);
        c.rx_packets.add(1);
        if (auto r = rpc_chan->try_send(std::move(packet)); !r) {
          logger().debug("drop rpc packet in foreign network: {}",
                         r.error().code == async::Errc::full ? "full" : "closed");
        }
        continue;
      }
      logger().trace("ignore packet in foreign network packet_type={} len={} from_peer_id={} to_peer_id={}", type, len,
                     from, to);
      continue;
    }

    if (is_data_or_foreign_type(type)) {
      const bool disabled = node_ctx->flags_snapshot()->disable_relay_data;
      if (!relay_data_allowed || disabled) {
        logger().debug("drop foreign network relay data from_peer_id={} to_peer_id={} packet_type={} "
                       "disable_relay_data={}",
                       from, to, type, disabled);
        continue;
      }
      if (bucket && !bucket->try_consume(hdr->len())) continue;
    }
    if (is_data_type(type)) {
      c.fwd_bytes.add(len);
      c.fwd_packets.add(1);
    } else {
      c.ctl_fwd_bytes.add(len);
      c.ctl_fwd_packets.add(1);
    }

    if (from != my) {
      // Counted as a hop like any relay: receivers check that an unrelayed
      // packet comes from its connection's own peer, and loops end.
      auto m = packet.mut_peer_manager_header();
      if (m->forward_counter() > kMaxForwardCounter) {
        logger().warn("forward counter exceed, drop packet hdr={}", packet.try_peer_manager_header()->debug_string());
        continue;
      }
      m->set_forward_counter(m->forward_counter() + 1);
    }
    const auto gateway = map->get_gateway_peer_id(to, NextHopPolicy::LeastHop);
    bool sent = false;
    if (gateway && map->has_peer(*gateway)) {
      if (*gateway == to || from != my) {
        auto r = co_await map->send_msg_directly(std::move(packet), *gateway);
        if (!r) logger().error("send packet to foreign peer inside peer map failed e={}", r.error());
        sent = r.has_value();
      } else {
        auto r = co_await relay->send_msg(std::move(packet), to, NextHopPolicy::LeastHop);
        if (!r) logger().error("send packet to foreign peer inside relay peer map failed e={}", r.error());
        sent = r.has_value();
      }
    } else if (const auto host = hosts->host_of(gateway.value_or(to)); !host) {
      // Only to a node whose record proves it hosts this very network (name
      // and digest): a member copying another's record, or a host of another
      // network of the name, must not draw this traffic.
      logger().debug("cannot find origin my peer id for foreign network. foreign_network_name={} to_peer_id={}",
                     network, gateway.value_or(to));
    } else {
      auto wrapped = ZCPacket::new_for_foreign_network(network, to, packet);
      wrapped.fill_peer_manager_hdr(my, *host, PacketType::ForeignNetworkPacket);
      if (auto r = co_await hub_chan->send(std::move(wrapped)); !r) {
        logger().error("send packet to peer with pm failed: channel closed");
      } else {
        sent = true;
      }
    }
    if (sent && from == my) co_await metrics->record_tx(to, len, type);
  }
}

}  // namespace tessarin::peers
