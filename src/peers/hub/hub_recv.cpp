// The receive direction of the packet hub: wire to adapter, forward or
// RPC. Every decision is the router's (packet_router.cpp, stages 1 to 8);
// this file carries it out. No stage waits for room: a full queue (next
// hop, adapter, RPC, a hosted network's inbox) drops and counts, so a
// stalled neighbour never holds up a reader.
//   1. hand-over: a connection's receive loop (recv_loop.cpp) runs
//      receive() on its own batch, on the thread that read it (no
//      hand-off); what this node and its hosted networks put on the packet
//      channel (bounded) is taken a batch at a time by one task
//      (run_recv_loop);
//   2. router peer_in: Drop (counted by reason); RelayHandshake: the relay
//      map's responder; ForeignIn: unwrapped onto the hosted network's
//      inbox (ForeignNetworkManager::send_in_network; full: dropped);
//      Send, Cut: stage 3; Open: stage 4;
//   3. pass_on: this node's own packet through seal() (hub_send.cpp), a
//      forwarded one counted as data or control; carry() to the next hop's
//      queue; another node's data for a neighbour joins that neighbour's
//      run instead, handed to its connection in one call (forward_run) at
//      the end of the batch or before the next packet that goes elsewhere;
//      Cut: forward_cut (hub_super.cpp) opens, cuts and reseals;
//   4. open(), the one opening stage: the key the verdict names (the pair's
//      session, the network key; a hop seal the connection opened), then
//      counted and decompressed;
//   5. router local_in: inbound ACL and source check for data, then Deliver;
//   6. the peer-side pipeline: consumers (proxies, RPC: its bounded
//      channel, read by the RPC layer's task) may take it;
//   7. data for the adapter (still sealed or compressed: dropped, counted)
//      joins the batch's run, which goes at the end of the batch into the
//      adapter's outbox (written at once to an idle adapter, else queued
//      for the adapter's writer; full drops and counts; adapter_outbox.h).
#include <algorithm>

#include <fmt/format.h>

#include "base/byte_order.h"
#include "base/log.h"
#include "peers/hub/packet_hub.h"
#include "peers/core/packet_kinds.h"

TESSARIN_LOGGER("tessarin::peers::peer_manager")

namespace tessarin::peers {
namespace asio = boost::asio;
using tunnel::ZCPacket;

Result<void> PacketHub::decompress_packet(ZCPacket& packet) { return tunnel::decompress_packet(packet); }

bool PacketHub::admit_carrier(uint32_t via, const ZCPacket& packet) const {
  return router_.admit_carrier(*view_, via, packet);
}

struct HubReceive {
  HubReceive(PacketHub& hub, std::span<ZCPacket> packets) : h(hub), batch(packets) {}

  PacketHub& h;
  // The batch being received: its packets are moved out one by one, and
  // those for the adapter are gathered at its front (never past the one
  // being received), so the run needs no storage of its own.
  std::span<ZCPacket> batch;
  size_t run_len = 0;
  // Or the run passed on to neighbour `fwd_via`, gathered the same way;
  // only one of the two runs is open at a time.
  size_t fwd_len = 0;
  uint32_t fwd_via = 0;
  const uint32_t me = h.p_.my_peer_id;
  PacketHub::RxCounters& c = h.rx_;
  // The peer-side consumers and the ACL, taken once per batch.
  std::shared_ptr<const PeerFilterList> filters;
  std::shared_ptr<node::AclFilter> acl;
  // The batch's last sender and source that passed the source check.
  PacketRouter::PassedSource passed_source;

  // What the batch's packets for this node add to the statistics, counted
  // once at the end of the batch instead of per packet.
  struct Tally {
    uint64_t bytes = 0, packets = 0, before = 0, after = 0;
  } tally;
  // Consecutive packets of one peer and kind (data or control) make one
  // record in the traffic metrics.
  struct MetricRun {
    uint32_t peer = 0;
    uint8_t type = 0;
    uint64_t bytes = 0, packets = 0;
  };
  std::optional<MetricRun> metric_run;

  asio::awaitable<void> flush_metrics() {
    if (!metric_run) co_return;
    const MetricRun r = *metric_run;
    metric_run.reset();
    if (!h.p_.metrics->try_record_rx(r.peer, r.bytes, r.type, r.packets)) {
      co_await h.p_.metrics->record_rx(r.peer, r.bytes, r.type, r.packets);
    }
  }

  // False: the packet belongs to another run, and the current one must be
  // recorded first.
  bool join_metric_run(uint32_t from, uint8_t type, size_t len) {
    if (metric_run &&
        (metric_run->peer != from || is_data_type(metric_run->type) != is_data_type(type))) {
      return false;
    }
    if (!metric_run) metric_run = MetricRun{from, type};
    metric_run->bytes += len;
    ++metric_run->packets;
    return true;
  }

  asio::awaitable<void> flush_tally() {
    if (tally.packets > 0) {
      c.rx_bytes.add(tally.bytes);
      c.rx_packets.add(tally.packets);
      c.rx_before.add(tally.before);
      c.rx_after.add(tally.after);
      tally = {};
    }
    if (metric_run) co_await flush_metrics();
  }

  // Data that no consumer of the pipeline took joins the adapter's run;
  // false: not the adapter's either.
  bool for_adapter(ZCPacket& packet) {
    const auto hdr = packet.try_peer_manager_header();
    const bool data = hdr && tunnel::is_ip_data(hdr->packet_type());
    if (!data || hdr->is_not_to_nic()) return false;
    if (hdr->is_encrypted() || hdr->is_compressed()) {
      // A peer can send these at will: counted, and logged below warn.
      h.drops_.add(hdr->is_encrypted() ? HubDrop::DecryptFailed : HubDrop::DecompressFailed);
      logger().debug("dropping packet before nic because it is not fully decoded from_peer_id={} to_peer_id={} "
                     "encrypted={} compressed={}",
                     hdr->from_peer_id(), hdr->to_peer_id(), hdr->is_encrypted(), hdr->is_compressed());
      return true;
    }
    if (logger().should_log(spdlog::level::trace)) {
      logger().trace("send packet to nic channel packet={}", packet.debug_string());
    }
    flush_forward();
    batch[run_len++] = std::move(packet);
    return true;
  }

  // Another node's data passed on to a neighbour joins that neighbour's run,
  // so the pieces of one burst leave as they came: one write, one wake-up.
  bool joins_forward_run(const ZCPacket& packet, const Verdict& v) const {
    return v.is(Verdict::Kind::Send) && v.path == Path::Neighbour && v.via != me &&
           PeerMap::runs_as_data(packet, me);
  }

  void join_forward(ZCPacket packet, uint32_t via) {
    if (fwd_len > 0 && fwd_via != via) flush_forward();
    flush_adapter();
    fwd_via = via;
    batch[fwd_len++] = std::move(packet);
  }

  void flush_forward() {
    if (fwd_len == 0) return;
    h.forward_run(fwd_via, batch.first(fwd_len));
    fwd_len = 0;
  }

  // The run goes to the adapter's outbox: written at once when the adapter
  // is idle, else queued; a full queue drops and counts.
  void flush_adapter() {
    if (run_len == 0) return;
    const auto d = h.p_.adapter_outbox->deliver(batch.first(run_len));
    for (size_t i = 0; i < d.full; ++i) h.drops_.add(HubDrop::NextHopFull);
    run_len = 0;
  }

  void count_foreign(const ZCPacket& packet, const char* what) {
    const auto fh = packet.foreign_network_hdr();
    const auto name = fh ? fh->get_network_name(packet.payload()) : std::nullopt;
    if (!name) return;
    auto stats = h.p_.ctx->get_stats_manager();
    const node::LabelSet labels{{"network_name", std::string(*name)}};
    stats->get_counter(fmt::format("traffic_bytes_foreign_forward_{}", what), labels).add(packet.size());
    stats->get_counter(fmt::format("traffic_packets_foreign_forward_{}", what), labels).add(1);
  }

  void log_drop(const tunnel::PeerManagerHeaderView& hdr, HubDrop why) {
    switch (why) {
      case HubDrop::HopLimit: logger().trace("forward counter exceed, drop packet hdr={}", hdr.debug_string()); break;
      case HubDrop::RelayDisabled:
        logger().debug("drop relay data while relay data is disabled from_peer_id={} to_peer_id={} packet_type={}",
                       hdr.from_peer_id(), hdr.to_peer_id(), hdr.packet_type());
        break;
      default:
        logger().trace("drop packet from {} type {}: {}", hdr.from_peer_id(), hdr.packet_type(), to_string(why));
    }
  }

  // A foreign-network carrier for a network this node hosts.
  asio::awaitable<void> foreign_in(ZCPacket packet) {
    const auto hdr = *packet.try_peer_manager_header();
    const auto fh = *packet.foreign_network_hdr();
    const std::string network(*fh.get_network_name(packet.payload()));
    const uint32_t dst = fh.dst_peer_id();
    count_foreign(packet, "rx");
    auto inner = std::move(packet).foreign_network_packet();
    CoreResult<void> r = core_error({CoreErrorKind::RouteError, "network not found"});
    if (inner && h.p_.foreign_host) {
      r = co_await h.p_.foreign_host->send_in_network(network, hdr.from_peer_id(), std::move(*inner), dst);
    }
    if (!r) {
      h.drops_.add_failed(r.error());
      logger().debug("foreign network mgr send_msg_to_peer failed e={} foreign_network_name={} foreign_peer_id={}",
                     r.error(), network, dst);
    }
  }

  // A Send or Cut verdict for a packet passing through (or sent here by
  // this node itself).
  asio::awaitable<void> pass_on(ZCPacket packet, const Verdict& v, bool joins_run) {
    const auto hdr = *packet.try_peer_manager_header();
    const uint8_t type = hdr.packet_type();
    const uint32_t from = hdr.from_peer_id();
    const bool self_originated = from == me;
    if (self_originated) {
      auto& tx = h.tx_;
      tx.tx_before.add(packet.size());
      if (auto r = h.seal(packet, v); !r) {
        // Never sent on half-done: it could leave in the clear.
        h.drops_.add(HubDrop::CipherFailed);
        logger().debug("drop self-originated packet: {}", r.error());
        co_return;
      }
      tx.tx_after.add(packet.size());
      tx.self_tx_bytes.add(packet.size());
      tx.self_tx_packets.add(1);
    } else if (is_data_type(type)) {
      c.fwd_bytes.add(packet.size());
      c.fwd_packets.add(1);
    } else {
      c.ctl_fwd_bytes.add(packet.size());
      c.ctl_fwd_packets.add(1);
    }
    if (joins_run) {
      join_forward(std::move(packet), v.via);
      co_return;
    }
    if (v.is(Verdict::Kind::Cut)) {
      co_await h.forward_cut(std::move(packet), v);
      co_return;
    }
    if (auto r = co_await h.carry(std::move(packet), v, self_originated); !r) {
      logger().trace("forward packet error ret={} to_peer_id={} from_peer_id={}", r.error(), v.dst, from);
    }
  }

  // For this node: open (the pair's session or the network key), count,
  // decompress, then the router's local stages and the pipeline.
  asio::awaitable<void> open_and_deliver(ZCPacket packet, const Verdict& v) {
    const auto hdr = *packet.try_peer_manager_header();
    const uint8_t type = hdr.packet_type();
    const uint32_t from = hdr.from_peer_id();
    const bool unsealed = co_await h.open(packet, v);
    if (!unsealed) {
      h.drops_.add(HubDrop::DecryptFailed);
      co_return;
    }
    tally.bytes += packet.size();
    ++tally.packets;
    if (h.p_.metrics && !join_metric_run(from, type, packet.size())) {
      co_await flush_metrics();
      join_metric_run(from, type, packet.size());
    }

    tally.before += packet.size();
    if (auto r = PacketHub::decompress_packet(packet); !r) {
      logger().trace("decompress failed e={}", r.error());
      h.drops_.add(HubDrop::DecompressFailed);
      co_return;
    }
    tally.after += packet.size();
    // Decompression may have moved the bytes: `hdr` no longer points at them.
    const auto opened = *packet.try_peer_manager_header();

    if (const auto v = h.router_.local_in(*h.view_, packet, acl.get(), &passed_source);
        !v.is(Verdict::Kind::Deliver)) {
      if (v.reason) {
        h.drops_.add(*v.reason);
        log_drop(opened, *v.reason);
      }
      co_return;
    }
    if (logger().should_log(spdlog::level::trace)) {
      logger().trace("try_process_packet_from_peer zc_packet={}", packet.debug_string());
    }
    std::optional<ZCPacket> left;
    if (PacketPipelines::may_take(*filters, opened)) {
      left = co_await h.pipelines_.walk_peer(std::move(packet));
    } else {
      left.emplace(std::move(packet));
    }
    if (left && !for_adapter(*left)) {
      h.drops_.add(HubDrop::Unhandled);
      logger().trace("unhandled packet zc_packet={}", left->debug_string());
    }
  }

  asio::awaitable<void> receive(ZCPacket packet) {
    const auto v = h.router_.peer_in(*h.view_, packet);
    const bool joins_run = v.carrier != Verdict::Carrier::Out && joins_forward_run(packet, v);
    // Whatever else this packet causes comes after the run so far.
    if (!joins_run) flush_forward();
    const auto hdr = packet.try_peer_manager_header();
    if (logger().should_log(spdlog::level::trace) && hdr) {
      logger().trace("peer recv a packet... hdr={}", hdr->debug_string());
    }
    switch (v.kind) {
      case Verdict::Kind::Drop:
        if (v.reason) h.drops_.add(*v.reason);
        if (v.reason && hdr) log_drop(*hdr, *v.reason);
        if (!hdr) logger().trace("invalid packet, skip ret={}", packet.debug_string());
        break;
      case Verdict::Kind::ForeignIn: co_await foreign_in(std::move(packet)); break;
      case Verdict::Kind::RelayHandshake: (void)co_await h.p_.relay->handle_responder(std::move(packet)); break;
      case Verdict::Kind::Open:
      case Verdict::Kind::Deliver: co_await open_and_deliver(std::move(packet), v); break;
      case Verdict::Kind::Send:
      case Verdict::Kind::Cut:
        if (v.carrier == Verdict::Carrier::Out) {
          count_foreign(packet, "tx");
          if (auto r = co_await h.carry(std::move(packet), v, false); !r) {
            logger().debug("send_msg_directly failed when forward local generated foreign network packet e={} "
                           "to_peer_id={}",
                           r.error(), v.dst);
          }
          break;
        }
        if (v.carrier == Verdict::Carrier::Through) count_foreign(packet, "forwarded");
        co_await pass_on(std::move(packet), v, joins_run);
        break;
    }
  }

  asio::awaitable<void> receive_batch() {
    filters = h.pipelines_.peer_filters();
    acl = h.p_.ctx->get_acl_filter();
    passed_source = {};
    for (auto& packet : batch) co_await receive(std::move(packet));
    co_await flush_tally();
    flush_forward();
    flush_adapter();
  }

  asio::awaitable<void> run() {
    logger().trace("start_peer_recv");
    auto& chan = *h.p_.packet_recv_chan;
    std::vector<ZCPacket> taken;
    taken.reserve(kInboxBatch);
    for (;;) {
      auto next = co_await chan.recv();
      if (!next) break;
      taken.clear();
      taken.push_back(std::move(*next));
      while (taken.size() < kInboxBatch) {
        auto more = chan.try_recv();
        if (!more) break;
        taken.push_back(std::move(*more));
      }
      batch = taken;
      co_await receive_batch();
    }
    logger().trace("done_peer_recv");
  }
};

PacketHub::RxCounters::RxCounters(const node::GlobalCtx& ctx) {
  auto stats = ctx.get_stats_manager();
  const node::LabelSet labels{{"network_name", ctx.get_network_identity().network_name}};
  fwd_bytes = stats->get_counter("traffic_bytes_forwarded", labels);
  fwd_packets = stats->get_counter("traffic_packets_forwarded", labels);
  ctl_fwd_bytes = stats->get_counter("traffic_control_bytes_forwarded", labels);
  ctl_fwd_packets = stats->get_counter("traffic_control_packets_forwarded", labels);
  rx_bytes = stats->get_counter("traffic_bytes_self_rx", labels);
  rx_packets = stats->get_counter("traffic_packets_self_rx", labels);
  rx_before = stats->get_counter("compression_bytes_rx_before", labels);
  rx_after = stats->get_counter("compression_bytes_rx_after", labels);
}

asio::awaitable<void> PacketHub::run_recv_loop(std::shared_ptr<PacketHub> hub) {
  HubReceive loop(*hub, {});
  co_await loop.run();
}

asio::awaitable<void> PacketHub::receive(std::weak_ptr<PacketHub> weak, std::span<ZCPacket> batch) {
  auto hub = weak.lock();
  if (!hub) co_return;
  HubReceive loop(*hub, batch);
  co_await loop.receive_batch();
}

std::shared_ptr<const PacketInbox::Receiver> PacketHub::inline_receiver(const std::shared_ptr<PacketHub>& hub) {
  return std::make_shared<const PacketInbox::Receiver>(
      [weak = std::weak_ptr<PacketHub>(hub)](std::span<ZCPacket> batch) { return receive(weak, batch); });
}

}  // namespace tessarin::peers
