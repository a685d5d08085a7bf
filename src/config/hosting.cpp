#include "config/hosting.h"

namespace tessarin::config {

HostingLimits hosting_limits(const std::optional<HostingConfig>& config) {
  HostingLimits out;
  if (!config) return out;
  auto take = [](size_t& slot, const std::optional<uint64_t>& v) {
    if (v) slot = static_cast<size_t>(*v);
  };
  take(out.max_networks, config->max_networks);
  take(out.max_networks_per_address, config->max_networks_per_address);
  take(out.max_networks_per_prefix64, config->max_networks_per_prefix64);
  take(out.max_peers, config->max_peers);
  take(out.max_peers_per_network, config->max_peers_per_network);
  take(out.max_peers_per_source, config->max_peers_per_source);
  take(out.max_network_memory, config->max_network_memory);
  if (config->fair_shares) out.fair_shares = *config->fair_shares;
  return out;
}

size_t descriptors_needed(const HostingLimits& limits) {
  return kOwnDescriptors + limits.max_peers * limits.max_direct_conns_per_peer;
}

}  // namespace tessarin::config
