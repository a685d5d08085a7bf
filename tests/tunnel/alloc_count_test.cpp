// Proves the framed and UDP data paths allocate at most about once per packet.
#include <gtest/gtest.h>

#include "support/co_run.h"
#include "support/counting_alloc.h"
#include "tunnel/framed.h"
#include "tunnel/udp_tunnel.h"

namespace tessarin::tunnel {
namespace {

using test::co_run;

class NullWriter : public ByteWriteHalf {
 public:
  asio::awaitable<Result<size_t, std::error_code>> write_some(std::span<const asio::const_buffer> bufs) override {
    size_t n = 0;
    for (const auto& b : bufs) n += b.size();
    co_return n;
  }
  Result<void, std::error_code> shutdown_write() override { return {}; }
};

// Replays one frame forever, in reads of up to 8 KiB.
class RepeatReader : public ByteReadHalf {
 public:
  explicit RepeatReader(std::vector<uint8_t> frame) : frame_(std::move(frame)) {}
  asio::awaitable<Result<size_t, std::error_code>> read_some(std::span<uint8_t> buf) override {
    size_t n = std::min<size_t>(buf.size(), 8192);
    for (size_t i = 0; i < n; ++i) buf[i] = frame_[(pos_ + i) % frame_.size()];
    pos_ = (pos_ + n) % frame_.size();
    co_return n;
  }

 private:
  std::vector<uint8_t> frame_;
  size_t pos_ = 0;
};

constexpr int kPackets = 4096;

TEST(AllocCount, SendPathAboutOneAllocationPerPacket) {
  FramedWriter writer(std::make_shared<NullWriter>(), kTcpMaxFrameBody);
  std::vector<uint8_t> payload(1400, 7);
  size_t allocs = co_run([&]() -> asio::awaitable<size_t> {
    (void)co_await writer.send(ZCPacket::new_with_payload(payload));  // warm-up
    size_t before = test::allocation_count();
    for (int i = 0; i < kPackets; ++i) {
      auto p = ZCPacket::new_with_payload(payload);
      p.fill_peer_manager_hdr(1, 2, PacketType::Data);
      (void)co_await writer.feed(std::move(p));
    }
    (void)co_await writer.flush();
    co_return test::allocation_count() - before;
  }());
  EXPECT_LE(allocs, size_t(kPackets) * 11 / 10) << allocs;
}

TEST(AllocCount, ReceivePathBelowOneAllocationPerPacket) {
  std::vector<uint8_t> frame(4 + 16 + 1400, 1);
  store_u32_le(frame.data(), 16 + 1400);
  FramedReader reader(std::make_unique<RepeatReader>(frame), kTcpMaxFrameBody);
  size_t allocs = co_run([&]() -> asio::awaitable<size_t> {
    (void)co_await reader.next();
    size_t before = test::allocation_count();
    for (int i = 0; i < kPackets; ++i) {
      auto p = co_await reader.next();
      EXPECT_TRUE(p && *p);
    }
    co_return test::allocation_count() - before;
  }());
  EXPECT_LE(allocs, size_t(kPackets)) << allocs;
}

// Sends `n` packets through the sink, then reads them from the stream.
asio::awaitable<bool> udp_burst(ZCPacketSink& sink, ZCPacketStream& stream, const std::vector<uint8_t>& payload,
                                size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto p = ZCPacket::new_with_payload(payload);
    if (!co_await sink.feed(std::move(p))) co_return false;
  }
  if (!co_await sink.flush()) co_return false;
  for (size_t i = 0; i < n; ++i) {
    auto got = co_await stream.next();
    if (!got || !*got || (*got)->payload().size() != payload.size()) co_return false;
  }
  co_return true;
}

// The steady UDP tunnel path, both ways and in bursts the way traffic comes:
// packets come back to a per-thread pool, receive buffers, batches and
// coroutine frames are reused, so what is left is a few per wake-up.
TEST(AllocCount, UdpTunnelAtMostOneAllocationPerPacket) {
  asio::io_context io;
  UdpTunnelListener listener(io.get_executor(), *Url::parse("udp://127.0.0.1:0"));
  ASSERT_TRUE(test::run_until_done(io, listener.listen()));
  UdpTunnelConnector connector(io.get_executor(), listener.local_url());
  auto dialled = test::run_until_done(io, connector.connect());
  auto accepted = test::run_until_done(io, listener.accept());
  ASSERT_TRUE(dialled && accepted);
  auto [c_stream, c_sink] = (*dialled)->split();
  auto [s_stream, s_sink] = (*accepted)->split();
  const std::vector<uint8_t> payload(1400, 7);
  constexpr size_t kBurst = 32, kBursts = 64;
  auto counted = test::run_until_done(io, [&]() -> asio::awaitable<std::optional<size_t>> {
    for (int i = 0; i < 8; ++i) {  // warm-up: buffers, caches, frames
      if (!co_await udp_burst(*c_sink, *s_stream, payload, kBurst)) co_return std::nullopt;
      if (!co_await udp_burst(*s_sink, *c_stream, payload, kBurst)) co_return std::nullopt;
    }
    size_t before = test::allocation_count();
    for (size_t i = 0; i < kBursts; ++i) {
      if (!co_await udp_burst(*c_sink, *s_stream, payload, kBurst)) co_return std::nullopt;
      if (!co_await udp_burst(*s_sink, *c_stream, payload, kBurst)) co_return std::nullopt;
    }
    co_return test::allocation_count() - before;
  }());
  ASSERT_TRUE(counted);
  EXPECT_LE(*counted, 2 * kBurst * kBursts) << *counted;
  c_sink.reset();
  s_sink.reset();
  test::drain(io);
}

}  // namespace
}  // namespace tessarin::tunnel
