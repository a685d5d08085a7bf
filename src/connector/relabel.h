// A tunnel opened through a bootstrap URL (txt, srv, http, https), shown
// under that URL: the node judges a configured URL alive by the remote
// address of its connections' tunnels.
#pragma once

#include "tunnel/tunnel.h"

namespace tessarin::connector {

class RelabelledTunnel final : public tunnel::Tunnel {
 public:
  RelabelledTunnel(tunnel::TunnelPtr inner, tunnel::TunnelInfo info) : inner_(std::move(inner)), info_(std::move(info)) {}
  std::pair<tunnel::StreamPtr, tunnel::SinkPtr> split() override { return inner_->split(); }
  std::optional<tunnel::TunnelInfo> info() const override { return info_; }
  std::shared_ptr<tunnel::TransportControl> control() const override { return inner_->control(); }

 private:
  tunnel::TunnelPtr inner_;
  tunnel::TunnelInfo info_;
};

// Type "<scheme>-<inner type>", remote address `url`. The resolved address
// is the inner tunnel's resolved address before its remote one, or the
// reverse when `prefer_inner_remote`.
tunnel::TunnelPtr relabel_tunnel(tunnel::TunnelPtr inner, const Url& url, bool prefer_inner_remote);

}  // namespace tessarin::connector
