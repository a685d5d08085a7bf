#include "route/foreign_entry_route.h"

namespace tessarin::route {

namespace {

class EntryRoute final : public peers::ForeignEntryServices {
 public:
  explicit EntryRoute(std::shared_ptr<PeerRoute> route) : route_(std::move(route)) {}
  ~EntryRoute() override { stop(); }
  void set_route_cost_fn(std::unique_ptr<peers::RouteCostCalculator> calc) override {
    route_->set_route_cost_fn(std::move(calc));
  }
  void stop() override { route_->stop(); }

 private:
  std::shared_ptr<PeerRoute> route_;
};

}  // namespace

peers::ForeignEntryServicesFactory foreign_entry_route_services() {
  return [](const peers::ForeignEntryServiceParams& p) -> Result<std::shared_ptr<peers::ForeignEntryServices>> {
    auto route = PeerRoute::create(p.ex, p.my_peer_id, p.ctx, *p.rpc);
    if (auto r = route->open(p.route_interface); !r) return std::unexpected(r.error());
    p.peer_map->add_route(route);
    return std::make_shared<EntryRoute>(std::move(route));
  };
}

peers::ForeignOwnersLookup foreign_network_owners(std::weak_ptr<PeerRoute> weak) {
  return [weak](const std::string& network, const std::optional<config::SecretDigest>& digest) {
    std::vector<uint32_t> out;
    auto route = weak.lock();
    if (!route) return out;
    for (const auto& info : route->list_foreign_network_infos().infos) {
      if (!info.key || !info.value || info.key->network_name != network) continue;
      if (info.key->peer_id == route->my_peer_id()) continue;
      if (digest && info.value->network_secret_digest != std::vector<uint8_t>(digest->begin(), digest->end())) continue;
      out.push_back(info.value->my_peer_id_for_this_network);
    }
    return out;
  };
}

}  // namespace tessarin::route
