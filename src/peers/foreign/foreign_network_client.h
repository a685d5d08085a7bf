// The peers of this node's network that it reaches through a node of another
// network hosting it (a public relay): that relay's entry for this network
// is kept in a peer map of its own, beside the node's own peer map.
//
// Lifetime: shared; start() runs the clean-up of peers without connections,
// stop() (or destruction) ends it.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <memory>

#include "async/task_set.h"
#include "peers/map/foreign_network.h"
#include "peers/map/peer_map.h"

namespace tessarin::peers {

class ForeignNetworkClientMap final : public ForeignNetworkClient {
 public:
  // `chan`, `ctx` and `my_peer_id` are the node's own.
  ForeignNetworkClientMap(std::shared_ptr<node::GlobalCtx> ctx, boost::asio::any_io_executor ex, PacketRecvChan chan,
                          uint32_t my_peer_id);
  ~ForeignNetworkClientMap() override;

  boost::asio::awaitable<CoreResult<void>> add_new_peer_conn(std::shared_ptr<PeerConn> conn) override;
  bool has_peer(uint32_t peer_id) const override;
  std::vector<uint32_t> list_peers() const override;
  void close_peer(uint32_t peer_id) override;
  boost::asio::awaitable<CoreResult<void>> send_msg(tunnel::ZCPacket packet, uint32_t peer_id) override;

  std::shared_ptr<PeerMap> client_peer_map() const override { return map_; }
  void start();
  // Ends the clean-up and closes the peers while the runtime still runs.
  void stop();

 private:

  const std::shared_ptr<node::GlobalCtx> ctx_;
  const std::shared_ptr<PeerMap> map_;
  async::TaskSet tasks_;
};

}  // namespace tessarin::peers
