#include "nic/adapter_writer.h"

#include "base/log.h"

TESSARIN_LOGGER("tessarin::nic::virtual_nic");

namespace tessarin::nic {
namespace asio = boost::asio;
using platform::kVnetHdrSize;
using tunnel::ZCPacket;

namespace {

// Shorter than its own headers: nothing to write.
bool empty_packet(const ZCPacket& p) { return p.size() < p.offsets().payload_offset; }

bool is_super(const ZCPacket& p) {
  const auto h = p.try_peer_manager_header();
  return h && h->packet_type() == uint8_t(tunnel::PacketType::DataGso);
}

void trace(const ZCPacket& p) {
  if (logger().should_log(spdlog::level::trace)) {
    logger().trace("[USER_PACKET] forward packet from peers to nic. packet: {}", p.debug_string());
  }
}

void log_write_error(const Error& e) { logger().error("do_forward_tunnel_to_nic sink error ret={}", e); }

// A whole super-packet from a peer: the IP packet and its header behind it,
// checked before the adapter re-segments it. None: malformed.
struct SuperParts {
  std::span<const uint8_t> ip;
  platform::VnetHdr hdr;
};
std::optional<SuperParts> super_parts(const ZCPacket& p) {
  const auto payload = p.payload();
  if (payload.size() < kVnetHdrSize) return std::nullopt;
  const auto ip = payload.first(payload.size() - kVnetHdrSize);
  const auto hdr = platform::load_vnet_hdr_le(payload.data() + ip.size());
  if (!platform::valid_super_packet(hdr, ip)) {
    logger().debug("[USER_PACKET] dropping a malformed super-packet ({} bytes)", ip.size());
    return std::nullopt;
  }
  return SuperParts{ip, hdr};
}

}  // namespace

asio::awaitable<void> AdapterWriter::write_run() {
  if (payloads_.empty()) co_return;
  if (auto r = co_await dev_->write_packets_to(queue_, payloads_); !r) log_write_error(r.error());
  payloads_.clear();
}

asio::awaitable<void> AdapterWriter::write_super(const ZCPacket& p) {
  const auto parts = super_parts(p);
  if (!parts) co_return;
  Result<void> r;
  if (dev_->reads_frames()) {
    uint8_t native[kVnetHdrSize];
    platform::store_vnet_hdr(native, parts->hdr);
    r = co_await dev_->write_frame_to(queue_, native, parts->ip);
  } else {
    // An adapter without offloads gets it cut into packets.
    if (!platform::split_tun_packet(parts->hdr, parts->ip, cut_)) co_return;
    pieces_.clear();
    for (const auto& [at, len] : cut_.segments) pieces_.push_back(std::span<const uint8_t>(cut_.out).subspan(at, len));
    r = co_await dev_->write_packets_to(queue_, pieces_);
  }
  if (!r) log_write_error(r.error());
}

asio::awaitable<void> AdapterWriter::write(std::span<ZCPacket> batch) {
  payloads_.clear();
  // In order: runs of plain packets go as one batch, a super-packet alone.
  for (auto& p : batch) {
    if (empty_packet(p)) continue;
    trace(p);
    if (!is_super(p)) {
      payloads_.push_back(p.payload());
      continue;
    }
    co_await write_run();
    co_await write_super(p);
  }
  co_await write_run();
}

bool AdapterWriter::try_write_super(const ZCPacket& p) {
  const auto parts = super_parts(p);
  if (!parts) return true;  // dropped
  // Cut pieces must not be left half written: the writer task cuts them.
  if (!dev_->reads_frames()) return false;
  uint8_t native[kVnetHdrSize];
  platform::store_vnet_hdr(native, parts->hdr);
  auto r = dev_->try_write_frame_to(queue_, native, parts->ip);
  if (!r) {
    log_write_error(r.error());
    return true;
  }
  return *r;
}

size_t AdapterWriter::try_write(std::span<ZCPacket> run) {
  size_t i = 0;
  while (i < run.size()) {
    if (is_super(run[i]) && !empty_packet(run[i])) {
      trace(run[i]);
      if (!try_write_super(run[i])) return i;
      ++i;
      continue;
    }
    payloads_.clear();
    owners_.clear();
    size_t end = i;
    for (; end < run.size() && (empty_packet(run[end]) || !is_super(run[end])); ++end) {
      if (empty_packet(run[end])) continue;
      trace(run[end]);
      payloads_.push_back(run[end].payload());
      owners_.push_back(end);
    }
    const auto w = dev_->try_write_packets_to(queue_, payloads_);
    if (!w.error) log_write_error(w.error.error());
    if (w.taken < owners_.size()) return owners_[w.taken];
    i = end;
  }
  payloads_.clear();
  return run.size();
}

}  // namespace tessarin::nic
