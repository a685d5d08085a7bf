// Where the connections' receive loops hand over the packets for the packet
// hub: a bounded channel that the hub's one task reads, or, once the hub has
// set its receiver, the hub's receive step run by the reader itself, on the
// thread that read the packet (no hand-off between threads per packet).
// Other producers (this node's packets to itself, foreign networks) always
// use the channel.
//
// Thread-safety: every member may be called from any thread.
// Lifetime: the receiver must not hold the inbox's owner strongly (the owner
// holds the inbox).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "async/channel.h"
#include "tunnel/packet.h"

namespace tessarin::peers {

class PacketInbox : public async::Channel<tunnel::ZCPacket> {
 public:
  // Takes one packet; never waits for room anywhere (a full queue drops).
  using Receiver = std::function<boost::asio::awaitable<void>(tunnel::ZCPacket)>;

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
