#include "peers/hub_rpc.h"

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

HubRpcTransport::HubRpcTransport(std::weak_ptr<PeerMap> peer_map, std::shared_ptr<PacketCipher> encryptor,
                                 RpcPacketChan chan, uint32_t my_peer_id, bool secure_mode,
                                 std::shared_ptr<ForeignNetworkClient> foreign_client,
                                 std::weak_ptr<RelayPeerMap> relay)
    : peer_map_(std::move(peer_map)), encryptor_(std::move(encryptor)), chan_(std::move(chan)),
      my_peer_id_(my_peer_id), secure_mode_(secure_mode), foreign_client_(std::move(foreign_client)),
      relay_(std::move(relay)) {}

bool HubRpcTransport::should_encrypt(const PeerMap& map, uint32_t dst) const {
  if (secure_mode_) return false;  // each connection seals with its session
  const auto info = map.get_route_peer_info(dst);
  if (!info || !info->feature_flag) return map.has_peer(dst);
  if (!info->feature_flag->is_public_server) return true;
  // The flag is the peer's own announcement. A directly connected peer of
  // this network proved the network secret at its handshake, so its claim
  // never turns RPC to it into plaintext.
  return map.get_peer_by_id(dst) != nullptr;
}

asio::awaitable<Result<void>> HubRpcTransport::send(tunnel::ZCPacket packet, std::uint32_t dst) {
  auto map = peer_map_.lock();
  if (!map) co_return std::unexpected(unknown_error());
  if (should_encrypt(*map, dst)) {
    if (auto r = encryptor_->encrypt(packet); !r) {
      co_return std::unexpected(CoreError::anyhow(fmt::format("encrypt failed: {}", r.error())).to_error());
    }
  }
  // Through the gateway: the peers that need RPC most (a peer to be dialled
  // directly, a relayed peer-center) are exactly those not connected yet.
  // A gateway held by the foreign-network client is a relay hosting us.
  if (foreign_client_) {
    const uint32_t hop =
        map->has_peer(dst) ? dst : map->get_gateway_peer_id(dst, NextHopPolicy::LeastHop).value_or(dst);
    if (!map->has_peer(hop) && foreign_client_->has_peer(hop)) {
      auto r = co_await foreign_client_->send_msg(std::move(packet), hop);
      if (!r) co_return std::unexpected(r.error().to_error());
      co_return Result<void>{};
    }
  }
  // A neighbour's connection seals it; through relays it is sealed end to
  // end with the pair's session, so the relays pass on sealed bytes.
  if (secure_mode_ && !map->has_peer(dst)) {
    if (auto relay = relay_.lock()) {
      map.reset();
      auto sent = co_await relay->send_msg(std::move(packet), dst, NextHopPolicy::LeastHop);
      if (!sent) co_return std::unexpected(sent.error());
      co_return Result<void>{};
    }
  }
  auto r = co_await map->send_msg(std::move(packet), dst, NextHopPolicy::LeastHop);
  if (!r) co_return std::unexpected(r.error().to_error());
  co_return Result<void>{};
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
