// The two packet pipelines of the packet hub: the peer side (every packet
// accepted for this node, offered to its consumers until one takes it; data
// that none takes goes to the adapter) and
// the NIC side (every IP packet from the adapter, shown to all consumers
// before it is routed). Consumers are walked from the last registered to the
// first, under the pipeline's read lock; registration takes the write lock.
// The receive path skips the walk for a packet no consumer may take.
//
// Thread-safety: every member may be called from any task; consumers must
// tolerate concurrent calls.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "async/channel.h"
#include "async/rwlock.h"
#include "tunnel/packet/packet.h"

namespace tessarin::peers {

using RpcPacketChan = std::shared_ptr<async::Channel<tunnel::ZCPacket>>;

class PeerPacketFilter {
 public:
  virtual ~PeerPacketFilter() = default;
  // None: the consumer took the packet. A packet: handed on (maybe changed).
  virtual boost::asio::awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(
      tunnel::ZCPacket packet) {
    co_return std::optional<tunnel::ZCPacket>(std::move(packet));
  }
  // False when the consumer surely hands a packet with this header on
  // untouched, so the receive path can skip the walk. Called without waiting.
  virtual bool may_take(const tunnel::PeerManagerHeaderView& /*hdr*/) const { return true; }
};

using PeerFilterList = std::vector<std::shared_ptr<PeerPacketFilter>>;

class NicPacketFilter {
 public:
  virtual ~NicPacketFilter() = default;
  // The answer is not used: every consumer sees the packet.
  virtual boost::asio::awaitable<bool> try_process_packet_from_nic(tunnel::ZCPacket& packet) = 0;
  // The object's address in pointer form.
  virtual std::string id() const;
  // True when the consumer must see the TCP segments toward `dst` one by
  // one: the adapter then cuts its super-packets for `dst` instead of
  // sending them whole. Called from the adapter's reader, without waiting.
  virtual bool needs_cut_packets_to(const boost::asio::ip::address& /*dst*/) const { return false; }
};

class PacketPipelines {
 public:
  boost::asio::awaitable<void> add_peer_filter(std::shared_ptr<PeerPacketFilter> filter);
  boost::asio::awaitable<void> add_nic_filter(std::shared_ptr<NicPacketFilter> filter);
  // The packet when no consumer took it.
  boost::asio::awaitable<std::optional<tunnel::ZCPacket>> walk_peer(tunnel::ZCPacket packet);
  // The peer-side consumers as registered now, for readers that cannot
  // wait; replaced whole on change. A reader takes it once per batch.
  std::shared_ptr<const PeerFilterList> peer_filters() const { return peer_snapshot_.load(); }
  // Whether some consumer in `list` may take a packet with this header.
  static bool may_take(const PeerFilterList& list, const tunnel::PeerManagerHeaderView& hdr);
  boost::asio::awaitable<void> walk_nic(tunnel::ZCPacket& packet);
  // Whether some NIC-side consumer needs the segments toward `dst` cut.
  bool nic_needs_cut_packets_to(const boost::asio::ip::address& dst) const;

 private:
  async::AsyncRwLock peer_lock_;
  PeerFilterList peer_;  // guarded by peer_lock_
  std::atomic<std::shared_ptr<const PeerFilterList>> peer_snapshot_{std::make_shared<const PeerFilterList>()};
  async::AsyncRwLock nic_lock_;
  std::vector<std::shared_ptr<NicPacketFilter>> nic_;  // guarded by nic_lock_
  // The same list for readers that cannot wait; replaced whole on change.
  std::atomic<std::shared_ptr<const std::vector<std::shared_ptr<NicPacketFilter>>>> nic_snapshot_{
      std::make_shared<const std::vector<std::shared_ptr<NicPacketFilter>>>()};
};

// Takes RPC packets into the RPC transport's channel. The channel is
// bounded: when the RPC layer falls behind, further RPC packets are dropped
// rather than stalling the receive loop or growing without bound.
class RpcPacketFilter final : public PeerPacketFilter {
 public:
  explicit RpcPacketFilter(RpcPacketChan chan) : chan_(std::move(chan)) {}
  boost::asio::awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(
      tunnel::ZCPacket packet) override;
  bool may_take(const tunnel::PeerManagerHeaderView& hdr) const override;
  uint64_t dropped() const { return dropped_.load(); }

 private:
  RpcPacketChan chan_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace tessarin::peers
