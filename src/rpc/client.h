// The calling half of a peer RPC endpoint: stubs send request pieces into the
// client's own end of an in-process tunnel pair, the receive loop merges the
// answer pieces that come back and hands each answer to its waiting call.
// Compression towards a peer is learned from that peer's answers.
//
// Lifetime: the client owns its tasks (stopped when it is destroyed); stubs
// share the client's maps and may outlive it (their calls then fail or time
// out). Thread-safety: stubs may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio.hpp>

#include "async/clock.h"
#include "async/oneshot.h"
#include "async/task_set.h"
#include "node/stats_manager.h"
#include "rpc/packet.h"
#include "tunnel/mpsc.h"

namespace tessarin::rpc {

namespace asio = boost::asio;

struct InflightRequestKey {
  std::uint32_t from_peer_id = 0;
  std::uint32_t to_peer_id = 0;
  std::int64_t transaction_id = 0;
  auto operator<=>(const InflightRequestKey&) const = default;
};

struct InflightRequest {
  async::OneShotSender<RpcPacket> sender;
  PacketMerger merger;
  TimePoint start_time;
};

struct PeerCompressionEntry {
  std::optional<TimePoint> updated_at;  // never expires without it
  pb::common::RpcCompressionInfo compression_info;
  std::uint32_t peer_id = 0;
};

// What each peer last said about compression, forgotten after kExpiry.
class PeerCompressionMap {
 public:
  static constexpr std::chrono::seconds kExpiry{120};

  void store(std::uint32_t peer, const pb::common::RpcCompressionInfo& info, TimePoint now);
  std::optional<PeerCompressionEntry> get(std::uint32_t peer) const;
  // The algorithm to compress towards `peer` with: 0 when unknown.
  std::int32_t accepted_algo(std::uint32_t peer) const;
  std::size_t sweep(TimePoint now);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, PeerCompressionEntry> entries_;
};

struct RpcClientShared {
  std::shared_ptr<async::Clock> clock;
  std::mutex inflight_mu;
  std::map<InflightRequestKey, InflightRequest> inflight;  // guarded by inflight_mu
  // Sum of the in-flight mergers' buffered_bytes(), guarded by inflight_mu.
  std::size_t buffered_bytes = 0;
  std::size_t max_buffered_bytes = 0;
  PeerCompressionMap peer_compression;
  RpcDropCounters drops;
  std::shared_ptr<node::StatsManager> stats;  // calls are counted only with one
};

// One service on one peer.
struct RpcClientStub {
  std::string domain_name;
  tunnel::MpscTunnelSender sender;
  std::shared_ptr<RpcClientShared> shared;
  std::uint32_t from_peer_id = 0;
  std::uint32_t to_peer_id = 0;
};

struct RpcClientOptions {
  std::shared_ptr<async::Clock> clock = async::system_clock();
  // Answer pieces held for all calls at once, charged as the server's
  // mergers charge them; a piece past it is dropped.
  std::size_t max_buffered_bytes = 64 * 1024 * 1024;
  std::shared_ptr<node::StatsManager> stats;
};

class RpcClient {
 public:
  static constexpr std::chrono::seconds kCleanupPeriod{30};

  explicit RpcClient(asio::any_io_executor ex, RpcClientOptions options = {});
  ~RpcClient();
  // Ends the receive loop, the clean-up and (server) the running handlers,
  // and both queues; later calls through it fail. Idempotent.
  void stop();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Starts the compression clean-up and the receive loop; once.
  void run();

  // The far end, for the bidirectional manager.
  tunnel::MpscTunnelSender transport_sender() { return transport_.new_sender(); }
  tunnel::StreamPtr take_transport_stream() { return transport_.take_stream(); }

  RpcClientStub scoped_client(std::uint32_t from_peer_id, std::uint32_t to_peer_id, std::string domain_name);

  const std::shared_ptr<RpcClientShared>& shared() const { return shared_; }
  std::size_t inflight_count() const;

 private:
  RpcClient(asio::any_io_executor ex, RpcClientOptions options,
            std::pair<tunnel::TunnelPtr, tunnel::TunnelPtr> ends);

  std::shared_ptr<RpcClientShared> shared_;
  tunnel::MpscTunnel own_;
  tunnel::MpscTunnel transport_;
  async::TaskSet tasks_;
};

// One call: `service_name` and `method_name` (the snake_case name) must be of
// static storage (the generated descriptors). Dropping the operation ends the
// call at once.
asio::awaitable<RpcResult<Bytes>> rpc_client_call(RpcClientStub stub, BaseController ctrl,
                                                  std::uint8_t method_index, std::string_view service_name,
                                                  std::string_view method_name, Bytes request);

// The process-wide transaction id counter; starts at a random value.
std::int64_t next_transaction_id();

}  // namespace tessarin::rpc
