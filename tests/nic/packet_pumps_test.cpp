#include "nic/packet_pumps.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include <boost/asio/executor_work_guard.hpp>

#include "async/task_set.h"
#include "fakes.h"

namespace tessarin::nic {
namespace {

namespace ip = boost::asio::ip;
namespace asio = boost::asio;

// Reads hand out the queued packets, then end of stream.
class FakeTun : public platform::TunDevice {
 public:
  std::deque<std::vector<uint8_t>> reads;
  std::vector<std::vector<uint8_t>> written;
  std::vector<size_t> batches;  // packets per write_packets call
  std::vector<size_t> windows;
  std::string n = "tun0";

  const std::string& name() const override { return n; }
  asio::awaitable<Result<size_t>> read_packet(std::span<uint8_t> window) override {
    windows.push_back(window.size());
    if (reads.empty()) co_return size_t{0};
    auto p = std::move(reads.front());
    reads.pop_front();
    std::copy(p.begin(), p.end(), window.begin());
    co_return p.size();
  }
  asio::awaitable<Result<void>> write_packet(std::span<const uint8_t> p) override {
    written.emplace_back(p.begin(), p.end());
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> write_packets(std::span<const std::span<const uint8_t>> ps) override {
    if (stall) co_await gate.notified();
    batches.push_back(ps.size());
    co_return co_await TunDevice::write_packets(ps);
  }
  void shutdown() override {}

  // Writes without waiting (when `direct`) take `room` packets, then none.
  bool direct = false;
  size_t room = std::numeric_limits<size_t>::max();
  std::vector<size_t> direct_batches;  // packets per try_write_packets call
  // While set, write_packets waits for `gate` first, as on a full adapter.
  bool stall = false;
  async::Notifier gate;

  bool writes_without_wait() const override { return direct; }
  TryWritten try_write_packets(std::span<const std::span<const uint8_t>> ps) override {
    const size_t n = std::min(room, ps.size());
    room -= n;
    direct_batches.push_back(n);
    for (size_t i = 0; i < n; ++i) written.emplace_back(ps[i].begin(), ps[i].end());
    return {n, {}};
  }
};

std::vector<uint8_t> ipv4(size_t len, const char* src = "10.0.0.1") {
  std::vector<uint8_t> p(len, 0);
  p[0] = 0x45;
  if (len >= 20) {
    auto s = ip::make_address_v4(src).to_bytes();
    std::copy(s.begin(), s.end(), p.begin() + 12);
    p[16] = 10, p[17] = 0, p[18] = 0, p[19] = 2;
  }
  return p;
}
std::vector<uint8_t> ipv6(size_t len, const char* src) {
  std::vector<uint8_t> p(len, 0);
  p[0] = 0x60;
  if (len >= 40) {
    auto s = ip::make_address_v6(src).to_bytes();
    std::copy(s.begin(), s.end(), p.begin() + 8);
    p[39] = 1;
  }
  return p;
}

TEST(NicToMesh, SendsValidPacketsAndSignalsTheEnd) {
  asio::io_context io;
  FakeTun tun;
  test::FakeMesh mesh;
  ClosedSignal closed;
  tun.reads = {ipv4(19), ipv4(20), ipv4(60, "10.0.0.9"), ipv6(39, "2001:db8::1"), ipv6(40, "fe80::1"),
               ipv6(40, "fe80::2"), ipv6(40, "2001:db8::1"), {0x50, 0, 0, 0}};
  NicToMeshParams params{1400, [](const ip::address& a) {
                           return a == ip::make_address("10.0.0.9") || a == ip::make_address("fe80::2");
                         }};
  asio::co_spawn(io, forward_nic_to_mesh(tun, mesh, params, closed), asio::detached);
  io.run();
  ASSERT_EQ(mesh.sent.size(), 4u);
  EXPECT_EQ(mesh.sent[0].ip.size(), 20u);
  EXPECT_EQ(mesh.sent[0].dst.to_string(), "10.0.0.2");
  EXPECT_FALSE(mesh.sent[0].own);
  EXPECT_TRUE(mesh.sent[1].own);  // from the node's own virtual address
  EXPECT_EQ(mesh.sent[2].dst.to_string(), "::1");
  EXPECT_TRUE(mesh.sent[2].own);  // link-local, but the node's own
  EXPECT_FALSE(mesh.sent[3].own);
  EXPECT_TRUE(closed.fired);
  for (size_t w : tun.windows) EXPECT_EQ(w, 1400u);  // the window comes from the MTU
}

// Each packet sits behind the head room with tail room for the cipher.
class LayoutMesh : public test::FakeMesh {
 public:
  std::vector<std::pair<size_t, size_t>> layout;  // (size, capacity)
  asio::awaitable<Result<void>> send_ip_packet(tunnel::ZCPacket p, ip::address, bool) override {
    layout.emplace_back(p.size(), p.inner().capacity());
    co_return Result<void>{};
  }
};

TEST(NicToMesh, PacketsKeepHeadAndTailRoom) {
  asio::io_context io;
  FakeTun tun;
  LayoutMesh mesh;
  ClosedSignal closed;
  tun.reads = {ipv4(100), ipv4(1400), ipv4(20)};
  asio::co_spawn(io, forward_nic_to_mesh(tun, mesh, {1400, {}}, closed), asio::detached);
  io.run();
  ASSERT_EQ(mesh.layout.size(), 3u);
  const size_t sizes[] = {100, 1400, 20};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(mesh.layout[i].first, kNicHeadRoom + sizes[i]);
    EXPECT_GE(mesh.layout[i].second, mesh.layout[i].first + kNicTailRoom);
  }
}

TEST(MeshToNic, WritesPayloadsUntilTheMeshCloses) {
  asio::io_context io;
  auto tun = std::make_shared<FakeTun>();
  test::FakeMesh mesh;
  ClosedSignal closed;
  const std::vector<uint8_t> pkt = ipv4(24);
  ASSERT_EQ(mesh.to_nic->deliver(tunnel::ZCPacket::new_with_payload(pkt)).queued, 1u);
  mesh.to_nic->close();
  asio::co_spawn(io, forward_mesh_to_nic(mesh, tun, closed), asio::detached);
  io.run();
  ASSERT_EQ(tun->written.size(), 1u);
  EXPECT_EQ(tun->written[0], pkt);
  EXPECT_TRUE(closed.fired);
}

TEST(MeshToNic, WritesWhatIsWaitingAsOneBatch) {
  asio::io_context io;
  auto tun = std::make_shared<FakeTun>();
  test::FakeMesh mesh;
  ClosedSignal closed;
  std::vector<std::vector<uint8_t>> pkts;
  for (size_t len : {24, 40, 60}) {
    pkts.push_back(ipv4(len));
    ASSERT_EQ(mesh.to_nic->deliver(tunnel::ZCPacket::new_with_payload(pkts.back())).queued, 1u);
  }
  mesh.to_nic->close();
  asio::co_spawn(io, forward_mesh_to_nic(mesh, tun, closed), asio::detached);
  io.run();
  EXPECT_EQ(tun->batches, std::vector<size_t>{3});
  EXPECT_EQ(tun->written, pkts);
  EXPECT_TRUE(closed.fired);
}

// While the pump runs, an idle adapter is written on the deliverer's call,
// the run with one call; once the pump is gone, nothing is written behind
// its back.
TEST(MeshToNic, AnIdleAdapterIsWrittenByTheDelivererWhileThePumpRuns) {
  asio::io_context io;
  auto tun = std::make_shared<FakeTun>();
  tun->direct = true;
  test::FakeMesh mesh;
  ClosedSignal closed;
  async::TaskSet tasks(io.get_executor());
  tasks.spawn(forward_mesh_to_nic(mesh, tun, closed), "mesh_to_nic");
  io.poll();
  std::vector<tunnel::ZCPacket> run;
  for (size_t len : {24, 40, 60}) run.push_back(tunnel::ZCPacket::new_with_payload(ipv4(len)));
  EXPECT_EQ(mesh.to_nic->deliver(run).written, 3u);
  EXPECT_EQ(tun->direct_batches, std::vector<size_t>{3});
  EXPECT_EQ(tun->written.size(), 3u);
  EXPECT_TRUE(tun->batches.empty());
  tasks.stop();
  io.poll();
  EXPECT_EQ(mesh.to_nic->deliver(tunnel::ZCPacket::new_with_payload(ipv4(24))).queued, 1u);
  EXPECT_EQ(tun->written.size(), 3u);
  EXPECT_FALSE(closed.fired);  // cancelled, not closed
}

// A pump cancelled while its write waits on a full adapter hands the adapter
// back: with the next pump, deliverers write directly again.
TEST(MeshToNic, APumpCancelledMidWriteHandsTheAdapterBack) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);  // polls run what is ready even after the first pump ends
  auto tun = std::make_shared<FakeTun>();
  tun->direct = true;
  tun->room = 0;
  tun->stall = true;
  test::FakeMesh mesh;
  ClosedSignal closed;
  {
    async::TaskSet tasks(io.get_executor());
    tasks.spawn(forward_mesh_to_nic(mesh, tun, closed), "mesh_to_nic");
    io.poll();
    EXPECT_EQ(mesh.to_nic->deliver(tunnel::ZCPacket::new_with_payload(ipv4(24))).queued, 1u);
    io.poll();  // the pump took it and waits on the full adapter
    tasks.stop();
    io.poll();
  }
  tun->room = std::numeric_limits<size_t>::max();
  tun->stall = false;
  async::TaskSet tasks(io.get_executor());
  tasks.spawn(forward_mesh_to_nic(mesh, tun, closed), "mesh_to_nic");
  io.poll();
  EXPECT_EQ(mesh.to_nic->deliver(tunnel::ZCPacket::new_with_payload(ipv4(40))).written, 1u);
  tasks.stop();
  io.poll();
}

TEST(ReadWindow, FollowsTheMtuWithAFloor) {
  EXPECT_EQ(read_window_for_mtu(1360), kMinReadWindow);
  EXPECT_EQ(read_window_for_mtu(9000), 9000u);
}

}  // namespace
}  // namespace tessarin::nic
