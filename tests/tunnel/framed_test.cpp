#include "tunnel/framed.h"

#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <vector>

#include "support/co_run.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::tunnel {
namespace {

using test::co_run;
using Chunks = std::deque<std::vector<uint8_t>>;

// Hands out scripted chunks, one per read (split further when the reader's
// space is smaller), then reports the peer's close.
class ScriptedReader : public ByteReadHalf {
 public:
  ScriptedReader(Chunks chunks, int* reads) : chunks_(std::move(chunks)), reads_(reads) {}
  asio::awaitable<Result<size_t, std::error_code>> read_some(std::span<uint8_t> buf) override {
    ++*reads_;
    if (chunks_.empty()) co_return size_t{0};
    auto& c = chunks_.front();
    size_t n = std::min(c.size(), buf.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(c.begin(), c.begin() + long(n));
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }

 private:
  Chunks chunks_;
  int* reads_;
};

// Takes at most `limit` bytes per write.
class RecordingWriter : public ByteWriteHalf {
 public:
  explicit RecordingWriter(size_t limit) : limit_(limit) {}
  asio::awaitable<Result<size_t, std::error_code>> write_some(std::span<const asio::const_buffer> bufs) override {
    ++writes;
    size_t n = 0;
    for (const auto& b : bufs) {
      auto* p = static_cast<const uint8_t*>(b.data());
      for (size_t i = 0; i < b.size() && n < limit_; ++i, ++n) wire.push_back(p[i]);
    }
    co_return n;
  }
  Result<void, std::error_code> shutdown_write() override {
    ++shutdowns;
    return {};
  }
  // Without waiting it takes `room` bytes, then would block.
  bool writes_without_wait() const override { return true; }
  Result<size_t, std::error_code> try_write_some(std::span<const asio::const_buffer> bufs) override {
    ++tries;
    if (room == 0) return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    size_t n = 0;
    for (const auto& b : bufs) {
      auto* p = static_cast<const uint8_t*>(b.data());
      for (size_t i = 0; i < b.size() && n < room; ++i, ++n) wire.push_back(p[i]);
    }
    room -= n;
    return n;
  }
  std::vector<uint8_t> wire;
  int writes = 0;
  int tries = 0;
  int shutdowns = 0;
  size_t room = 0;

 private:
  size_t limit_;
};

// A length prefix and `body` bytes (the whole body unless given).
std::vector<uint8_t> frame(uint32_t len, std::optional<size_t> body = {}) {
  std::vector<uint8_t> f(4 + body.value_or(len), 0x5a);
  store_u32_le(f.data(), len);
  return f;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ReadOutcome {
  std::vector<size_t> packet_sizes;
  std::optional<std::string> error;
  int reads = 0;
};

// `drain`: after each next(), take what try_next() hands out without a read,
// as a receive loop does.
ReadOutcome read_all(Chunks chunks, bool drain, size_t max = kTcpMaxFrameBody) {
  ReadOutcome out;
  FramedReader reader(std::make_unique<ScriptedReader>(std::move(chunks), &out.reads), max);
  co_run([&]() -> asio::awaitable<int> {
    for (;;) {
      auto item = co_await reader.next();
      if (!item) break;
      if (!*item) {
        out.error = item->error().to_string();
        continue;  // a failed reader then reports the end
      }
      EXPECT_EQ((*item)->packet_type(), ZCPacketType::TCP);
      out.packet_sizes.push_back((*item)->size());
      while (drain) {
        const int reads = out.reads;
        auto more = reader.try_next();
        EXPECT_EQ(out.reads, reads);
        if (!more) break;
        EXPECT_EQ(more->packet_type(), ZCPacketType::TCP);
        out.packet_sizes.push_back(more->size());
      }
    }
    co_return 0;
  }());
  return out;
}

TEST(FramedReader, Frames) {
  struct Case {
    const char* name;
    Chunks chunks;
    std::vector<size_t> sizes;
    std::optional<std::string> error;
  } cases[] = {
      {"header only", {frame(16)}, {20}, {}},
      {"maximum accepted", {frame(2000)}, {2004}, {}},
      {"one over maximum", {frame(2001)}, {}, "invalid packet. msg: body too long"},
      {"too short", {frame(15)}, {}, "invalid packet. msg: body too short"},
      {"bad length after a good frame", {concat({frame(20), frame(0xffffffff, 8)})}, {24},
       "invalid packet. msg: body too long"},
      {"split across reads", {{17, 0}, {0, 0, 9, 9}, std::vector<uint8_t>(15, 1)}, {21}, {}},
      {"closed mid-frame", {concat({frame(20), std::vector<uint8_t>{50, 0, 0, 0, 1, 2}})}, {24}, {}},
  };
  // try_next() neither hands out a partial frame nor swallows an error.
  for (const bool drain : {false, true}) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (drain ? ", drained" : ""));
      auto out = read_all(c.chunks, drain);
      EXPECT_EQ(out.packet_sizes, c.sizes);
      EXPECT_EQ(out.error, c.error);
    }
  }
}

TEST(FramedReader, TwoFramesFromOneRead) {
  int reads = 0;
  FramedReader reader(std::make_unique<ScriptedReader>(Chunks{concat({frame(16), frame(30)})}, &reads), 2000);
  co_run([&]() -> asio::awaitable<int> {
    auto a = co_await reader.next();
    auto b = co_await reader.next();
    EXPECT_EQ((*a)->size(), 20u);
    EXPECT_EQ((*b)->size(), 34u);
    EXPECT_EQ(reads, 1);
    co_return 0;
  }());
}

// The second frame of a read comes out of try_next(); then it has none, and
// the reader has read once.
TEST(FramedReader, TryNextHandsOutWhatTheLastReadBrought) {
  int reads = 0;
  FramedReader reader(std::make_unique<ScriptedReader>(Chunks{concat({frame(16), frame(30), {40, 0}})}, &reads),
                      2000);
  EXPECT_FALSE(reader.try_next());  // nothing read yet
  co_run([&]() -> asio::awaitable<int> {
    auto a = co_await reader.next();
    EXPECT_EQ((*a)->size(), 20u);
    co_return 0;
  }());
  auto b = reader.try_next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 34u);
  EXPECT_FALSE(reader.try_next());  // a partial header waits for the next read
  EXPECT_EQ(reads, 1);
}

// A relay holds a reader per connection, most of them idle: a quiet stream
// keeps a small chunk or two, whatever a burst before needed.
TEST(FramedReader, AQuietStreamHoldsOneSmallChunk) {
  struct Case {
    const char* name;
    size_t large_frames;
  } cases[] = {{"quiet from the start", 0}, {"quiet after a burst of large frames", 6}};
  constexpr size_t kSmall = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chunks chunks;
    for (size_t i = 0; i < c.large_frames; ++i) chunks.push_back(frame(60000));
    for (size_t i = 0; i < kSmall; ++i) chunks.push_back(frame(80));
    int reads = 0;
    FramedReader reader(std::make_unique<ScriptedReader>(std::move(chunks), &reads), kTcpMaxSuperFrameBody);
    const auto sizes = co_run([&]() -> asio::awaitable<std::vector<size_t>> {
      std::vector<size_t> out;
      for (size_t i = 0; i < c.large_frames + kSmall; ++i) {
        auto p = co_await reader.next();
        if (!p || !*p) break;
        out.push_back((*p)->size());
      }
      co_return out;
    }());
    std::vector<size_t> expected(c.large_frames, 60004);
    expected.resize(c.large_frames + kSmall, 84);
    EXPECT_EQ(sizes, expected);
    EXPECT_LE(reader.held_bytes(), 2 * kFramedMinReadChunk);
  }
}

TEST(FramedWriter, NicPacketOnTheWire) {
  auto w = std::make_shared<RecordingWriter>(1 << 20);
  FramedWriter writer(w, kTcpMaxFrameBody);
  std::vector<uint8_t> payload(100);
  std::iota(payload.begin(), payload.end(), 0);
  auto p = ZCPacket::new_with_payload(payload);
  p.fill_peer_manager_hdr(1, 2, PacketType::Data);
  auto r = co_run(writer.send(std::move(p)));
  ASSERT_TRUE(r);
  ASSERT_EQ(w->wire.size(), 120u);
  EXPECT_EQ(std::vector<uint8_t>(w->wire.begin(), w->wire.begin() + 4), (std::vector<uint8_t>{0x74, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(w->wire.begin() + 20, w->wire.end()), payload);
}

TEST(FramedWriter, PartialWritesResumeInsideAFrame) {
  auto w = std::make_shared<RecordingWriter>(7);
  FramedWriter writer(w, kTcpMaxFrameBody);
  std::vector<uint8_t> want;
  co_run([&]() -> asio::awaitable<int> {
    for (uint8_t i = 0; i < 3; ++i) {
      auto p = ZCPacket::new_with_payload(std::vector<uint8_t>(5 + i, i));
      p.fill_peer_manager_hdr(i, i, PacketType::Data);
      auto tcp = p.clone().convert_type(ZCPacketType::TCP);
      store_u32_le(tcp.inner().data(), uint32_t(tcp.size() - 4));
      want.insert(want.end(), tcp.inner().data(), tcp.inner().data() + tcp.size());
      EXPECT_TRUE(co_await writer.feed(std::move(p)));
    }
    EXPECT_TRUE(co_await writer.flush());
    co_return 0;
  }());
  EXPECT_EQ(w->wire, want);
  EXPECT_EQ(w->writes, int((want.size() + 6) / 7));
}

// The frame of a small Data packet as it goes on the wire.
std::vector<uint8_t> wire_frame(uint8_t i) {
  auto p = ZCPacket::new_with_payload(std::vector<uint8_t>(5 + i, i));
  p.fill_peer_manager_hdr(i, i, PacketType::Data);
  auto tcp = std::move(p).convert_type(ZCPacketType::TCP);
  store_u32_le(tcp.inner().data(), uint32_t(tcp.size() - 4));
  return std::vector<uint8_t>(tcp.inner().data(), tcp.inner().data() + tcp.size());
}

// A write without waiting: whole when the transport has room; what it does
// not take stays queued (Held), and while anything is queued a later packet
// is refused untouched, so the wire keeps the order.
TEST(FramedWriter, TryWriteHoldsWhatTheTransportDoesNotTake) {
  struct Case {
    size_t room;
    ZCPacketSink::TryWrite first;
  };
  const size_t whole = wire_frame(0).size();
  for (const Case c : {Case{1 << 20, ZCPacketSink::TryWrite::Written}, Case{whole - 3, ZCPacketSink::TryWrite::Held},
                       Case{0, ZCPacketSink::TryWrite::Held}}) {
    SCOPED_TRACE(c.room);
    auto w = std::make_shared<RecordingWriter>(1 << 20);
    w->room = c.room;
    FramedWriter writer(w, kTcpMaxFrameBody);
    auto make = [](uint8_t i) {
      auto p = ZCPacket::new_with_payload(std::vector<uint8_t>(5 + i, i));
      p.fill_peer_manager_hdr(i, i, PacketType::Data);
      return p;
    };
    auto first = make(0);
    auto r = writer.try_write(first);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.first);
    auto second = make(1);
    auto r2 = writer.try_write(second);
    ASSERT_TRUE(r2);
    if (c.first == ZCPacketSink::TryWrite::Held) {
      EXPECT_EQ(*r2, ZCPacketSink::TryWrite::WouldBlock);
      EXPECT_EQ(second.payload().size(), 6u);  // untouched
      co_run([&]() -> asio::awaitable<int> {
        EXPECT_TRUE(co_await writer.feed(std::move(second)));
        EXPECT_TRUE(co_await writer.flush());
        co_return 0;
      }());
    } else {
      EXPECT_EQ(*r2, ZCPacketSink::TryWrite::Written);
    }
    EXPECT_EQ(w->wire, concat({wire_frame(0), wire_frame(1)}));
  }
}

// A run gathers its frames into one write per 64 (the rest at end_run),
// in order; what the transport does not take is Held at end_run and
// flush() writes it; bytes held from before a run keep its packets out.
TEST(FramedWriter, ARunGoesOutInGatheredWrites) {
  struct Case {
    int frames;
    size_t room_frames;  // how many whole frames the transport takes now
    int tries;           // writes without waiting
    ZCPacketSink::TryWrite end;
  };
  using W = ZCPacketSink::TryWrite;
  // A write that comes back short is tried again until it would block.
  for (const Case c : {Case{1, 1000, 1, W::Written}, Case{10, 1000, 1, W::Written}, Case{64, 1000, 1, W::Written},
                       Case{100, 1000, 2, W::Written}, Case{10, 4, 2, W::Held}, Case{100, 70, 3, W::Held},
                       Case{100, 30, 3, W::Held}}) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, room for " << c.room_frames);
    auto w = std::make_shared<RecordingWriter>(1 << 20);
    w->room = c.room_frames * wire_frame(0).size();
    FramedWriter writer(w, kTcpMaxFrameBody);
    std::vector<uint8_t> want;
    for (int i = 0; i < c.frames; ++i) {
      auto p = ZCPacket::new_with_payload(std::vector<uint8_t>(5, 0));
      p.fill_peer_manager_hdr(0, 0, PacketType::Data);
      const auto r = writer.try_write_in_run(p);
      ASSERT_TRUE(r);
      want = concat({want, wire_frame(0)});
      if (*r != W::Written) {
        EXPECT_EQ(*r, W::Held);
        break;
      }
    }
    const auto end = writer.end_run();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, c.end);
    EXPECT_EQ(w->tries, c.tries);
    if (*end == W::Held) {
      // A new run waits for the held bytes.
      auto later = ZCPacket::new_with_payload(std::vector<uint8_t>(5, 0));
      later.fill_peer_manager_hdr(0, 0, PacketType::Data);
      EXPECT_EQ(*writer.try_write_in_run(later), W::WouldBlock);
      EXPECT_EQ(*writer.end_run(), W::Written);
      ASSERT_TRUE(co_run(writer.flush()));
    }
    EXPECT_EQ(w->wire, want);
  }
}

TEST(FramedWriter, RefusesOversizedPacket) {
  auto w = std::make_shared<RecordingWriter>(1 << 20);
  FramedWriter writer(w, kTcpMaxFrameBody);
  auto ok = ZCPacket::new_with_payload(std::vector<uint8_t>(2000 - 16));
  auto big = ZCPacket::new_with_payload(std::vector<uint8_t>(2000 - 15));
  EXPECT_TRUE(writer.start_send(std::move(ok)));
  auto r = writer.start_send(std::move(big));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "exceed max packet size. max: 2000, input: 2001");
  auto tiny = ZCPacket::new_from_buf(BytesMut::copy_from(std::vector<uint8_t>{1, 2}), ZCPacketType::TCP);
  EXPECT_EQ(writer.start_send(std::move(tiny)).error().to_string(), "invalid packet. msg: packet too short");
  ASSERT_TRUE(co_run(writer.flush()));
  EXPECT_EQ(w->wire.size(), 2004u);  // only the packet that fits went out
}

TEST(FramedWriter, ReadyFlushesAtSixtyFourFramesAndCloseShutsDown) {
  auto w = std::make_shared<RecordingWriter>(1 << 20);
  {
    FramedWriter writer(w, kTcpMaxFrameBody);
    co_run([&]() -> asio::awaitable<int> {
      for (int i = 0; i < 64; ++i) EXPECT_TRUE(co_await writer.feed(ZCPacket::new_with_payload({})));
      EXPECT_EQ(w->writes, 0);
      EXPECT_TRUE(co_await writer.ready());
      EXPECT_EQ(w->writes, 1);
      EXPECT_EQ(w->wire.size(), 64u * 20);
      EXPECT_TRUE(co_await writer.close());
      co_return 0;
    }());
    EXPECT_EQ(w->shutdowns, 1);
  }
  EXPECT_EQ(w->shutdowns, 1);  // no second shutdown when dropped after close
  { FramedWriter dropped(w, kTcpMaxFrameBody); }
  EXPECT_EQ(w->shutdowns, 2);
}

TEST(FramedWriter, QueueAdvancePastEndIsFatal) {
  FramedWriter::Queue q;
  q.push(Bytes::copy_from(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_DEATH(q.advance(4), "Out of bounds access");
}

}  // namespace
}  // namespace tessarin::tunnel
