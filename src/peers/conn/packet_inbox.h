// Where the connections' receive loops hand over the packets for the packet
// hub: a bounded channel that the hub's one task reads, or, once the hub has
// set its receiver, the hub's receive step run by the reader itself, on the
// thread that read the packets (no hand-off between threads per packet), a
// batch at a time: what a reader got back to back. Other producers (this
// node's packets to itself, foreign networks) always use the channel.
//
// Thread-safety: every member may be called from any thread.
// Lifetime: the receiver must not hold the inbox's owner strongly (the owner
// holds the inbox).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "async/channel.h"
#include "tunnel/packet/packet.h"

namespace tessarin::peers {

// Packets handed to the hub as one batch, at most.
inline constexpr size_t kInboxBatch = 64;

class PacketInbox : public async::Channel<tunnel::ZCPacket> {
 public:
  // Takes a batch of packets (moved from, in order); never waits for room
  // anywhere (a full queue drops).
  using Receiver = std::function<boost::asio::awaitable<void>(std::span<tunnel::ZCPacket>)>;

  using Channel::Channel;

  void set_receiver(std::shared_ptr<const Receiver> r) {
    std::lock_guard lock(receiver_mu_);
    receiver_ = std::move(r);
  }
  std::shared_ptr<const Receiver> receiver() const {
    std::lock_guard lock(receiver_mu_);
    return receiver_;
  }

 private:
  mutable std::mutex receiver_mu_;
  std::shared_ptr<const Receiver> receiver_;
};

}  // namespace tessarin::peers
