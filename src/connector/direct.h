// Turns relayed paths into direct ones: picks the peers this node reaches
// only through relays, asks each for its addresses and listeners over
// DirectConnectorRpc, and dials them one scheme at a time; one task per
// announced address tries it (a UDP hole punch first where that helps) and
// blacklists it after repeated failure.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "async/notifier.h"
#include "async/task_set.h"
#include "base/guarded.h"
#include "connector/env.h"
#include "connector/factory.h"
#include "connector/peer_host.h"
#include "pb/peer_rpc.pb.h"
#include "rpc/error.h"

namespace tessarin::connector {

inline constexpr std::chrono::seconds kPeerBlacklistTime{3600};
inline constexpr std::chrono::seconds kAddrBlacklistTime{300};
inline constexpr std::chrono::seconds kDirectConnectTimeout{3};
inline constexpr std::chrono::seconds kP2pDemandWindow{30};
inline constexpr std::chrono::seconds kRunnerCycle{5};
// How often the change watch compares this node's reach and its peers'
// record versions.
inline constexpr std::chrono::seconds kChangeWatchPeriod{1};
inline constexpr int kMaxAddrAttempts = 4;
// A peer's announcement decides how many attempts this node starts at once:
// only this many listeners, and this many addresses per wildcard listener.
inline constexpr size_t kMaxAnnouncedListeners = 32;
inline constexpr size_t kMaxExpandedAddrs = 16;

// Keys with an expiry instant; an expired key counts as absent.
template <class K>
class ExpiringSet {
 public:
  void insert(const K& k, async::TimePoint until) {
    set_.with([&](std::map<K, async::TimePoint>& m) { m.insert_or_assign(k, until); });
  }
  // Drops an expired entry on the way.
  bool contains(const K& k, async::TimePoint now) {
    return set_.with([&](std::map<K, async::TimePoint>& m) {
      auto it = m.find(k);
      if (it == m.end()) return false;
      if (it->second > now) return true;
      m.erase(it);
      return false;
    });
  }
  void clear() {
    set_.with([](std::map<K, async::TimePoint>& m) { m.clear(); });
  }
  void purge(async::TimePoint now) {
    set_.with([&](std::map<K, async::TimePoint>& m) { std::erase_if(m, [&](auto& e) { return e.second <= now; }); });
  }
  size_t size() const { return set_.with([](const std::map<K, async::TimePoint>& m) { return m.size(); }); }

 private:
  Guarded<std::map<K, async::TimePoint>> set_;
};

using UdpSocketPtr = std::shared_ptr<boost::asio::ip::udp::socket>;

// How the change watch reaches a running per-peer task: a wake between its
// regular passes, for a pass over the candidates it has not dialled yet.
struct PeerNudge {
  async::Notifier wake;
  // This node's own addresses or listeners changed: every candidate counts
  // as new (a blacklisted one is still refused), as paths may work now
  // that did not before.
  std::atomic<bool> all_new{false};
};

// The addresses one per-peer task has dialled, and whether a pass dials only
// the others.
struct CandidateFilter {
  std::set<std::string> tried;
  bool only_new = false;
};

struct DirectConnectorManagerData {
  ConnectorEnv env;
  std::shared_ptr<ConnectorPeerHost> host;
  std::shared_ptr<async::Clock> clock;
  ExpiringSet<std::pair<uint32_t, std::string>> addr_blacklist;
  ExpiringSet<uint32_t> peer_blacklist;
  // One entry per running per-peer task.
  Guarded<std::map<uint32_t, std::shared_ptr<PeerNudge>>> nudges;
  // The public address the STUN collector sees for a bound socket; empty:
  // the node's NAT collector.
  std::function<boost::asio::awaitable<Result<boost::asio::ip::udp::endpoint>>(UdpSocketPtr)> udp_port_mapping;
};

std::shared_ptr<DirectConnectorManagerData> make_direct_connector_data(ConnectorEnv env,
                                                                       std::shared_ptr<ConnectorPeerHost> host);

// Peers that need a per-peer task, in route order.
std::vector<uint32_t> collect_peers_need_task(DirectConnectorManagerData& data);

// Loops until the peer is directly connected; ends with an error when the
// peer is blacklisted or its address list cannot be had.
boost::asio::awaitable<CoreResult<void>> do_try_direct_connect(std::shared_ptr<DirectConnectorManagerData> data,
                                                              uint32_t dst_peer_id);
// One dialling pass over the peer's announced listeners. With a filter, the
// addresses dialled are added to it, and with `only_new` set those already
// in it are left out.
boost::asio::awaitable<CoreResult<void>> do_try_direct_connect_internal(
    std::shared_ptr<DirectConnectorManagerData> data, uint32_t dst_peer_id, pb::peer_rpc::GetIpListResponse ip_list,
    CandidateFilter* filter = nullptr);

// One round of the change watch: when this node's reach changed since
// `own`, or a peer's record version since `versions`, wakes that peer's
// task. Updates both. An address that failed keeps its blacklist entry.
void check_for_changes(DirectConnectorManagerData& data, std::optional<node::GlobalCtx::Reach>& own,
                       std::map<uint32_t, uint32_t>& versions);

// The announced listeners worth dialling, in dialling order reversed (the
// list is consumed from its end): tcp, udp and quic only (a peer cannot
// make this node send HTTP or DNS requests, or dial in-process rings), at
// most kMaxAnnouncedListeners of them.
std::vector<Url> usable_listeners(const std::vector<pb::common::Url>& listeners, bool enable_ipv6,
                                  std::string_view default_protocol);

// Whether a UDP listener at `a` gets a hole punch before the plain dial: any
// address but the unspecified and broadcast ones and the private, loopback
// and link-local ranges (shared, multicast and reserved space included, as
// a carrier's NAT may hand those out).
bool punches_first(const boost::asio::ip::address_v4& a);

// One announced address of one peer: up to four attempts, then blacklisted.
boost::asio::awaitable<CoreResult<void>> try_connect_to_ip(std::shared_ptr<DirectConnectorManagerData> data,
                                                          uint32_t dst_peer_id, std::string addr);

// Asks the peer to punch from its UDP listener towards `target`.
boost::asio::awaitable<CoreResult<void>> remote_send_udp_hole_punch_packet(DirectConnectorManagerData& data,
                                                                          uint32_t dst_peer_id, const Url& listener,
                                                                          boost::asio::ip::udp::endpoint target);

boost::asio::awaitable<rpc::RpcResult<pb::peer_rpc::GetIpListResponse>> rpc_get_ip_list(
    DirectConnectorManagerData& data, uint32_t dst_peer_id);

// Runs one per-peer task for each collected peer, every 5 s or on `wake`.
// Lifetime: stop() (or destruction) cancels the cycle and every task.
class DirectConnectorManager {
 public:
  DirectConnectorManager(std::shared_ptr<DirectConnectorManagerData> data, boost::asio::any_io_executor ex);
  ~DirectConnectorManager();
  void start();
  void stop();
  // The peer manager's p2p-demand signal.
  void wake() { wake_->notify_one(); }
  const std::shared_ptr<DirectConnectorManagerData>& data() const { return data_; }

 private:
  static boost::asio::awaitable<void> cycle(std::shared_ptr<DirectConnectorManagerData> data,
                                            std::shared_ptr<async::Notifier> wake,
                                            std::shared_ptr<Guarded<std::set<uint32_t>>> running,
                                            std::shared_ptr<async::TaskSet> per_peer);

  std::shared_ptr<DirectConnectorManagerData> data_;
  std::shared_ptr<async::Notifier> wake_ = std::make_shared<async::Notifier>();
  std::shared_ptr<Guarded<std::set<uint32_t>>> running_ = std::make_shared<Guarded<std::set<uint32_t>>>();
  std::shared_ptr<async::TaskSet> per_peer_;
  async::TaskSet tasks_;
};

}  // namespace tessarin::connector
