// The packet router's stages. The driver (hub_recv.cpp, hub_send.cpp) asks
// at each hook and carries out the verdict; nothing here does I/O.
//
// Peer in (peer_in; a packet a connection read, or this node's own):
//   1. no peer header: drop (malformed);
//   2. a foreign-network carrier: relay data while relay data is disabled,
//      or no network name: drop; for this node: ForeignIn (into the hosted
//      network); wrapped by this node's own entry there: on toward the
//      other host; else transit;
//   3. transit: relay data while relay data is disabled, a forward counter
//      above 7, or a handshake through a node joined by credential: drop;
//      count up, clear latency-first from 3 hops; a packet of this node is
//      sealed here (Pack); a super-packet whose next hop cannot carry it
//      whole: Cut; else Send (stage 9);
//   4. for this node: a relay session handshake goes to the responder;
//   5. while packets are sealed, plaintext of a sealed type is dropped,
//      except handshakes and pings, this node's own, a neighbour's in secure
//      mode (its connection opened the hop seal), and RPC from the relay
//      hosting this network (it holds no secret);
//   6. Open: the driver opens (pair's session or network key) and
//      decompresses, bounded by the header's length;
//   7. local_in: data passes the inbound ACL and must come from an address
//      its sender owns (or speaks for: exit node, public IPv6 provider);
//   8. Deliver: the peer-side pipeline (RPC channel), then data to the
//      adapter's outbox, a batch's data as one run.
// Next hop (toward; every send):
//   9. a neighbour: its connection; a peer of the foreign client: the
//      client; else the gateway toward it, which must be a neighbour or a
//      client peer (else drop: no route). This node's own packets through
//      relays are sealed end to end in secure mode (Session); other nodes'
//      packets go on as they are.
// Adapter in (adapter_in; the driver filled the header and walked the
// NIC-side pipeline):
//   10. a consumer that named a peer: outbound ACL, then as it is;
//   11. destinations: broadcast and multicast inside the virtual network to
//       every routed peer (IPv4: those with an address), unicast to the
//       owner, beyond the network to the public IPv6 provider or the first
//       exit node; none: drop (no route);
//   12. outbound ACL per destination (rules on its groups apply); then the
//       driver seals once (Pack) and sends a copy per destination (stage 9),
//       honouring the p2p-only rule (may_reach).
// RPC out (rpc_out):
//   13. a peer reached through the foreign client: the client, as it is;
//       secure mode and not a neighbour: Session; else the network key when
//       the peer holds it (a neighbour, or a peer that does not claim to be
//       a public server), and Send.
#include "peers/packet_router.h"

#include <algorithm>

#include "base/ip_packet.h"
#include "peers/packet_kinds.h"
#include "peers/source_check.h"

namespace tessarin::peers {
namespace asio = boost::asio;
using tunnel::PacketType;
using tunnel::ZCPacket;

namespace {

bool is_handshake_type(uint8_t t) { return in_type_mask(t, 0xE004, 15); }
bool is_compressed_on_forward_type(uint8_t t) { return in_type_mask(t, 0x1802, 12); }
bool is_relay_handshake_type(uint8_t t) { return (t & ~1u) == uint8_t(PacketType::RelayHandshake); }
bool is_rpc_type(uint8_t t) {
  return t == uint8_t(PacketType::TaRpc) || t == uint8_t(PacketType::RpcReq) || t == uint8_t(PacketType::RpcResp);
}

// Types that may reach this node unsealed while encryption is on: the
// handshakes and keep-alives, which run before any key exists.
bool may_arrive_unsealed(uint8_t t) {
  return is_handshake_type(t) || t == uint8_t(PacketType::Ping) || t == uint8_t(PacketType::Pong) ||
         is_relay_handshake_type(t);
}

bool host_bits_set(uint32_t addr, unsigned prefix) {
  if (prefix >= 32) return true;
  const uint32_t host = prefix == 0 ? ~0u : (~0u >> prefix);
  return (addr & host) == host;
}

bool host_bits_set(const asio::ip::address_v6& a, unsigned prefix) {
  if (prefix >= 128) return true;
  const auto b = a.to_bytes();
  for (unsigned bit = prefix; bit < 128; ++bit) {
    if (!(b[bit / 8] & (0x80 >> (bit % 8)))) return false;
  }
  return true;
}

Verdict send(uint32_t dst, Path path, uint32_t via, NextHopPolicy policy, Seal seal = Seal::None) {
  auto v = Verdict::of(Verdict::Kind::Send);
  v.dst = dst;
  v.via = via;
  v.path = path;
  v.policy = policy;
  v.seal = seal;
  return v;
}

}  // namespace

std::optional<tunnel::PeerManagerHeaderView> foreign_inner_header(const ZCPacket& packet) {
  auto fh = packet.foreign_network_hdr();
  if (!fh) return std::nullopt;
  const auto payload = packet.payload();
  const size_t at = fh->inner_offset();
  if (at > payload.size() || payload.size() - at < tunnel::kPeerManagerHeaderSize) return std::nullopt;
  return tunnel::PeerManagerHeaderView(payload.data() + at);
}

bool is_relay_data(const ZCPacket& packet) {
  const auto h = packet.try_peer_manager_header();
  if (!h) return false;
  if (h->packet_type() != uint8_t(PacketType::ForeignNetworkPacket)) return is_data_type(h->packet_type());
  // A carrier whose inner header cannot be read counts as data.
  const auto inner = foreign_inner_header(packet);
  return !inner || is_data_or_foreign_type(inner->packet_type());
}

Verdict PacketRouter::peer_in(const RouterView& view, ZCPacket& packet) const {
  const auto hdr = packet.try_peer_manager_header();
  if (!hdr) return Verdict::drop(HubDrop::Malformed);  // [1]
  if (hdr->packet_type() == uint8_t(PacketType::ForeignNetworkPacket)) {
    auto v = foreign_in(view, packet);  // [2]
    if (!v.is(Verdict::Kind::Open)) return v;
    v = transit(view, packet);
    v.carrier = Verdict::Carrier::Through;
    return v;
  }
  if (hdr->to_peer_id() != p_.my_peer_id) return transit(view, packet);  // [3]

  const uint8_t type = hdr->packet_type();
  const uint32_t from = hdr->from_peer_id();
  if (is_relay_handshake_type(type)) return Verdict::of(Verdict::Kind::RelayHandshake);  // [4]
  // [5]
  const bool from_hosting_relay = is_rpc_type(type) && hdr->forward_counter() <= 1 && view.is_client_peer(from);
  if (sealing_required() && !hdr->is_encrypted() && !may_arrive_unsealed(type) && from != p_.my_peer_id &&
      !(p_.secure_mode && hdr->forward_counter() <= 1) && !from_hosting_relay) {
    return Verdict::drop(HubDrop::Unsealed);
  }
  return Verdict::of(Verdict::Kind::Open);  // [6]
}

// Open: go on to the local or transit stages.
Verdict PacketRouter::foreign_in(const RouterView& view, ZCPacket& packet) const {
  const auto hdr = *packet.try_peer_manager_header();
  if (view.relay_data_disabled() && is_relay_data(packet)) return Verdict::drop(HubDrop::RelayDisabled);
  const auto fh = packet.foreign_network_hdr();
  const auto name = fh ? fh->get_network_name(packet.payload()) : std::nullopt;
  if (!name) return Verdict::drop(HubDrop::Malformed);
  if (hdr.to_peer_id() == p_.my_peer_id) return Verdict::of(Verdict::Kind::ForeignIn);
  if (auto mine = view.my_id_in_foreign(std::string(*name)); mine && hdr.from_peer_id() == *mine) {
    // A hosted network of this node wrapped it for the other host (only this
    // node's own entries speak under this id): as it is, by the fewest hops.
    const uint32_t to = hdr.to_peer_id();
    auto gw = view.is_neighbour(to) ? std::optional(to) : view.gateway(to, NextHopPolicy::LeastHop);
    if (!gw || !view.is_neighbour(*gw)) return Verdict::drop(HubDrop::NoRoute);
    auto v = send(to, Path::Neighbour, *gw, NextHopPolicy::LeastHop);
    v.carrier = Verdict::Carrier::Out;
    return v;
  }
  return Verdict::of(Verdict::Kind::Open);  // passing through
}

Verdict PacketRouter::transit(const RouterView& view, ZCPacket& packet) const {
  auto hdr = *packet.mut_peer_manager_header();
  const uint8_t type = hdr.packet_type();
  if (view.relay_data_disabled() && is_relay_data(packet)) return Verdict::drop(HubDrop::RelayDisabled);
  if (hdr.forward_counter() > kMaxForwardCounter) return Verdict::drop(HubDrop::HopLimit);
  if (p_.credential_node && is_handshake_type(type)) return Verdict::drop(std::nullopt);
  if (hdr.is_latency_first() && hdr.forward_counter() >= kLatencyFirstHopLimit) hdr.set_latency_first(false);
  hdr.set_forward_counter(hdr.forward_counter() + 1);

  const uint32_t from = hdr.from_peer_id();
  const uint32_t to = hdr.to_peer_id();
  const auto policy = hdr.is_latency_first() ? NextHopPolicy::LeastCost : NextHopPolicy::LeastHop;
  auto v = toward(view, to, policy, from);
  if (!v.is(Verdict::Kind::Send)) return v;
  if (from == p_.my_peer_id) {
    if (is_compressed_on_forward_type(type)) v.seal = Seal::Pack;
  } else if (type == uint8_t(PacketType::DataGso) && !(v.path == Path::Neighbour && view.carries_whole(v.via))) {
    v.kind = Verdict::Kind::Cut;
  }
  return v;
}

Verdict PacketRouter::toward(const RouterView& view, uint32_t dst, NextHopPolicy policy, uint32_t origin) const {
  if (view.is_neighbour(dst)) return send(dst, Path::Neighbour, dst, policy);
  if (view.is_client_peer(dst)) return send(dst, Path::Client, dst, policy);
  const auto gw = view.gateway(dst, policy);
  if (!gw) return Verdict::drop(HubDrop::NoRoute);
  const bool neighbour = view.is_neighbour(*gw);
  if (!neighbour && !view.is_client_peer(*gw)) return Verdict::drop(HubDrop::NoRoute);
  if (p_.secure_mode && origin == p_.my_peer_id) return send(dst, Path::Session, *gw, policy);
  return send(dst, neighbour ? Path::Neighbour : Path::Client, *gw, policy);
}

Verdict PacketRouter::local_in(const RouterView& view, const ZCPacket& packet, node::AclFilter* acl,
                               PassedSource* passed) const {
  const auto hdr = *packet.try_peer_manager_header();
  const uint8_t type = hdr.packet_type();
  const uint32_t from = hdr.from_peer_id();
  if (type == uint8_t(PacketType::Data) || type == uint8_t(PacketType::DataGso)) {  // [7]
    if (acl && !acl->pass_inbound(packet)) return Verdict::drop(std::nullopt);  // counted by the ACL
    if (from != p_.my_peer_id && !source_belongs_to_sender(view, packet, from, passed)) {
      return Verdict::drop(HubDrop::SourceRefused);
    }
  }
  return Verdict::of(Verdict::Kind::Deliver);  // [8]
}

bool PacketRouter::source_belongs_to_sender(const RouterView& view, const ZCPacket& packet, uint32_t from,
                                            PassedSource* passed) const {
  const auto ip = IpPacketView::parse(packet.payload());
  if (!ip) return false;
  const auto src = ip->src();
  if (passed && passed->valid && passed->from == from && passed->src == src) return true;
  const bool belongs = sender_owns_address(view, p_.my_peer_id, from, src);
  if (belongs && passed) *passed = {from, src, true};
  return belongs;
}

Fanout PacketRouter::adapter_in(const RouterView& view, const ZCPacket& packet, const asio::ip::address& ip,
                                node::AclFilter* acl) const {
  Fanout out;
  if (const uint32_t named = packet.try_peer_manager_header()->to_peer_id(); named != 0) {  // [10]
    out.as_is = true;
    if (!acl || acl->pass_outbound(packet, named)) out.dsts.push_back(named);
    return out;
  }
  // [11]
  if (ip.is_v4()) {
    const auto own = view.ipv4();
    const unsigned prefix = own ? own->prefix_length() : 24;
    const uint32_t a = ip.to_v4().to_uint();
    // A directed broadcast is one only inside the virtual network: the same
    // address in a proxied subnet is an ordinary host there.
    const bool broadcast =
        a == 0xFFFFFFFFu || ip.to_v4().is_multicast() || (host_bits_set(a, prefix) && view.in_virtual_network(ip));
    if (broadcast) {
      view.routed_peers(true, out.dsts);
    } else if (auto id = view.owner(ip)) {
      out.dsts.push_back(*id);
    } else if (!view.in_virtual_network(ip)) {
      if (auto exit = view.first_exit_node(true)) {
        out.dsts.push_back(*exit);
        out.exit_node = true;
      }
    }
  } else {
    const auto v6 = ip.to_v6();
    const auto own = view.ipv6();
    const unsigned prefix = own ? own->prefix_length() : 64;
    if (v6.is_multicast() || (host_bits_set(v6, prefix) && view.in_virtual_network(ip))) {
      view.routed_peers(false, out.dsts);
    } else if (auto id = view.owner(ip)) {
      out.dsts.push_back(*id);
    } else if (!v6.is_link_local()) {
      // Beyond the mesh, a node with a public lease sends through its provider.
      if (auto provider = view.public_ipv6_provider()) {
        out.dsts.push_back(*provider);
      } else if (auto exit = view.first_exit_node(false)) {
        out.dsts.push_back(*exit);
        out.exit_node = true;
      }
    }
  }
  if (out.dsts.empty()) {
    out.drop = HubDrop::NoRoute;
    return out;
  }
  if (acl) {  // [12]
    const auto refused = std::remove_if(out.dsts.begin(), out.dsts.end(),
                                        [&](uint32_t dst) { return !acl->pass_outbound(packet, dst); });
    out.dsts.erase(refused, out.dsts.end());
  }
  return out;
}

Verdict PacketRouter::rpc_out(const RouterView& view, uint32_t dst) const {
  // [13] A relay that hosts this network holds no secret: RPC through it
  // leaves as it is.
  const bool neighbour = view.is_neighbour(dst);
  if (p_.has_foreign_client) {
    const uint32_t hop = neighbour ? dst : view.gateway(dst, NextHopPolicy::LeastHop).value_or(dst);
    if (!view.is_neighbour(hop) && view.is_client_peer(hop)) return send(dst, Path::Client, hop, NextHopPolicy::LeastHop);
  }
  if (p_.secure_mode) {
    if (neighbour) return send(dst, Path::Neighbour, dst, NextHopPolicy::LeastHop);
    // Sealed end to end with the pair's session: relays pass on sealed bytes.
    const auto gw = view.gateway(dst, NextHopPolicy::LeastHop);
    if (!gw || !view.is_neighbour(*gw)) return Verdict::drop(HubDrop::NoRoute);
    return send(dst, Path::Session, *gw, NextHopPolicy::LeastHop);
  }
  // The public-server flag is the peer's own announcement. A neighbour of
  // this network proved the network secret at its handshake, so its claim
  // never turns RPC to it into plaintext.
  const auto public_server = view.announces_public_server(dst);
  const bool holds_key = public_server ? (!*public_server || neighbour) : neighbour;
  const Seal seal = holds_key ? Seal::Encrypt : Seal::None;
  if (neighbour) return send(dst, Path::Neighbour, dst, NextHopPolicy::LeastHop, seal);
  const auto gw = view.gateway(dst, NextHopPolicy::LeastHop);
  if (!gw || !view.is_neighbour(*gw)) return Verdict::drop(HubDrop::NoRoute);
  return send(dst, Path::Neighbour, *gw, NextHopPolicy::LeastHop, seal);
}

}  // namespace tessarin::peers
