#include "peers/hub/packet_pipeline.h"

#include <fmt/format.h>

#include "base/log.h"
#include "peers/core/packet_kinds.h"

TESSARIN_LOGGER("tessarin::peers::peer_manager")

namespace tessarin::peers {
namespace asio = boost::asio;

std::string NicPacketFilter::id() const { return fmt::format("{}", static_cast<const void*>(this)); }

asio::awaitable<void> PacketPipelines::add_peer_filter(std::shared_ptr<PeerPacketFilter> filter) {
  auto guard = co_await peer_lock_.write();
  peer_.push_back(std::move(filter));
  peer_snapshot_.store(std::make_shared<const PeerFilterList>(peer_));
}

bool PacketPipelines::may_take(const PeerFilterList& list, const tunnel::PeerManagerHeaderView& hdr) {
  for (const auto& f : list) {
    if (f->may_take(hdr)) return true;
  }
  return false;
}

asio::awaitable<void> PacketPipelines::add_nic_filter(std::shared_ptr<NicPacketFilter> filter) {
  auto guard = co_await nic_lock_.write();
  nic_.push_back(std::move(filter));
  nic_snapshot_.store(std::make_shared<const std::vector<std::shared_ptr<NicPacketFilter>>>(nic_));
}

bool PacketPipelines::nic_needs_cut_packets_to(const asio::ip::address& dst) const {
  const auto list = nic_snapshot_.load();
  for (const auto& f : *list) {
    if (f->needs_cut_packets_to(dst)) return true;
  }
  return false;
}

asio::awaitable<std::optional<tunnel::ZCPacket>> PacketPipelines::walk_peer(tunnel::ZCPacket packet) {
  auto guard = co_await peer_lock_.read();
  std::optional<tunnel::ZCPacket> cur(std::move(packet));
  for (auto it = peer_.rbegin(); it != peer_.rend() && cur; ++it) {
    cur = co_await (*it)->try_process_packet_from_peer(std::move(*cur));
  }
  co_return cur;
}

asio::awaitable<void> PacketPipelines::walk_nic(tunnel::ZCPacket& packet) {
  auto guard = co_await nic_lock_.read();
  for (auto it = nic_.rbegin(); it != nic_.rend(); ++it) (void)co_await (*it)->try_process_packet_from_nic(packet);
}

bool RpcPacketFilter::may_take(const tunnel::PeerManagerHeaderView& hdr) const {
  return is_rpc_type(hdr.packet_type());
}

asio::awaitable<std::optional<tunnel::ZCPacket>> RpcPacketFilter::try_process_packet_from_peer(
    tunnel::ZCPacket packet) {
  const auto h = packet.try_peer_manager_header();
  if (!h || !is_rpc_type(h->packet_type())) co_return std::optional<tunnel::ZCPacket>(std::move(packet));
  if (!chan_->try_send(std::move(packet))) dropped_.fetch_add(1);
  co_return std::nullopt;
}

}  // namespace tessarin::peers
