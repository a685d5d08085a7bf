// Length-prefixed framing over a byte stream (TCP connection, QUIC stream):
// each frame is a 4-byte little-endian length, the peer header and the
// payload, which is exactly a TCP-layout ZCPacket.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include <boost/asio/buffer.hpp>

#include "tunnel/packet/bytes.h"
#include "tunnel/tunnel.h"

namespace tessarin::tunnel {

// The two halves of a byte stream that framing needs. Implementations wrap a
// socket or a QUIC stream; both halves may share the underlying connection.
class ByteReadHalf {
 public:
  virtual ~ByteReadHalf() = default;
  // Bytes read into `buf`; 0 means the peer closed.
  virtual asio::awaitable<Result<size_t, std::error_code>> read_some(std::span<uint8_t> buf) = 0;
};

class ByteWriteHalf {
 public:
  virtual ~ByteWriteHalf() = default;
  // One gathered write; bytes written.
  virtual asio::awaitable<Result<size_t, std::error_code>> write_some(
      std::span<const asio::const_buffer> bufs) = 0;
  // Shuts the write direction.
  virtual Result<void, std::error_code> shutdown_write() = 0;
  // A write that never waits: bytes written, or operation_would_block when
  // the transport has no room now. Only where writes_without_wait().
  virtual bool writes_without_wait() const { return false; }
  virtual Result<size_t, std::error_code> try_write_some(std::span<const asio::const_buffer> /*bufs*/) {
    return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  }
};

// Largest frame body of the TCP tunnel (peer header + payload).
inline constexpr size_t kTcpMaxFrameBody = 2000;
// Largest body of a frame that carries a whole super-packet (a 64 KB IP
// packet, its offload header, cipher tag and nonce, compression slack). A
// TCP tunnel reads such frames; the connection sends them only to a peer
// that announced it takes them.
inline constexpr size_t kTcpMaxSuperFrameBody = 68 * 1024;
inline constexpr size_t kFramedMaxGather = 64;
// The most a reader reserves for one read.
inline constexpr size_t kFramedMaxReadChunk = 64 * 1024;
// What a quiet stream reads into: a relay holds one per idle connection.
inline constexpr size_t kFramedMinReadChunk = 4 * 1024;

// Cuts received bytes into TCP-layout packets that share the receive buffer.
class FramedReader : public ZCPacketStream {
 public:
  FramedReader(std::unique_ptr<ByteReadHalf> reader, size_t max_body);
  asio::awaitable<std::optional<TunnelResult<ZCPacket>>> next() override;
  // A whole frame the last read already brought.
  std::optional<ZCPacket> try_next() override;
  // The storage the reader keeps for its reads (exposed for tests).
  size_t held_bytes() const { return buffer_.storage_capacity(); }

 private:
  std::optional<TunnelError> error_;
  std::unique_ptr<ByteReadHalf> reader_;
  BytesMut buffer_;
  size_t max_;
  size_t max_chunk_;
  size_t chunk_;  // bytes reserved when the buffer runs short
};

// Queues frames and writes up to 64 of them with one gathered write.
class FramedWriter : public ZCPacketSink {
 public:
  // Frames whose body exceeds `max_body` are refused, so the peer never sees
  // a frame its reader must reject.
  FramedWriter(std::shared_ptr<ByteWriteHalf> writer, size_t max_body);
  ~FramedWriter() override;

  asio::awaitable<TunnelResult<void>> ready() override;
  TunnelResult<void> start_send(ZCPacket packet) override;
  asio::awaitable<TunnelResult<void>> flush() override;
  asio::awaitable<TunnelResult<void>> close() override;
  bool writes_without_wait() const override { return writer_->writes_without_wait(); }
  // With nothing queued, writes the frame at once; what the transport does
  // not take now stays queued for flush() (Held).
  TunnelResult<TryWrite> try_write(ZCPacket& packet) override;
  // In a run the frames gather into one gathered write of up to 64, the
  // rest at end_run: a run of small packets costs a system call per 64,
  // not one each.
  TunnelResult<TryWrite> try_write_in_run(ZCPacket& packet) override;
  TunnelResult<TryWrite> end_run() override;

  // The queue as one chain of bytes (exposed for tests).
  class Queue {
   public:
    void push(Bytes b);
    size_t remaining() const { return remaining_; }
    size_t frames() const { return bufs_.size(); }
    // Fills `out` with slices from the front; returns how many.
    size_t chunks(std::span<asio::const_buffer> out) const;
    // Drops `n` written bytes from the front; more than remaining() is fatal.
    void advance(size_t n);

   private:
    std::deque<Bytes> bufs_;
    size_t remaining_ = 0;
  };

 private:
  Queue queue_;
  std::shared_ptr<ByteWriteHalf> writer_;
  // Writes what is queued without waiting: Written when all of it went,
  // Held when the transport took less.
  TunnelResult<TryWrite> write_queued();

  size_t max_;
  bool open_ = true;
  bool in_run_ = false;
};

}  // namespace tessarin::tunnel
