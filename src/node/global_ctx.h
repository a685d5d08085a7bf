// The node context: what every component of a node (or of a network the node
// hosts) reads before it acts: identity, configuration and flags, addresses,
// feature bits, collectors, credential manager, ACL filter, registries and
// the event bus.
//
// Lifetime: built with create() on the node's runtime, which starts the
// statistics cleanup and token-bucket upkeep there (the ACL filter starts its
// own). stop() ends those tasks and the address refresh; destroying the
// context stops it and closes the event bus. Components that must not keep
// the node alive hold a weak_ptr and upgrade it with lock_global_ctx().
// Thread-safety: every member may be called from any thread; no lock is held
// across a wait or while another is taken.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "async/clock.h"
#include "base/guarded.h"
#include "config/flags.h"
#include "config/toml_config_loader.h"
#include "crypto/secret_proof.h"
#include "node/ctx_services.h"
#include "node/events.h"
#include "node/lease_cache.h"
#include "node/local_addrs.h"
#include "node/stats_manager.h"
#include "node/token_bucket.h"
#include "node/trusted_keys.h"
#include "tunnel/listener_manager.h"

namespace tessarin::node {

class GlobalCtx final : public tunnel::ListenerHost, public std::enable_shared_from_this<GlobalCtx> {
 public:
  // How the services the context holds are built; defaults are the stand-ins
  // of ctx_services.h and the system's clock and interfaces.
  struct Services {
    std::shared_ptr<async::Clock> clock = async::system_clock();
    std::shared_ptr<LocalAddrSource> local_addr_source = system_local_addr_source();
    std::function<std::shared_ptr<StunInfoCollector>()> make_stun_collector;
    std::function<std::shared_ptr<CredentialManager>(std::optional<std::filesystem::path>)> make_credential_manager;
    std::function<std::shared_ptr<AclFilter>(const boost::asio::any_io_executor&)> make_acl_filter;
  };

  // Must run on the node's runtime (`ex`): it starts tasks there.
  static std::shared_ptr<GlobalCtx> create(const boost::asio::any_io_executor& ex, config::TomlConfigLoader config,
                                           Services services);
  static std::shared_ptr<GlobalCtx> create(const boost::asio::any_io_executor& ex, config::TomlConfigLoader config);
  ~GlobalCtx() override;
  GlobalCtx(const GlobalCtx&) = delete;
  GlobalCtx& operator=(const GlobalCtx&) = delete;

  // Ends the periodic tasks (statistics, token buckets, ACL cache, address
  // refresh). The context stays usable; the bus stays open.
  void stop();

  // --- identity and configuration
  const config::Uuid& get_id() const { return id_; }
  const std::string& get_inst_name() const { return inst_name_; }
  config::NetworkIdentity get_network_identity() const { return network_; }
  const std::optional<std::string>& get_net_ns() const { return net_ns_; }
  config::ConfigLoader& config() const { return *config_; }
  const std::shared_ptr<async::Clock>& clock() const { return clock_; }

  config::FlagsInConfig get_flags() const { return *flags_.load(); }
  // The current flags without copying them (the packet paths read one per packet).
  std::shared_ptr<const config::FlagsInConfig> flags_snapshot() const { return flags_.load(); }
  // Refused (nothing changes) when the configuration refuses the record.
  Result<void> set_flags(config::FlagsInConfig flags);
  bool no_tun() const { return flags_.load()->no_tun; }
  bool enable_exit_node() const { return flags_.load()->enable_exit_node; }
  bool use_latency_first() const;

  std::string get_hostname() const;
  void set_hostname(std::string name);

  // --- addresses
  std::optional<Ipv4Inet> get_ipv4() const;
  void set_ipv4(std::optional<Ipv4Inet> addr);
  std::optional<Ipv6Inet> get_ipv6() const;
  void set_ipv6(std::optional<Ipv6Inet> addr);
  bool is_ip_in_virtual_network(const boost::asio::ip::address& ip) const;
  bool is_local_virtual_ip(const boost::asio::ip::address& ip) const;
  bool is_local_virtual_ipv6(const boost::asio::ip::address_v6& ip) const;
  bool is_own_ipv6(const boost::asio::ip::address_v6& ip) const;

  std::optional<Ipv6Inet> get_public_ipv6_addr() const;
  void set_public_ipv6_addr(std::optional<Ipv6Inet> addr);
  std::set<boost::asio::ip::address_v6> get_public_ipv6_routes() const;
  void set_public_ipv6_routes(std::set<boost::asio::ip::address_v6> routes);
  std::optional<Ipv6Inet> get_ipv6_public_addr_prefix() const;
  // Whether the stored value changed.
  bool set_ipv6_public_addr_prefix(std::optional<Ipv6Inet> prefix);

  // --- collectors and listeners
  std::shared_ptr<StunInfoCollector> get_stun_info_collector() const;
  void replace_stun_info_collector(std::shared_ptr<StunInfoCollector> collector);
  std::shared_ptr<IpCollector> get_ip_collector() const;
  void set_ip_collector(std::shared_ptr<IpCollector> collector);
  void add_running_listener(const Url& url) override;
  std::vector<Url> get_running_listeners() const;
  // What a peer learns from asking this node for its addresses, in a form
  // that compares: when it changes, peers are told and dial again.
  struct Reach {
    uint64_t addr_generation = 0;
    std::vector<Url> listeners;  // mapped, then running
    bool operator==(const Reach&) const = default;
  };
  Reach get_reach() const;

  // --- feature bits
  pb::common::PeerFeatureFlag get_feature_flags() const;
  void set_feature_flags(pb::common::PeerFeatureFlag flags);
  // Whether the effective bit changed.
  bool set_avoid_relay_data(bool avoid);
  bool set_ipv6_public_addr_provider_feature(bool provider);

  // --- security
  std::array<uint8_t, 16> derive_key_128() const;
  std::array<uint8_t, 32> derive_key_256() const;
  // Absent when the network has no secret.
  std::optional<crypto::SecretProof> get_secret_proof(std::span<const uint8_t> challenge) const;

  // --- policy
  // Fails with "network <name> not in whitelist".
  Result<void> relay_network_whitelist_match(std::string_view network_name) const;
  bool should_deny_proxy(const boost::asio::ip::udp::endpoint& dst, bool is_udp) const;

  // --- managers
  std::shared_ptr<AclFilter> get_acl_filter() const { return acl_filter_; }
  std::shared_ptr<CredentialManager> get_credential_manager() const { return credential_manager_; }
  std::shared_ptr<StatsManager> get_stats_manager() const { return stats_manager_; }
  std::shared_ptr<TokenBucketManager> get_token_bucket_manager() const { return token_bucket_manager_; }
  TrustedKeyMap& trusted_keys() const { return *trusted_keys_; }

  // --- events
  void issue_event(GlobalCtxEvent event);
  EventBusReceiver subscribe() const { return event_bus_.subscribe(); }

  // --- what the listener manager reads and reports
  tunnel::ListenerParams listener_params() const override {
    auto flags = flags_.load();
    return {.multi_thread = flags->multi_thread,
            .workers = config::runtime_workers(flags->multi_thread, flags->multi_thread_count),
            .udp_drops = udp_drops_,
            .pending_drops = pending_drops_};
  }
  tunnel::RingId instance_id() const override { return id_; }
  std::vector<Url> listener_uris() const override { return config_->get_listener_uris(); }
  bool enable_ipv6() const override { return flags_.load()->enable_ipv6; }
  void issue_event(tunnel::ListenerEvent event) override;

  // inst_name, id, net_ns, event_bus (as "EventBus") and ipv4.
  std::string debug_text() const;

 private:
  struct Private {};

 public:
  GlobalCtx(Private, const boost::asio::any_io_executor& ex, config::TomlConfigLoader config, Services services);

 private:
  pb::common::PeerFeatureFlag effective_flags(const pb::common::PeerFeatureFlag& base,
                                              const config::FlagsInConfig& flags) const;

  const boost::asio::any_io_executor ex_;
  const std::shared_ptr<async::Clock> clock_;
  config::Uuid id_;
  config::NetworkIdentity network_;
  std::optional<std::string> net_ns_;
  std::string inst_name_;
  std::unique_ptr<config::ConfigLoader> config_;
  EventBus event_bus_;

  std::shared_ptr<TokenBucketManager> token_bucket_manager_;
  std::shared_ptr<StatsManager> stats_manager_;
  // What the node's UDP listeners drop, shown in the statistics as
  // "traffic_packets_dropped" by reason.
  std::shared_ptr<tunnel::UdpListenerDrops> udp_drops_;
  // The listener manager's connections closed before their handshake
  // ended, as "traffic_packets_dropped" by reason.
  std::shared_ptr<ReasonSink> pending_drops_;
  std::shared_ptr<AclFilter> acl_filter_;
  std::shared_ptr<CredentialManager> credential_manager_;
  std::shared_ptr<TrustedKeyMap> trusted_keys_ = std::make_shared<TrustedKeyMap>();

  // Addresses the node holds beside the configuration; the leases are a
  // cache of the configuration's, empty until read.
  struct Addresses {
    LeaseCache<Ipv4Inet> ipv4;
    LeaseCache<Ipv6Inet> ipv6;
    std::optional<Ipv6Inet> public_ipv6_addr;
    std::set<boost::asio::ip::address_v6> public_ipv6_routes;
    std::optional<Ipv6Inet> ipv6_public_addr_prefix;
  };
  // What other components attach to the context or report into it.
  struct Attached {
    std::string hostname;
    std::shared_ptr<StunInfoCollector> stun_info_collector;
    std::shared_ptr<IpCollector> ip_collector;
    std::vector<Url> running_listeners;
  };
  // The bits set from outside, and those announced: the base with the flags
  // applied. Changed together, so a reader never sees one without the other.
  struct FeatureBits {
    pb::common::PeerFeatureFlag base;
    pb::common::PeerFeatureFlag effective;
  };

  mutable Guarded<Addresses> addresses_;  // the getters fill the lease cache
  Guarded<Attached> attached_;
  Guarded<FeatureBits> features_;
  // Replaced whole; readers holding the old record keep it until they drop it.
  std::atomic<std::shared_ptr<const config::FlagsInConfig>> flags_;
};

// The error text of a context that is gone.
inline constexpr std::string_view kGlobalCtxGoneText = "tessarin::common::global_ctx::GlobalCtx not available";
// Upgrades a weak reference; fails with kGlobalCtxGoneText.
Result<std::shared_ptr<GlobalCtx>> lock_global_ctx(const std::weak_ptr<GlobalCtx>& weak);

// TCP ports that a proxied connection must never reach (the management
// API's own ports). Process-wide.
void add_protected_tcp_port(uint16_t port);
bool is_protected_tcp_port(uint16_t port);

}  // namespace tessarin::node
