// Destination side of the QUIC proxy: other nodes open QUIC connections to
// this node's proxy endpoint and one bidirectional stream per TCP flow. Each
// stream starts with a header naming the flow's client and destination; the
// destination is admitted as the subnet proxy would admit it, the ACL is
// asked, a kernel TCP connection is made and bytes are relayed both ways.
//
// Tasks: the accept loop owns one task per connection, a connection task
// owns one task per stream; ending an owner cancels everything below it. A
// slow handshake runs in its connection's task and never holds up the
// accept loop. Connections are capped per peer and in total, streams per
// peer and in total (each peer's own connection count is its QUIC address,
// which is its authenticated peer id).
//
// Lifetime: shared; the tasks hold it. Thread-safety: every member may be
// called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gateway/cidr_set.h"
#include "gateway/drops.h"
#include "gateway/flow_limiter.h"
#include "gateway/host.h"
#include "gateway/own_client.h"
#include "gateway/wrapped_proxy.h"
#include "pb/api_instance.pb.h"
#include "tunnel/quic/endpoint.h"

namespace tessarin::node {
class AclFilter;
}

namespace tessarin::gateway {

struct QuicDstOptions {
  FlowCaps connections{.per_peer = 8, .total = 1024};
  FlowCaps streams{.per_peer = 256, .total = 4096};
  OwnPortAllowList own_ports{};
  // Connects to the node's own address as the stream's client; null: from
  // the node itself.
  std::shared_ptr<OwnAddressClients> own_clients{};
};

class QuicStreamReceiver final : public std::enable_shared_from_this<QuicStreamReceiver> {
 public:
  using AclSource = std::function<std::shared_ptr<node::AclFilter>()>;

  QuicStreamReceiver(boost::asio::any_io_executor ex, std::shared_ptr<GatewayHost> host,
                     std::shared_ptr<CidrSet> cidrs, std::shared_ptr<const WrappedPeerView> view, AclSource acl,
                     QuicDstOptions options);

  // Runs until the endpoint is closed (or the task is cancelled).
  boost::asio::awaitable<void> accept_loop(tunnel::quic::Endpoint endpoint);

  // The "quic_dst" flow listing.
  std::vector<pb::api::instance::TcpProxyEntry> list_entries() const;
  size_t streams() const;
  uint64_t refused_connections() const { return conn_limiter_.refused(); }
  uint64_t refused_streams() const { return stream_limiter_.refused(); }
  // Streams refused at set-up, by reason (a client that is not the
  // sender's, a destination not served).
  const std::shared_ptr<GatewayDrops>& drops() const { return drops_; }

 private:
  struct Key {
    uint64_t conn = 0;
    int64_t stream = 0;
    auto operator<=>(const Key&) const = default;
  };
  class EntryGuard;

  boost::asio::awaitable<void> run_connection(tunnel::quic::Connection conn, FlowLimiter::Slot slot);
  boost::asio::awaitable<void> run_stream(tunnel::quic::BiStream stream, Key key, uint32_t peer,
                                          tunnel::SocketAddr remote);
  // Set-up then relay; the failure is logged by the caller with its phase.
  // `peer` is the stream's authenticated sender (its connection's QUIC
  // address).
  boost::asio::awaitable<Result<void>> serve(tunnel::quic::BiStream& stream, uint32_t peer, EntryGuard& entry,
                                             bool& relaying);

  const boost::asio::any_io_executor ex_;
  const std::shared_ptr<GatewayHost> host_;
  const std::shared_ptr<CidrSet> cidrs_;
  const std::shared_ptr<const WrappedPeerView> view_;
  const AclSource acl_;
  const QuicDstOptions options_;
  FlowLimiter conn_limiter_;
  FlowLimiter stream_limiter_;
  const std::shared_ptr<GatewayDrops> drops_ = std::make_shared<GatewayDrops>();
  std::atomic<uint64_t> next_conn_{1};
  mutable std::mutex mu_;
  std::map<Key, pb::api::instance::TcpProxyEntry> entries_;  // guarded by mu_
};

}  // namespace tessarin::gateway
