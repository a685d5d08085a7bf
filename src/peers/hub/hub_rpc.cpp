#include "peers/hub/hub_rpc.h"

#include <fmt/format.h>

#include "base/log.h"
#include "proto/text_util.h"

TESSARIN_LOGGER("tessarin::peers::peer_manager")

namespace tessarin::peers {
namespace asio = boost::asio;

namespace {
// The text of the core error's Unknown kind.
Error unknown_error() { return CoreError(CoreErrorKind::Unknown, "").to_error(); }
}  // namespace

HubRpcTransport::HubRpcTransport(std::weak_ptr<PacketHub> hub, RpcPacketChan chan, uint32_t my_peer_id)
    : hub_(std::move(hub)), chan_(std::move(chan)), my_peer_id_(my_peer_id) {}

asio::awaitable<Result<void>> HubRpcTransport::send(tunnel::ZCPacket packet, std::uint32_t dst) {
  auto hub = hub_.lock();
  if (!hub) co_return std::unexpected(unknown_error());
  co_return co_await hub->send_rpc(std::move(packet), dst);
}

asio::awaitable<Result<tunnel::ZCPacket>> HubRpcTransport::recv() {
  auto guard = co_await recv_mu_.lock();
  auto r = co_await chan_->recv();
  if (!r) co_return std::unexpected(unknown_error());
  co_return std::move(*r);
}

namespace {
asio::awaitable<std::optional<std::string>> resolve_instance_id(std::weak_ptr<PeerMap> peer_map, uint32_t peer) {
  auto map = peer_map.lock();
  if (!map) co_return std::nullopt;
  auto info = map->get_route_peer_info(peer);
  if (!info || !info->inst_id) co_return std::nullopt;
  const auto& u = *info->inst_id;
  if (u.part1 == 0 && u.part2 == 0 && u.part3 == 0 && u.part4 == 0) co_return std::nullopt;
  co_return proto::text::uuid_text(u.part1, u.part2, u.part3, u.part4);
}
}  // namespace

InstanceIdResolver make_instance_id_resolver(std::weak_ptr<PeerMap> peer_map) {
  return [peer_map](uint32_t peer) { return resolve_instance_id(peer_map, peer); };
}

}  // namespace tessarin::peers
