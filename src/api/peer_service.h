// The peer service: a running node's peers and their connections, its
// routes and route dump, its own node information, its public IPv6 leases,
// the foreign networks it hosts and those it hears of. Read-only.
#pragma once

#include <memory>

#include "api/node_link.h"
#include "pb/api_instance.pb.h"

namespace tessarin::peers {
class PeerManager;
class ForeignNetworkManager;
}  // namespace tessarin::peers
namespace tessarin::route {
class PeerRoute;
}
namespace tessarin::node {
class GlobalCtx;
}

namespace tessarin::api {

namespace pbi = pb::api::instance;

// The node parts the peer service reads, held weakly; they live and go
// together with the peer manager.
struct PeerParts {
  std::weak_ptr<peers::PeerManager> pm;
  std::weak_ptr<route::PeerRoute> route;
  std::weak_ptr<peers::ForeignNetworkManager> foreign;
  std::weak_ptr<node::GlobalCtx> ctx;
};

class PeerApiService {
 public:
  using Descriptor = pbi::PeerApi;

  PeerApiService(NodeLink link, PeerParts parts) : link_(std::move(link)), parts_(std::move(parts)) {}

  Call<pbi::ListPeerResponse> list_peer(BaseController ctrl, pbi::ListPeerRequest req);
  Call<pbi::ListPublicIpv6InfoResponse> list_public_ipv6_info(BaseController ctrl, pbi::ListPublicIpv6InfoRequest req);
  Call<pbi::ListRouteResponse> list_route(BaseController ctrl, pbi::ListRouteRequest req);
  Call<pbi::DumpRouteResponse> dump_route(BaseController ctrl, pbi::DumpRouteRequest req);
  // Without the hosted networks' secret digests.
  Call<pbi::ListForeignNetworkResponse> list_foreign_network(BaseController ctrl, pbi::ListForeignNetworkRequest req);
  Call<pbi::ListGlobalForeignNetworkResponse> list_global_foreign_network(
      BaseController ctrl, pbi::ListGlobalForeignNetworkRequest req);
  // The configuration text in it has its secrets redacted.
  Call<pbi::ShowNodeInfoResponse> show_node_info(BaseController ctrl, pbi::ShowNodeInfoRequest req);
  Call<pbi::GetForeignNetworkSummaryResponse> get_foreign_network_summary(
      BaseController ctrl, pbi::GetForeignNetworkSummaryRequest req);

 private:
  template <class T, class F>
  Call<T> run(BaseController ctrl, F work);

  NodeLink link_;
  PeerParts parts_;
};

// "10.0.0.1" for a /32, "10.0.0.1/24" otherwise.
std::string ipv4_inet_text(const boost::asio::ip::network_v4& n);

}  // namespace tessarin::api
