// Adapter -> mesh:
//   1. read one packet behind the head room of the shared buffer;
//   2. split it off with its tail room (no copy);
//   3. check the IP version and length, read the addresses;
//   4. hand it to the mesh and wait for the send.
// Mesh -> adapter:
//   1. take the next packet for the host, and those already waiting behind it;
//   2. write their payloads (the IP packets) to the adapter as one batch.
#include "nic/packet_pumps.h"

#include <algorithm>
#include <vector>

#include "base/log.h"

TESSARIN_LOGGER("tessarin::nic::virtual_nic");

namespace tessarin::nic {

namespace ip = boost::asio::ip;

size_t read_window_for_mtu(uint32_t mtu) { return std::max<size_t>(mtu, kMinReadWindow); }

NicPacketInfo inspect_nic_packet(std::span<const uint8_t> p, const std::function<bool(const ip::address&)>& is_own) {
  NicPacketInfo info;
  if (p.empty()) return {NicDrop::empty, {}, {}};
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20) return {NicDrop::short_ipv4, {}, {}};
      ip::address_v4::bytes_type s, d;
      std::copy_n(p.begin() + 12, 4, s.begin());
      std::copy_n(p.begin() + 16, 4, d.begin());
      return {NicDrop::none, ip::address_v4(s), ip::address_v4(d)};
    }
    case 6: {
      if (p.size() < 40) return {NicDrop::short_ipv6, {}, {}};
      ip::address_v6::bytes_type s, d;
      std::copy_n(p.begin() + 8, 16, s.begin());
      std::copy_n(p.begin() + 24, 16, d.begin());
      info = {NicDrop::none, ip::address_v6(s), ip::address_v6(d)};
      // Link-local traffic (router solicitations and the like) stays local.
      if (s[0] == 0xFE && (s[1] & 0xC0) == 0x80 && !(is_own && is_own(info.src))) info.drop = NicDrop::link_local_source;
      return info;
    }
    default:
      return {NicDrop::unknown_version, {}, {}};
  }
}

boost::asio::awaitable<void> forward_nic_to_mesh(platform::TunDevice& dev, MeshPort& mesh, NicToMeshParams params,
                                                 ClosedSignal& closed) {
  const size_t need = kNicHeadRoom + params.read_window + kNicTailRoom;
  tunnel::BytesMut buf;
  for (;;) {
    // Packets share one block each until it is full: one allocation per
    // block, not per packet.
    if (buf.capacity() - buf.size() < need) buf.reserve(std::max(need, kNicReadBlock));
    if (buf.empty()) buf.resize(kNicHeadRoom);
    auto window = buf.spare_capacity().first(params.read_window);
    auto n = co_await dev.read_packet(window);
    if (!n) {
      logger().error("read from nic failed: {}", n.error());
      break;
    }
    if (*n == 0) break;
    buf.commit(*n + kNicTailRoom);
    tunnel::BytesMut packet = buf.split_to(buf.size());
    packet.truncate(packet.size() - kNicTailRoom);
    auto zc = tunnel::ZCPacket::new_from_buf(std::move(packet), tunnel::ZCPacketType::NIC);
    const auto info = inspect_nic_packet(zc.payload(), params.is_own);
    switch (info.drop) {
      case NicDrop::none:
        break;
      case NicDrop::short_ipv4:
        logger().warn("[USER_PACKET] not ipv4 packet");
        continue;
      case NicDrop::short_ipv6:
        logger().warn("[USER_PACKET] not ipv6 packet");
        continue;
      case NicDrop::unknown_version:
        logger().warn("[USER_PACKET] unknown IP version");
        continue;
      case NicDrop::empty:
      case NicDrop::link_local_source:
        continue;
    }
    logger().trace("[USER_PACKET] recv new packet from tun device and forward to peers. src={} dst={}",
                   info.src.to_string(), info.dst.to_string());
    const bool own = params.is_own && params.is_own(info.src);
    if (auto r = co_await mesh.send_ip_packet(std::move(zc), info.dst, own); !r) {
      logger().trace("[USER_PACKET] send_msg failed send_ret={}", r.error());
    }
  }
  closed.fire();
  logger().error("nic closed when recving from it");
}

boost::asio::awaitable<void> forward_mesh_to_nic(MeshPort& mesh, platform::TunDevice& dev, ClosedSignal& closed) {
  // Kept across batches, so a steady flow allocates nothing here.
  std::vector<tunnel::ZCPacket> batch;
  std::vector<std::span<const uint8_t>> payloads;
  batch.reserve(kNicWriteBatch);
  payloads.reserve(kNicWriteBatch);
  for (;;) {
    auto pkt = co_await mesh.recv_for_nic();
    if (!pkt) break;
    batch.clear();
    payloads.clear();
    for (;;) {
      if (pkt->size() >= pkt->offsets().payload_offset) {
        if (logger().should_log(spdlog::level::trace)) {
          logger().trace("[USER_PACKET] forward packet from peers to nic. packet: {}", pkt->debug_string());
        }
        batch.push_back(std::move(*pkt));
      }
      if (batch.size() == kNicWriteBatch) break;
      pkt = mesh.try_recv_for_nic();
      if (!pkt) break;
    }
    for (auto& p : batch) payloads.push_back(p.payload());
    if (auto r = co_await dev.write_packets(payloads); !r) {
      logger().error("do_forward_tunnel_to_nic sink error ret={}", r.error());
    }
  }
  closed.fire();
  logger().error("nic closed when sending to it");
}

}  // namespace tessarin::nic
