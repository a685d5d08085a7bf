#include "peers/relay_peer_map.h"

#include <fmt/format.h>

#include "base/log.h"
#include "peers/foreign_network.h"

TESSARIN_LOGGER("tessarin::peers::relay_peer_map")

namespace tessarin::peers {
namespace asio = boost::asio;

namespace {
bool secure_mode_enabled(const node::GlobalCtx& ctx) {
  auto secure = ctx.config().get_secure_mode();
  return secure && secure->enabled;
}
}  // namespace

std::shared_ptr<RelayPeerMap> RelayPeerMap::create(RelayPeerMapParams params) {
  return std::shared_ptr<RelayPeerMap>(new RelayPeerMap(std::move(params)));
}

RelayPeerMap::RelayPeerMap(RelayPeerMapParams params)
    : p_(std::move(params)), secure_relay_enabled_(secure_mode_enabled(*p_.ctx)) {}

RelayPeerMap::~RelayPeerMap() = default;

asio::awaitable<Result<void>> RelayPeerMap::send_msg(tunnel::ZCPacket packet, uint32_t dst, NextHopPolicy policy) {
  co_return co_await get_next_hop(std::move(packet), dst, policy);
}

asio::awaitable<Result<void>> RelayPeerMap::handle_responder(tunnel::ZCPacket packet) {
  if (!packet.try_peer_manager_header()) co_return make_error("packet without header");
  co_return Result<void>{};
}

asio::awaitable<Result<bool>> RelayPeerMap::decrypt_if_needed(tunnel::ZCPacket& packet) {
  (void)packet;
  co_return false;
}

void RelayPeerMap::evict_idle_peers() {}

asio::awaitable<Result<void>> RelayPeerMap::get_next_hop(tunnel::ZCPacket packet, uint32_t dst,
                                                         NextHopPolicy policy) {
  auto hop = p_.peer_map->get_gateway_peer_id(dst, policy);
  if (!hop) co_return make_error(fmt::format("next hop not found in route for peer {}", dst));
  CoreResult<void> r;
  if (p_.peer_map->has_peer(*hop)) {
    r = co_await p_.peer_map->send_msg_directly(std::move(packet), *hop);
  } else if (p_.foreign_network_client) {
    r = co_await p_.foreign_network_client->send_msg(std::move(packet), *hop);
  } else {
    co_return make_error(fmt::format("next hop not found in direct peer map: {}", *hop));
  }
  if (!r) co_return std::unexpected(r.error().to_error());
  co_return Result<void>{};
}

}  // namespace tessarin::peers
