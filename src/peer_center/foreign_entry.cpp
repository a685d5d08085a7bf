#include "peer_center/foreign_entry.h"

#include "peer_center/instance.h"

namespace tessarin::peer_center {

namespace {

class EntryPeerCenter final : public peers::ForeignEntryPeerCenter {
 public:
  EntryPeerCenter(boost::asio::any_io_executor ex, std::shared_ptr<PeerCenterHost> host, PeerCenterLimits limits)
      : center_(std::move(ex), std::move(host), limits) {}
  ~EntryPeerCenter() override { stop(); }

  Result<void> init() override { return center_.init(); }
  std::unique_ptr<peers::RouteCostCalculator> route_cost_calculator() override {
    return center_.get_cost_calculator();
  }
  void stop() override { center_.stop(); }

 private:
  PeerCenterInstance center_;
};

}  // namespace

std::shared_ptr<peers::ForeignEntryPeerCenter> make_foreign_entry_peer_center(boost::asio::any_io_executor ex,
                                                                              std::shared_ptr<PeerCenterHost> host,
                                                                              PeerCenterLimits limits) {
  return std::make_shared<EntryPeerCenter>(std::move(ex), std::move(host), limits);
}

peers::ForeignEntryPeerCenterFactory foreign_entry_peer_center(PeerCenterLimits limits) {
  return [limits](const std::shared_ptr<peers::ForeignNetworkEntry>& entry) {
    return make_foreign_entry_peer_center(entry->executor(), foreign_entry_peer_center_host(entry), limits);
  };
}

}  // namespace tessarin::peer_center
