#include "connector/relabel.h"

namespace tessarin::connector {

tunnel::TunnelPtr relabel_tunnel(tunnel::TunnelPtr inner, const Url& url, bool prefer_inner_remote) {
  const tunnel::TunnelInfo in = inner->info().value_or(tunnel::TunnelInfo{});
  tunnel::TunnelInfo out;
  out.tunnel_type = std::string(url.scheme()) + "-" + in.tunnel_type;
  out.local_addr = in.local_addr;
  out.remote_addr = url;
  out.resolved_remote_addr = prefer_inner_remote ? (in.remote_addr ? in.remote_addr : in.resolved_remote_addr)
                                                 : (in.resolved_remote_addr ? in.resolved_remote_addr : in.remote_addr);
  return std::make_unique<RelabelledTunnel>(std::move(inner), std::move(out));
}

}  // namespace tessarin::connector
