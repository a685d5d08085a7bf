// The header that opens a QUIC proxy stream: what the source side writes
// reads back; the length is bounded before any message byte is read; a
// stream that ends early or stays silent fails with the header's texts.
#include "gateway/quic_stream_header.h"

#include <deque>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/notifier.h"
#include "proto/codec.h"
#include "proto/convert.h"
#include "support/co_run.h"

namespace tessarin::gateway {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;

// Hands out the given chunks, then the end of the stream (or, with
// `silent`, waits for ever).
class ScriptedReader final : public tunnel::ByteReadHalf {
 public:
  ScriptedReader(std::deque<std::vector<uint8_t>> chunks, bool silent) : chunks_(std::move(chunks)), silent_(silent) {}
  asio::awaitable<Result<size_t, std::error_code>> read_some(std::span<uint8_t> buf) override {
    if (chunks_.empty()) {
      if (silent_) co_await never_.notified();
      co_return size_t{0};
    }
    auto& c = chunks_.front();
    const size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(c.begin(), c.begin() + long(n));
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }
  size_t unread() const {
    size_t n = 0;
    for (const auto& c : chunks_) n += c.size();
    return n;
  }

 private:
  std::deque<std::vector<uint8_t>> chunks_;
  bool silent_;
  async::Notifier never_;
};

std::vector<uint8_t> with_len(size_t len, std::vector<uint8_t> body) {
  body.insert(body.begin(), {uint8_t(len >> 8), uint8_t(len)});
  return body;
}

Result<StreamHeader> read(std::deque<std::vector<uint8_t>> chunks, size_t* unread = nullptr) {
  asio::io_context io;
  async::FakeClock clock;
  ScriptedReader r(std::move(chunks), false);
  auto out = test::poll_until_done(io, read_stream_header(r, clock));
  if (unread) *unread = r.unread();
  if (out) return std::move(*out);
  return make_error("stuck");
}

TEST(QuicStreamHeader, WhatTheSourceWritesReadsBack) {
  const tcp::endpoint src(make_address("10.0.0.1"), 50000), dst(make_address("10.1.1.5"), 80);
  const auto bytes = encode_stream_header(src, dst);
  ASSERT_GT(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0);  // two addresses are always shorter than 256 bytes
  EXPECT_EQ(bytes[1], bytes.size() - 2);
  // Cut into single bytes: the reader puts them together.
  std::deque<std::vector<uint8_t>> chunks;
  for (uint8_t b : bytes) chunks.push_back({b});
  auto h = read(std::move(chunks));
  ASSERT_TRUE(h) << h.error().full_text();
  ASSERT_TRUE(h->data.src && h->data.dst);
  EXPECT_EQ(proto::socket_addr_from_pb(*h->data.src).port(), 50000);
  EXPECT_EQ(proto::socket_addr_from_pb(*h->data.dst).address().to_string(), "10.1.1.5");
  EXPECT_EQ(h->message_len, bytes.size() - 2);
}

TEST(QuicStreamHeader, MalformedAndShortHeadersFailWithTheirTexts) {
  pb::peer_rpc::KcpConnData only_dst;
  only_dst.dst = proto::socket_addr_to_pb({make_address("10.1.1.5"), 80});
  const auto dst_bytes = proto::encode_to_vec(only_dst);
  struct Case {
    const char* name;
    std::deque<std::vector<uint8_t>> chunks;
    const char* error;  // null: decodes
  };
  const Case cases[] = {
      {"one byte then the end", {{0}}, "failed to read header length: early eof"},
      {"513 is too long", {with_len(513, std::vector<uint8_t>(513, 0))}, "stream header too long"},
      {"512 is accepted (zeros are not a message)", {with_len(512, std::vector<uint8_t>(512, 0))},
       "failed to decode quic stream header"},
      {"garbage message", {with_len(3, {0xff, 0xff, 0xff})}, "failed to decode quic stream header"},
      {"message shorter than its length, then the end", {with_len(dst_bytes.size() + 10, dst_bytes)}, nullptr},
      {"empty message", {with_len(0, {})}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = read(c.chunks);
    if (!c.error) {
      EXPECT_TRUE(h) << h.error().full_text();
      continue;
    }
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(), c.error);
  }
}

TEST(QuicStreamHeader, TooLongIsRefusedBeforeAnyMessageByteIsRead) {
  size_t unread = 0;
  auto h = read({with_len(513, {}), std::vector<uint8_t>(513, 7)}, &unread);
  ASSERT_FALSE(h);
  EXPECT_EQ(unread, 513u);
}

TEST(QuicStreamHeader, SilentStreamsTimeOutOnEachRead) {
  struct Case {
    std::deque<std::vector<uint8_t>> chunks;
    const char* error;
  };
  const Case cases[] = {
      {{}, "timeout reading header length"},
      {{with_len(10, {1})}, "timeout reading header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    asio::io_context io;
    async::FakeClock clock;
    ScriptedReader r(c.chunks, true);
    std::optional<Result<StreamHeader>> out;
    asio::co_spawn(io, read_stream_header(r, clock), [&](std::exception_ptr e, Result<StreamHeader> v) {
      if (!e) out = std::move(v);
    });
    test::drain(io);
    EXPECT_FALSE(out);
    clock.advance(kStreamHeaderTimeout);
    test::drain(io);
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().text(), c.error);
  }
}

}  // namespace
}  // namespace tessarin::gateway
