// The ACL filter of a node context: judges the IP packets of data packets
// that this node sends, receives or passes on against the current
// processor, counts the verdicts, and lets replies to this node's own
// traffic back in. The packet hub calls it and discards what it drops.
//
// Lifetime: built with the node context (disabled, no rules); runs the
// allow-record clean-up until stop(). Reloads swap the processor whole; a
// packet already judging with the old one finishes with it.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "acl/processor.h"
#include "async/clock.h"
#include "async/task_set.h"
#include "base/reason_counters.h"
#include "base/sharded_map.h"
#include "node/ctx_services.h"
#include "pb/acl.pb.h"

namespace tessarin::acl {

// Why the filter dropped a packet.
enum class AclDropReason : uint8_t {
  RuleDrop,       // a rule's action was Drop
  DefaultDrop,    // no rule matched and the chain's default is Drop
  RateLimited,    // the matching rule's bucket was empty
  UnknownChain,   // judged on a chain type that has no rules
  Malformed,      // no IP header whose addresses could be read
  Unreadable,     // TCP or UDP without readable ports, or an IPv6 header chain cut short
  FragmentWithoutFirst,  // a later fragment whose first piece was not judged (yet)
  NotForThisNode,        // from the mesh for an address this node neither owns nor passes on
};
inline constexpr size_t kAclDropReasonCount = 8;
std::string_view to_string(AclDropReason reason);

struct AclVerdict {
  std::optional<AclDropReason> drop;  // absent: the packet passes
  bool passed() const { return !drop; }
  bool operator==(const AclVerdict&) const = default;
};

// What the packet hub knows of a packet besides its bytes. Outbound packets
// are checked once the destination peer is known, so that rules on the
// destination's groups see them.
struct AclPacketFacts {
  uint8_t packet_type = 0;  // tunnel::PacketType; only Data is judged
  uint32_t from_peer_id = 0;
  uint32_t to_peer_id = 0;
};

// What the filter asks of the node around it; the packet hub implements it
// over its route service and node context.
class AclPeerView {
 public:
  virtual ~AclPeerView() = default;
  // The group names whose proofs the route accepted for the peer; an empty
  // list when the peer or the route is unknown.
  virtual GroupList peer_groups(uint32_t peer_id) const = 0;
  // Whether `ip` is this node's own virtual IPv4 or IPv6 address.
  virtual bool is_own_address(const boost::asio::ip::address& ip) const = 0;
  // Whether a packet for `ip` is for this host all the same: an address of
  // one of its interfaces (the underlay too), its public IPv6, or the
  // virtual network's broadcast address.
  virtual bool is_host_address(const boost::asio::ip::address& ip) const = 0;
  // Whether this node passes packets for `ip` on: into a subnet it proxies,
  // to a portal client, or anywhere when it is an exit node.
  virtual bool forwards_to(const boost::asio::ip::address& ip) const = 0;
};

// The datagram a fragment belongs to, and which way it travels.
struct AclFragmentKey {
  bool outbound = false;
  uint8_t protocol = 0;  // FragmentInfo::key_protocol
  uint32_t id = 0;
  boost::asio::ip::address src_ip;
  boost::asio::ip::address dst_ip;
  bool operator==(const AclFragmentKey&) const = default;
};
struct AclFragmentKeyHash {
  size_t operator()(const AclFragmentKey& k) const;
};

// The verdict on a datagram's first piece, which its later pieces follow.
struct AclFragmentVerdict {
  explicit AclFragmentVerdict(async::TimePoint now) : judged_at(now) {}
  std::atomic<uint8_t> drop{0};  // 0: passed; else the AclDropReason plus one
  AtomicInstant judged_at;
};

// The flow a reply travels on: protocol, ports (absent stays absent) and
// addresses.
struct AclFlowKey {
  Protocol protocol = Protocol::Unspecified;
  std::optional<uint16_t> src_port;
  std::optional<uint16_t> dst_port;
  boost::asio::ip::address src_ip;
  boost::asio::ip::address dst_ip;
  bool operator==(const AclFlowKey&) const = default;
};
struct AclFlowKeyHash {
  size_t operator()(const AclFlowKey& k) const;
};

class AclFilter final : public node::AclFilter {
 public:
  static constexpr std::chrono::seconds kAllowRecordIdle{30};
  // Longer than the reassembly time-outs of the usual stacks (IPv4 30 s,
  // IPv6 60 s): a piece that comes later is thrown away there anyway.
  static constexpr std::chrono::seconds kFragmentVerdictIdle{60};
  // Peers can send first pieces without end; past this many open datagrams
  // a new one's verdict is not kept, so its later pieces are dropped.
  static constexpr size_t kFragmentVerdictsMax = 4096;

  // Starts the allow-record clean-up on `ex`: a pass at once, then one every
  // kAllowRecordIdle.
  AclFilter(const boost::asio::any_io_executor& ex, std::shared_ptr<async::Clock> clock);
  ~AclFilter() override;
  void stop() override;

  // Forgets every allow record; with no configuration disables the filter,
  // otherwise swaps in a processor that keeps connection tracking, rate
  // limits and counters, and enables it.
  void reload_rules(const std::optional<pb::acl::Acl>& acl);
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

  // A data packet this node sends (`ip_packet` is the payload after the peer
  // header). A passed packet opens an allow record for its replies.
  AclVerdict check_outbound(std::span<const uint8_t> ip_packet, const AclPacketFacts& facts,
                            const AclPeerView& view);
  // A data packet addressed to this node: judged on the inbound chain when
  // its IP destination is this node's own (virtual or host address,
  // broadcast, multicast), on the forward chain when the node passes it on,
  // and dropped otherwise; a drop is overruled by an allow record.
  //
  // Either way a later fragment carries no ports: it follows the verdict on
  // its datagram's first piece for kFragmentVerdictIdle, and is dropped when
  // there is none. TCP or UDP without readable ports is dropped.
  AclVerdict check_received(std::span<const uint8_t> ip_packet, const AclPacketFacts& facts,
                            const AclPeerView& view);

  // The packet hub's checks (node::AclFilter): a Data packet with its peer
  // header, judged with the view set below (no groups, no own address
  // before one is set).
  bool pass_inbound(const tunnel::ZCPacket& packet) override;
  bool pass_outbound(const tunnel::ZCPacket& packet, uint32_t dst_peer_id) override;
  void set_peer_view(std::shared_ptr<const AclPeerView> view) { view_.store(std::move(view)); }

  std::shared_ptr<AclProcessor> processor() const { return processor_.load(); }
  // The current processor's report.
  pb::acl::AclStats stats() const { return processor()->stats(); }
  uint64_t drops(AclDropReason reason) const { return drops_.get(reason); }
  size_t allow_records() const { return allow_records_->size(); }
  size_t fragment_verdicts() const { return fragments_->size(); }
  // One clean-up pass; returns how many records went.
  size_t cleanup_allow_records();

 private:
  AclVerdict judge(std::span<const uint8_t> ip_packet, const AclPacketFacts& facts, const AclPeerView& view,
                   bool outbound);
  AclVerdict drop(AclDropReason reason);
  AclVerdict judge_whole(AclPacketInfo& info, const AclPacketFacts& facts, const AclPeerView& view, bool outbound);
  AclVerdict follow_first_piece(const AclPacketInfo& info, bool outbound);
  void remember_first_piece(const AclPacketInfo& info, bool outbound, const AclVerdict& verdict);

  using AllowRecords = ShardedMap<AclFlowKey, AtomicInstant, AclFlowKeyHash>;
  using FragmentVerdicts = ShardedMap<AclFragmentKey, AclFragmentVerdict, AclFragmentKeyHash>;

  const boost::asio::any_io_executor ex_;
  const std::shared_ptr<async::Clock> clock_;
  std::atomic<bool> enabled_{false};
  std::atomic<std::shared_ptr<AclProcessor>> processor_;
  std::atomic<std::shared_ptr<const AclPeerView>> view_;
  const std::shared_ptr<AllowRecords> allow_records_ = std::make_shared<AllowRecords>();
  const std::shared_ptr<FragmentVerdicts> fragments_ = std::make_shared<FragmentVerdicts>();
  AtomicInstant last_fragment_sweep_{async::TimePoint{}};
  ReasonCounters<AclDropReason, kAclDropReasonCount> drops_;
  async::TaskSet tasks_;
};

// Counts a verdict in the processor's counters (totals, and by action, for
// all packets and for the chain) and logs it at trace/debug level.
void log_result(const AclResult& result, ChainType chain, AclProcessor& processor);

}  // namespace tessarin::acl
