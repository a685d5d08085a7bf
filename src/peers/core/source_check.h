// Who may name an address as its own: the inner source of a packet, the
// client that a carrier or stream header names. One check for every path
// that takes such a claim from a peer (the hub's receive step, the subnet
// proxy, the stream proxies' destination sides), so that no path believes
// what another refuses.
//
// Thread-safety: the check keeps no state; the view answers from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "peers/core/next_hop_policy.h"

namespace tessarin::peers {

// What the check reads of the node's route (the router's view has it):
// the peer whose route record holds an address (its address or a network it
// proxies), the provider of this node's public IPv6 lease, whether a peer
// owns one of the configured exit nodes, and this node's own addresses.
template <class V>
concept SourceView = requires(const V& v, const boost::asio::ip::address& ip, uint32_t peer) {
  { v.owner(ip) } -> std::same_as<std::optional<uint32_t>>;
  { v.public_ipv6_provider() } -> std::same_as<std::optional<uint32_t>>;
  { v.owns_exit_node(peer) } -> std::same_as<bool>;
  { v.is_own_address(ip) } -> std::same_as<bool>;
};

// Whether `addr`, claimed by the authenticated sender `from`, is the
// sender's. This node (`me`) claims only its own addresses. Another peer
// never has loopback, this node's addresses or an address that another
// peer's route record holds; it has what its own record holds, and beyond
// the mesh it speaks for the outside world when it is this node's exit node
// or (IPv6) the provider of this node's public lease, which carry the
// world's replies.
template <SourceView V>
bool sender_owns_address(const V& view, uint32_t me, uint32_t from, const boost::asio::ip::address& addr) {
  if (from == me) return view.is_own_address(addr);
  if (addr.is_loopback() || view.is_own_address(addr)) return false;
  if (const auto owner = view.owner(addr)) return *owner == from;
  return (addr.is_v6() && view.public_ipv6_provider() == from) || view.owns_exit_node(from);
}

// What the relayed-sender check reads of the route: whether neighbour `via`
// ends one of `src`'s shortest paths to this node, and this node's next hop
// toward `src`.
template <class V>
concept PathView = requires(const V& v, uint32_t via, uint32_t src, NextHopPolicy policy) {
  { v.carries_from(via, src) } -> std::same_as<bool>;
  { v.get_gateway_peer_id(src, policy) } -> std::same_as<std::optional<uint32_t>>;
};

// Whether a relayed packet naming `from` as its sender may have come from
// `from` when neighbour `via` handed it over: `via` is `from` itself, or
// lies on a way from `from` to this node (a shortest path there, or the
// way this node sends toward `from`). In plain mode nothing else vouches
// for a relayed sender, so a member off every such path cannot speak for
// another; one on such a path still can (only secure mode seals end to
// end).
template <PathView V>
bool relayed_sender_plausible(const V& view, uint32_t via, uint32_t from) {
  if (from == via || view.carries_from(via, from)) return true;
  return view.get_gateway_peer_id(from, NextHopPolicy::LeastHop) == via ||
         view.get_gateway_peer_id(from, NextHopPolicy::LeastCost) == via;
}

}  // namespace tessarin::peers
