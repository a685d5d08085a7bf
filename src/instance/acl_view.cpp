#include "instance/acl_view.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "node/local_addrs.h"

namespace tessarin::instance {
namespace {

namespace ip = boost::asio::ip;

// Interface addresses and configured subnets change seldom; reading them
// per packet would cost a system call or a configuration lock each.
constexpr std::chrono::seconds kSnapshotAge{5};

bool in_v4(const ip::network_v4& net, const ip::address& a) {
  return a.is_v4() && net.canonical() == ip::network_v4(a.to_v4(), net.prefix_length()).canonical();
}

struct Snapshot {
  async::TimePoint taken;
  std::vector<ip::address> host;           // every interface address of the host
  std::vector<ip::network_v4> forwarded;  // proxied subnets (and what peers call them) and the portal's clients
};

class RouteAclView final : public acl::AclPeerView {
 public:
  RouteAclView(std::weak_ptr<route::PeerRoute> route, std::weak_ptr<node::GlobalCtx> ctx)
      : route_(std::move(route)), ctx_(std::move(ctx)) {}

  acl::GroupList peer_groups(uint32_t peer_id) const override {
    auto route = route_.lock();
    return route ? route->get_peer_groups(peer_id) : acl::no_groups();
  }

  bool is_own_address(const ip::address& ip) const override {
    auto ctx = ctx_.lock();
    if (!ctx) return false;
    if (ip.is_v4()) {
      auto own = ctx->get_ipv4();
      return own && own->address() == ip.to_v4();
    }
    auto own = ctx->get_ipv6();
    return own && own->address() == ip.to_v6();
  }

  bool is_host_address(const ip::address& ip) const override {
    auto ctx = ctx_.lock();
    if (!ctx) return false;
    if (ip.is_v4()) {
      if (auto own = ctx->get_ipv4(); own && own->prefix_length() < 31 && own->broadcast() == ip.to_v4()) return true;
    } else if (ctx->is_own_ipv6(ip.to_v6())) {
      return true;
    }
    const auto snap = snapshot(*ctx);
    return std::find(snap->host.begin(), snap->host.end(), ip) != snap->host.end();
  }

  bool forwards_to(const ip::address& ip) const override {
    auto ctx = ctx_.lock();
    if (!ctx) return false;
    if (ctx->enable_exit_node()) return true;
    const auto snap = snapshot(*ctx);
    return std::any_of(snap->forwarded.begin(), snap->forwarded.end(),
                       [&](const ip::network_v4& n) { return in_v4(n, ip); });
  }

 private:
  std::shared_ptr<const Snapshot> snapshot(const node::GlobalCtx& ctx) const {
    const auto now = ctx.clock()->now();
    auto snap = snapshot_.load(std::memory_order_acquire);
    if (snap && now - snap->taken < kSnapshotAge) return snap;
    auto next = std::make_shared<Snapshot>();
    next->taken = now;
    if (auto adapters = node::system_local_addr_source()->list_adapters(ctx.get_net_ns())) {
      for (const auto& a : *adapters) {
        for (const auto& addr : a.addrs) next->host.push_back(addr.ip);
      }
    }
    const auto& cfg = ctx.config();
    for (const auto& p : cfg.get_proxy_cidrs()) {
      next->forwarded.push_back(p.cidr);
      if (p.mapped_cidr) next->forwarded.push_back(*p.mapped_cidr);
    }
    if (auto portal = cfg.get_vpn_portal_config()) next->forwarded.push_back(portal->client_cidr);
    // Racing refreshes both store a fresh snapshot; either will do.
    snapshot_.store(next, std::memory_order_release);
    return next;
  }

  std::weak_ptr<route::PeerRoute> route_;
  std::weak_ptr<node::GlobalCtx> ctx_;
  mutable std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
};

}  // namespace

std::shared_ptr<acl::AclPeerView> make_acl_view(std::weak_ptr<route::PeerRoute> route,
                                                std::weak_ptr<node::GlobalCtx> ctx) {
  return std::make_shared<RouteAclView>(std::move(route), std::move(ctx));
}

}  // namespace tessarin::instance
