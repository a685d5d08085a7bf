#include "peers/foreign/foreign_network_manager.h"

#include <algorithm>

#include <fmt/format.h>

#include "async/wall_clock.h"
#include "base/log.h"

TESSARIN_LOGGER("tessarin::peers::foreign_network_manager")

namespace tessarin::peers {
namespace asio = boost::asio;

namespace {

bool has_digest(const config::NetworkIdentity& id) {
  const auto d = id.network_secret_digest;
  return d && std::any_of(d->begin(), d->end(), [](uint8_t b) { return b != 0; });
}

// Whether `key` is a credential key of `network` that `ctx`'s route service
// learnt and that has not expired. A node's own key never counts.
bool is_credential_pubkey_trusted(const node::GlobalCtx& ctx, const std::string& network,
                                  const std::vector<uint8_t>& key, int64_t now_unix) {
  if (key.size() != 32) return false;
  const auto table = ctx.trusted_keys().get(network);
  if (!table) return false;
  const auto it = table->find(key);
  if (it == table->end() || it->second.source != "OspfCredential") return false;
  return !it->second.expired(now_unix);
}

CoreResult<void> refuse(std::string text) { return core_error(CoreError::anyhow(std::move(text))); }

// What a network of that name holding `members` peers is charged.
size_t charge_of(const std::string& network, size_t members) {
  return config::kHostedNetworkCharge + network.size() + members * config::kHostedPeerCharge;
}

}  // namespace

ConnSource connection_source(const PeerConn& conn) {
  const auto info = conn.tunnel_info();
  if (!info || !info->remote_addr) return {};
  const auto& url = *info->remote_addr;
  const auto ip = url.ip();
  if (!ip) return {std::string(url.host_str()), {}};
  if (ip->is_v6() && !ip->to_v6().is_v4_mapped()) {
    auto b = ip->to_v6().to_bytes();
    std::fill(b.begin() + 8, b.end(), 0);
    return {ip->to_string(), boost::asio::ip::address_v6(b).to_string() + "/64"};
  }
  return {(ip->is_v6() ? boost::asio::ip::address(ip->to_v6().to_v4()) : *ip).to_string(), {}};
}

spdlog::logger& ForeignNetworkManager::logger_for_refusals() { return logger(); }

std::shared_ptr<ForeignNetworkManager> ForeignNetworkManager::create(ForeignNetworkManagerParams params) {
  return std::make_shared<ForeignNetworkManager>(Private{}, std::move(params));
}

ForeignNetworkManager::ForeignNetworkManager(Private, ForeignNetworkManagerParams params)
    : p_(std::move(params)), data_(p_.limits), owners_(p_.owners), tasks_(p_.deps.ex) {
  report_hosting_refusals(refusals_, p_.deps.ctx->get_stats_manager().get());
}

ForeignNetworkManager::Data::Data(const ForeignNetworkLimits& l)
    : networks_per_address({.per_key = l.max_networks_per_address}),
      networks_per_prefix({.per_key = l.max_networks_per_prefix64}),
      networks_per_source({.total = l.max_networks, .fair = l.fair_shares}),
      peers({.per_key = l.max_peers_per_source, .total = l.max_peers, .fair = l.fair_shares}) {}

std::unexpected<CoreError> ForeignNetworkManager::refused(HostingRefusal reason, std::string text) {
  refusals_.add(reason);
  log_refusal(refusal_logs_[static_cast<size_t>(reason)], spdlog::level::warn, "refuse foreign peer: {}", text);
  return std::unexpected(CoreError::anyhow(std::move(text)));
}

std::optional<ForeignNetworkManager::NetworkKey> ForeignNetworkManager::idle_victim_locked() const {
  // Only a network nobody is a member of: one with members is never
  // stopped for another, whoever asks.
  const std::pair<const NetworkKey, Held>* victim = nullptr;
  for (const auto& n : data_.networks) {
    if (n.second.members == 0 && (!victim || n.second.seq < victim->second.seq)) victim = &n;
  }
  if (!victim) return std::nullopt;
  return victim->first;
}

CoreResult<ForeignNetworkManager::Share> ForeignNetworkManager::peer_place_locked(const std::string& name,
                                                                                   size_t members,
                                                                                   const ConnSource& source) {
  const auto& l = p_.limits;
  // Taken first, but a source over its share is named after the network's own caps.
  auto place = data_.peers.try_take(source.share());
  if (!place && place.error().total) {
    return refused(HostingRefusal::Peers, fmt::format("too many foreign peers hosted, max: {}", l.max_peers));
  }
  if (members >= l.max_peers_per_network) {
    return refused(HostingRefusal::PeersPerNetwork,
                   fmt::format("too many peers in foreign network {}, max: {}", name, l.max_peers_per_network));
  }
  if (charge_of(name, members + 1) > l.max_network_memory) {
    return refused(HostingRefusal::NetworkMemory, fmt::format("foreign network {} over its memory cap, max: {} bytes",
                                                              name, l.max_network_memory));
  }
  if (!place && place.error().per_key) {
    return refused(HostingRefusal::PeersPerSource,
                   fmt::format("too many foreign peers from one source, max: {}", l.max_peers_per_source));
  }
  if (!place) {
    return refused(HostingRefusal::PeerShare,
                   fmt::format("too many foreign peers from one source, fair share: {}",
                               data_.peers.fair_share(source.share())));
  }
  return std::move(*place);
}

CoreResult<void> ForeignNetworkManager::join_locked(std::map<NetworkKey, Held>::iterator it, uint32_t peer,
                                                    const ConnSource& source) {
  // A further connection of a member counts as nothing new.
  if (data_.member_shares.contains({it->first, peer})) return {};
  auto place = peer_place_locked(it->first.first, it->second.members, source);
  if (!place) return std::unexpected(place.error());
  note_member_locked(it, peer, std::move(*place));
  return {};
}

void ForeignNetworkManager::note_member_locked(std::map<NetworkKey, Held>::iterator it, uint32_t peer, Share place) {
  data_.member_shares.emplace(std::pair{it->first, peer}, std::move(place));
  ++it->second.members;
  data_.peer_networks[peer].insert(it->first);
}

void ForeignNetworkManager::leave_locked(const NetworkKey& key, uint32_t peer) {
  auto m = data_.member_shares.find({key, peer});
  if (m == data_.member_shares.end()) return;
  if (auto h = data_.networks.find(key); h != data_.networks.end() && h->second.members > 0) --h->second.members;
  data_.member_shares.erase(m);
}

ForeignNetworkManager::~ForeignNetworkManager() { stop(); }

void ForeignNetworkManager::stop() {
  std::map<NetworkKey, Held> gone;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    gone.swap(data_.networks);
    data_.peer_networks.clear();
    data_.member_shares.clear();
  }
  tasks_.stop();
  for (auto& [key, hosted] : gone) hosted.entry->stop();
}

void ForeignNetworkManager::set_owners_lookup(ForeignOwnersLookup owners) {
  std::lock_guard lock(mu_);
  owners_ = std::move(owners);
}

void ForeignNetworkManager::set_home_routes(HomeRoutes routes) {
  std::lock_guard lock(mu_);
  home_routes_ = std::move(routes);
}

ForeignNetworkManager::NetworkKey ForeignNetworkManager::key_of(const ForeignNetworkEntry& entry) {
  // Every entry is created with the digest its first member presented.
  return {entry.name(), entry.network().effective_digest().value_or(config::SecretDigest{})};
}

std::vector<ForeignNetworkManager::Hosted> ForeignNetworkManager::named(const std::string& network) const {
  std::vector<Hosted> out;
  std::lock_guard lock(mu_);
  for (auto it = data_.networks.lower_bound(NetworkKey{network, config::SecretDigest{}});
       it != data_.networks.end() && it->first.first == network; ++it) {
    out.push_back(it->second);
  }
  std::sort(out.begin(), out.end(), [](const Hosted& a, const Hosted& b) { return a.seq < b.seq; });
  return out;
}

const ForeignNetworkManager::Hosted* ForeignNetworkManager::announced_of(const std::vector<Hosted>& same_name) {
  const Hosted* best = nullptr;
  std::tuple<bool, size_t> best_rank{};
  // Oldest first, so that a later network takes over only by ranking higher.
  for (const auto& h : same_name) {
    const std::tuple<bool, size_t> rank{!h.entry->hosts()->ids().empty(), h.entry->connected_peers().size()};
    if (!best || rank > best_rank) {
      best = &h;
      best_rank = rank;
    }
  }
  return best;
}

std::shared_ptr<ForeignNetworkEntry> ForeignNetworkManager::carrier_entry(const std::string& network,
                                                                          uint32_t origin) const {
  std::shared_ptr<ForeignNetworkEntry> found;
  for (const auto& h : named(network)) {
    if (!h.entry->hosts()->host_of(origin)) continue;
    // Two networks of the name claim that host: a member of this node's
    // network announced a record for the other digest under the same id.
    if (found) return nullptr;
    found = h.entry;
  }
  return found;
}

std::optional<uint32_t> ForeignNetworkManager::hosting_node(const std::string& network, uint32_t id_there) {
  auto entry = carrier_entry(network, id_there);
  return entry ? entry->hosts()->host_of(id_there) : std::nullopt;
}

bool ForeignNetworkManager::trusts_credential(const std::string& network, const std::vector<uint8_t>& key) {
  const auto now = now_unix();
  for (const auto& h : named(network))
    if (is_credential_pubkey_trusted(*h.entry->ctx(), network, key, now)) return true;
  return false;
}

bool ForeignNetworkManager::reaches_through(const std::string& network, uint32_t peer, uint32_t via) {
  auto entry = carrier_entry(network, via);
  return entry && entry->reaches_through(peer, via);
}

int64_t ForeignNetworkManager::now_unix() const {
  return async::unix_seconds(*p_.deps.ctx->clock());
}

void ForeignNetworkManager::touch(const NetworkKey& key) {
  std::lock_guard lock(mu_);
  if (auto it = data_.networks.find(key); it != data_.networks.end()) it->second.last_change = now_unix();
}

std::optional<uint32_t> ForeignNetworkManager::my_peer_id_in(const std::string& network) {
  // The networks of one name share this node's id.
  const auto same = named(network);
  return same.empty() ? std::nullopt : std::optional(same.front().entry->my_peer_id());
}

std::shared_ptr<ForeignNetworkEntry> ForeignNetworkManager::get_entry(const std::string& network) const {
  const auto same = named(network);
  const Hosted* h = announced_of(same);
  return h ? h->entry : nullptr;
}

std::shared_ptr<ForeignNetworkEntry> ForeignNetworkManager::get_entry(const config::NetworkIdentity& network) const {
  const auto digest = network.effective_digest();
  if (!digest) return nullptr;
  std::lock_guard lock(mu_);
  auto it = data_.networks.find(NetworkKey{network.network_name, *digest});
  return it == data_.networks.end() ? nullptr : it->second.entry;
}

std::set<std::string> ForeignNetworkManager::networks_of_peer(uint32_t peer_id) const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  if (auto it = data_.peer_networks.find(peer_id); it != data_.peer_networks.end()) {
    for (const auto& key : it->second) out.insert(key.first);
  }
  return out;
}

std::vector<ForeignNetworkHost::HostedNetwork> ForeignNetworkManager::list_foreign_networks() const {
  std::vector<Hosted> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, hosted] : data_.networks) all.push_back(hosted);
  }
  std::vector<HostedNetwork> out;
  // Grouped by name: the map orders by name first.
  for (size_t i = 0; i < all.size();) {
    size_t j = i;
    while (j < all.size() && all[j].entry->name() == all[i].entry->name()) ++j;
    std::vector<Hosted> same(all.begin() + i, all.begin() + j);
    std::sort(same.begin(), same.end(), [](const Hosted& a, const Hosted& b) { return a.seq < b.seq; });
    const Hosted* announced = announced_of(same);
    for (const auto& h : same) {
      const auto& entry = h.entry;
      HostedNetwork n{.name = entry->name(), .peer_ids = entry->connected_peers(), .network_secret_digest = {},
                      .route_tag = {}, .my_peer_id = entry->my_peer_id(), .last_update_unix = h.last_change,
                      .announced = announced && announced->entry == entry};
      if (auto d = entry->network().effective_digest()) {
        n.network_secret_digest.assign(d->begin(), d->end());
        const auto tag = foreign_host_tag(*d, n.name, p_.my_peer_id, n.my_peer_id);
        n.route_tag.assign(tag.begin(), tag.end());
      }
      out.push_back(std::move(n));
    }
    i = j;
  }
  return out;
}

// The caps a new network and its first member must fit; a full table makes
// room only by dropping a network without members (`evicted`).
CoreResult<ForeignNetworkManager::Admitted> ForeignNetworkManager::admit_network_locked(
    const PeerConn& conn, const std::string& name, const ConnSource& source,
    std::shared_ptr<ForeignNetworkEntry>& evicted) {
  const auto& l = p_.limits;
  Admitted out;
  // One address cannot take the room of everyone else's networks.
  auto address = data_.networks_per_address.take(source.address);
  if (!address) {
    return refused(HostingRefusal::NetworksPerAddress,
                   fmt::format("too many foreign networks from one address, max: {}", l.max_networks_per_address));
  }
  out.shares.address = std::move(*address);
  if (!source.prefix64.empty()) {
    auto prefix = data_.networks_per_prefix.take(source.prefix64);
    if (!prefix) {
      return refused(HostingRefusal::NetworksPerPrefix,
                     fmt::format("too many foreign networks from one /64, max: {}", l.max_networks_per_prefix64));
    }
    out.shares.prefix = std::move(*prefix);
  }
  // Taken before the network exists, so a refused first peer leaves nothing.
  auto place = peer_place_locked(name, 0, source);
  if (!place) return std::unexpected(place.error());
  out.first_member = std::move(*place);
  // The handshake gave this connection this node's id for the name; the
  // networks of one name keep sharing it.
  if (auto sibling = data_.networks.lower_bound(NetworkKey{name, config::SecretDigest{}});
      sibling != data_.networks.end() && sibling->first.first == name &&
      sibling->second.entry->my_peer_id() != conn.get_my_peer_id()) {
    refusals_.add(HostingRefusal::Identity);
    return std::unexpected(CoreError::anyhow(fmt::format("my peer id not match. exp: {} real: {}, need retry connect",
                                                         sibling->second.entry->my_peer_id(),
                                                         conn.get_my_peer_id())));
  }
  auto held = data_.networks_per_source.try_take(source.share());
  if (!held && held.error().total) {
    const auto victim = idle_victim_locked();
    if (!victim) {
      return refused(HostingRefusal::Networks,
                     fmt::format("too many foreign networks hosted, max: {}", l.max_networks));
    }
    evicted = unregister_locked(*victim, data_.networks.at(*victim).entry);
    refusals_.add(HostingRefusal::Evicted);
    held = data_.networks_per_source.try_take(source.share());
  }
  if (!held) {
    return refused(HostingRefusal::NetworkShare,
                   fmt::format("too many foreign networks from one source, fair share: {}",
                               data_.networks_per_source.fair_share(source.share())));
  }
  out.shares.source = std::move(*held);
  return out;
}

std::shared_ptr<ForeignNetworkEntry> ForeignNetworkManager::make_entry(const PeerConn& conn, const NetworkKey& key,
                                                                       bool relay_data_allowed) const {
  const std::string& name = key.first;
  config::NetworkIdentity network{.network_name = name, .network_secret = std::nullopt,
                                  .network_secret_digest = key.second};
  return ForeignNetworkEntry::create(ForeignEntryParams{.ex = p_.deps.ex,
                                                        .node_ctx = p_.deps.ctx,
                                                        .network = std::move(network),
                                                        .my_peer_id = conn.get_my_peer_id(),
                                                        .relay_data_allowed = relay_data_allowed,
                                                        .sessions = p_.deps.sessions,
                                                        .hub_chan = p_.hub_chan,
                                                        .owners = owners_,
                                                        .home_routes = home_routes_});
}

CoreResult<std::pair<std::shared_ptr<ForeignNetworkEntry>, bool>> ForeignNetworkManager::get_or_create(
    const PeerConn& conn, bool relay_data_allowed, std::shared_ptr<ForeignNetworkEntry>& evicted) {
  const auto identity = conn.get_network_identity();
  const std::string& name = identity.network_name;
  const NetworkKey key{name, identity.network_secret_digest.value_or(config::SecretDigest{})};
  const ConnSource source = connection_source(conn);
  std::lock_guard lock(mu_);
  if (stopped_) return std::unexpected(CoreError::anyhow("foreign network manager is stopped"));
  bool created = false;
  auto it = data_.networks.find(key);
  if (it == data_.networks.end()) {
    auto admitted = admit_network_locked(conn, name, source, evicted);
    if (!admitted) return std::unexpected(admitted.error());
    Hosted hosted{.entry = make_entry(conn, key, relay_data_allowed), .seq = data_.next_seq++,
                  .last_change = std::nullopt};
    it = data_.networks.emplace(key, Held{std::move(hosted), std::move(admitted->shares)}).first;
    created = true;
    note_member_locked(it, conn.get_peer_id(), std::move(admitted->first_member));
  } else if (auto j = join_locked(it, conn.get_peer_id(), source); !j) {
    return std::unexpected(j.error());
  }
  it->second.last_change = now_unix();
  return std::pair{it->second.entry, created};
}

CoreResult<std::shared_ptr<ForeignNetworkEntry>> ForeignNetworkManager::credential_entry(const PeerConn& conn) {
  const std::string name = conn.get_network_identity().network_name;
  const auto same = named(name);
  if (same.empty()) {
    return refused(HostingRefusal::NotEstablished,
                   fmt::format("foreign network {} is not established by a secret-verified peer yet", name));
  }
  const auto key = conn.remote_static_pubkey();
  const auto now = now_unix();
  std::vector<std::shared_ptr<ForeignNetworkEntry>> vouching;
  for (const auto& h : same)
    if (is_credential_pubkey_trusted(*h.entry->ctx(), name, key, now)) vouching.push_back(h.entry);
  if (vouching.size() > 1) {
    // Only one of them can have issued it; this node cannot tell which.
    refusals_.add(HostingRefusal::Identity);
    return std::unexpected(CoreError::anyhow(
        fmt::format("credential vouched for by {} foreign networks named {}", vouching.size(), name)));
  }
  // None: the admission refuses it with the announced network's identity.
  auto entry = vouching.empty() ? announced_of(same)->entry : vouching.front();
  std::lock_guard lock(mu_);
  if (stopped_) return std::unexpected(CoreError::anyhow("foreign network manager is stopped"));
  const auto k = key_of(*entry);
  auto it = data_.networks.find(k);
  if (it == data_.networks.end() || it->second.entry != entry) {
    return refused(HostingRefusal::NotEstablished,
                   fmt::format("foreign network {} is not established by a secret-verified peer yet", name));
  }
  if (auto j = join_locked(it, conn.get_peer_id(), connection_source(conn)); !j) return std::unexpected(j.error());
  it->second.last_change = now_unix();
  return entry;
}

asio::awaitable<CoreResult<void>> ForeignNetworkManager::add_peer_conn(std::shared_ptr<PeerConn> conn) {
  const auto identity = conn->get_network_identity();
  const std::string name = identity.network_name;
  const uint32_t peer_id = conn->get_peer_id();
  logger().info("add new peer conn in foreign network manager peer_conn={} network={}",
                conn->get_conn_info().debug_string(), identity_text(identity));

  const auto& ctx = *p_.deps.ctx;
  bool relay_data_allowed = true;
  if (auto w = ctx.relay_network_whitelist_match(name); !w) {
    if (!ctx.flags_snapshot()->relay_all_peer_rpc) co_return refused(HostingRefusal::NotWhitelisted, w.error().full_text());
    relay_data_allowed = false;
  }
  std::shared_ptr<ForeignNetworkEntry> entry;
  bool created = false;
  if (has_digest(identity)) {
    std::shared_ptr<ForeignNetworkEntry> evicted;
    auto got = get_or_create(*conn, relay_data_allowed, evicted);
    if (evicted) {
      logger().info("evict foreign network {} without members for a new network", identity_text(evicted->network()));
      evicted->metrics()->clear_peers();
      evicted->stop();
    }
    if (!got) co_return std::unexpected(got.error());
    std::tie(entry, created) = *got;
  } else {
    auto got = credential_entry(*conn);
    if (!got) co_return std::unexpected(got.error());
    entry = std::move(*got);
  }

  if (entry->mark_event_handler_started()) {
    tasks_.reap();
    tasks_.spawn(handle_global_event(weak_from_this(), entry, entry->ctx()->subscribe()),
                 "foreign network event handler");
  }
  auto r = co_await admit(entry, created, std::move(conn));
  if (!r) {
    if (created) {
      log_refusal(rollback_log_, spdlog::level::warn,
                  "rollback newly added foreign network entry after add_peer_conn returned error network_name={}",
                  name);
    }
    // Undo the membership noted for this connection unless the peer made it in.
    if (!entry->peer_map()->get_peer_by_id(peer_id)) remove_peer(peer_id, entry);
  }
  co_return r;
}

asio::awaitable<CoreResult<void>> ForeignNetworkManager::admit(const std::shared_ptr<ForeignNetworkEntry>& entry,
                                                               bool created, std::shared_ptr<PeerConn> conn) {
  auto guard = co_await entry->add_conn_mutex().lock();
  // Started by whichever connection comes first, under the lock: a second
  // connection of a new network must not join an entry still being set up.
  if (auto s = entry->start(p_.services, p_.peer_center); !s) {
    co_return refuse("foreign network entry start failed: " + s.error().full_text());
  }
  const auto identity = conn->get_network_identity();
  const uint32_t peer_id = conn->get_peer_id();
  const bool identity_match = identity == entry->network();
  bool credential_trusted = false;
  const auto key = conn->remote_static_pubkey();
  if (!has_digest(identity)) {
    credential_trusted = is_credential_pubkey_trusted(*entry->ctx(), entry->name(), key, now_unix());
  }
  const auto kind = conn->identity_type();
  const bool invalid = credential_trusted && kind == pb::peer_rpc::PeerIdentityType::Admin;
  if (!((identity_match || credential_trusted) && !invalid) || conn->get_my_peer_id() != entry->my_peer_id()) {
    std::string err;
    if (conn->get_my_peer_id() != entry->my_peer_id()) {
      err = fmt::format("my peer id not match. exp: {} real: {}, need retry connect", entry->my_peer_id(),
                        conn->get_my_peer_id());
    } else if (invalid) {
      err = fmt::format("credential-trusted foreign peer has invalid identity type: {}", static_cast<int>(kind));
    } else {
      err = fmt::format("foreign peer identity not trusted. exp: {} real: {}, remote_pubkey_len: {}, "
                        "credential_trusted: {}",
                        identity_text(entry->network()), identity_text(identity), key.size(), credential_trusted);
    }
    refusals_.add(HostingRefusal::Identity);
    log_refusal(refusal_logs_[static_cast<size_t>(HostingRefusal::Identity)], spdlog::level::err,
                "foreign network entry not match, disconnect peer err={}", err);
    co_return refuse(std::move(err));
  }

  // Peers per network, per source and memory were charged when the peer
  // was noted as a member.
  auto& map = *entry->peer_map();
  if (!created && map.get_peer_by_id(peer_id)) {
    const size_t cur = map.open_conn_count(peer_id);
    if (cur >= p_.limits.max_direct_conns_per_peer) {
      co_return refused(HostingRefusal::ConnsPerPeer,
                        fmt::format("too many direct conns, cur: {}, max: {}", cur, p_.limits.max_direct_conns_per_peer));
    }
  }
  co_return co_await map.add_new_peer_conn(std::move(conn));
}

std::shared_ptr<ForeignNetworkEntry> ForeignNetworkManager::unregister_locked(
    const NetworkKey& key, const std::shared_ptr<ForeignNetworkEntry>& entry) {
  auto it = data_.networks.find(key);
  if (it == data_.networks.end() || it->second.entry != entry) return nullptr;
  auto gone = std::move(it->second);
  data_.networks.erase(it);
  // Its members' places and its own go back with them.
  for (auto m = data_.member_shares.lower_bound({key, 0}); m != data_.member_shares.end() && m->first.first == key;) {
    m = data_.member_shares.erase(m);
  }
  for (auto p = data_.peer_networks.begin(); p != data_.peer_networks.end();) {
    p->second.erase(key);
    p = p->second.empty() ? data_.peer_networks.erase(p) : std::next(p);
  }
  return std::move(gone.entry);
}

void ForeignNetworkManager::remove_peer(uint32_t peer_id, const std::shared_ptr<ForeignNetworkEntry>& entry) {
  const auto key = key_of(*entry);
  std::shared_ptr<ForeignNetworkEntry> gone;
  {
    std::lock_guard lock(mu_);
    if (auto p = data_.peer_networks.find(peer_id); p != data_.peer_networks.end()) {
      p->second.erase(key);
      if (p->second.empty()) data_.peer_networks.erase(p);
    }
    auto it = data_.networks.find(key);
    // Only this entry's member: a network evicted and created again under
    // the same key has members of its own.
    if (it != data_.networks.end() && it->second.entry == entry) leave_locked(key, peer_id);
    if (it != data_.networks.end() && it->second.entry == entry && entry->peer_map()->list_peers().empty()) {
      gone = unregister_locked(key, entry);
    }
  }
  if (gone) {
    logger().info("remove foreign network entry {}", identity_text(gone->network()));
    gone->stop();
  }
}

void ForeignNetworkManager::resync(const std::shared_ptr<ForeignNetworkEntry>& entry) {
  entry->peer_map()->clean_peer_without_conn();
  const auto key = key_of(*entry);
  std::vector<uint32_t> stale;
  {
    std::lock_guard lock(mu_);
    for (const auto& [peer, nets] : data_.peer_networks)
      if (nets.contains(key) && !entry->peer_map()->get_peer_by_id(peer)) stale.push_back(peer);
  }
  for (uint32_t peer : stale) remove_peer(peer, entry);
}

asio::awaitable<CoreResult<void>> ForeignNetworkManager::send_in_network(const std::string& network, uint32_t origin,
                                                                         tunnel::ZCPacket packet, uint32_t dst) {
  auto entry = carrier_entry(network, origin);
  if (!entry) co_return core_error({CoreErrorKind::RouteError, "network not found"});
  if (!packet.try_peer_manager_header()) co_return core_error(CoreError::anyhow("packet without peer manager header"));
  (void)dst;  // the inner header names it; the network's router reads it there
  // The network's own loop routes it (its router decides for every packet of
  // the network). Never waited for: that loop may itself be waiting for
  // this node's receive loop.
  if (auto sent = entry->packet_chan()->try_send(std::move(packet)); !sent) co_return core_error(next_hop_full());
  co_return CoreResult<void>{};
}

asio::awaitable<void> ForeignNetworkManager::handle_global_event(std::weak_ptr<ForeignNetworkManager> weak_manager,
                                                                 std::weak_ptr<ForeignNetworkEntry> weak_entry,
                                                                 node::EventBusReceiver events) {
  NetworkKey network;
  if (auto entry = weak_entry.lock()) network = key_of(*entry);
  for (;;) {
    auto ev = co_await events.recv();
    auto manager = weak_manager.lock();
    if (!manager) co_return;
    auto entry = weak_entry.lock();
    if (!ev && ev.error().code == async::Errc::lagged) {
      // Events were lost: rebuild the view from the peer map instead of
      // guessing, so connected peers keep their entry.
      if (entry) manager->resync(entry);
      continue;
    }
    if (!ev || !entry) {
      std::shared_ptr<ForeignNetworkEntry> gone;
      {
        std::lock_guard lock(manager->mu_);
        auto it = manager->data_.networks.find(network);
        if (it != manager->data_.networks.end() && (!entry || it->second.entry == entry)) {
          gone = manager->unregister_locked(network, it->second.entry);
        }
      }
      if (gone) {
        logger().error("global event handler at foreign network manager exit");
        gone->metrics()->clear_peers();
        gone->stop();
      }
      co_return;
    }
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, node::event::PeerAdded>) {
            logger().info("add peer to foreign network manager e={}", node::debug_text(*ev));
            manager->touch(network);
          } else if constexpr (std::is_same_v<E, node::event::PeerRemoved>) {
            logger().info("remove peer from foreign network manager e={}", node::debug_text(*ev));
            entry->metrics()->remove_peer(e.peer_id);
            manager->touch(network);
            manager->remove_peer(e.peer_id, entry);
          } else if constexpr (std::is_same_v<E, node::event::PeerConnRemoved>) {
            logger().info("clear no conn peer from foreign network manager e={}", node::debug_text(*ev));
            entry->peer_map()->clean_peer_without_conn();
          }
        },
        *ev);
  }
}

}  // namespace tessarin::peers
