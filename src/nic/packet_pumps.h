// The two tasks that move IP packets between the adapter and the mesh. Each
// signals the closed notifier once, on its way out, so that the owner
// rebuilds the adapter.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/notifier.h"
#include "base/reason_counters.h"
#include "nic/mesh_port.h"
#include "node/stats_manager.h"
#include "platform/tun_device.h"

namespace tessarin::nic {

// Fired by a pump that ends: wakes the owner once and stays set, so a pass
// that polls also sees it.
struct ClosedSignal {
  async::Notifier notifier;
  std::atomic<bool> fired{false};
  void fire() {
    fired = true;
    notifier.notify_one();
  }
};

using tunnel::kNicHeadRoom;
using tunnel::kNicTailRoom;
inline constexpr size_t kMinReadWindow = 2500;
inline constexpr size_t kNicWriteBatch = 64;
inline constexpr size_t kNicReadBlock = 64 * 1024;  // the shared read buffer's block

// The read window for an adapter MTU: a kernel adapter hands over at most
// one MTU per packet; the floor keeps room when the MTU is raised later.
size_t read_window_for_mtu(uint32_t mtu);

// Why a packet read from the adapter is not sent.
enum class NicDrop { None, Empty, ShortIpv4, ShortIpv6, LinkLocalSource, UnknownVersion };
// The reason's name in the statistics ("short_ipv4"); None has no name.
std::string_view to_string(NicDrop d);
// Counted by reason, never logged above trace: a burst of bad packets from
// the host costs counters only.
using NicDrops = ReasonCounters<NicDrop, 6>;
// In the statistics as "traffic_packets_dropped" {network_name, reason
// "nic_<reason>"}; before the pumps run.
void report_nic_drops(NicDrops& drops, node::StatsManager* stats, const std::string& network);

struct NicPacketInfo {
  NicDrop drop = NicDrop::None;
  boost::asio::ip::address src, dst;
};
// Checks one IP packet from the adapter and reads its addresses.
NicPacketInfo inspect_nic_packet(std::span<const uint8_t> ip_packet,
                                 const std::function<bool(const boost::asio::ip::address&)>& is_own);

struct NicToMeshParams {
  size_t read_window = kMinReadWindow;
  // True when an address is one of this node's own virtual addresses.
  std::function<bool(const boost::asio::ip::address&)> is_own;
  std::shared_ptr<NicDrops> drops{};  // null: not counted
};

// Reads the adapter until its stream ends; each packet goes to the mesh, one
// at a time. One allocation per packet at most: packets are read into a
// shared block behind the head room and split off with their tail room.
// A frame reader reads only `queue` of the adapter's read queues.
boost::asio::awaitable<void> forward_nic_to_mesh(platform::TunDevice& dev, MeshPort& mesh, NicToMeshParams params,
                                                 ClosedSignal& closed, size_t queue = 0);

// Writes the packets of the outbox's lane `lane` to the adapter's queue of
// that number until the mesh side closes: what is already waiting goes in
// one batch of at most kNicWriteBatch. While it runs, the mesh's deliverers
// may write to an idle lane themselves.
boost::asio::awaitable<void> forward_mesh_to_nic(MeshPort& mesh, std::shared_ptr<platform::TunDevice> dev,
                                                 ClosedSignal& closed, size_t lane = 0);
// Lanes the outbox and the adapter can write side by side.
size_t adapter_lanes(MeshPort& mesh, const platform::TunDevice& dev);

}  // namespace tessarin::nic
