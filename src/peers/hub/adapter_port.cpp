#include "peers/hub/adapter_port.h"

namespace tessarin::peers {
namespace asio = boost::asio;

asio::awaitable<Result<void>> AdapterPort::send(tunnel::ZCPacket packet, asio::ip::address dst,
                                                bool from_own_address, tunnel::PacketType type) {
  auto hub = hub_.lock();
  if (!hub) co_return make_error("packet hub not available");
  auto r = co_await hub->send_msg_by_ip(std::move(packet), dst, from_own_address, type);
  if (!r) co_return std::unexpected(r.error().to_error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> AdapterPort::send_ip_packet(tunnel::ZCPacket packet, asio::ip::address dst,
                                                          bool from_own_address) {
  return send(std::move(packet), dst, from_own_address, tunnel::PacketType::Data);
}

asio::awaitable<Result<void>> AdapterPort::send_super_packet(tunnel::ZCPacket packet, asio::ip::address dst,
                                                             bool from_own_address) {
  return send(std::move(packet), dst, from_own_address, tunnel::PacketType::DataGso);
}

bool AdapterPort::carries_whole(const asio::ip::address& dst) {
  auto hub = hub_.lock();
  return hub && hub->carries_whole(dst);
}

}  // namespace tessarin::peers
