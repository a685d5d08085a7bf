// The pumps with an adapter that reads whole frames: super-packets go whole
// where the mesh carries them and are cut otherwise; whole super-packets
// from peers reach the adapter with their header, malformed ones never.
#include <gtest/gtest.h>

#include <deque>

#include "async/task_set.h"
#include "base/byte_order.h"
#include "fakes.h"
#include "nic/packet_pumps.h"
#include "platform/tun_offload.h"
#include "support/packets.h"

namespace tessarin::nic {
namespace {

namespace asio = boost::asio;
using platform::kVnetHdrSize;
using platform::VnetHdr;

class FrameTun : public platform::TunDevice {
 public:
  bool offloads = true;
  std::deque<std::vector<uint8_t>> frames;
  std::deque<std::vector<uint8_t>> second_queue;  // read_queues() is 2 when set
  std::vector<std::vector<uint8_t>> plain;                          // write_packets
  std::vector<std::pair<VnetHdr, std::vector<uint8_t>>> whole;      // write_frame
  std::vector<char> order;                                           // 'p' or 'w' per write
  std::string n = "tun0";

  const std::string& name() const override { return n; }
  bool reads_frames() const override { return offloads; }
  asio::awaitable<Result<size_t>> read_packet(std::span<uint8_t>) override { co_return make_error("frames only"); }
  asio::awaitable<Result<size_t>> read_frame(std::span<uint8_t> window) override {
    if (frames.empty()) co_return size_t{0};
    auto f = std::move(frames.front());
    frames.pop_front();
    std::copy(f.begin(), f.end(), window.begin());
    co_return f.size();
  }
  size_t read_queues() const override { return second_queue.empty() ? 1 : 2; }
  asio::awaitable<Result<size_t>> read_queue_frame(size_t queue, std::span<uint8_t> window) override {
    if (queue == 0) co_return co_await read_frame(window);
    if (second_queue.empty()) co_return size_t{0};
    auto f = std::move(second_queue.front());
    second_queue.pop_front();
    std::copy(f.begin(), f.end(), window.begin());
    co_return f.size();
  }
  asio::awaitable<Result<void>> write_packet(std::span<const uint8_t> p) override {
    plain.emplace_back(p.begin(), p.end());
    order.push_back('p');
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> write_frame(std::span<const uint8_t> hdr, std::span<const uint8_t> p) override {
    (void)try_write_frame(hdr, p);
    co_return Result<void>{};
  }
  void shutdown() override {}

  // Writes without waiting, when set; the device always has room.
  bool direct = false;
  bool writes_without_wait() const override { return direct; }
  TryWritten try_write_packets(std::span<const std::span<const uint8_t>> ps) override {
    for (const auto& p : ps) {
      plain.emplace_back(p.begin(), p.end());
      order.push_back('p');
    }
    return {ps.size(), {}};
  }
  Result<bool> try_write_frame(std::span<const uint8_t> hdr, std::span<const uint8_t> p) override {
    whole.emplace_back(platform::load_vnet_hdr(hdr.data()), std::vector<uint8_t>(p.begin(), p.end()));
    order.push_back('w');
    return true;
  }
};

class SuperMesh : public test::FakeMesh {
 public:
  bool whole = true;
  std::vector<std::vector<uint8_t>> supers;  // payloads sent whole
  bool carries_whole(const asio::ip::address&) override { return whole; }
  asio::awaitable<Result<void>> send_super_packet(tunnel::ZCPacket p, asio::ip::address, bool) override {
    supers.emplace_back(p.payload().begin(), p.payload().end());
    co_return Result<void>{};
  }
};

// An IPv4 TCP packet 10.0.0.1 -> 10.0.0.2 with `payload` bytes.
std::vector<uint8_t> tcp4(size_t payload) {
  std::vector<uint8_t> data(payload);
  for (size_t i = 0; i < payload; ++i) data[i] = uint8_t(i);
  return tessarin::test::ipv4_packet({"10.0.0.1", "10.0.0.2", kIpProtoTcp},
                                     tessarin::test::tcp_segment({.flags = tessarin::test::kTcpAck}, data));
}

const VnetHdr kSuper{VnetHdr::kNeedsCsum, VnetHdr::kGsoTcpV4, 40, 1000, 20, 16};

std::vector<uint8_t> frame(const VnetHdr& h, const std::vector<uint8_t>& ip) {
  std::vector<uint8_t> f(kVnetHdrSize);
  platform::store_vnet_hdr(f.data(), h);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

TEST(SuperPacketPump, GoesWholeWhereCarriedAndIsCutElsewhere) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "carried whole" : "cut");
    asio::io_context io;
    FrameTun tun;
    SuperMesh mesh;
    mesh.whole = whole;
    ClosedSignal closed;
    const auto super = tcp4(3000);
    const auto small = tcp4(100);
    tun.frames = {frame(kSuper, super), frame({}, small)};
    asio::co_spawn(io, forward_nic_to_mesh(tun, mesh, NicToMeshParams{1400, {}}, closed), asio::detached);
    io.run();
    EXPECT_TRUE(closed.fired);
    if (whole) {
      ASSERT_EQ(mesh.supers.size(), 1u);
      const auto& got = mesh.supers[0];
      ASSERT_EQ(got.size(), super.size() + kVnetHdrSize);
      EXPECT_TRUE(std::equal(super.begin(), super.end(), got.begin()));
      const auto h = platform::load_vnet_hdr_le(got.data() + super.size());
      EXPECT_EQ(h.gso_size, kSuper.gso_size);
      EXPECT_EQ(h.gso_type, kSuper.gso_type);
      ASSERT_EQ(mesh.sent.size(), 1u);  // the small packet
    } else {
      EXPECT_TRUE(mesh.supers.empty());
      ASSERT_EQ(mesh.sent.size(), 4u);  // three segments and the small packet
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(mesh.sent[i].ip.size(), 1040u);
        EXPECT_EQ(load_u16_be(mesh.sent[i].ip.data() + 2), 1040u);
        EXPECT_EQ(mesh.sent[i].dst.to_string(), "10.0.0.2");
      }
    }
    EXPECT_EQ(mesh.sent.back().ip, small);
  }
}

// A reader per queue: each reads only its own, and every packet of both
// reaches the mesh.
TEST(SuperPacketPump, EachQueueHasItsOwnReader) {
  asio::io_context io;
  FrameTun tun;
  SuperMesh mesh;
  ClosedSignal closed;
  tun.frames = {frame({}, tcp4(1)), frame({}, tcp4(2))};
  tun.second_queue = {frame({}, tcp4(3)), frame(kSuper, tcp4(3000))};
  ASSERT_EQ(tun.read_queues(), 2u);
  asio::co_spawn(io, forward_nic_to_mesh(tun, mesh, NicToMeshParams{1400, {}}, closed, 1), asio::detached);
  io.run();
  ASSERT_EQ(mesh.sent.size(), 1u);
  EXPECT_EQ(mesh.sent[0].ip, tcp4(3));
  EXPECT_EQ(mesh.supers.size(), 1u);
  EXPECT_EQ(tun.frames.size(), 2u);  // queue 0 untouched
  io.restart();
  asio::co_spawn(io, forward_nic_to_mesh(tun, mesh, NicToMeshParams{1400, {}}, closed, 0), asio::detached);
  io.run();
  ASSERT_EQ(mesh.sent.size(), 3u);
  EXPECT_EQ(mesh.sent[2].ip, tcp4(2));
}

// A malformed super-packet is cut (or dropped) rather than sent whole.
TEST(SuperPacketPump, MalformedSuperPacketsAreNotSentWhole) {
  asio::io_context io;
  FrameTun tun;
  SuperMesh mesh;
  ClosedSignal closed;
  auto bad = tcp4(3000);
  store_u16_be(bad.data() + 2, 100);  // the IP length lies
  tun.frames = {frame(kSuper, bad)};
  asio::co_spawn(io, forward_nic_to_mesh(tun, mesh, NicToMeshParams{1400, {}}, closed), asio::detached);
  io.run();
  EXPECT_TRUE(mesh.supers.empty());
}

tunnel::ZCPacket peer_packet(tunnel::PacketType type, const std::vector<uint8_t>& payload) {
  auto p = tunnel::ZCPacket::new_with_payload(payload);
  p.fill_peer_manager_hdr(7, 9, type);
  return p;
}

std::vector<uint8_t> with_trailer(const std::vector<uint8_t>& ip, const VnetHdr& h) {
  auto v = ip;
  v.resize(ip.size() + kVnetHdrSize);
  platform::store_vnet_hdr_le(v.data() + ip.size(), h);
  return v;
}

TEST(SuperPacketPump, WholeSuperPacketsReachTheAdapterInOrderAndMalformedOnesNever) {
  asio::io_context io;
  auto tun = std::make_shared<FrameTun>();
  test::FakeMesh mesh;
  ClosedSignal closed;
  const auto super = tcp4(3000);
  const auto small = tcp4(10);
  VnetHdr no_size = kSuper;
  no_size.gso_size = 0;
  ASSERT_EQ(mesh.to_nic->deliver(peer_packet(tunnel::PacketType::Data, small)).queued, 1u);
  ASSERT_EQ(mesh.to_nic->deliver(peer_packet(tunnel::PacketType::DataGso, with_trailer(super, kSuper))).queued, 1u);
  ASSERT_EQ(mesh.to_nic->deliver(peer_packet(tunnel::PacketType::DataGso, with_trailer(super, no_size))).queued, 1u);
  ASSERT_EQ(mesh.to_nic->deliver(peer_packet(tunnel::PacketType::DataGso, {1, 2, 3})).queued, 1u);
  ASSERT_EQ(mesh.to_nic->deliver(peer_packet(tunnel::PacketType::Data, small)).queued, 1u);
  mesh.to_nic->close();
  asio::co_spawn(io, forward_mesh_to_nic(mesh, tun, closed), asio::detached);
  io.run();
  EXPECT_EQ(tun->order, (std::vector<char>{'p', 'w', 'p'}));
  ASSERT_EQ(tun->whole.size(), 1u);
  EXPECT_EQ(tun->whole[0].second, super);
  EXPECT_EQ(tun->whole[0].first.gso_size, kSuper.gso_size);
  EXPECT_EQ(tun->whole[0].first.csum_start, kSuper.csum_start);
  EXPECT_EQ(tun->whole[0].first.flags, kSuper.flags);
}

// An adapter without offloads gets a peer's super-packet as packets.
TEST(SuperPacketPump, AnAdapterWithoutOffloadsGetsSuperPacketsCut) {
  asio::io_context io;
  auto tun = std::make_shared<FrameTun>();
  tun->offloads = false;
  test::FakeMesh mesh;
  ClosedSignal closed;
  const auto d = mesh.to_nic->deliver(peer_packet(tunnel::PacketType::DataGso, with_trailer(tcp4(3000), kSuper)));
  ASSERT_EQ(d.queued, 1u);
  mesh.to_nic->close();
  asio::co_spawn(io, forward_mesh_to_nic(mesh, tun, closed), asio::detached);
  io.run();
  EXPECT_TRUE(tun->whole.empty());
  ASSERT_EQ(tun->plain.size(), 3u);
  for (const auto& p : tun->plain) {
    EXPECT_EQ(p.size(), 1040u);
    EXPECT_EQ(load_u16_be(p.data() + 2), 1040u);
  }
}

// An idle adapter that takes frames gets a whole super-packet on the
// deliverer's call, in the run's order; one that must be cut goes, with
// what follows it, through the pump.
TEST(SuperPacketPump, AnIdleAdapterTakesWholeSuperPacketsDirectly) {
  for (const bool offloads : {true, false}) {
    SCOPED_TRACE(offloads ? "offloads" : "no offloads");
    asio::io_context io;
    auto tun = std::make_shared<FrameTun>();
    tun->direct = true;
    tun->offloads = offloads;
    test::FakeMesh mesh;
    ClosedSignal closed;
    async::TaskSet tasks(io.get_executor());
    tasks.spawn(forward_mesh_to_nic(mesh, tun, closed), "mesh_to_nic");
    io.poll();
    std::vector<tunnel::ZCPacket> run;
    run.push_back(peer_packet(tunnel::PacketType::Data, tcp4(10)));
    run.push_back(peer_packet(tunnel::PacketType::DataGso, with_trailer(tcp4(3000), kSuper)));
    run.push_back(peer_packet(tunnel::PacketType::Data, tcp4(10)));
    const auto d = mesh.to_nic->deliver(run);
    if (offloads) {
      EXPECT_EQ(d.written, 3u);
      EXPECT_EQ(tun->order, (std::vector<char>{'p', 'w', 'p'}));
    } else {
      EXPECT_EQ(d.written, 1u);
      EXPECT_EQ(d.queued, 2u);
      io.poll();
      EXPECT_TRUE(tun->whole.empty());
      EXPECT_EQ(tun->plain.size(), 1u + 3u + 1u);  // the super-packet cut in three
    }
    tasks.stop();
    io.poll();
  }
}

}  // namespace
}  // namespace tessarin::nic
