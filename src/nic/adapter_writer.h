// Writes the packets for the host to the adapter: runs of plain packets as
// one batch (the device joins a TCP flow's segments into one write), a whole
// super-packet from a peer alone, checked first and cut here for an adapter
// without offloads. The adapter's writer task waits for room; a direct write
// from the outbox never waits and leaves what the device did not take.
//
// Thread-safety: one caller at a time (the outbox hands each of its lanes to
// one writer at a time); that caller may be on any thread. Writers of other
// queues of the device may run at the same time.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nic/adapter_outbox.h"
#include "platform/tun_device.h"
#include "platform/tun_offload.h"

namespace tessarin::nic {

class AdapterWriter final : public AdapterDirectWriter {
 public:
  // Writes through the device's queue `queue`.
  explicit AdapterWriter(std::shared_ptr<platform::TunDevice> dev, size_t queue = 0)
      : dev_(std::move(dev)), queue_(queue) {}

  // Whether try_write can write at all.
  bool writes_without_wait() const { return dev_->writes_without_wait(); }
  // Writes every packet of `batch`, waiting for room.
  boost::asio::awaitable<void> write(std::span<tunnel::ZCPacket> batch);
  size_t try_write(std::span<tunnel::ZCPacket> run) override;

 private:
  boost::asio::awaitable<void> write_run();
  boost::asio::awaitable<void> write_super(const tunnel::ZCPacket& p);
  // False: the device has no room now (or must be waited on between pieces).
  bool try_write_super(const tunnel::ZCPacket& p);

  const std::shared_ptr<platform::TunDevice> dev_;
  const size_t queue_;
  // Kept across calls, so a steady flow allocates nothing here.
  std::vector<std::span<const uint8_t>> payloads_;
  std::vector<size_t> owners_;  // try_write: the packet of each payload
  platform::TunSegments cut_;
  std::vector<std::span<const uint8_t>> pieces_;
};

}  // namespace tessarin::nic
