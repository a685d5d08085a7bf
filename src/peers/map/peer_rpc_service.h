// The serving side of DirectConnectorRpc: a peer preparing a direct
// connection asks where this node can be reached, and asks it to send UDP
// hole-punch datagrams from one of its listeners towards the peer, so this
// node's NAT opens a mapping for that listener before the peer dials it.
//
// The service keeps no state of its own beyond refusal counters; it reads the
// node context it was built with. Each call runs in its own request task of
// the RPC server.
#pragma once

#include <functional>
#include <memory>
#include <vector>
#include <optional>

#include "base/guarded.h"

#include <boost/asio/awaitable.hpp>

#include "node/global_ctx.h"
#include "node/punch_guard.h"
#include "pb/peer_rpc.pb.h"
#include "peers/core/drop_reason.h"
#include "rpc/registry.h"

namespace tessarin::peers {

// Where peers may make this node punch: the node's guard and the addresses
// a peer vouches for as its own. Without a guard, only the checks of this
// service apply (tests of the address checks alone).
struct PunchPolicy {
  std::shared_ptr<node::PunchGuard> guard;
  // The peer's own addresses; `fresh` asks past a kept report.
  std::function<boost::asio::awaitable<std::vector<boost::asio::ip::address>>(uint32_t peer, bool fresh)> vouched;
};

class DirectConnectorRpcService {
 public:
  using Service = pb::peer_rpc::DirectConnectorRpc;
  // Pause after each punch request, so the three spread over ~90 ms.
  static constexpr std::chrono::milliseconds kPunchGap{30};
  static constexpr int kPunchRequests = 3;
  // Punch requests a peer set can make this node carry out: a burst, then
  // this many per second.
  static constexpr double kPunchBurst = 16;
  static constexpr double kPunchPerSecond = 4;

  explicit DirectConnectorRpcService(std::shared_ptr<node::GlobalCtx> ctx, PunchPolicy policy = {})
      : ctx_(std::move(ctx)), policy_(std::move(policy)) {}

  // The node's public and interface addresses (its own virtual IPv6
  // addresses left out) and its mapped, then running, listeners.
  boost::asio::awaitable<rpc::RpcResult<pb::peer_rpc::GetIpListResponse>> handle(
      Service::GetIpList, rpc::BaseController, pb::peer_rpc::GetIpListRequest);

  // Asks the node's own UDP listener on `listener_port` (through loopback)
  // to send hole-punch datagrams to `connector_addr`, three times. A refusal
  // is counted in refusals() by its reason.
  boost::asio::awaitable<rpc::RpcResult<pb::common::Void>> handle(Service::SendUdpHolePunchPacket,
                                                                 rpc::BaseController,
                                                                 pb::peer_rpc::SendUdpHolePunchPacketRequest req);

  // Punch requests refused, by reason (the Punch* reasons).
  const DropCounters& refusals() const { return refusals_; }

 private:
  // Counts the refusal and logs its text at trace: a peer can send many.
  rpc::RpcResult<pb::common::Void> refuse(DropReason reason, std::string text);

  // Takes one request from the bucket; false when it is empty.
  bool take_punch_token();

  std::shared_ptr<node::GlobalCtx> ctx_;
  PunchPolicy policy_;
  DropCounters refusals_;
  struct PunchBucket {
    double tokens = kPunchBurst;
    std::optional<async::TimePoint> last;
  };
  Guarded<PunchBucket> punch_bucket_;
};

// Registers the service under the context's network name.
void register_direct_connector_service(rpc::ServiceRegistry& registry, std::shared_ptr<node::GlobalCtx> ctx,
                                       PunchPolicy policy = {});

}  // namespace tessarin::peers
