// The UDP proxy: a peer's datagrams toward a proxied network leave from an
// operating-system socket of this node, one per client socket of that peer;
// what comes back on that socket from an address the client sent to is
// rebuilt into IPv4/UDP packets (cut into 1280-byte pieces) and sent to the
// peer, as if from the address the client addressed. Fragmented requests are
// reassembled first.
//
// An entry lives while its client uses it (removed after 180 s idle, looked
// at every 15 s). Its receive task ends after 120 s without a reply and is
// started again by the client's next datagram.
//
// Lifetime: shared; the peer pipeline holds it. stop() ends its tasks and
// lets go of every entry; a socket closes with its entry's last holder. Its
// tasks hold it weakly, so it goes with its last owner.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "async/task_set.h"
#include "base/ip_packet.h"
#include "gateway/cidr_set.h"
#include "gateway/drops.h"
#include "gateway/host.h"
#include "gateway/ip_reassembler.h"
#include "gateway/tcp_proxy.h"
#include "peers/hub/packet_pipeline.h"

namespace tessarin::gateway {

// A client socket of one peer: entries of two peers never meet.
struct UdpNatKey {
  uint32_t peer = 0;
  Endpoint4 src;
  bool operator==(const UdpNatKey&) const = default;
};
struct UdpNatKeyHash {
  size_t operator()(const UdpNatKey& k) const {
    return Endpoint4Hash()(k.src) ^ (std::hash<uint32_t>()(k.peer) * 0x9E3779B97F4A7C15ull);
  }
};

class UdpNatEntry {
 public:
  static constexpr size_t kMaxDestinations = 64;

  UdpNatEntry(UdpNatKey key, uint32_t my_peer_id, boost::asio::ip::udp::socket socket, FlowLimiter::Slot slot,
              async::TimePoint now);

  const UdpNatKey key;
  const uint32_t my_peer_id;  // the id the client's peer addressed; replies come from it
  boost::asio::ip::udp::socket socket;

  // The destinations the client sent to (real socket address -> the address
  // it wrote); replies are taken only from these. False when the entry
  // already has kMaxDestinations others.
  enum class AddResult : uint8_t { Known, Added, Full };
  AddResult add_destination(const Endpoint4& real, ip::address_v4 addressed);
  std::optional<ip::address_v4> addressed_for(const Endpoint4& real) const;

  // Set by the packet path when it starts the receive task, cleared by the
  // task when it ends: a client that sends again gets a new one.
  std::atomic<bool> receiving{false};
  std::atomic<int64_t> last_active;  // clock ticks

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<Endpoint4, ip::address_v4>> dests_;  // guarded by mu_
  FlowLimiter::Slot slot_;
};

class UdpProxy final : public peers::PeerPacketFilter, public std::enable_shared_from_this<UdpProxy> {
 public:
  static constexpr auto kRecvTimeout = std::chrono::seconds(120);
  static constexpr auto kIdle = std::chrono::seconds(180);
  static constexpr size_t kPiece = 1280;

  UdpProxy(boost::asio::any_io_executor ex, std::shared_ptr<GatewayHost> host, std::shared_ptr<CidrSet> cidrs,
           GatewayOptions options);
  ~UdpProxy() override;

  // The idle sweep and the reassembly sweep.
  void start();
  void stop();

  boost::asio::awaitable<std::optional<tunnel::ZCPacket>> try_process_packet_from_peer(
      tunnel::ZCPacket packet) override;

  const GatewayDrops& drops() const { return drops_; }
  // Its drops in the node's statistics; called before it takes packets.
  void report_drops(node::StatsManager* stats, const std::string& network);
  size_t entries() const;
  std::shared_ptr<UdpNatEntry> entry(const UdpNatKey& key) const;
  const IpReassembler& reassembler() const { return reassembler_; }
  // One pass of the idle sweep; how many entries went.
  size_t sweep_idle();

 private:
  // The UDP header and payload of a whole datagram (reassembled into
  // `whole` when it came in fragments); none, counted, when there is none.
  std::optional<std::span<const uint8_t>> datagram_of(uint32_t from, const IpPacketView& ipv4,
                                                      std::vector<uint8_t>& whole);
  // The client's entry, made with its socket against the peer's cap; null,
  // counted, when the cap or the socket refuses.
  std::shared_ptr<UdpNatEntry> open_entry(const UdpNatKey& key, uint32_t my_peer_id);
  boost::asio::awaitable<void> send_from(UdpNatEntry& e, Endpoint4 real, std::span<const uint8_t> data);

  // Holds the entry and the host, the proxy only while it handles a reply.
  static boost::asio::awaitable<void> recv_loop(std::weak_ptr<UdpProxy> weak, std::shared_ptr<GatewayHost> host,
                                                std::shared_ptr<UdpNatEntry> entry);

  const boost::asio::any_io_executor ex_;
  const std::shared_ptr<GatewayHost> host_;
  const std::shared_ptr<CidrSet> cidrs_;
  const GatewayOptions options_;
  FlowLimiter limiter_;
  IpReassembler reassembler_;
  GatewayDrops drops_;
  mutable std::mutex mu_;
  std::unordered_map<UdpNatKey, std::shared_ptr<UdpNatEntry>, UdpNatKeyHash> table_;  // guarded by mu_
  uint64_t sweeps_ = 0;  // the sweep step's own
  async::TaskSet tasks_;
};

}  // namespace tessarin::gateway
