// In-process harness: a loopback peer network for RPC endpoints and a driver
// that runs an io_context until an operation finishes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "async/channel.h"
#include "rpc/bidirect.h"
#include "support/co_run.h"

namespace tessarin::rpc::test {

namespace asio = boost::asio;

// Peers by id; every packet a transport sends is also decoded into `sent`.
struct LoopbackNet {
  std::map<std::uint32_t, std::shared_ptr<async::Channel<tunnel::ZCPacket>>> inbox;
  std::vector<std::pair<std::uint32_t, RpcPacket>> sent;  // (sender, piece)
  // When set and true for (sender, destination), the packet is lost on the
  // way; the sender sees a successful send.
  std::function<bool(std::uint32_t, std::uint32_t)> lose;
  std::shared_ptr<async::Channel<tunnel::ZCPacket>> add(std::uint32_t id) {
    return inbox[id] = std::make_shared<async::Channel<tunnel::ZCPacket>>(4096);
  }
};

class LoopbackTransport : public PeerRpcTransport {
 public:
  LoopbackTransport(std::shared_ptr<LoopbackNet> net, std::uint32_t id)
      : net_(std::move(net)), id_(id), inbox_(net_->add(id)) {}
  std::uint32_t my_peer_id() const override { return id_; }
  asio::awaitable<Result<void>> send(tunnel::ZCPacket packet, std::uint32_t dst) override {
    if (auto p = RpcPacket::decode(packet.payload())) net_->sent.emplace_back(id_, std::move(*p));
    if (net_->lose && net_->lose(id_, dst)) co_return Result<void>{};
    auto it = net_->inbox.find(dst);
    if (it == net_->inbox.end()) co_return make_error("peer unreachable");
    auto r = it->second->try_send(std::move(packet));
    if (!r) co_return make_error("inbox full");
    co_return Result<void>{};
  }
  asio::awaitable<Result<tunnel::ZCPacket>> recv() override {
    auto r = co_await inbox_->recv();
    if (!r) co_return make_error("closed");
    co_return std::move(*r);
  }

 private:
  std::shared_ptr<LoopbackNet> net_;
  std::uint32_t id_;
  std::shared_ptr<async::Channel<tunnel::ZCPacket>> inbox_;
};

// Polls `io` until `op` has finished; nullopt if it got stuck.
template <class T>
std::optional<T> drive(asio::io_context& io, asio::awaitable<T> op) {
  return tessarin::test::poll_until_done(io, std::move(op));
}

// Starts `op`; the caller polls and reads `slot` when it is set.
template <class T>
void start(asio::io_context& io, asio::awaitable<T> op, std::shared_ptr<std::optional<T>> slot) {
  asio::co_spawn(io, std::move(op), [slot](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    slot->emplace(std::move(v));
  });
}

inline void settle(asio::io_context& io) {
  for (int idle = 0; idle < 3;) idle = (io.restart(), io.poll()) == 0 ? idle + 1 : 0;
}

inline tunnel::ZCPacket wrap(const RpcPacket& piece, std::uint32_t hdr_from, std::uint32_t hdr_to, bool request) {
  auto bytes = piece.encode_to_vec();
  auto pkt = tunnel::ZCPacket::new_with_payload(bytes);
  pkt.fill_peer_manager_hdr(hdr_from, hdr_to, request ? tunnel::PacketType::RpcReq : tunnel::PacketType::RpcResp);
  return pkt;
}

}  // namespace tessarin::rpc::test
