#include "acl/filter.h"

#include <boost/container_hash/hash.hpp>

#include "async/periodic.h"
#include "base/log.h"
#include "tunnel/packet/packet.h"

TESSARIN_LOGGER("tessarin::acl::filter")

namespace tessarin::acl {
namespace {

std::string_view protocol_name(Protocol p) { return pb::acl::info_::Protocol.name_of(static_cast<int32_t>(p)); }
std::string_view chain_name(ChainType c) { return pb::acl::info_::ChainType.name_of(static_cast<int32_t>(c)); }

size_t remove_stale(ShardedMap<AclFlowKey, AtomicInstant, AclFlowKeyHash>& records, async::TimePoint now) {
  const size_t n = records.remove_if(
      [&](const AclFlowKey&, const auto& at) { return now - at->load() >= AclFilter::kAllowRecordIdle; });
  records.shrink();
  return n;
}

size_t remove_stale_fragments(ShardedMap<AclFragmentKey, AclFragmentVerdict, AclFragmentKeyHash>& verdicts,
                              async::TimePoint now) {
  const size_t n = verdicts.remove_if([&](const AclFragmentKey&, const auto& v) {
    return now - v->judged_at.load() >= AclFilter::kFragmentVerdictIdle;
  });
  verdicts.shrink();
  return n;
}

AclFragmentKey fragment_key(const AclPacketInfo& info, bool outbound) {
  return AclFragmentKey{.outbound = outbound,
                        .protocol = info.fragment->key_protocol,
                        .id = info.fragment->id,
                        .src_ip = info.src_ip,
                        .dst_ip = info.dst_ip};
}

bool has_ports(Protocol p) { return p == Protocol::Tcp || p == Protocol::Udp; }

// Multicast and the limited broadcast reach every host that listens.
bool is_group_address(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().is_multicast() || ip.to_v4() == boost::asio::ip::address_v4::broadcast();
  return ip.to_v6().is_multicast();
}

AclFlowKey flow_of(const AclPacketInfo& info) {
  return AclFlowKey{.protocol = info.protocol,
                    .src_port = info.src_port,
                    .dst_port = info.dst_port,
                    .src_ip = info.src_ip,
                    .dst_ip = info.dst_ip};
}

// The flow its replies travel on.
AclFlowKey reversed(AclFlowKey k) {
  std::swap(k.src_port, k.dst_port);
  std::swap(k.src_ip, k.dst_ip);
  return k;
}

std::optional<AclDropReason> drop_reason_of(const AclResult& r) {
  if (r.action != Action::Drop) return std::nullopt;
  if (r.rate_limited) return AclDropReason::RateLimited;
  switch (r.by) {
    case DecidedBy::Default:
      return AclDropReason::DefaultDrop;
    case DecidedBy::UnknownChain:
      return AclDropReason::UnknownChain;
    default:
      return AclDropReason::RuleDrop;
  }
}

}  // namespace

std::string_view to_string(AclDropReason reason) {
  switch (reason) {
    case AclDropReason::RuleDrop:
      return "acl rule drop";
    case AclDropReason::DefaultDrop:
      return "acl default drop";
    case AclDropReason::RateLimited:
      return "acl rate limited";
    case AclDropReason::UnknownChain:
      return "acl unknown chain";
    case AclDropReason::Malformed:
      return "acl malformed packet";
    case AclDropReason::Unreadable:
      return "acl unreadable transport header";
    case AclDropReason::FragmentWithoutFirst:
      return "acl fragment without its first piece";
    case AclDropReason::NotForThisNode:
      return "acl not for this node";
  }
  return "acl";
}

size_t AclFlowKeyHash::operator()(const AclFlowKey& k) const {
  size_t seed = 0;
  boost::hash_combine(seed, static_cast<int32_t>(k.protocol));
  boost::hash_combine(seed, k.src_port ? int32_t(*k.src_port) : -1);
  boost::hash_combine(seed, k.dst_port ? int32_t(*k.dst_port) : -1);
  boost::hash_combine(seed, std::hash<boost::asio::ip::address>{}(k.src_ip));
  boost::hash_combine(seed, std::hash<boost::asio::ip::address>{}(k.dst_ip));
  return seed;
}

size_t AclFragmentKeyHash::operator()(const AclFragmentKey& k) const {
  size_t seed = 0;
  boost::hash_combine(seed, k.outbound);
  boost::hash_combine(seed, k.protocol);
  boost::hash_combine(seed, k.id);
  boost::hash_combine(seed, std::hash<boost::asio::ip::address>{}(k.src_ip));
  boost::hash_combine(seed, std::hash<boost::asio::ip::address>{}(k.dst_ip));
  return seed;
}

void log_result(const AclResult& result, ChainType chain, AclProcessor& processor) {
  auto& counters = processor.counters();
  const auto total = static_cast<uint8_t>(chain_total_key(chain));
  // Allowed, Dropped and Noop follow Total in both the global and the chain's keys.
  uint8_t offset = 0;
  switch (result.action) {
    case Action::Allow:
      offset = 1;
      logger().trace("ACL: Packet allowed");
      break;
    case Action::Drop:
      offset = 2;
      logger().debug("ACL: Packet dropped");
      break;
    default:
      offset = 3;
      logger().trace("ACL: No operation");
      break;
  }
  counters.add(static_cast<AclStatKey>(static_cast<uint8_t>(AclStatKey::PacketsTotal) + offset));
  counters.add(static_cast<AclStatKey>(total + offset));
  counters.add(static_cast<AclStatKey>(total));
  counters.add(AclStatKey::PacketsTotal);
}

AclFilter::AclFilter(const boost::asio::any_io_executor& ex, std::shared_ptr<async::Clock> clock)
    : ex_(ex), clock_(std::move(clock)), tasks_(ex) {
  auto first = std::make_shared<AclProcessor>(std::nullopt, SharedState{}, clock_);
  first->start(ex_);
  processor_.store(std::move(first));
  async::spawn_periodic(
      tasks_, clock_, kAllowRecordIdle,
      [records = allow_records_, fragments = fragments_, clock = clock_] {
        remove_stale(*records, clock->now());
        remove_stale_fragments(*fragments, clock->now());
        return true;
      },
      "acl_filter_cleanup");
}

AclFilter::~AclFilter() { stop(); }

void AclFilter::stop() {
  tasks_.stop();
  if (auto p = processor_.load()) p->stop();
}

size_t AclFilter::cleanup_allow_records() { return remove_stale(*allow_records_, clock_->now()); }

void AclFilter::reload_rules(const std::optional<pb::acl::Acl>& acl) {
  allow_records_->remove_if([](const AclFlowKey&, const auto&) { return true; });
  fragments_->remove_if([](const AclFragmentKey&, const auto&) { return true; });
  if (!acl) {
    enabled_.store(false, std::memory_order_release);
    return;
  }
  auto next = std::make_shared<AclProcessor>(acl, processor_.load()->get_shared_state(), clock_);
  if (!tasks_.stopped()) next->start(ex_);
  processor_.store(std::move(next));
  enabled_.store(true, std::memory_order_release);
  logger().info("ACL rules hot reloaded with preserved state (lock-free)");
}

AclVerdict AclFilter::drop(AclDropReason reason) {
  drops_.add(reason);
  return AclVerdict{.drop = reason};
}

AclVerdict AclFilter::check_outbound(std::span<const uint8_t> ip_packet, const AclPacketFacts& facts,
                                     const AclPeerView& view) {
  return judge(ip_packet, facts, view, true);
}

AclVerdict AclFilter::check_received(std::span<const uint8_t> ip_packet, const AclPacketFacts& facts,
                                     const AclPeerView& view) {
  return judge(ip_packet, facts, view, false);
}

namespace {
// Before the node wires its route in: no peer is in a group, and no
// address is this node's own or passed on (so received packets go).
class BlindView final : public AclPeerView {
 public:
  GroupList peer_groups(uint32_t) const override { return no_groups(); }
  bool is_own_address(const boost::asio::ip::address&) const override { return false; }
  bool is_host_address(const boost::asio::ip::address&) const override { return false; }
  bool forwards_to(const boost::asio::ip::address&) const override { return false; }
};

AclPacketFacts facts_of(const tunnel::ZCPacket& packet, std::optional<uint32_t> dst) {
  AclPacketFacts f;
  if (auto h = packet.try_peer_manager_header()) {
    f.packet_type = h->packet_type();
    f.from_peer_id = h->from_peer_id();
    f.to_peer_id = dst.value_or(h->to_peer_id());
  }
  return f;
}
}  // namespace

bool AclFilter::pass_inbound(const tunnel::ZCPacket& packet) {
  if (!enabled()) return true;
  static const BlindView blind;
  const auto view = view_.load();
  return check_received(packet.payload(), facts_of(packet, std::nullopt), view ? *view : blind).passed();
}

bool AclFilter::pass_outbound(const tunnel::ZCPacket& packet, uint32_t dst_peer_id) {
  if (!enabled()) return true;
  static const BlindView blind;
  const auto view = view_.load();
  return check_outbound(packet.payload(), facts_of(packet, dst_peer_id), view ? *view : blind).passed();
}

AclVerdict AclFilter::judge(std::span<const uint8_t> ip_packet, const AclPacketFacts& facts, const AclPeerView& view,
                            bool outbound) {
  // A whole super-packet is judged like the packets it stands for.
  const bool data = tunnel::is_ip_data(facts.packet_type);
  if (!enabled() || !data) return {};
  auto parsed = parse_ip_packet(ip_packet);
  if (!parsed) {
    // Not an IP packet the rules could judge: refused rather than let past
    // an ACL that cannot see it. A counter, not a log line, per packet.
    logger().trace("ACL: dropping a {} data packet without a readable IP header ({} bytes)",
                   outbound ? "outbound" : "inbound", ip_packet.size());
    return drop(AclDropReason::Malformed);
  }
  AclPacketInfo& info = *parsed;
  if (info.fragment && !info.fragment->first) return follow_first_piece(info, outbound);
  const AclVerdict verdict = judge_whole(info, facts, view, outbound);
  if (info.fragment) remember_first_piece(info, outbound, verdict);
  return verdict;
}

AclVerdict AclFilter::judge_whole(AclPacketInfo& info, const AclPacketFacts& facts, const AclPeerView& view,
                                  bool outbound) {
  // Rules on ports cannot be kept for what hides its ports; no stack sends
  // such a packet (a first fragment holds at least 8 transport bytes).
  if (!info.transport_reached || (has_ports(info.protocol) && !info.dst_port)) {
    logger().trace("ACL: dropping a {} packet whose transport header cannot be read",
                   outbound ? "outbound" : "inbound");
    return drop(AclDropReason::Unreadable);
  }
  ChainType chain = ChainType::Outbound;
  if (!outbound) {
    if (view.is_own_address(info.dst_ip) || view.is_host_address(info.dst_ip) || is_group_address(info.dst_ip)) {
      chain = ChainType::Inbound;
    } else if (view.forwards_to(info.dst_ip)) {
      chain = ChainType::Forward;
    } else {
      // Handing it to the host would let the peer use it as a router.
      if (logger().should_log(spdlog::level::trace))
        logger().trace("ACL: dropping a packet for {}, which this node neither owns nor passes on",
                       info.dst_ip.to_string());
      return drop(AclDropReason::NotForThisNode);
    }
  }
  info.src_groups = view.peer_groups(facts.from_peer_id);
  info.dst_groups = view.peer_groups(facts.to_peer_id);
  if (!info.src_groups) info.src_groups = no_groups();
  if (!info.dst_groups) info.dst_groups = no_groups();

  const auto processor = processor_.load();
  const AclResult result = processor->process_packet(info, chain);
  log_result(result, chain, *processor);

  const auto reason = drop_reason_of(result);
  if (outbound) {
    if (!reason) {
      const auto now = clock_->now();
      auto rec = allow_records_->get_or_insert(reversed(flow_of(info)), [&] { return std::make_shared<AtomicInstant>(now); });
      rec->store(now);
      return {};
    }
  } else {
    if (!reason) return {};
    if (auto rec = allow_records_->get(flow_of(info))) {
      rec->store(clock_->now());
      if (logger().should_log(spdlog::level::trace))
        logger().trace("ACL: Allowing {} packet from {} to {} because of existing allow record, chain_type: {}",
                     protocol_name(info.protocol), info.src_ip.to_string(), info.dst_ip.to_string(),
                     chain_name(chain));
      return {};
    }
  }
  if (logger().should_log(spdlog::level::trace))
    logger().trace("ACL: Dropping {} packet from {} to {}, chain_type: {}", protocol_name(info.protocol),
                   info.src_ip.to_string(), info.dst_ip.to_string(), chain_name(chain));
  return drop(*reason);
}

AclVerdict AclFilter::follow_first_piece(const AclPacketInfo& info, bool outbound) {
  const auto rec = fragments_->get(fragment_key(info, outbound));
  if (!rec || clock_->now() - rec->judged_at.load() >= kFragmentVerdictIdle) {
    logger().trace("ACL: dropping a fragment whose first piece was not judged");
    return drop(AclDropReason::FragmentWithoutFirst);
  }
  const uint8_t code = rec->drop.load(std::memory_order_acquire);
  if (code == 0) return {};
  return drop(static_cast<AclDropReason>(code - 1));
}

void AclFilter::remember_first_piece(const AclPacketInfo& info, bool outbound, const AclVerdict& verdict) {
  const auto key = fragment_key(info, outbound);
  const auto now = clock_->now();
  const uint8_t code = verdict.drop ? static_cast<uint8_t>(*verdict.drop) + 1 : 0;
  auto rec = fragments_->get(key);
  if (!rec) {
    if (fragments_->size() >= kFragmentVerdictsMax) {
      // A full table is swept at most once a second: a flood of first pieces
      // must not buy a walk over every verdict each.
      const auto last = last_fragment_sweep_.load();
      if (now - last >= std::chrono::seconds(1)) {
        last_fragment_sweep_.store(now);
        remove_stale_fragments(*fragments_, now);
      }
      // No room: the later pieces find no verdict and go.
      if (fragments_->size() >= kFragmentVerdictsMax) return;
    }
    bool created = false;
    rec = fragments_->get_or_insert(key, [&] {
      created = true;
      auto v = std::make_shared<AclFragmentVerdict>(now);
      v->drop.store(code, std::memory_order_release);
      return v;
    });
    if (created) return;
  }
  if (now - rec->judged_at.load() >= kFragmentVerdictIdle) {
    // An expired datagram whose id came round again: a fresh verdict.
    rec->drop.store(code, std::memory_order_release);
    rec->judged_at.store(now);
    return;
  }
  // Another first piece of an open datagram: one refused piece refuses it.
  if (code != 0) rec->drop.store(code, std::memory_order_release);
}

}  // namespace tessarin::acl
