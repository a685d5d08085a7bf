// Adapter -> mesh:
//   1. read one packet behind the head room of the shared buffer;
//   2. split it off with its tail room (no copy);
//   3. check the IP version and length, read the addresses;
//   4. hand it to the mesh and wait for the send.
// Mesh -> adapter (the outbox, adapter_outbox.h, and its writer):
//   1. whoever delivers packets for the host writes them to the adapter
//      itself while nothing waits in the outbox and no write runs, without
//      waiting; what the adapter does not take at once goes to the outbox;
//   2. this task takes the next packet waiting there, and those behind it;
//   3. and writes their payloads (the IP packets) to the adapter as one
//      batch, waiting for room (AdapterWriter).
#include "nic/packet_pumps.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/ip_packet.h"
#include "base/log.h"
#include "nic/adapter_writer.h"
#include "node/drop_stats.h"
#include "platform/tun_offload.h"

TESSARIN_LOGGER("tessarin::nic::virtual_nic");

namespace tessarin::nic {

namespace ip = boost::asio::ip;

size_t read_window_for_mtu(uint32_t mtu) { return std::max<size_t>(mtu, kMinReadWindow); }

NicPacketInfo inspect_nic_packet(std::span<const uint8_t> p, const std::function<bool(const ip::address&)>& is_own) {
  if (p.empty()) return {NicDrop::Empty, {}, {}};
  const auto view = IpPacketView::parse(p);
  if (!view) {
    switch (p[0] >> 4) {
      case 4:
        return {NicDrop::ShortIpv4, {}, {}};
      case 6:
        return {NicDrop::ShortIpv6, {}, {}};
      default:
        return {NicDrop::UnknownVersion, {}, {}};
    }
  }
  NicPacketInfo info{NicDrop::None, view->src(), view->dst()};
  // Link-local traffic (router solicitations and the like) stays local.
  if (view->is_v6() && view->src_v6().is_link_local() && !(is_own && is_own(info.src))) {
    info.drop = NicDrop::LinkLocalSource;
  }
  return info;
}

std::string_view to_string(NicDrop d) {
  switch (d) {
    case NicDrop::None: return {};
    case NicDrop::Empty: return "empty";
    case NicDrop::ShortIpv4: return "short_ipv4";
    case NicDrop::ShortIpv6: return "short_ipv6";
    case NicDrop::LinkLocalSource: return "link_local_source";
    case NicDrop::UnknownVersion: return "unknown_version";
  }
  return "unknown";
}

void report_nic_drops(NicDrops& drops, node::StatsManager* stats, const std::string& network) {
  node::report_drops(drops, stats, {.labels = {{"network_name", network}}, .prefix = "nic_"}, to_string);
}

namespace {

// Step 3 and 4 for one packet whose IP packet sits at the payload offset.
boost::asio::awaitable<void> send_ip(MeshPort& mesh, tunnel::ZCPacket zc, const NicToMeshParams& params) {
  const auto info = inspect_nic_packet(zc.payload(), params.is_own);
  if (info.drop != NicDrop::None) {
    if (params.drops) params.drops->add(info.drop);
    logger().trace("[USER_PACKET] dropped: {}", to_string(info.drop));
    co_return;
  }
  if (logger().should_log(spdlog::level::trace)) {
    logger().trace("[USER_PACKET] recv new packet from tun device and forward to peers. src={} dst={}",
                   info.src.to_string(), info.dst.to_string());
  }
  const bool own = params.is_own && params.is_own(info.src);
  if (auto r = co_await mesh.send_ip_packet(std::move(zc), info.dst, own); !r) {
    logger().trace("[USER_PACKET] send_msg failed send_ret={}", r.error());
  }
}

// The filled part of `buf` (head room, packet, tail room) as a NIC packet.
tunnel::ZCPacket take_packet(tunnel::BytesMut& buf) {
  tunnel::BytesMut packet = buf.split_to(buf.size());
  packet.truncate(packet.size() - kNicTailRoom);
  return tunnel::ZCPacket::new_from_buf(std::move(packet), tunnel::ZCPacketType::NIC);
}

// One segment of a cut frame behind its head room, from the block in `buf`.
tunnel::ZCPacket copy_segment(tunnel::BytesMut& buf, std::span<const uint8_t> segment, size_t block) {
  const size_t room = kNicHeadRoom + segment.size() + kNicTailRoom;
  if (buf.capacity() < room) buf.reserve(std::max(room, block));
  buf.resize(kNicHeadRoom);
  std::memcpy(buf.spare_capacity().data(), segment.data(), segment.size());
  buf.commit(segment.size() + kNicTailRoom);
  return take_packet(buf);
}

// Where the adapter reader puts what it reads.
struct ReadRoom {
  size_t lead;    // head room in front of a read
  size_t window;  // what one read may fill
  size_t need;    // free bytes a read needs in the block
  size_t block;   // the size of a fresh block
};

ReadRoom read_room(bool frames, size_t read_window) {
  using platform::kVnetHdrSize;
  // With offloads a read takes a whole frame: its 10-byte header lands at the
  // end of the head room, which the peer header later overwrites.
  const size_t lead = frames ? kNicHeadRoom - kVnetHdrSize : kNicHeadRoom;
  const size_t window = frames ? platform::kMaxTunFrame : read_window;
  // A super-packet sent whole takes its header behind it.
  const size_t need = lead + window + (frames ? kVnetHdrSize : 0) + kNicTailRoom;
  return {lead, window, need, std::max(frames ? 4 * need : need, kNicReadBlock)};
}

}  // namespace

boost::asio::awaitable<void> forward_nic_to_mesh(platform::TunDevice& dev, MeshPort& mesh, NicToMeshParams params,
                                                 ClosedSignal& closed, size_t queue) {
  using platform::kVnetHdrSize;
  const bool frames = dev.reads_frames();
  const auto [lead, window_size, need, block] = read_room(frames, params.read_window);
  tunnel::BytesMut buf;
  platform::TunSegments cut;  // kept across reads: a steady reader allocates nothing here
  for (;;) {
    // Packets share one block each until it is full: one allocation per
    // block, not per packet.
    if (buf.capacity() - buf.size() < need) buf.reserve(std::max(need, block));
    if (buf.empty()) buf.resize(lead);
    auto window = buf.spare_capacity().first(window_size);
    Result<size_t> n;
    if (frames) {
      n = co_await dev.read_queue_frame(queue, window);
    } else {
      n = co_await dev.read_packet(window);
    }
    if (!n) {
      logger().error("read from nic failed: {}", n.error());
      break;
    }
    if (*n == 0) break;
    if (frames && *n < kVnetHdrSize) continue;
    // A frame whose header asks for nothing is one plain packet.
    const auto hdr = frames ? platform::load_vnet_hdr(window.data()) : platform::VnetHdr{};
    if (!frames || (hdr.flags == 0 && hdr.gso_type == platform::VnetHdr::kGsoNone)) {
      buf.commit(*n + kNicTailRoom);
      co_await send_ip(mesh, take_packet(buf), params);
      continue;
    }
    if (platform::is_super_packet(hdr)) {
      // Only what the far side takes goes whole (e.g. no IPv6 extension
      // headers); the rest is cut here.
      const auto ip = window.subspan(kVnetHdrSize, *n - kVnetHdrSize);
      const auto info = inspect_nic_packet(ip, params.is_own);
      if (info.drop == NicDrop::None && platform::valid_super_packet(hdr, ip) && mesh.carries_whole(info.dst)) {
        platform::store_vnet_hdr_le(window.data() + *n, hdr);
        buf.commit(*n + kVnetHdrSize + kNicTailRoom);
        const bool own = params.is_own && params.is_own(info.src);
        if (auto r = co_await mesh.send_super_packet(take_packet(buf), info.dst, own); !r) {
          logger().trace("[USER_PACKET] send_msg failed send_ret={}", r.error());
        }
        continue;
      }
    }
    // Cut into wire-ready packets (checksums completed), each copied behind
    // its head room in the block; the frame's bytes are free once cut.
    if (auto r = platform::split_tun_frame(window.first(*n), cut); !r) {
      logger().debug("adapter frame dropped: {}", r.error());
      continue;
    }
    buf.clear();
    for (const auto& [at, len] : cut.segments) {
      co_await send_ip(mesh, copy_segment(buf, std::span(cut.out).subspan(at, len), block), params);
    }
  }
  closed.fire();
  logger().error("nic closed when recving from it");
}

size_t adapter_lanes(MeshPort& mesh, const platform::TunDevice& dev) {
  const auto outbox = mesh.adapter_outbox();
  return std::max<size_t>(1, std::min(outbox->lanes(), dev.write_queues()));
}

boost::asio::awaitable<void> forward_mesh_to_nic(MeshPort& mesh, std::shared_ptr<platform::TunDevice> dev,
                                                 ClosedSignal& closed, size_t lane) {
  auto outbox = mesh.adapter_outbox();
  auto writer = std::make_shared<AdapterWriter>(std::move(dev), lane);
  // Whoever delivers writes while the lane is idle; this task writes the rest.
  struct Attached {
    AdapterOutbox& outbox;
    std::shared_ptr<AdapterWriter> writer;
    size_t lane;
    Attached(AdapterOutbox& o, std::shared_ptr<AdapterWriter> w, size_t l) : outbox(o), writer(std::move(w)), lane(l) {
      outbox.attach(writer, lane);
    }
    ~Attached() { outbox.detach(writer.get(), lane); }
  };
  std::optional<Attached> attached;
  if (writer->writes_without_wait()) attached.emplace(*outbox, writer, lane);
  // Kept across batches, so a steady flow allocates nothing here.
  std::vector<tunnel::ZCPacket> batch;
  batch.reserve(kNicWriteBatch);
  for (;;) {
    batch.clear();
    if (!co_await outbox->next_batch(batch, kNicWriteBatch, lane)) break;
    // The lane goes back to the outbox even when the write is cancelled.
    struct Held {
      AdapterOutbox& outbox;
      size_t n, lane;
      ~Held() { outbox.done(n, lane); }
    } held{*outbox, batch.size(), lane};
    co_await writer->write(batch);
  }
  closed.fire();
  logger().error("nic closed when sending to it");
}

}  // namespace tessarin::nic
