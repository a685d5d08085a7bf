#include "acl/filter.h"

#include <boost/container_hash/hash.hpp>

#include "async/periodic.h"
#include "base/log.h"
#include "tunnel/packet.h"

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
      [records = allow_records_, clock = clock_] {
        remove_stale(*records, clock->now());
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
// Before the node wires its route in: no peer is in a group, no address is
// this node's own (so received packets are judged on the forward chain).
class BlindView final : public AclPeerView {
 public:
  GroupList peer_groups(uint32_t) const override { return no_groups(); }
  bool is_own_address(const boost::asio::ip::address&) const override { return false; }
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
  const bool data = facts.packet_type == static_cast<uint8_t>(tunnel::PacketType::Data) ||
                    facts.packet_type == static_cast<uint8_t>(tunnel::PacketType::DataGso);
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
  info.src_groups = view.peer_groups(facts.from_peer_id);
  info.dst_groups = view.peer_groups(facts.to_peer_id);
  if (!info.src_groups) info.src_groups = no_groups();
  if (!info.dst_groups) info.dst_groups = no_groups();

  const ChainType chain =
      outbound ? ChainType::Outbound : view.is_own_address(info.dst_ip) ? ChainType::Inbound : ChainType::Forward;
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

}  // namespace tessarin::acl
