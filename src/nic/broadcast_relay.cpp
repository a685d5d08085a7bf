#include "nic/broadcast_relay.h"

#include <algorithm>

#include "base/log.h"

TESSARIN_LOGGER("tessarin::nic::udp_broadcast");

namespace tessarin::nic {

RelayCounters make_relay_counters(node::StatsManager& stats, const std::string& network_name) {
  const node::LabelSet l{{"network_name", network_name}};
  return {stats.get_counter("udp_broadcast_relay_packets_captured", l),
          stats.get_counter("udp_broadcast_relay_packets_ignored", l),
          stats.get_counter("udp_broadcast_relay_packets_forwarded", l),
          stats.get_counter("udp_broadcast_relay_packets_forward_failed", l)};
}

boost::asio::awaitable<void> run_broadcast_relay(platform::BroadcastCapture& capture, RelayParams params,
                                                 MeshPort& mesh, async::Clock& clock, RelayCounters counters) {
  std::vector<uint8_t> buf(65535);  // reused for every capture
  int failures = 0;
  async::Duration retry = kCaptureRetryFirst;
  for (;;) {
    auto got = co_await capture.receive(buf);
    if (!got) {
      ++failures;
      logger().warn("UDP broadcast capture receive failed err={} capture_backend={}", got.error(),
                    capture.backend_name());
      if (failures >= kCaptureMaxFailures) {
        logger().error("UDP broadcast capture failed {} times in a row; stopping relay", failures);
        co_return;
      }
      co_await clock.sleep_for(retry);
      retry = std::min<async::Duration>(retry * 2, kCaptureRetryMax);
      continue;
    }
    failures = 0;
    retry = kCaptureRetryFirst;
    counters.captured.add();
    const std::span<const uint8_t> captured(buf.data(), *got);
    auto rw = check_broadcast_packet(captured, params.physical, params.virtual_ipv4);
    if (!rw) {
      counters.ignored.add();
      continue;
    }
    auto pkt = tunnel::ZCPacket::new_with_payload(captured.first(rw->length));
    rewrite_broadcast_packet(pkt.mut_payload(), params.virtual_ipv4.address(), rw->dst);
    auto sent = co_await mesh.send_ip_packet(std::move(pkt), rw->dst, true);
    if (sent) {
      counters.forwarded.add();
      logger().debug("forwarded UDP broadcast packet peer_dst={}", rw->dst.to_string());
    } else {
      counters.forward_failed.add();
      logger().debug("failed to forward UDP broadcast packet peer_dst={} err={}", rw->dst.to_string(), sent.error());
    }
  }
}

}  // namespace tessarin::nic
