// What a node hosts for other networks: the caps of the `[hosting]` table
// and their defaults, kept here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tessarin::config {

// The `[hosting]` table as the document holds it: an unset key takes the
// default of HostingLimits.
struct HostingConfig {
  std::optional<uint64_t> max_networks;
  // Networks the connections from one address may create.
  std::optional<uint64_t> max_networks_per_address;
  // The same for every IPv6 address of one /64 together.
  std::optional<uint64_t> max_networks_per_prefix64;
  // Hosted peers in all: what the open-file limit is raised for.
  std::optional<uint64_t> max_peers;
  std::optional<uint64_t> max_peers_per_network;
  // Hosted peers whose connections come from one address (IPv6: one /64).
  std::optional<uint64_t> max_peers_per_source;
  // Bytes charged to one hosted network: its entry and its peers.
  std::optional<uint64_t> max_network_memory;
  // Whether sources share the network and peer caps fairly.
  std::optional<bool> fair_shares;

  bool operator==(const HostingConfig&) const = default;
};

// File descriptors a node keeps for itself beside its hosted peers'
// connections: listeners, its own peers, DNS, the adapter.
inline constexpr size_t kOwnDescriptors = 1024;

// What one hosted network and one of its peers are charged: an entry's
// context, maps, route service and channels, and a peer's connection with
// its buffers and route records, roughly, as measured on a relay.
inline constexpr size_t kHostedNetworkCharge = 64 * 1024;
inline constexpr size_t kHostedPeerCharge = 192 * 1024;

// The defaults let a hundred customer networks behind a handful of
// addresses (or one NAT) share a relay, with room for twice as many.
struct HostingLimits {
  size_t max_networks = 256;
  size_t max_networks_per_address = 128;
  size_t max_networks_per_prefix64 = 128;
  size_t max_peers = 4096;
  size_t max_peers_per_network = 256;
  size_t max_peers_per_source = 1024;
  size_t max_network_memory = 64 << 20;
  // Each source (address; IPv6: /64) may take networks and peers only up to
  // its fair share of max_networks and max_peers: the cap split among the
  // sources holding some and one more (at least one). What it took while
  // fewer competed it keeps.
  bool fair_shares = true;
  // Not in the table: the connections one peer may hold into its network.
  size_t max_direct_conns_per_peer = 3;
};

// The defaults with the document's keys laid over them.
HostingLimits hosting_limits(const std::optional<HostingConfig>& config);

// The open-file limit that hosting up to `limits` needs.
size_t descriptors_needed(const HostingLimits& limits);

}  // namespace tessarin::config
