// The ICMP proxy: echo requests a peer sends into a proxied network leave
// from a raw ICMP socket of this node; each echo reply that comes back is
// turned into an IPv4 packet from the address the requester pinged and sent
// to that peer. The request's identifier is replaced by one of the proxy's
// own, so replies map to exactly one request of one peer. A node without an
// adapter answers pings to its own virtual address itself.
//
// Lifetime: shared; the peer pipeline holds it. stop() ends its tasks, which
// hold it weakly; the socket closes with its last holder, the proxy or the
// receive task.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include <boost/asio/ip/icmp.hpp>

#include "async/task_set.h"
#include "base/error.h"
#include "gateway/cidr_set.h"
#include "gateway/drops.h"
#include "gateway/host.h"
#include "gateway/ip_reassembler.h"
#include "gateway/target.h"
#include "peers/hub/packet_pipeline.h"

namespace tessarin::gateway {

class IcmpProxy final : public peers::PeerPacketFilter, public std::enable_shared_from_this<IcmpProxy> {
 public:
  static constexpr auto kEntryLife = std::chrono::seconds(20);
  static constexpr size_t kPiece = 1200;

  IcmpProxy(boost::asio::any_io_executor ex, std::shared_ptr<GatewayHost> host, std::shared_ptr<CidrSet> cidrs,
            GatewayOptions options);
  ~IcmpProxy() override;

  // Opens the raw socket and starts its receive task and the sweeps. Without
  // the socket only the own-address answers work; a node with an adapter
  // then fails with "create icmp socket failed: " and the error.
  Result<void> start();
  void stop();

  boost::asio::awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(
      tunnel::ZCPacket packet) override;

  const GatewayDrops& drops() const { return drops_; }
  // Its drops in the node's statistics; called before it takes packets.
  void report_drops(node::StatsManager* stats, const std::string& network);
  size_t entries() const;

 private:
  struct Key {
    uint32_t dst = 0;
    uint16_t id = 0;
    uint16_t seq = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()((uint64_t(k.dst) << 32) | (uint32_t(k.id) << 16) | k.seq);
    }
  };
  struct Entry {
    uint32_t peer = 0;
    uint32_t my_peer_id = 0;
    ip::address_v4 src;
    ip::address_v4 mapped_dst;
    uint16_t orig_id = 0;
    async::TimePoint start;
    FlowLimiter::Slot slot;
  };

  // Admission, the peer's cap, then the request leaves from the raw socket
  // under an id of ours; `entry` holds the requester's side.
  boost::asio::awaitable<void> forward(const Target& target, Entry entry, std::span<const uint8_t> icmp);
  boost::asio::awaitable<void> answer_locally(ip::address_v4 own, ip::address_v4 requester, uint32_t from,
                                              uint32_t to, std::span<const uint8_t> icmp);
  // Holds the socket and the host, the proxy only while it handles a reply.
  static boost::asio::awaitable<void> recv_loop(std::weak_ptr<IcmpProxy> weak, std::shared_ptr<GatewayHost> host,
                                                std::shared_ptr<boost::asio::ip::icmp::socket> socket);
  // Drops expired reassembly and requests that got no reply in time.
  void sweep_expired();

  const boost::asio::any_io_executor ex_;
  const std::shared_ptr<GatewayHost> host_;
  const std::shared_ptr<CidrSet> cidrs_;
  const GatewayOptions options_;
  FlowLimiter limiter_;
  IpReassembler reassembler_;
  GatewayDrops drops_;
  std::atomic<uint16_t> next_id_{1};
  std::shared_ptr<boost::asio::ip::icmp::socket> socket_;  // set by start()
  mutable std::mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> table_;  // guarded by mu_
  async::TaskSet tasks_;
};

}  // namespace tessarin::gateway
