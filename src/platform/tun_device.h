// The layer-3 virtual adapter device: one IP packet per read or write, no
// packet-information header in front of it.
//
// Thread-safety: one reader per read queue and one writer per write queue
// may use a device at the same time.
// Lifetime: dropping the device closes it; a kernel adapter that is not
// persistent goes away with it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace tessarin::platform {

struct TunDeviceConfig {
  std::string name;  // the adapter's name; empty lets the kernel choose
  // TCP segmentation and checksum offload: the kernel hands over super-packets
  // of up to 64 KB in one read, which the device cuts into packets.
  bool offload = true;
  // With offloads, queues the kernel spreads flows over (IFF_MULTI_QUEUE),
  // each read by its own reader. Fewer when the kernel refuses more.
  size_t queues = 1;
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // The name the adapter got (the configured one, or the kernel's choice).
  virtual const std::string& name() const = 0;
  // Reads one packet into `window`; 0 bytes is end of stream (the device was
  // shut down or the adapter removed). A packet longer than the window is cut.
  virtual boost::asio::awaitable<Result<size_t>> read_packet(std::span<uint8_t> window) = 0;
  // Writes one IP packet.
  virtual boost::asio::awaitable<Result<void>> write_packet(std::span<const uint8_t> packet) = 0;
  // Writes packets in order; a device with offloads joins runs of TCP
  // segments into fewer writes. A packet the device refuses does not stop
  // the rest; the first failure is returned at the end.
  virtual boost::asio::awaitable<Result<void>> write_packets(std::span<const std::span<const uint8_t>> packets) {
    Result<void> first;
    for (const auto& p : packets) {
      if (auto r = co_await write_packet(p); !r && first) first = std::move(r);
    }
    co_return first;
  }
  // Ends pending and later reads with end of stream.
  virtual void shutdown() = 0;

  // With offloads, a reader may take whole frames instead: the 10-byte
  // virtio-net header and the packet, a super-packet left uncut.
  virtual bool reads_frames() const { return false; }
  // One frame into `window` (only where reads_frames()); 0 is end of stream.
  virtual boost::asio::awaitable<Result<size_t>> read_frame(std::span<uint8_t> window) {
    co_return co_await read_packet(window);
  }
  // Queues that frame readers share out, one reader each; read_frame is
  // queue 0.
  virtual size_t read_queues() const { return 1; }
  virtual boost::asio::awaitable<Result<size_t>> read_queue_frame(size_t queue, std::span<uint8_t> window) {
    if (queue != 0) co_return make_error("adapter without that queue");
    co_return co_await read_frame(window);
  }
  // Writes one frame: `hdr` the 10-byte header, then the packet. Only where
  // reads_frames().
  virtual boost::asio::awaitable<Result<void>> write_frame(std::span<const uint8_t> /*hdr*/,
                                                           std::span<const uint8_t> /*packet*/) {
    co_return make_error("adapter without offloads");
  }

  // Writes that never wait, for a caller that must not be held up: each
  // takes what the device takes at once and leaves the rest. A device whose
  // writes_without_wait() is false takes nothing this way.
  virtual bool writes_without_wait() const { return false; }
  struct TryWritten {
    size_t taken = 0;  // leading packets the device took (or refused: see error)
    Result<void> error;  // the first refusal
  };
  // As write_packets (runs joined alike), up to the first packet that would wait.
  virtual TryWritten try_write_packets(std::span<const std::span<const uint8_t>> /*packets*/) { return {}; }
  // As write_frame; false when the device has no room now.
  virtual Result<bool> try_write_frame(std::span<const uint8_t> /*hdr*/, std::span<const uint8_t> /*packet*/) {
    return false;
  }

  // Queues that writers share out, one writer each, writing side by side;
  // the writes above go through queue 0. The kernel sends a flow out of the
  // queue its last packet was written to, so a writer that keeps each flow
  // on one queue spreads the flows over the readers too.
  virtual size_t write_queues() const { return 1; }
  // The writes above, through queue `queue`.
  virtual boost::asio::awaitable<Result<void>> write_packets_to(size_t queue,
                                                                std::span<const std::span<const uint8_t>> packets) {
    if (queue != 0) co_return make_error("adapter without that queue");
    co_return co_await write_packets(packets);
  }
  virtual boost::asio::awaitable<Result<void>> write_frame_to(size_t queue, std::span<const uint8_t> hdr,
                                                              std::span<const uint8_t> packet) {
    if (queue != 0) co_return make_error("adapter without that queue");
    co_return co_await write_frame(hdr, packet);
  }
  virtual TryWritten try_write_packets_to(size_t queue, std::span<const std::span<const uint8_t>> packets) {
    if (queue != 0) return {.taken = 0, .error = make_error("adapter without that queue")};
    return try_write_packets(packets);
  }
  virtual Result<bool> try_write_frame_to(size_t queue, std::span<const uint8_t> hdr,
                                          std::span<const uint8_t> packet) {
    if (queue != 0) return make_error("adapter without that queue");
    return try_write_frame(hdr, packet);
  }
};

// Opens the adapter of that name, creating it when it does not exist, and
// starts its packet session on `ex`.
Result<std::unique_ptr<TunDevice>> open_tun_device(boost::asio::any_io_executor ex, const TunDeviceConfig& config);

// Checks that the adapter driver is the one expected; returns a description
// of what was verified.
Result<std::string> verify_driver_signature();

}  // namespace tessarin::platform
