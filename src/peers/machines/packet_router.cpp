// The packet router's stages, for every network a node serves: its own
// (driven by the packet hub: hub_recv.cpp, hub_send.cpp, hub_super.cpp)
// and each network it hosts (driven by the entry's loop:
// foreign_network_loop.cpp), each through its own RouterView. The driver
// asks at each hook and carries out the verdict; nothing here does I/O.
// Every Path, Seal and drop is chosen here; packet types are sorted by the
// one table in packet_kinds.h.
//
// Peer in (peer_in; a packet a connection read, or one put on the node's
// own receive path):
//   1. no peer header: drop (malformed);
//   2. a foreign-network carrier: relay data while relay data is disabled,
//      or no network name: drop; for this node: ForeignIn (into the hosted
//      network); wrapped by this node's own entry there: on toward the
//      other host; else transit;
//   3. transit: relay data while relay data is disabled or over the relay
//      rate (a hosted network's), a forward counter above 7, or a handshake
//      through a node joined by credential: drop; clear latency-first from
//      3 hops; count a hop (a hosted network's own packets excepted); this
//      node's own packet is compressed (data types) and sealed as its path
//      asks; a super-packet whose next hop cannot carry it whole: Cut
//      (opened with the network key, cut, each piece sealed again), never
//      in secure mode; else Send (stage 9);
//   4. for this node: a relay session handshake goes to the responder;
//   5. while packets are sealed, plaintext of a sealed type is dropped,
//      except handshakes and pings, this node's own, an unrelayed one in
//      secure mode whose connection opened the hop seal, and RPC from the
//      relay hosting this network (it holds no secret);
//   6. Open, with the key that opens it (`open`): the pair's session for a
//      packet still sealed in secure mode, else the network key; the driver
//      opens and decompresses, bounded by the header's length;
//   7. local_in: data passes the inbound ACL and must come from an address
//      its sender owns (or speaks for: exit node, public IPv6 provider);
//   8. Deliver: the peer-side pipeline (RPC channel), then data to the
//      adapter's outbox, a batch's data as one run.
// Carrier admission (admit_carrier; a connection asks before reading one):
//   a carrier that names this node's own id in the network is refused; one
//   passing through is admitted; one for a network hosted here only from the
//   node that hosts it under the sender's id, over the way toward that node.
// Next hop (toward; every send):
//   9. a neighbour: its connection; a peer of the foreign client: the
//      client; else the gateway toward it, which must be a neighbour or a
//      client peer; else, in a hosted network, the node of this node's own
//      network that hosts the peer there (Host: wrapped as a carrier); else
//      drop (no route). This node's own packets through relays take the
//      Session path in secure mode; other nodes' go on as they are.
//   Seal of this node's own packets: the network key in plain mode; in
//   secure mode the connection's hop session to a neighbour (Hop), the
//   pair's session through relays (Session).
// Own out (own_out; a packet of this node, its header filled): the p2p-only
//   rule, stage 9, compressed and sealed.
// Adapter in (adapter_in; the driver filled the header and walked the
// NIC-side pipeline):
//   10. a consumer that named a peer: outbound ACL, then as it is;
//   11. destinations: broadcast and multicast inside the virtual network to
//       every routed peer (IPv4: those with an address), unicast to the
//       owner, beyond the network to the public IPv6 provider or the first
//       exit node; none: drop (no route);
//   12. outbound ACL per destination (rules on its groups apply); then per
//       destination (adapter_out) own out, the header flags (latency first,
//       exit node; to this node itself from its own adapter for a proxied
//       address: no proxy, not to the adapter), and a lone super-packet
//       whose next hop cannot carry it whole is cut here (Cut). The driver
//       seals once and sends a copy per destination. Whether the adapter may
//       hand over a super-packet at all: takes_super_packet.
// RPC out (rpc_out):
//   13. the relay hosting this network itself: the client, as it is; any
//       other peer by stage 9 (through that relay too), sealed with the
//       network key when the peer holds it (a neighbour, or a peer that
//       does not claim to be a public server; secure mode: Hop or Session).
#include "peers/machines/packet_router.h"

#include <algorithm>

#include "base/ip_packet.h"
#include "peers/core/packet_kinds.h"
#include "peers/core/source_check.h"

namespace tessarin::peers {
namespace asio = boost::asio;
using tunnel::PacketType;
using tunnel::ZCPacket;

namespace {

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

std::string_view to_string(HubDrop reason) {
  switch (reason) {
    case HubDrop::Unsealed: return "unsealed";
    case HubDrop::CipherFailed: return "cipher_failed";
    case HubDrop::SourceRefused: return "source_refused";
    case HubDrop::HopLimit: return "hop_limit";
    case HubDrop::RelayDisabled: return "relay_disabled";
    case HubDrop::DecryptFailed: return "decrypt_failed";
    case HubDrop::DecompressFailed: return "decompress_failed";
    case HubDrop::Unhandled: return "unhandled";
    case HubDrop::WholeRefused: return "whole_refused";
    case HubDrop::NoRoute: return "no_route";
    case HubDrop::NextHopFull: return "next_hop_full";
    case HubDrop::Malformed: return "malformed";
    case HubDrop::RateLimited: return "rate_limited";
    case HubDrop::HandshakeQueueFull: return "handshake_queue_full";
  }
  return "unknown";
}

std::optional<tunnel::PeerManagerHeaderView> foreign_inner_header(const ZCPacket& packet) {
  auto fh = packet.foreign_network_hdr();
  if (!fh) return std::nullopt;
  const auto payload = packet.payload();
  const size_t at = fh->inner_offset();
  // Where the hosted network reads it: past the carrier's own header.
  if (at < tunnel::kForeignNetworkPacketHeaderSize || at > payload.size() ||
      payload.size() - at < tunnel::kPeerManagerHeaderSize) {
    return std::nullopt;
  }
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
  const bool hop_opened = p_.secure_mode && hdr->forward_counter() <= 1 && view.opened_by_connection(from);
  if (sealing_required() && !hdr->is_encrypted() && !may_arrive_unsealed(type) && from != p_.my_peer_id &&
      !hop_opened && !from_hosting_relay) {
    return Verdict::drop(HubDrop::Unsealed);
  }
  // [6] Hop seals are opened by the connection already; what still carries
  // the flag was sealed end to end (secure mode) or with the network key.
  auto v = Verdict::of(Verdict::Kind::Open);
  // A driver without the network key drops what that key sealed.
  if (hdr->is_encrypted()) v.open = p_.secure_mode ? Seal::Session : Seal::Network;
  return v;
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
  if (is_relay_data(packet)) {
    if (view.relay_data_disabled()) return Verdict::drop(HubDrop::RelayDisabled);
    if (!view.relay_budget(hdr.len())) return Verdict::drop(HubDrop::RateLimited);
  }
  if (hdr.forward_counter() > kMaxForwardCounter) return Verdict::drop(HubDrop::HopLimit);
  if (p_.credential_node && is_handshake_type(type)) return Verdict::drop(std::nullopt);
  if (hdr.is_latency_first() && hdr.forward_counter() >= kLatencyFirstHopLimit) hdr.set_latency_first(false);
  const uint32_t from = hdr.from_peer_id();
  if (from != p_.my_peer_id || p_.own_hop_counted) hdr.set_forward_counter(hdr.forward_counter() + 1);

  const uint32_t to = hdr.to_peer_id();
  const auto policy = hdr.is_latency_first() ? NextHopPolicy::LeastCost : NextHopPolicy::LeastHop;
  auto v = toward(view, to, policy, from);
  if (!v.is(Verdict::Kind::Send)) return v;
  if (from == p_.my_peer_id) {
    // Data types are compressed and sealed here; in plain mode the rest
    // goes as its sender made it, in secure mode the sessions seal it.
    v.compress = is_compressed_on_forward_type(type);
    if (v.compress || p_.secure_mode) v.seal = own_seal(v);
  } else if (type == uint8_t(PacketType::DataGso) && !(v.path == Path::Neighbour && view.carries_whole(v.via))) {
    // Cutting opens it, which takes the network key: never in secure mode,
    // where no super-packet is sent through relays, nor in a hosted network.
    if (p_.secure_mode || !p_.network_key) return Verdict::drop(HubDrop::WholeRefused);
    v.kind = Verdict::Kind::Cut;
    v.open = hdr.is_encrypted() ? Seal::Network : Seal::None;
    v.compress = true;
    v.seal = Seal::Network;
  }
  return v;
}

Seal PacketRouter::own_seal(const Verdict& v) const {
  if (!p_.secure_mode) return p_.network_key ? Seal::Network : Seal::None;
  return v.path == Path::Session ? Seal::Session : Seal::Hop;
}

Verdict PacketRouter::toward(const RouterView& view, uint32_t dst, NextHopPolicy policy, uint32_t origin) const {
  if (view.is_neighbour(dst)) return send(dst, Path::Neighbour, dst, policy);
  if (view.is_client_peer(dst)) return send(dst, Path::Client, dst, policy);
  const auto gw = view.gateway(dst, policy);
  const bool neighbour = gw && view.is_neighbour(*gw);
  if (!neighbour && !(gw && view.is_client_peer(*gw))) {
    // A hosted network's peer that another node of this node's network
    // holds: there, through this node's own network.
    if (auto host = view.home_host(gw.value_or(dst))) return send(dst, Path::Host, *host, policy);
    return Verdict::drop(HubDrop::NoRoute);
  }
  if (p_.secure_mode && origin == p_.my_peer_id) return send(dst, Path::Session, *gw, policy);
  return send(dst, neighbour ? Path::Neighbour : Path::Client, *gw, policy);
}

Verdict PacketRouter::local_in(const RouterView& view, const ZCPacket& packet, tunnel::PacketFilter* acl,
                               PassedSource* passed) const {
  const auto hdr = *packet.try_peer_manager_header();
  const uint8_t type = hdr.packet_type();
  const uint32_t from = hdr.from_peer_id();
  if (tunnel::is_ip_data(type)) {  // [7]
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
                                tunnel::PacketFilter* acl) const {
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

bool PacketRouter::admit_carrier(const RouterView& view, uint32_t via, const ZCPacket& packet) const {
  const auto hdr = packet.try_peer_manager_header();
  const auto fh = packet.foreign_network_hdr();
  const auto name = fh ? fh->get_network_name(packet.payload()) : std::nullopt;
  const auto inner = foreign_inner_header(packet);
  if (!hdr || !name || !inner) return false;
  const uint32_t origin = hdr->from_peer_id();
  const std::string network(*name);
  // Only this node's own entry speaks under its id there; one coming in
  // would be passed on as if this node had sent it.
  if (auto mine = view.my_id_in_foreign(network); mine && *mine == origin) return false;
  if (hdr->to_peer_id() != p_.my_peer_id) return true;  // passing through
  // For a hosted network here: from the node that hosts it under the
  // sender's id, over that node's connection or the way toward it.
  const auto owner = view.hosting_node(network, origin);
  if (!owner) return false;
  if (*owner != via && view.gateway(*owner, NextHopPolicy::LeastHop) != via &&
      view.gateway(*owner, NextHopPolicy::LeastCost) != via) {
    return false;
  }
  const uint32_t speaker = inner->from_peer_id();
  return speaker == origin || view.reaches_through(network, speaker, origin);
}

Verdict PacketRouter::own_out(const RouterView& view, uint32_t dst, NextHopPolicy policy) const {
  if (!may_reach(view, dst)) return Verdict::drop(HubDrop::NoRoute);
  auto v = toward(view, dst, policy, p_.my_peer_id);
  if (!v.is(Verdict::Kind::Send)) return v;
  v.compress = true;
  v.seal = own_seal(v);
  return v;
}

Verdict PacketRouter::adapter_out(const RouterView& view, const Fanout& fan, uint32_t dst,
                                  const asio::ip::address& ip, bool super_packet, bool from_own_address) const {
  if (fan.as_is) return toward(view, dst, NextHopPolicy::LeastHop, p_.my_peer_id);  // [10] as the consumer made it
  const bool latency_first = view.latency_first();
  auto v = own_out(view, dst, latency_first ? NextHopPolicy::LeastCost : NextHopPolicy::LeastHop);  // [12]
  if (!v.is(Verdict::Kind::Send)) return v;
  if (latency_first) v.flags |= tunnel::PeerFlags::kLatencyFirst;
  if (fan.exit_node) v.flags |= tunnel::PeerFlags::kExitNode;
  // A packet of this node's own adapter for an address of a subnet this node
  // proxies itself: the proxy must not take it again, nor the adapter.
  if (from_own_address && dst == p_.my_peer_id && !view.is_own_address(ip)) {
    v.flags |= tunnel::PeerFlags::kNoProxy | tunnel::PeerFlags::kNotToNic;
  }
  // A lone super-packet is cut here, before sealing, where the next hop
  // cannot carry it whole (a relay would need the key to cut it).
  if (super_packet && fan.dsts.size() == 1 && v.path == Path::Neighbour && !view.carries_whole(v.via)) {
    v.kind = Verdict::Kind::Cut;
  }
  return v;
}

bool PacketRouter::takes_super_packet(const RouterView& view, const asio::ip::address& ip, bool consumer_cuts) const {
  const auto id = view.owner(ip);
  if (!id || *id == p_.my_peer_id || consumer_cuts) return false;
  if (p_.secure_mode && !view.is_neighbour(*id)) return false;
  const auto policy = view.latency_first() ? NextHopPolicy::LeastCost : NextHopPolicy::LeastHop;
  const auto v = toward(view, *id, policy, p_.my_peer_id);
  return v.is(Verdict::Kind::Send) && v.path == Path::Neighbour &&
         (view.carries_whole(v.via) || view.takes_cut_runs(v.via));
}

Verdict PacketRouter::rpc_out(const RouterView& view, uint32_t dst) const {
  // [13] A relay that hosts this network holds no secret: RPC to it leaves
  // as it is. Every other peer is reached as data is (stage 9), through
  // that relay too, and sealed as the peer can open it.
  if (!view.is_neighbour(dst) && view.is_client_peer(dst)) return send(dst, Path::Client, dst, NextHopPolicy::LeastHop);
  auto v = toward(view, dst, NextHopPolicy::LeastHop, p_.my_peer_id);
  if (!v.is(Verdict::Kind::Send)) return v;
  if (p_.secure_mode) {
    v.seal = own_seal(v);
    return v;
  }
  // The public-server flag is the peer's own announcement. A neighbour of
  // this network proved the network secret at its handshake, so its claim
  // never turns RPC to it into plaintext.
  const bool neighbour = view.is_neighbour(dst);
  const auto public_server = view.announces_public_server(dst);
  const bool holds_key = public_server ? (!*public_server || neighbour) : neighbour;
  if (holds_key) v.seal = own_seal(v);
  return v;
}

}  // namespace tessarin::peers
