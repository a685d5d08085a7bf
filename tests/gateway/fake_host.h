// A node as the proxies see it, set by the test: its addresses and flags,
// which sources belong to which peer, and a record of what was sent to peers.
#pragma once

#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "async/clock.h"
#include "base/byte_order.h"
#include "gateway/host.h"
#include "gateway/ipv4.h"
#include "support/packets.h"
#include "tunnel/packet/packet.h"

namespace tessarin::gateway::fake {

namespace ip = boost::asio::ip;

class FakeHost final : public GatewayHost {
 public:
  explicit FakeHost(std::shared_ptr<async::Clock> clock) : clock_(std::move(clock)) {}

  // --- set by the test
  uint32_t my_id = 1;
  std::optional<ip::network_v4> vip = ip::make_network_v4("10.144.0.1/24");
  bool adapterless = false;
  bool exit = false;
  std::set<uint32_t> host_addresses;                   // besides the virtual address
  std::set<std::pair<uint16_t, bool>> service_ports;   // (port, udp)
  std::map<uint32_t, std::set<uint32_t>> sources;      // peer -> its addresses
  struct Sent {
    uint32_t peer;
    std::vector<uint8_t> ip;  // the payload: one IPv4 packet
    uint8_t flags;
  };
  std::vector<Sent> sent;

  void own(uint32_t peer, const char* addr) { sources[peer].insert(ip::make_address_v4(addr).to_uint()); }

  // --- GatewayHost
  bool is_own_virtual(ip::address_v4 a) const override { return vip && vip->address() == a; }
  bool is_host_address(ip::address_v4 a) const override {
    return is_own_virtual(a) || host_addresses.contains(a.to_uint());
  }
  bool is_service_port(uint16_t port, bool udp) const override { return service_ports.contains({port, udp}); }
  uint32_t my_peer_id() const override { return my_id; }
  std::optional<ip::network_v4> virtual_ipv4() const override { return vip; }
  bool no_tun() const override { return adapterless; }
  bool exit_node() const override { return exit; }
  bool latency_first() const override { return false; }
  bool source_belongs(uint32_t peer, const ip::address& src) const override {
    auto it = sources.find(peer);
    return src.is_v4() && it != sources.end() && it->second.contains(src.to_v4().to_uint());
  }
  boost::asio::awaitable<bool> send_to_peer(tunnel::ZCPacket packet, uint32_t peer) override {
    const auto p = packet.payload();
    sent.push_back({peer, std::vector<uint8_t>(p.begin(), p.end()), packet.try_peer_manager_header()->flags()});
    co_return true;
  }
  std::shared_ptr<async::Clock> clock() const override { return clock_; }

 private:
  std::shared_ptr<async::Clock> clock_;
};

// An IPv4 packet (20-byte header, checksums right) around `l4`.
inline std::vector<uint8_t> ipv4_packet(const char* src, const char* dst, uint8_t proto, std::vector<uint8_t> l4,
                                        uint16_t id = 1, uint16_t frag = 0) {
  return test::ipv4_packet({src, dst, proto, id, frag, /*header_checksum=*/true}, l4);
}

// A TCP segment with the given flags and no payload, checksums right.
inline std::vector<uint8_t> tcp_packet(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                                       uint8_t flags) {
  auto p = ipv4_packet(src, dst, kProtoTcp, test::tcp_segment({.src_port = sport, .dst_port = dport, .flags = flags}));
  test::fill_transport_checksum(p);
  return p;
}

// A TCP segment with sequence numbers, a full window and a payload,
// checksums right.
inline std::vector<uint8_t> tcp_segment(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                                        uint8_t flags, uint32_t seq, uint32_t ack, std::string_view data = {}) {
  const test::Tcp h{sport, dport, seq, ack, flags, 65535};
  auto p = ipv4_packet(src, dst, kProtoTcp,
                       test::tcp_segment(h, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  test::fill_transport_checksum(p);
  return p;
}

inline std::vector<uint8_t> udp_packet(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                                       std::vector<uint8_t> data) {
  return ipv4_packet(src, dst, kProtoUdp, test::udp_datagram(sport, dport, data));
}

// A peer packet from `from` to `to` carrying `ip`.
inline tunnel::ZCPacket peer_packet(uint32_t from, uint32_t to, const std::vector<uint8_t>& ip, uint8_t flags = 0) {
  auto pkt = tunnel::ZCPacket::new_with_payload(ip);
  pkt.fill_peer_manager_hdr(from, to, tunnel::PacketType::Data);
  if (flags & tunnel::PeerFlags::kExitNode) pkt.mut_peer_manager_header()->set_exit_node(true);
  if (flags & tunnel::PeerFlags::kNoProxy) pkt.mut_peer_manager_header()->set_no_proxy(true);
  return pkt;
}

}  // namespace tessarin::gateway::fake
