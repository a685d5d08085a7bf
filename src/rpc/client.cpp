#include "rpc/client.h"

#include <atomic>
#include <random>

#include "async/periodic.h"
#include "async/timeout.h"
#include "base/log.h"
#include "proto/codec.h"
#include "rpc/frame.h"
#include "rpc/metrics.h"
#include "tunnel/ring_tunnel.h"

TESSARIN_LOGGER("tessarin::proto::rpc_impl::client")

namespace tessarin::rpc {

namespace {

std::atomic<std::int64_t>& transaction_counter() {
  static std::atomic<std::int64_t> counter{static_cast<std::int64_t>(std::random_device{}() * 0x100000001ULL ^
                                                                    std::random_device{}())};
  return counter;
}

std::string key_text(const InflightRequestKey& k) {
  return fmt::format("InflightRequestKey {{ from_peer_id: {}, to_peer_id: {}, transaction_id: {} }}",
                     k.from_peer_id, k.to_peer_id, k.transaction_id);
}

// Takes the call's entry out of the map and its pieces out of the account.
std::optional<InflightRequest> take_inflight_locked(RpcClientShared& shared, const InflightRequestKey& key) {
  auto it = shared.inflight.find(key);
  if (it == shared.inflight.end()) return std::nullopt;
  shared.buffered_bytes -= it->second.merger.buffered_bytes();
  std::optional<InflightRequest> gone(std::move(it->second));
  shared.inflight.erase(it);
  return gone;
}

// Removes the call's entry when the call ends in any way (cancellation too).
struct InflightGuard {
  std::shared_ptr<RpcClientShared> shared;
  InflightRequestKey key;
  ~InflightGuard() {
    std::optional<InflightRequest> gone;  // dropped outside the lock
    std::lock_guard lock(shared->inflight_mu);
    gone = take_inflight_locked(*shared, key);
  }
};

asio::awaitable<RpcResult<RpcPacket>> send_and_wait(tunnel::MpscTunnelSender sender,
                                                    std::vector<tunnel::ZCPacket> pieces,
                                                    async::OneShotReceiver<RpcPacket> answer) {
  for (auto& p : pieces) {
    auto sent = co_await sender.send(std::move(p));
    if (!sent) co_return rpc_error(RpcError::TunnelError{std::move(sent.error())});
  }
  auto got = co_await answer.recv();
  if (!got) co_return rpc_error(RpcError::TunnelError{tunnel::TunnelError::Shutdown{}});
  co_return std::move(*got);
}

asio::awaitable<void> client_recv_loop(std::shared_ptr<RpcClientShared> shared, tunnel::StreamPtr stream) {
  for (;;) {
    auto item = co_await stream->next();
    if (!item) co_return;
    auto piece = accept_piece(*item, /*want_request=*/false, shared->drops, logger());
    if (!piece) continue;
    InflightRequestKey key{piece->to_peer, piece->from_peer, piece->transaction_id};
    std::unique_lock lock(shared->inflight_mu);
    auto it = shared->inflight.find(key);
    if (it == shared->inflight.end()) {
      lock.unlock();
      shared->drops.add(DropReason::Unexpected);
      logger().trace("No inflight request found for key key={}", key_text(key));
      continue;
    }
    logger().trace("Received response packet packet={}", piece->debug_text());
    auto& merger = it->second.merger;
    const std::size_t before = merger.buffered_bytes();
    // Counted in full even if it replaces a piece, as the server does.
    if (shared->buffered_bytes + piece_charge(*piece) > shared->max_buffered_bytes) {
      lock.unlock();
      shared->drops.add(DropReason::Overloaded);
      logger().trace("response reassembly limit reached key={}", key_text(key));
      continue;
    }
    auto fed = merger.feed(std::move(*piece), shared->clock->now());
    shared->buffered_bytes = shared->buffered_bytes - before + merger.buffered_bytes();
    if (!fed) {
      shared->drops.add(DropReason::Malformed);
      logger().trace("Failed to feed packet to merger err={}", fed.error().to_string());
    } else if (*fed) {
      it->second.sender.send(std::move(**fed));
    }
  }
}

asio::awaitable<void> client_cleanup_loop(std::shared_ptr<RpcClientShared> shared) {
  auto clock = shared->clock;
  return async::run_periodic(
      std::move(clock), RpcClient::kCleanupPeriod,
      [shared = std::move(shared)] {
        shared->peer_compression.sweep(shared->clock->now());
        return true;
      },
      {.first = async::FirstStep::AfterInterval});
}

}  // namespace

std::int64_t next_transaction_id() {
  // Wraps like the two's-complement counter it is.
  auto& c = transaction_counter();
  std::int64_t cur = c.load(std::memory_order_relaxed);
  while (!c.compare_exchange_weak(
      cur, static_cast<std::int64_t>(static_cast<std::uint64_t>(cur) + 1), std::memory_order_relaxed)) {
  }
  return cur;
}

void PeerCompressionMap::store(std::uint32_t peer, const pb::common::RpcCompressionInfo& info, TimePoint now) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(peer, PeerCompressionEntry{now, info, peer});
}

std::optional<PeerCompressionEntry> PeerCompressionMap::get(std::uint32_t peer) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::int32_t PeerCompressionMap::accepted_algo(std::uint32_t peer) const {
  auto e = get(peer);
  return e ? clamp_algo(e->compression_info.accepted_algo) : 0;
}

std::size_t PeerCompressionMap::sweep(TimePoint now) {
  std::lock_guard lock(mu_);
  return std::erase_if(entries_, [&](const auto& kv) {
    return kv.second.updated_at && now - *kv.second.updated_at >= kExpiry;
  });
}

std::size_t PeerCompressionMap::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

RpcClient::RpcClient(asio::any_io_executor ex, RpcClientOptions options)
    : RpcClient(ex, std::move(options), tunnel::create_ring_tunnel_pair()) {}

RpcClient::RpcClient(asio::any_io_executor ex, RpcClientOptions options,
                     std::pair<tunnel::TunnelPtr, tunnel::TunnelPtr> ends)
    : shared_(std::make_shared<RpcClientShared>()),
      own_(ex, std::move(ends.first), {}),
      transport_(ex, std::move(ends.second), {}),
      tasks_(ex) {
  shared_->clock = std::move(options.clock);
  shared_->stats = std::move(options.stats);
  report_rpc_drops(shared_->drops, shared_->stats.get());
  shared_->max_buffered_bytes = options.max_buffered_bytes;
}

RpcClient::~RpcClient() { stop(); }

void RpcClient::stop() {
  tasks_.stop();
  own_.stop();
  transport_.stop();
}

void RpcClient::run() {
  auto stream = own_.take_stream();
  if (!stream) fatal("rpc client started twice");
  tasks_.spawn(client_cleanup_loop(shared_), "rpc client cleanup");
  tasks_.spawn(client_recv_loop(shared_, std::move(stream)), "rpc client recv");
}

RpcClientStub RpcClient::scoped_client(std::uint32_t from_peer_id, std::uint32_t to_peer_id,
                                       std::string domain_name) {
  return RpcClientStub{std::move(domain_name), own_.new_sender(), shared_, from_peer_id, to_peer_id};
}

std::size_t RpcClient::inflight_count() const {
  std::lock_guard lock(shared_->inflight_mu);
  return shared_->inflight.size();
}

namespace {

// The request frame, compressed as the peer last said it accepts, cut into
// pieces for the wire.
RpcResult<std::vector<tunnel::ZCPacket>> request_pieces(const RpcClientStub& stub, const BaseController& ctrl,
                                                        std::uint8_t method_index, std::string_view service_name,
                                                        std::int64_t txn, Bytes request) {
  pb::common::RpcDescriptor descriptor;
  descriptor.domain_name = stub.domain_name;
  descriptor.proto_name = std::string(service_name);
  descriptor.service_name = std::string(service_name);
  descriptor.method_index = method_index;

  pb::common::RpcRequest frame;
  auto raw = ctrl.raw_input();
  frame.request = raw ? std::move(*raw) : std::move(request);
  frame.timeout_ms = ctrl.timeout_ms;
  const Bytes encoded = frame.encode_to_vec();

  auto body = compress_rpc_body(encoded, stub.shared->peer_compression.accepted_algo(stub.to_peer_id));
  if (!body) return rpc_error(RpcError::ExecutionError{std::move(body.error())});

  RpcPacketInfo info;
  info.from_peer = stub.from_peer_id;
  info.to_peer = stub.to_peer_id;
  info.transaction_id = txn;
  info.descriptor = std::move(descriptor);
  info.body = body->first;
  info.is_request = true;
  info.trace_id = ctrl.trace_id;
  info.compression_info.algo = body->second;
  info.compression_info.accepted_algo = kAlgoZstd;
  return build_rpc_pieces(info);
}

// The answer's response frame; its compression info is what `peer` accepts
// from now on.
RpcResult<pb::common::RpcResponse> read_response(RpcClientShared& shared, std::uint32_t peer,
                                                 const RpcPacket& answer) {
  if (answer.compression_info) shared.peer_compression.store(peer, *answer.compression_info, shared.clock->now());
  return open_response_frame(answer);
}

}  // namespace

asio::awaitable<RpcResult<Bytes>> rpc_client_call(RpcClientStub stub, BaseController ctrl,
                                                  std::uint8_t method_index, std::string_view service_name,
                                                  std::string_view method_name, Bytes request) {
  auto& shared = *stub.shared;
  auto& clock = *shared.clock;
  const TimePoint start = clock.now();
  const std::int64_t txn = next_transaction_id();
  auto [answer_tx, answer_rx] = async::make_oneshot<RpcPacket>();
  const InflightRequestKey key{stub.from_peer_id, stub.to_peer_id, txn};
  {
    std::optional<InflightRequest> replaced;  // dropped outside the lock
    std::lock_guard lock(shared.inflight_mu);
    replaced = take_inflight_locked(shared, key);
    shared.inflight.emplace(key, InflightRequest{std::move(answer_tx), PacketMerger(start), start});
  }
  InflightGuard guard{stub.shared, key};
  node::LabelSet labels;
  if (shared.stats) {
    labels = rpc_base_labels(stub.domain_name, stub.from_peer_id, stub.to_peer_id, service_name, method_name);
    shared.stats->get_counter(std::string(kClientTxMetric), labels).add();
  }

  auto pieces = request_pieces(stub, ctrl, method_index, service_name, txn, std::move(request));
  if (!pieces) co_return rpc_error(std::move(pieces.error()));

  RpcResult<RpcPacket> answer = rpc_error(RpcError::Timeout{});
  auto op = send_and_wait(stub.sender, std::move(*pieces), std::move(answer_rx));
  if (ctrl.timeout_ms < 0) {
    answer = co_await std::move(op);
  } else {
    auto timed = co_await async::with_deadline(clock, std::move(op),
                                               start + std::chrono::milliseconds(ctrl.timeout_ms));
    if (timed) answer = std::move(*timed);
  }
  if (!answer) co_return rpc_error(std::move(answer.error()));

  auto response = read_response(shared, stub.to_peer_id, *answer);
  if (!response) co_return rpc_error(std::move(response.error()));
  if (response->error) {
    if (shared.stats) {
      labels.emplace_back("error_type", proto::debug_member_text(*response->error, "error_kind"));
      labels.emplace_back("status", "error");
      count_finished_call(*shared.stats, kErrorsMetric, labels, clock.now() - start);
    }
    co_return rpc_error(RpcError::from_error_pb(*response->error));
  }
  if (shared.stats) {
    labels.emplace_back("status", "success");
    count_finished_call(*shared.stats, kClientRxMetric, labels, clock.now() - start);
  }
  ctrl.set_raw_output(response->response);
  co_return std::move(response->response);
}

}  // namespace tessarin::rpc
