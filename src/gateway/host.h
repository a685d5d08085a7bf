// What the proxies read of the node around them and how they reach peers.
// NodeGatewayHost is the node's own (node context and peer manager, both
// held weakly); tests give their own.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include "async/clock.h"
#include "gateway/admission.h"
#include "gateway/flow_limiter.h"
#include "gateway/ip_reassembler.h"
#include "tunnel/packet/packet.h"

namespace tessarin::node {
class GlobalCtx;
}
namespace tessarin::peers {
class PeerManager;
}

namespace tessarin::gateway {

class GatewayHost : public AdmissionHost {
 public:
  virtual uint32_t my_peer_id() const = 0;
  virtual std::optional<ip::network_v4> virtual_ipv4() const = 0;
  virtual bool no_tun() const = 0;
  virtual bool exit_node() const = 0;
  virtual bool latency_first() const = 0;
  // Whether `src`, a source address or a client that `peer` names, is the
  // peer's (the node's one source check, peers/core/source_check.h).
  virtual bool source_belongs(uint32_t peer, const ip::address& src) const = 0;
  // A packet with its peer header filled, to `peer`; false when it failed.
  virtual boost::asio::awaitable<bool> send_to_peer(tunnel::ZCPacket packet, uint32_t peer) = 0;
  virtual std::shared_ptr<async::Clock> clock() const = 0;
};

struct GatewayOptions {
  FlowCaps tcp_caps{.per_peer = 256, .total = 4096};
  FlowCaps udp_caps{.per_peer = 256, .total = 4096};
  FlowCaps icmp_caps{.per_peer = 64, .total = 1024};
  OwnPortAllowList own_ports{};
  ReassemblyLimits reassembly{};
};

class NodeGatewayHost final : public GatewayHost {
 public:
  NodeGatewayHost(boost::asio::any_io_executor ex, std::weak_ptr<node::GlobalCtx> ctx,
                  std::weak_ptr<peers::PeerManager> pm, uint32_t my_peer_id, std::shared_ptr<async::Clock> clock);

  bool is_own_virtual(ip::address_v4 a) const override;
  bool is_host_address(ip::address_v4 a) const override;
  bool is_service_port(uint16_t port, bool udp) const override;
  uint32_t my_peer_id() const override { return my_peer_id_; }
  std::optional<ip::network_v4> virtual_ipv4() const override;
  bool no_tun() const override;
  bool exit_node() const override;
  bool latency_first() const override;
  bool source_belongs(uint32_t peer, const ip::address& src) const override;
  boost::asio::awaitable<bool> send_to_peer(tunnel::ZCPacket packet, uint32_t peer) override;
  std::shared_ptr<async::Clock> clock() const override { return clock_; }

 private:
  const boost::asio::any_io_executor ex_;
  const std::weak_ptr<node::GlobalCtx> ctx_;
  const std::weak_ptr<peers::PeerManager> pm_;
  const uint32_t my_peer_id_;
  const std::shared_ptr<async::Clock> clock_;
};

}  // namespace tessarin::gateway
