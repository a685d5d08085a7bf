// Hosts the peers of other networks: one ForeignNetworkEntry per foreign
// network name and digest, created by the first admitted connection of a
// peer with that (non-zero) digest, joined by later connections that present
// the same one or a credential its members vouched for, removed when its
// last peer leaves. This node cannot tell which digest of a name is genuine:
// a peer presenting another digest gets a network of its own, so it neither
// locks the others out nor sees any of them. All networks of one name share
// this node's id inside them (it is fixed during the handshake, before the
// digest is known). Hosted networks (counted with their memory, and per
// source address of the connection that created them) and peers per network
// are capped, so outsiders cannot make this node build unbounded state nor
// crowd out a genuine network.
//
//   auto m = ForeignNetworkManager::create(params);
//   PeerManagerParams{..., .foreign_host = m};   // the accept path admits
//   ...
//   m->stop();
//
// Lifetime: shared; created with the packet hub, stop() before the runtime
// goes. Entry tasks hold the manager only weakly.
// Thread-safety: every member may be called from any thread. The manager's
// lock is never held across a wait; an entry's admission lock is taken only
// after it has been released.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async/task_set.h"
#include "peers/foreign_network.h"
#include "peers/foreign_network_entry.h"
#include "peers/log_budget.h"

namespace tessarin::peers {

// What one hosted network is charged beside its name: its context, maps,
// route service and channels, roughly.
inline constexpr size_t kForeignEntryCharge = 64 * 1024;

struct ForeignNetworkLimits {
  size_t max_networks = 64;
  // The networks the connections from one address (IPv6: one /64) may create.
  size_t max_networks_per_source = 16;
  // Charged per network: kForeignEntryCharge and its name's length.
  size_t max_hosted_bytes = 64 * (kForeignEntryCharge + 256);
  size_t max_peers_per_network = 256;
  size_t max_direct_conns_per_peer = 3;
};

// Whose share a connection counts against: its remote address (IPv6 cut
// to its /64), or the remote URL's host when it has no address.
std::string connection_source(const PeerConn& conn);

struct ForeignNetworkManagerParams {
  PeerConnDeps deps;  // this node's runtime, context and session store
  uint32_t my_peer_id = 0;
  PacketRecvChan hub_chan;  // this node's own receive channel
  ForeignNetworkLimits limits{};
  ForeignEntryServicesFactory services{};
  ForeignEntryPeerCenterFactory peer_center{};
  ForeignOwnersLookup owners{};
};

class ForeignNetworkManager final : public ForeignNetworkHost,
                                    public std::enable_shared_from_this<ForeignNetworkManager> {
  struct Private {};

 public:
  static std::shared_ptr<ForeignNetworkManager> create(ForeignNetworkManagerParams params);
  ForeignNetworkManager(Private, ForeignNetworkManagerParams params);
  ~ForeignNetworkManager() override;

  // ForeignNetworkHost
  std::optional<uint32_t> my_peer_id_in(const std::string& network) override;
  boost::asio::awaitable<CoreResult<void>> add_peer_conn(std::shared_ptr<PeerConn> conn) override;
  boost::asio::awaitable<CoreResult<void>> send_in_network(const std::string& network, uint32_t origin,
                                                           tunnel::ZCPacket packet, uint32_t dst) override;
  std::vector<HostedNetwork> list_hosted_networks() override { return list_foreign_networks(); }
  std::optional<uint32_t> hosting_node(const std::string& network, uint32_t id_there) override;
  bool reaches_through(const std::string& network, uint32_t peer, uint32_t via) override;
  void set_home_routes(HomeRoutes routes) override;
  bool trusts_credential(const std::string& network, const std::vector<uint8_t>& key) override;

  // Every hosted network; of those sharing a name, one is marked announced.
  std::vector<HostedNetwork> list_foreign_networks() const;
  // The announced network of that name.
  std::shared_ptr<ForeignNetworkEntry> get_entry(const std::string& network) const;
  // The network of that name and digest.
  std::shared_ptr<ForeignNetworkEntry> get_entry(const config::NetworkIdentity& network) const;
  // Names of the networks that hold `peer_id`.
  std::set<std::string> networks_of_peer(uint32_t peer_id) const;

  // Forgets that the peer is a member of `entry`; removes the entry when its
  // peer map is empty.
  void remove_peer(uint32_t peer_id, const std::shared_ptr<ForeignNetworkEntry>& entry);
  // Later owners look-ups (this node's own route exists after the manager).
  void set_owners_lookup(ForeignOwnersLookup owners);
  // Stops every entry; later admissions fail.
  void stop();

 private:
  // A hosted network: its name and the digest its members presented.
  using NetworkKey = std::pair<std::string, config::SecretDigest>;
  static NetworkKey key_of(const ForeignNetworkEntry& entry);

  struct Hosted {
    std::shared_ptr<ForeignNetworkEntry> entry;
    std::string creator;  // the source that created it
    uint64_t seq = 0;     // creation order
    std::optional<int64_t> last_change;
  };
  struct Data {
    std::map<NetworkKey, Hosted> networks;
    std::map<uint32_t, std::set<NetworkKey>> peer_networks;
    std::map<std::string, size_t> per_source;  // source -> networks it created
    size_t bytes = 0;                          // charged for the hosted networks
    uint64_t next_seq = 0;
  };

  int64_t now_unix() const;
  // The networks named `network`, in creation order.
  std::vector<Hosted> named(const std::string& network) const;
  // Of networks sharing a name, the one whose digest other hosts of this
  // node's network corroborate, else the one with most members, else the
  // oldest: this node announces one record per name.
  static const Hosted* announced_of(const std::vector<Hosted>& same_name);
  // The network of that name whose genuine other hosts include one under
  // `origin`; none when no network or more than one vouches for it.
  std::shared_ptr<ForeignNetworkEntry> carrier_entry(const std::string& network, uint32_t origin) const;
  // Takes the network out of every map when it still holds `entry`; the
  // caller stops the returned entry outside the lock.
  std::shared_ptr<ForeignNetworkEntry> unregister_locked(const NetworkKey& key,
                                                         const std::shared_ptr<ForeignNetworkEntry>& entry);
  void touch(const NetworkKey& key);
  // The network a connection with a digest joins: that name and digest,
  // created when new.
  CoreResult<std::pair<std::shared_ptr<ForeignNetworkEntry>, bool>> get_or_create(const PeerConn& conn,
                                                                                 bool relay_data_allowed);
  // The network a connection without a digest joins: the one of its name
  // whose members vouch for its key.
  CoreResult<std::shared_ptr<ForeignNetworkEntry>> credential_entry(const PeerConn& conn);
  boost::asio::awaitable<CoreResult<void>> admit(const std::shared_ptr<ForeignNetworkEntry>& entry, bool created,
                                                 std::shared_ptr<PeerConn> conn);
  static boost::asio::awaitable<void> handle_global_event(std::weak_ptr<ForeignNetworkManager> manager,
                                                          std::weak_ptr<ForeignNetworkEntry> entry,
                                                          node::EventBusReceiver events);
  // After a lag: drops peers without connections and the entry when no peer
  // is left, so the bookkeeping matches the peer map again.
  void resync(const std::shared_ptr<ForeignNetworkEntry>& entry);

  // A refusal's log line, at most one per period (strangers cause them).
  template <class... Args>
  void log_refusal(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
    uint64_t held = 0;
    if (!refusal_log_.take(p_.deps.ctx->clock()->now(), held)) return;
    logger_for_refusals().log(level, "{} (refusals held back since the last line: {})",
                              fmt::format(format, std::forward<Args>(args)...), held);
  }
  static spdlog::logger& logger_for_refusals();

  const ForeignNetworkManagerParams p_;
  LogBudget refusal_log_;
  mutable std::mutex mu_;
  Data data_;                  // guarded by mu_
  ForeignOwnersLookup owners_;  // guarded by mu_
  HomeRoutes home_routes_;      // guarded by mu_
  bool stopped_ = false;       // guarded by mu_
  async::TaskSet tasks_;
};

}  // namespace tessarin::peers
