// Hosts the peers of other networks: one ForeignNetworkEntry per foreign
// network name and digest, created by the first admitted connection of a
// peer with that (non-zero) digest, joined by later connections that present
// the same one or a credential its members vouched for, removed when its
// last peer leaves. This node cannot tell which digest of a name is genuine:
// a peer presenting another digest gets a network of its own, so it neither
// locks the others out nor sees any of them. All networks of one name share
// this node's id inside them (it is fixed during the handshake, before the
// digest is known). Hosted networks (in all, per address and per IPv6 /64
// of the connection that created them), peers (per network and per source)
// and each network's charged memory are capped, so outsiders cannot make
// this node build unbounded state. Sources (an address; IPv6: its /64)
// share the network and peer caps fairly: each takes only up to the cap
// split among the sources holding some and one more, so a few sources at
// their caps leave room for a genuine network or side. A network with
// members is never stopped to make room: a full table gives way only with
// a network nobody is a member of, else the newcomer is refused. Refusals
// are counted by reason ("foreign_network_refusals" in the node's
// statistics).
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

#include <array>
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
#include "base/budget.h"
#include "config/hosting.h"
#include "node/stats_manager.h"
#include "peers/map/foreign_network.h"
#include "peers/foreign/foreign_network_entry.h"
#include "peers/foreign/hosting_refusal.h"
#include "peers/map/log_budget.h"

namespace tessarin::peers {

// The caps come from the node's `[hosting]` table (config/hosting.h).
using ForeignNetworkLimits = config::HostingLimits;

// Whose share a connection counts against: its remote address, and for
// IPv6 its /64 as well (`prefix64`, empty for IPv4). `share()` is what
// fairness and the per-source peer cap count by. Without an address: the
// remote URL's host.
struct ConnSource {
  std::string address;
  std::string prefix64;
  const std::string& share() const { return prefix64.empty() ? address : prefix64; }
};
ConnSource connection_source(const PeerConn& conn);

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
  const HostingRefusals& refusals() const { return refusals_; }
  const ForeignNetworkLimits& limits() const { return p_.limits; }

 private:
  // A hosted network: its name and the digest its members presented.
  using NetworkKey = std::pair<std::string, config::SecretDigest>;
  static NetworkKey key_of(const ForeignNetworkEntry& entry);

  struct Hosted {
    std::shared_ptr<ForeignNetworkEntry> entry;
    uint64_t seq = 0;  // creation order
    std::optional<int64_t> last_change;
    size_t members = 0;  // peers admitted or being admitted
  };
  using Share = Budget<std::string>::Share;
  // A network's places under the caps of the connection that created it.
  struct CreatorShares {
    Share address;
    Share prefix;  // none for IPv4
    Share source;  // its place among the networks of its source share
  };
  struct Admitted {
    CreatorShares shares;
    Share first_member;  // the creating peer's place
  };
  // What the map holds; copies of the Hosted part leave the shares behind.
  struct Held : Hosted {
    CreatorShares shares;
  };
  struct Data {
    explicit Data(const ForeignNetworkLimits& l);
    std::map<NetworkKey, Held> networks;
    std::map<uint32_t, std::set<NetworkKey>> peer_networks;
    // Networks created per address and per /64; in total they are the map's size.
    Budget<std::string> networks_per_address, networks_per_prefix;
    // Networks per source share (as fairness counts) and in total.
    Budget<std::string> networks_per_source;
    // Peers per source share and in total, each member holding its place.
    Budget<std::string> peers;
    std::map<std::pair<NetworkKey, uint32_t>, Share> member_shares;
    uint64_t next_seq = 0;
  };
  // A refusal: counted, logged now and then, and returned as its error.
  std::unexpected<CoreError> refused(HostingRefusal reason, std::string text);
  // The oldest network without members, which gives way to a new one when
  // the cap is reached.
  std::optional<NetworkKey> idle_victim_locked() const;
  CoreResult<Admitted> admit_network_locked(const PeerConn& conn, const std::string& name,
                                                 const ConnSource& source,
                                                 std::shared_ptr<ForeignNetworkEntry>& evicted);
  std::shared_ptr<ForeignNetworkEntry> make_entry(const PeerConn& conn, const NetworkKey& key,
                                                  bool relay_data_allowed) const;
  // A place for one more peer from `source` in a network named `name` that
  // has `members`, under every peer cap.
  CoreResult<Share> peer_place_locked(const std::string& name, size_t members, const ConnSource& source);
  // Notes `peer` as a member of the network at `it`, charged to its source.
  CoreResult<void> join_locked(std::map<NetworkKey, Held>::iterator it, uint32_t peer, const ConnSource& source);
  void note_member_locked(std::map<NetworkKey, Held>::iterator it, uint32_t peer, Share place);
  void leave_locked(const NetworkKey& key, uint32_t peer);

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
  // A network without members evicted for it goes to `evicted`, to be
  // stopped outside the lock.
  CoreResult<std::pair<std::shared_ptr<ForeignNetworkEntry>, bool>> get_or_create(
      const PeerConn& conn, bool relay_data_allowed, std::shared_ptr<ForeignNetworkEntry>& evicted);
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

  // A refusal's log line, at most one per period for each kind (strangers
  // cause them, and one kind may not hide another).
  template <class... Args>
  void log_refusal(LogBudget& budget, spdlog::level::level_enum level, fmt::format_string<Args...> format,
                   Args&&... args) {
    uint64_t held = 0;
    if (!budget.take(p_.deps.ctx->clock()->now(), held)) return;
    logger_for_refusals().log(level, "{} (refusals held back since the last line: {})",
                              fmt::format(format, std::forward<Args>(args)...), held);
  }
  static spdlog::logger& logger_for_refusals();

  const ForeignNetworkManagerParams p_;
  std::array<LogBudget, kHostingRefusalCount> refusal_logs_;  // by HostingRefusal
  LogBudget rollback_log_;
  HostingRefusals refusals_;
  mutable std::mutex mu_;
  Data data_;                  // guarded by mu_
  ForeignOwnersLookup owners_;  // guarded by mu_
  HomeRoutes home_routes_;      // guarded by mu_
  bool stopped_ = false;       // guarded by mu_
  async::TaskSet tasks_;
};

}  // namespace tessarin::peers
