// An ordered, reliable byte stream over one KCP connection, to be copied to
// and from a TCP socket: read, write, flush and shutdown (of the sending
// half). It owns the stream ends of the connection's two chunk channels and
// carries the connection data that the opening side's SYN brought.
//
// Thread-safety: one owner drives it; a read and a write may be pending at
// the same time (reads touch only the receiving end, writes the sending
// end).
// Lifetime: independent of the endpoint once created; when the connection
// goes, reads see the end and writes fail.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "kcp_endpoint/channel_ends.h"
#include "kcp_endpoint/connection.h"
#include "kcp_endpoint/packet_def.h"
#include "tunnel/packet/bytes.h"

namespace tessarin::kcp_endpoint {

class KcpEndpoint;

// A read at the end of the stream, or a write after the sending half ended:
// broken pipe, "stream closed".
struct KcpStreamError {
  std::error_code code = std::make_error_code(std::errc::broken_pipe);
  std::string text() const { return "stream closed"; }
  bool operator==(const KcpStreamError&) const = default;
};

class KcpStream {
 public:
  // The stream of an established connection of `ep`; nothing when the
  // connection table has no such id (or its stream was already made).
  static std::optional<KcpStream> create(KcpEndpoint& ep, const ConnId& id);

  KcpStream(KcpStream&&) noexcept = default;
  KcpStream& operator=(KcpStream&&) noexcept = default;

  // At least one byte once some are there, gathering what is already
  // waiting; never waits after having copied something.
  asio::awaitable<Result<size_t, KcpStreamError>> read(std::span<uint8_t> buf);
  // Queues all of `data` as one chunk, waiting while 128 chunks are queued.
  asio::awaitable<Result<size_t, KcpStreamError>> write(std::span<const uint8_t> data);
  // Written chunks are already on their way: completes at once.
  Result<void, KcpStreamError> flush() { return {}; }
  // Ends the sending half; reading goes on. The peer sees the end once all
  // written bytes were acknowledged.
  void shutdown() { sender_.reset(); }

  const tunnel::Bytes& conn_data() const { return conn_data_; }
  const ConnId& conn_id() const { return conn_id_; }

 private:
  KcpStream(ChannelSender<Chunk> tx, ChannelReceiver<Chunk> rx, tunnel::Bytes conn_data, ConnId id)
      : sender_(std::move(tx)), recv_(std::move(rx)), conn_data_(std::move(conn_data)), conn_id_(id) {}

  std::optional<ChannelSender<Chunk>> sender_;
  ChannelReceiver<Chunk> recv_;
  tunnel::Bytes conn_data_;
  std::optional<Chunk> partial_recv_buf_;  // never empty when present
  ConnId conn_id_;
};

// "KcpStream { conn_id: ConnId { conv: 3, src_session_id: 7, dst_session_id: 9 } }"
std::string to_string(const KcpStream& s);

}  // namespace tessarin::kcp_endpoint
