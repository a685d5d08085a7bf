// The router's stages for foreign-network carriers on hostile packets from a
// neighbour: the carried header's read, carrier admission and peer in. The
// node's view (who hosts what, the ways toward them) comes from the input.
// Input: 8 bytes of view, then the packet as a connection hands it on.
//
// Nothing may crash. A carried header that reads is the one the hosted
// network gets from the carrier; a carrier for this node is admitted only
// from the node that hosts its sender, over the way toward that node, and
// never under this node's own id there.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "peers/machines/packet_router.h"
#include "tunnel/packet/packet.h"

using namespace tessarin;
using namespace tessarin::peers;

namespace {

constexpr uint32_t kMe = 1;

// Peers are the ids 0..15 of the input's low nibbles; each answer is a byte.
struct View final : RouterView {
  uint8_t neighbours = 0, mine = 0, host = 0, hop = 0, cost = 0, flags = 0;
  static std::optional<uint32_t> id(uint8_t b) { return b & 0x10 ? std::optional<uint32_t>(b & 0x0f) : std::nullopt; }
  bool is_neighbour(uint32_t p) const override { return p < 8 && (neighbours >> p) & 1; }
  bool is_client_peer(uint32_t p) const override { return p == 9 && (flags & 1); }
  std::optional<uint32_t> gateway(uint32_t, NextHopPolicy policy) const override {
    return id(policy == NextHopPolicy::LeastHop ? hop : cost);
  }
  std::optional<uint32_t> owner(const boost::asio::ip::address&) const override { return std::nullopt; }
  std::optional<uint32_t> public_ipv6_provider() const override { return std::nullopt; }
  void routed_peers(bool, boost::container::small_vector<uint32_t, 4>&) const override {}
  bool carries_whole(uint32_t) const override { return false; }
  std::optional<bool> announces_public_server(uint32_t) const override { return std::nullopt; }
  std::optional<uint32_t> my_id_in_foreign(const std::string&) const override { return id(mine); }
  std::optional<uint32_t> hosting_node(const std::string&, uint32_t) const override { return id(host); }
  bool reaches_through(const std::string&, uint32_t, uint32_t) const override { return flags & 2; }
  std::optional<uint32_t> first_exit_node(bool) const override { return std::nullopt; }
  bool owns_exit_node(uint32_t) const override { return false; }
  std::optional<boost::asio::ip::network_v4> ipv4() const override { return std::nullopt; }
  std::optional<boost::asio::ip::network_v6> ipv6() const override { return std::nullopt; }
  bool in_virtual_network(const boost::asio::ip::address&) const override { return false; }
  bool is_own_address(const boost::asio::ip::address&) const override { return false; }
  bool relay_data_disabled() const override { return flags & 4; }
  bool p2p_only() const override { return flags & 8; }
  bool latency_first() const override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  View view;
  view.neighbours = data[0];
  view.mine = data[1];
  view.host = data[2];
  view.hop = data[3];
  view.cost = data[4];
  view.flags = data[5];
  const uint32_t via = data[6] & 0x0f;
  const PacketRouter router({.my_peer_id = kMe, .secure_mode = (data[7] & 1) != 0});
  auto pkt = tunnel::ZCPacket::new_from_buf(tunnel::BytesMut::copy_from({data + 8, size - 8}),
                                            tunnel::ZCPacketType::DummyTunnel);
  (void)is_relay_data(pkt);
  // Every caller holds a packet its connection read whole, header and all.
  const auto hdr = pkt.try_peer_manager_header();
  if (!hdr) return 0;
  const auto inner = foreign_inner_header(pkt);
  if (inner) {
    (void)inner->len();
    // What the hosted network reads is the header the router judged.
    auto carried = pkt.clone();
    auto opened = std::move(carried).foreign_network_packet();
    if (!opened) __builtin_trap();
    const auto h = opened->try_peer_manager_header();
    if (!h || h->from_peer_id() != inner->from_peer_id() || h->to_peer_id() != inner->to_peer_id() ||
        h->packet_type() != inner->packet_type()) {
      __builtin_trap();
    }
  }
  if (router.admit_carrier(view, via, pkt)) {
    if (!inner || !pkt.foreign_network_hdr()) __builtin_trap();
    const auto mine = View::id(view.mine);
    if (mine && *mine == hdr->from_peer_id()) __builtin_trap();
    if (hdr->to_peer_id() == kMe) {
      const auto host = View::id(view.host);
      if (!host) __builtin_trap();
      if (*host != via && View::id(view.hop) != via && View::id(view.cost) != via) __builtin_trap();
      if (inner->from_peer_id() != hdr->from_peer_id() && !(view.flags & 2)) __builtin_trap();
    }
  }
  if (hdr->packet_type() == uint8_t(tunnel::PacketType::ForeignNetworkPacket)) {
    const auto v = router.peer_in(view, pkt);
    if (v.is(Verdict::Kind::ForeignIn) && pkt.try_peer_manager_header()->to_peer_id() != kMe) __builtin_trap();
  }
  return 0;
}
