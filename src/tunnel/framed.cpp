#include "tunnel/framed.h"

#include <algorithm>

#include "base/byte_order.h"
#include "base/log.h"

TESSARIN_LOGGER("tessarin::tunnel::framed")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::tunnel {

FramedReader::FramedReader(std::unique_ptr<ByteReadHalf> reader, size_t max_body)
    : reader_(std::move(reader)),
      max_(max_body),
      max_chunk_(std::max(kFramedMaxReadChunk, 2 * max_body)),
      chunk_(kFramedMinReadChunk) {}

asio::awaitable<std::optional<TunnelResult<ZCPacket>>> FramedReader::next() {
  if (error_) {
    logger().warn("FramedReader: next called on a failed reader, error: {}", error_->debug_string());
    co_return std::nullopt;
  }
  for (;;) {
    size_t want = chunk_;
    if (buffer_.size() >= kTcpTunnelHeaderSize) {
      const size_t len = load_u32_le(buffer_.data());
      if (len > max_ || len < kPeerManagerHeaderSize) {
        error_ = TunnelError::invalid_packet(len > max_ ? "body too long" : "body too short");
        co_return tunnel_error(*error_);
      }
      const size_t frame = len + kTcpTunnelHeaderSize;
      if (buffer_.size() >= frame) {
        co_return ZCPacket::new_from_buf(buffer_.split_to(frame), ZCPacketType::TCP);
      }
      want = std::max(want, frame - buffer_.size());
    }
    // Between frames, a stream that went quiet gives back the large storage
    // a burst left it: an idle connection keeps one small chunk.
    if (buffer_.empty() && buffer_.spare_capacity().size() > 4 * want) buffer_ = BytesMut{};
    if (buffer_.spare_capacity().size() < want) buffer_.reserve(want);
    const size_t window = buffer_.spare_capacity().size();
    auto n = co_await reader_->read_some(buffer_.spare_capacity());
    if (!n) co_return tunnel_error(TunnelError::io(n.error()));
    // Peer closed; a partial frame in the buffer is discarded.
    if (*n == 0) co_return std::nullopt;
    buffer_.commit(*n);
    // A busy stream fills its window: read more per call (one allocation
    // shared by the frames cut from it); a quiet one keeps small buffers.
    if (*n == window) {
      chunk_ = std::min(chunk_ * 2, max_chunk_);
    } else if (*n < window / 4) {
      chunk_ = std::max(chunk_ / 2, kFramedMinReadChunk);
    }
  }
}

std::optional<ZCPacket> FramedReader::try_next() {
  if (error_ || buffer_.size() < kTcpTunnelHeaderSize) return std::nullopt;
  const size_t len = load_u32_le(buffer_.data());
  // A bad length is next()'s to report.
  if (len > max_ || len < kPeerManagerHeaderSize || buffer_.size() < len + kTcpTunnelHeaderSize) return std::nullopt;
  return ZCPacket::new_from_buf(buffer_.split_to(len + kTcpTunnelHeaderSize), ZCPacketType::TCP);
}

void FramedWriter::Queue::push(Bytes b) {
  remaining_ += b.size();
  if (!b.empty()) bufs_.push_back(std::move(b));
}

size_t FramedWriter::Queue::chunks(std::span<asio::const_buffer> out) const {
  size_t n = 0;
  for (auto it = bufs_.begin(); it != bufs_.end() && n < out.size(); ++it)
    out[n++] = asio::const_buffer(it->data(), it->size());
  return n;
}

void FramedWriter::Queue::advance(size_t n) {
  if (n > remaining_) fatal("Out of bounds access");
  remaining_ -= n;
  while (n > 0) {
    Bytes& front = bufs_.front();
    if (n >= front.size()) {
      n -= front.size();
      bufs_.pop_front();
    } else {
      front.advance(n);
      n = 0;
    }
  }
}

FramedWriter::FramedWriter(std::shared_ptr<ByteWriteHalf> writer, size_t max_body)
    : writer_(std::move(writer)), max_(max_body) {}

FramedWriter::~FramedWriter() {
  if (open_ && writer_) (void)writer_->shutdown_write();
}

asio::awaitable<TunnelResult<void>> FramedWriter::ready() {
  if (queue_.frames() >= kFramedMaxGather) co_return co_await flush();
  logger().trace("ready to send bufs_cnt={}", queue_.frames());
  co_return TunnelResult<void>{};
}

TunnelResult<void> FramedWriter::start_send(ZCPacket packet) {
  ZCPacket p = std::move(packet).convert_type(ZCPacketType::TCP);
  BytesMut& buf = p.inner();
  if (buf.size() < kTcpTunnelHeaderSize) return tunnel_error(TunnelError::invalid_packet("packet too short"));
  const size_t body = buf.size() - kTcpTunnelHeaderSize;
  if (body > max_) return tunnel_error(TunnelError::ExceedMaxPacketSize{max_, body});
  store_u32_le(buf.data(), uint32_t(body));
  queue_.push(std::move(buf).freeze());
  return {};
}

asio::awaitable<TunnelResult<void>> FramedWriter::flush() {
  std::array<asio::const_buffer, kFramedMaxGather> slices;
  while (queue_.remaining() > 0) {
    size_t cnt = queue_.chunks(slices);
    auto n = co_await writer_->write_some(std::span<const asio::const_buffer>(slices.data(), cnt));
    if (!n) co_return tunnel_error(TunnelError::io(n.error()));
    if (*n == 0)
      co_return tunnel_error(TunnelError::io(std::make_error_code(std::errc::io_error),
                                             "failed to write frame to transport"));
    queue_.advance(*n);
  }
  logger().trace("flushed remaining={}", queue_.remaining());
  co_return TunnelResult<void>{};
}

TunnelResult<ZCPacketSink::TryWrite> FramedWriter::try_write(ZCPacket& packet) {
  // Older bytes go first.
  if (queue_.remaining() > 0) return TryWrite::WouldBlock;
  if (auto r = start_send(std::move(packet)); !r) return tunnel_error(r.error());
  return write_queued();
}

TunnelResult<ZCPacketSink::TryWrite> FramedWriter::try_write_in_run(ZCPacket& packet) {
  if (!in_run_) {
    // Bytes held from before the run go first, through flush().
    if (queue_.remaining() > 0) return TryWrite::WouldBlock;
    in_run_ = true;
  }
  if (auto r = start_send(std::move(packet)); !r) return tunnel_error(r.error());
  if (queue_.frames() < kFramedMaxGather) return TryWrite::Written;
  return write_queued();
}

TunnelResult<ZCPacketSink::TryWrite> FramedWriter::end_run() {
  if (!in_run_) return TryWrite::Written;
  in_run_ = false;
  return write_queued();
}

TunnelResult<ZCPacketSink::TryWrite> FramedWriter::write_queued() {
  std::array<asio::const_buffer, kFramedMaxGather> slices;
  while (queue_.remaining() > 0) {
    const size_t cnt = queue_.chunks(slices);
    auto n = writer_->try_write_some(std::span<const asio::const_buffer>(slices.data(), cnt));
    if (!n && n.error() == std::errc::operation_would_block) return TryWrite::Held;
    if (!n) return tunnel_error(TunnelError::io(n.error()));
    if (*n == 0) return TryWrite::Held;
    queue_.advance(*n);
  }
  return TryWrite::Written;
}

asio::awaitable<TunnelResult<void>> FramedWriter::close() {
  auto r = co_await flush();
  if (!r) co_return r;
  if (auto s = writer_->shutdown_write(); !s) co_return tunnel_error(TunnelError::io(s.error()));
  open_ = false;
  co_return TunnelResult<void>{};
}

}  // namespace tessarin::tunnel
