#include "peers/map/traffic_metrics.h"

#include "peers/core/packet_kinds.h"

namespace tessarin::peers {
namespace asio = boost::asio;

namespace {
// The per-peer cache gives its storage back once this many slots stand free.
constexpr size_t kShrinkAtFreeSlots = 17;
constexpr char kUnknownInstance[] = "unknown";
}  // namespace


TrafficMetricRecorder::TrafficMetricRecorder(std::shared_ptr<node::StatsManager> stats, std::string network_name,
                                             Kinds kinds, size_t max_peers)
    : stats_(std::move(stats)), network_name_(std::move(network_name)), kinds_(std::move(kinds)),
      max_peers_(max_peers) {
  total_bytes_ = stats_->get_counter(kinds_.total_bytes, {{"network_name", network_name_}});
  total_packets_ = stats_->get_counter(kinds_.total_packets, {{"network_name", network_name_}});
  overflow_ = make_entry(std::nullopt);
}

std::shared_ptr<TrafficMetricRecorder::Entry> TrafficMetricRecorder::make_entry(
    const std::optional<std::string>& instance_id) {
  const node::LabelSet labels = {{"network_name", network_name_},
                                 {kinds_.peer_label, instance_id.value_or(kUnknownInstance)}};
  auto e = std::make_shared<Entry>();
  e->resolved = instance_id.has_value();
  e->bytes = stats_->get_counter(kinds_.peer_bytes, labels);
  e->packets = stats_->get_counter(kinds_.peer_packets, labels);
  return e;
}

bool TrafficMetricRecorder::try_record(uint32_t peer_id, uint64_t bytes, uint64_t packets) {
  auto entry = peer_cache_.get(peer_id);
  if (!entry && peer_cache_.size() >= max_peers_) {
    entry = overflow_;
  } else if (!entry || !entry->resolved) {
    return false;
  }
  total_bytes_.add(bytes);
  total_packets_.add(packets);
  entry->bytes.add(bytes);
  entry->packets.add(packets);
  return true;
}

asio::awaitable<void> TrafficMetricRecorder::record(uint32_t peer_id, uint64_t bytes,
                                                    const InstanceIdResolver& resolver, uint64_t packets) {
  total_bytes_.add(bytes);
  total_packets_.add(packets);
  auto entry = peer_cache_.get(peer_id);
  if (!entry && peer_cache_.size() >= max_peers_) {
    overflow_->bytes.add(bytes);
    overflow_->packets.add(packets);
    co_return;
  }
  if (!entry || !entry->resolved) {
    std::optional<std::string> id;
    if (resolver) id = co_await resolver(peer_id);
    if (id) {
      // Two tasks resolving one peer at once build counters with the same
      // labels, so whichever entry stays counts the same records.
      entry = make_entry(id);
      peer_cache_.insert_or_assign(peer_id, entry);
    } else {
      entry = peer_cache_.get_or_insert(peer_id, [&] { return make_entry(std::nullopt); });
    }
  }
  entry->bytes.add(bytes);
  entry->packets.add(packets);
}

void TrafficMetricRecorder::shrink_cache() {
  if (peer_cache_.capacity() - peer_cache_.size() >= kShrinkAtFreeSlots) peer_cache_.shrink();
}

void TrafficMetricRecorder::remove_peer(uint32_t peer_id) {
  peer_cache_.erase(peer_id);
  shrink_cache();
}

void TrafficMetricRecorder::clear_peers() {
  peer_cache_.remove_if([](uint32_t, const std::shared_ptr<Entry>&) { return true; });
  shrink_cache();
}

namespace {
TrafficMetricRecorder::Kinds kinds(const std::string& dir, const std::string& kind, const std::string& label) {
  const std::string mid = kind.empty() ? "traffic_" : "traffic_" + kind + "_";
  return {.total_bytes = mid + "bytes_" + dir,
          .total_packets = mid + "packets_" + dir,
          .peer_bytes = mid + "bytes_" + dir + "_by_instance",
          .peer_packets = mid + "packets_" + dir + "_by_instance",
          .peer_label = label};
}
}  // namespace

TrafficMetrics::TrafficMetrics(std::shared_ptr<node::StatsManager> stats, const std::string& network_name,
                               InstanceIdResolver resolver, uint32_t my_peer_id, size_t max_peers)
    : tx_data_(stats, network_name, kinds("tx", "", "to_instance_id"), max_peers),
      tx_control_(stats, network_name, kinds("tx", "control", "to_instance_id"), max_peers),
      rx_data_(stats, network_name, kinds("rx", "", "from_instance_id"), max_peers),
      rx_control_(stats, network_name, kinds("rx", "control", "from_instance_id"), max_peers),
      resolver_(std::move(resolver)),
      my_peer_id_(my_peer_id) {}

asio::awaitable<void> TrafficMetrics::record_tx(uint32_t peer_id, uint64_t bytes, uint8_t packet_type,
                                                uint64_t packets) {
  if (peer_id == my_peer_id_) co_return;
  auto& counters = is_data_type(packet_type) ? tx_data_ : tx_control_;
  co_await counters.record(peer_id, bytes, resolver_, packets);
}

asio::awaitable<void> TrafficMetrics::record_rx(uint32_t peer_id, uint64_t bytes, uint8_t packet_type,
                                                uint64_t packets) {
  if (peer_id == my_peer_id_) co_return;
  auto& counters = is_data_type(packet_type) ? rx_data_ : rx_control_;
  co_await counters.record(peer_id, bytes, resolver_, packets);
}

bool TrafficMetrics::try_record_rx(uint32_t peer_id, uint64_t bytes, uint8_t packet_type, uint64_t packets) {
  if (peer_id == my_peer_id_) return true;
  auto& counters = is_data_type(packet_type) ? rx_data_ : rx_control_;
  return counters.try_record(peer_id, bytes, packets);
}

void TrafficMetrics::remove_peer(uint32_t peer_id) {
  for (auto* r : {&tx_data_, &tx_control_, &rx_data_, &rx_control_}) r->remove_peer(peer_id);
}

size_t TrafficMetrics::cached_peers() const {
  size_t n = 0;
  for (const auto* r : {&tx_data_, &tx_control_, &rx_data_, &rx_control_}) n += r->cached_peers();
  return n;
}

void TrafficMetrics::clear_peers() {
  for (auto* r : {&tx_data_, &tx_control_, &rx_data_, &rx_control_}) r->clear_peers();
}

}  // namespace tessarin::peers
