#include "peers/foreign/foreign_network_client.h"

#include <chrono>

#include "async/periodic.h"
#include "base/log.h"

TESSARIN_LOGGER("tessarin::peers::peer_manager")

namespace tessarin::peers {
namespace asio = boost::asio;
using namespace std::chrono_literals;

ForeignNetworkClientMap::ForeignNetworkClientMap(std::shared_ptr<node::GlobalCtx> ctx, asio::any_io_executor ex,
                                                 PacketRecvChan chan, uint32_t my_peer_id)
    : ctx_(std::move(ctx)), map_(std::make_shared<PeerMap>(ctx_, ex, std::move(chan), my_peer_id)), tasks_(ex) {}

ForeignNetworkClientMap::~ForeignNetworkClientMap() { stop(); }

void ForeignNetworkClientMap::stop() {
  tasks_.stop();
  for (uint32_t id : map_->list_peers()) map_->close_peer(id);
}

void ForeignNetworkClientMap::start() {
  async::spawn_periodic(tasks_, ctx_->clock(), 1s,
                        async::while_alive(std::weak_ptr(map_), [](PeerMap& m) { m.clean_peer_without_conn(); }),
                        "foreign network client", {.first = async::FirstStep::AfterInterval});
}

asio::awaitable<CoreResult<void>> ForeignNetworkClientMap::add_new_peer_conn(std::shared_ptr<PeerConn> conn) {
  return map_->add_new_peer_conn(std::move(conn));
}

bool ForeignNetworkClientMap::has_peer(uint32_t peer_id) const { return map_->get_peer_by_id(peer_id) != nullptr; }

std::vector<uint32_t> ForeignNetworkClientMap::list_peers() const {
  std::vector<uint32_t> out;
  for (uint32_t id : map_->list_peers())
    if (map_->open_conn_count(id) > 0) out.push_back(id);
  return out;
}

void ForeignNetworkClientMap::close_peer(uint32_t peer_id) {
  if (has_peer(peer_id)) map_->close_peer(peer_id);
}

asio::awaitable<CoreResult<void>> ForeignNetworkClientMap::send_msg(tunnel::ZCPacket packet, uint32_t peer_id) {
  auto r = co_await map_->send_msg_directly(std::move(packet), peer_id);
  if (!r) logger().debug("foreign network client send msg failed: {}", r.error());
  co_return r;
}

}  // namespace tessarin::peers
