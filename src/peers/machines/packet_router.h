// The packet router: what happens to a packet that came in at one of three
// hooks (a peer connection, the adapter, the RPC layer), decided without I/O
// and without waiting. What it needs to know of the route, the ACL and the
// node's addressing is passed in (RouterView, the ACL's tunnel::PacketFilter); what it
// decides is a typed verdict that the hub's driver carries out
// (hub_recv.cpp, hub_send.cpp). The stages are numbered in packet_router.cpp.
//
// Thread-safety: const and stateless beyond its construction; the view
// answers from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/container/small_vector.hpp>

#include "peers/core/next_hop_policy.h"
#include "tunnel/packet/packet.h"
#include "tunnel/packet/packet_filter.h"

namespace tessarin::peers {

// Why the hub dropped a packet on its own account.
enum class HubDrop : uint8_t {
  Unsealed,        // unencrypted packet of a sealed type while encryption is on
  CipherFailed,    // compress or encrypt failed on an outgoing or forwarded packet
  SourceRefused,   // inner source address not the sender's
  HopLimit,        // forward counter above 7
  RelayDisabled,   // relayed data while relay data is disabled
  DecryptFailed,   // decrypt or secure decrypt failed, or no session
  DecompressFailed,
  Unhandled,       // no pipeline consumer took it
  WholeRefused,    // a super-packet whose next hop cannot take it, and that cannot be cut here
  NoRoute,         // no peer owns the destination address, or no connected next hop toward the peer
  NextHopFull,     // the next hop's queue had no room (a stalled or slow neighbour)
  Malformed,       // no peer header, or a foreign-network carrier without its network
  RateLimited,     // relayed data over a hosted network's relay rate
  HandshakeQueueFull,  // the queue behind a running relay handshake had no room
};
inline constexpr size_t kHubDropCount = 14;
// The reason's label in the statistics ("next_hop_full").
std::string_view to_string(HubDrop reason);

// A relay forwards while the counter is at most 7; from 3 hops on it
// stops asking for latency-first next hops.
inline constexpr uint8_t kMaxForwardCounter = 7;
inline constexpr uint8_t kLatencyFirstHopLimit = 3;

// How a packet leaves toward its next hop.
enum class Path : uint8_t {
  Neighbour,  // the connection of neighbour `via`, bytes as they are
  Client,     // the foreign-network client's connection to `via` (a relay hosting this network)
  Session,    // toward `dst` through relays, sealed end to end with the pair's session (secure mode)
  Host,       // a hosted network's packet for a peer hosted by node `via` of this node's own network:
              // wrapped as a foreign-network carrier onto this node's receive path
};

// Which key seals a packet on its way out (Send, Cut) or opens it on its
// way in (Open, Cut). The driver's one sealing stage per direction does
// what it names; nothing else chooses a key.
enum class Seal : uint8_t {
  None,     // no key: forwarded as it came, a type no key covers, or a peer without the key
  Network,  // the network key (plain mode; the null cipher while encryption is off)
  Hop,      // the session of the connection to the next hop, which seals and opens it (secure mode)
  Session,  // the pair's end-to-end session, through relays (secure mode; the relay map)
};

struct Verdict {
  enum class Kind : uint8_t {
    Send,            // toward `dst` by `path` (over `via`), compressed when `compress`, sealed by `seal`
    Open,            // for this node: opened by `open`, decompressed, then local_in
    Deliver,         // for this node, opened and admitted: the peer-side pipeline (adapter, RPC)
    RelayHandshake,  // a relay session handshake for this node: the session responder
    ForeignIn,       // a foreign-network carrier for this node: into the hosted network
    Cut,             // a super-packet whose next hop cannot take it whole: opened by `open`, cut, each
                     // piece compressed and sealed by `seal`, sent like Send
    Drop,            // counted under `reason` when it has one
  };
  Kind kind = Kind::Drop;
  std::optional<HubDrop> reason;
  uint32_t dst = 0;
  uint32_t via = 0;
  Path path = Path::Neighbour;
  NextHopPolicy policy = NextHopPolicy::LeastHop;
  Seal seal = Seal::None;  // the key that seals it (Send, Cut)
  Seal open = Seal::None;  // the key that opens it (Open; Cut: before it is cut)
  // Compressed before it is sealed (this node's own packets).
  bool compress = false;
  // Header flags the driver sets before it sends (tunnel::PeerFlags).
  uint8_t flags = 0;
  // A foreign-network carrier that this node's hosted network wrapped (Out)
  // or that passes through (Through); counted per network.
  enum class Carrier : uint8_t { None, Out, Through } carrier = Carrier::None;

  static Verdict drop(std::optional<HubDrop> why) {
    Verdict v;
    v.reason = why;
    return v;
  }
  static Verdict of(Kind k) {
    Verdict v;
    v.kind = k;
    return v;
  }
  bool is(Kind k) const { return kind == k; }
};

// An IP packet from the adapter: the peers it goes to.
struct Fanout {
  boost::container::small_vector<uint32_t, 4> dsts;
  bool exit_node = false;  // sent to an exit node for the world beyond the virtual network
  bool as_is = false;      // a NIC consumer named the peer: it leaves unsealed, as that consumer made it
  std::optional<HubDrop> drop;
};

// What the router reads of the node: its route, connections and addressing.
class RouterView {
 public:
  virtual ~RouterView() = default;
  // A peer with an open connection in this network.
  virtual bool is_neighbour(uint32_t peer) const = 0;
  // A peer the foreign-network client connects to (a relay hosting this network).
  virtual bool is_client_peer(uint32_t peer) const = 0;
  virtual std::optional<uint32_t> gateway(uint32_t dst, NextHopPolicy policy) const = 0;
  virtual std::optional<uint32_t> owner(const boost::asio::ip::address& ip) const = 0;
  virtual std::optional<uint32_t> public_ipv6_provider() const = 0;
  // Every routed peer (with an IPv4 address only, when `v4`), each once.
  virtual void routed_peers(bool v4, boost::container::small_vector<uint32_t, 4>& out) const = 0;
  // Whether neighbour `peer`'s preferred connection carries super-packets.
  virtual bool carries_whole(uint32_t peer) const = 0;
  // Whether neighbour `peer`'s preferred connection takes a cut run in one go.
  virtual bool takes_cut_runs(uint32_t) const { return false; }
  // The peer's own announcement of being a public server; none without one.
  virtual std::optional<bool> announces_public_server(uint32_t peer) const = 0;
  // This node's id in a network it hosts.
  virtual std::optional<uint32_t> my_id_in_foreign(const std::string& network) const = 0;
  // The node of this node's network that hosts `network` under `id_there`,
  // as its route record vouches.
  virtual std::optional<uint32_t> hosting_node(const std::string&, uint32_t) const { return std::nullopt; }
  // Whether this node's entry of `network` reaches `peer` through `via`.
  virtual bool reaches_through(const std::string&, uint32_t, uint32_t) const { return false; }
  // The owner of the first configured exit node of one family that has one.
  virtual std::optional<uint32_t> first_exit_node(bool v4) const = 0;
  // Whether `peer` owns one of the configured exit nodes.
  virtual bool owns_exit_node(uint32_t peer) const = 0;
  virtual std::optional<boost::asio::ip::network_v4> ipv4() const = 0;
  virtual std::optional<boost::asio::ip::network_v6> ipv6() const = 0;
  virtual bool in_virtual_network(const boost::asio::ip::address& ip) const = 0;
  virtual bool is_own_address(const boost::asio::ip::address& ip) const = 0;
  // The node of this node's own network that hosts the network and holds
  // `peer` there; only a hosted network's view has one.
  virtual std::optional<uint32_t> home_host(uint32_t) const { return std::nullopt; }
  // Whether an unrelayed packet of `from` came over a connection that
  // opened its hop seal (the hub's neighbours always do).
  virtual bool opened_by_connection(uint32_t) const { return true; }
  // Takes `bytes` of relayed data from the relay rate, when there is one.
  virtual bool relay_budget(uint32_t) const { return true; }
  // Run-time flags.
  virtual bool relay_data_disabled() const = 0;
  virtual bool p2p_only() const = 0;
  virtual bool latency_first() const = 0;
};

struct RouterParams {
  uint32_t my_peer_id = 0;
  bool secure_mode = false;
  bool encryption_on = false;
  // Secure mode without the network secret: joined by credential only.
  bool credential_node = false;
  // Plain mode: this node seals with the network key (a relay's hosted
  // network holds none).
  bool network_key = true;
  // Whether this node's own packets passing its receive path count a hop
  // like every other forwarded packet. A hosted network's own packets leave
  // as the relay made them: its members take a counter of 1 for the
  // relay's own RPC.
  bool own_hop_counted = true;
};

// The inner peer header of a foreign-network carrier, when it holds one.
std::optional<tunnel::PeerManagerHeaderView> foreign_inner_header(const tunnel::ZCPacket& packet);
// Data, or a carrier of data (one whose inner header cannot be read counts).
bool is_relay_data(const tunnel::ZCPacket& packet);

class PacketRouter {
 public:
  explicit PacketRouter(RouterParams p) : p_(p) {}

  // Peer in: a packet a connection read, or one this node put on its own
  // receive path. Transit packets get their forward counter and flags set.
  Verdict peer_in(const RouterView& view, tunnel::ZCPacket& packet) const;
  // The last sender and source address that passed the source check. A
  // caller keeps one for a batch of received packets (a super-packet's
  // pieces all repeat them), so the rest of the batch skips the lookups.
  struct PassedSource {
    uint32_t from = 0;
    boost::asio::ip::address src;
    bool valid = false;
  };
  // After Open: the data checks, then Deliver or Drop.
  Verdict local_in(const RouterView& view, const tunnel::ZCPacket& packet, tunnel::PacketFilter* acl,
                   PassedSource* passed = nullptr) const;
  // Adapter in: the destinations of an IP packet for `ip` whose header this
  // node filled (and that the NIC-side pipeline saw).
  Fanout adapter_in(const RouterView& view, const tunnel::ZCPacket& packet, const boost::asio::ip::address& ip,
                    tunnel::PacketFilter* acl) const;
  // Carrier admission: whether neighbour `via` may hand over this
  // foreign-network carrier (its connection asks before the packet is read).
  bool admit_carrier(const RouterView& view, uint32_t via, const tunnel::ZCPacket& packet) const;
  // Own out: how a packet of this node's own (its header filled, addressed
  // to `dst`) leaves: the p2p-only rule, the next hop (stage 9),
  // compressed and sealed as its path asks.
  Verdict own_out(const RouterView& view, uint32_t dst, NextHopPolicy policy) const;
  // Adapter out, per destination of a fan-out for `ip`: the p2p-only rule,
  // the next hop (stage 9), the seal, the header flags, and whether a lone
  // super-packet is cut here (Cut: its next hop cannot take it whole).
  // `from_own_address`: the packet came from this node's own adapter.
  Verdict adapter_out(const RouterView& view, const Fanout& fan, uint32_t dst, const boost::asio::ip::address& ip,
                      bool super_packet, bool from_own_address) const;
  // Whether the adapter may hand over a whole super-packet for `ip`: to a
  // peer whose next hop carries it whole or takes a cut run, directly in
  // secure mode (a relay would need the key to cut it), and only when no
  // NIC-side consumer rewrites the flow segment by segment (`consumer_cuts`).
  bool takes_super_packet(const RouterView& view, const boost::asio::ip::address& ip, bool consumer_cuts) const;
  // RPC out: how an RPC packet reaches `dst`.
  Verdict rpc_out(const RouterView& view, uint32_t dst) const;
  // Every send this node makes: the next hop toward `dst`. `origin` is the
  // packet's sender; only this node's own packets are sealed end to end.
  Verdict toward(const RouterView& view, uint32_t dst, NextHopPolicy policy, uint32_t origin) const;
  // The p2p-only rule: false when `dst` may not be reached through relays.
  bool may_reach(const RouterView& view, uint32_t dst) const { return !view.p2p_only() || view.is_neighbour(dst); }

  bool sealing_required() const { return p_.encryption_on || p_.secure_mode; }
  const RouterParams& params() const { return p_; }

 private:
  // How this node's own packet is sealed on path `v`.
  Seal own_seal(const Verdict& v) const;
  Verdict foreign_in(const RouterView& view, tunnel::ZCPacket& packet) const;
  Verdict transit(const RouterView& view, tunnel::ZCPacket& packet) const;
  bool source_belongs_to_sender(const RouterView& view, const tunnel::ZCPacket& packet, uint32_t from,
                                PassedSource* passed) const;

  const RouterParams p_;
};

}  // namespace tessarin::peers
