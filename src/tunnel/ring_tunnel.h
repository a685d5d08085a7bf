// Tunnels between two ends inside one process, each direction one packet
// ring: back-to-back pairs, and a listener on "ring://<uuid>" that
// connectors of the same process find through a process-wide registry.
#pragma once

#include <memory>
#include <utility>

#include "tunnel/ring.h"
#include "tunnel/tunnel.h"

namespace tessarin::tunnel {

// Two tunnels A and B: what A sends, B receives, and the reverse.
std::pair<TunnelPtr, TunnelPtr> create_ring_tunnel_pair();

// The ring id in the host of a ring URL; InvalidAddr otherwise.
TunnelResult<RingId> ring_url_to_id(const Url& url);

namespace detail {
struct RingConnQueue;
}

class RingTunnelListener : public TunnelListener {
 public:
  explicit RingTunnelListener(Url url);
  // Unregisters (unless another listener took the id since) and drops
  // connections nobody accepted.
  ~RingTunnelListener() override;

  asio::awaitable<TunnelResult<void>> listen() override;
  asio::awaitable<TunnelResult<TunnelPtr>> accept() override;
  Url local_url() const override { return url_; }

 private:
  Url url_;
  std::shared_ptr<detail::RingConnQueue> queue_;
  bool registered_ = false;
  RingId id_{};
};

class RingTunnelConnector : public TunnelConnector {
 public:
  explicit RingTunnelConnector(Url url) : url_(std::move(url)) {}
  // InternalError when no listener of this process has the id.
  asio::awaitable<TunnelResult<TunnelPtr>> connect() override;
  Url remote_url() const override { return url_; }

 private:
  Url url_;
};

}  // namespace tessarin::tunnel
