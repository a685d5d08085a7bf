// Joins one RPC client and one RPC server to a single packet tunnel, and the
// peer RPC endpoint that joins that tunnel to the node's peer transport.
//
//   outgoing: client/server own end -> transport end -> tunnel B -> A -> transport.send
//   incoming: transport.recv -> A -> B -> by packet type -> client or server
//
// Lifetime: each manager owns its tasks; destroying it stops them (handlers
// still running are abandoned, their answers never sent).
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio.hpp>

#include "base/error.h"
#include "rpc/client.h"
#include "rpc/server.h"

namespace tessarin::rpc {

class BidirectRpcManager {
 public:
  BidirectRpcManager(asio::any_io_executor ex, std::shared_ptr<ServiceRegistry> registry,
                     RpcClientOptions client_options = {}, RpcServerOptions server_options = {});
  ~BidirectRpcManager();

  // Starts the client, the server and the routing tasks over `tunnel`. Once.
  void run_with_tunnel(tunnel::TunnelPtr tunnel);

  RpcClient& rpc_client() { return client_; }
  RpcServer& rpc_server() { return server_; }
  const std::shared_ptr<ServiceRegistry>& registry() const { return server_.registry(); }

 private:
  asio::any_io_executor ex_;
  RpcClient client_;
  RpcServer server_;
  std::unique_ptr<tunnel::MpscTunnel> tunnel_;
  std::unique_ptr<async::TaskSet> tasks_;
};

// How an endpoint reaches the peers. `recv` yields RPC packets addressed to
// this node whose peer header's from_peer_id the transport has authenticated.
class PeerRpcTransport {
 public:
  virtual ~PeerRpcTransport() = default;
  virtual std::uint32_t my_peer_id() const = 0;
  virtual asio::awaitable<Result<void>> send(tunnel::ZCPacket packet, std::uint32_t dst_peer_id) = 0;
  // Fails once no packet can come any more.
  virtual asio::awaitable<Result<tunnel::ZCPacket>> recv() = 0;
};

struct PeerRpcManagerOptions {
  RpcClientOptions client;
  RpcServerOptions server;
};

class PeerRpcManager {
 public:
  PeerRpcManager(asio::any_io_executor ex, std::shared_ptr<PeerRpcTransport> transport,
                 PeerRpcManagerOptions options = {});
  ~PeerRpcManager();

  void run();

  RpcClient& rpc_client() { return bidirect_.rpc_client(); }
  RpcServer& rpc_server() { return bidirect_.rpc_server(); }
  const std::shared_ptr<ServiceRegistry>& rpc_registry() const { return bidirect_.registry(); }
  std::uint32_t my_peer_id() const { return transport_->my_peer_id(); }
  // A stub for `service` on `peer`, calling from this node.
  RpcClientStub stub(std::uint32_t peer, std::string domain_name) {
    return rpc_client().scoped_client(my_peer_id(), peer, std::move(domain_name));
  }
  // Incoming packets not addressed to this node, dropped.
  std::uint64_t misaddressed_drops() const { return misaddressed_->load(); }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<PeerRpcTransport> transport_;
  BidirectRpcManager bidirect_;
  std::unique_ptr<tunnel::MpscTunnel> side_a_;
  std::shared_ptr<std::atomic<std::uint64_t>> misaddressed_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  async::TaskSet tasks_;
};

}  // namespace tessarin::rpc
