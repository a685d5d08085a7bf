#include "nic/adapter_outbox.h"

#include <algorithm>

namespace tessarin::nic {
namespace asio = boost::asio;
using tunnel::ZCPacket;

AdapterOutbox::AdapterOutbox(size_t capacity) : ch_(capacity) {}

void AdapterOutbox::queue_locked(std::span<ZCPacket> run, Delivered& d) {
  for (size_t i = 0; i < run.size(); ++i) {
    if (auto r = ch_.try_send(std::move(run[i])); !r) {
      // The rest goes too: a later packet must not pass one dropped here
      // only because the writer made room in between.
      (r.error().code == async::Errc::full ? d.full : d.closed) += run.size() - i;
      return;
    }
    ++pending_;
    ++d.queued;
  }
}

Delivered AdapterOutbox::deliver(std::span<ZCPacket> run) {
  Delivered d;
  if (run.empty()) return d;
  std::shared_ptr<AdapterDirectWriter> writer;
  {
    std::lock_guard lock(mu_);
    if (!direct_ || closed_ || pending_ > 0 || writing_) {
      queue_locked(run, d);
      return d;
    }
    writing_ = true;
    writer = direct_;
  }
  d.written = std::min(writer->try_write(run), run.size());
  std::lock_guard lock(mu_);
  writing_ = false;
  if (task_waits_) {
    task_waits_ = false;
    direct_done_.notify_one();
  }
  // Under the same lock: no direct write can pass what is left.
  queue_locked(run.subspan(d.written), d);
  return d;
}

asio::awaitable<void> AdapterOutbox::take_adapter() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!writing_) {
        writing_ = true;
        co_return;
      }
      task_waits_ = true;
    }
    co_await direct_done_.notified();
  }
}

asio::awaitable<bool> AdapterOutbox::next_batch(std::vector<ZCPacket>& batch, size_t max) {
  auto first = co_await ch_.recv();
  if (!first) co_return false;
  batch.push_back(std::move(*first));
  try {
    co_await take_adapter();
  } catch (...) {
    // Cancelled while a direct write ran: the packet is lost, not pending.
    std::lock_guard lock(mu_);
    pending_ -= std::min<size_t>(1, pending_);
    throw;
  }
  while (batch.size() < std::max<size_t>(max, 1)) {
    auto more = ch_.try_recv();
    if (!more) break;
    batch.push_back(std::move(*more));
  }
  co_return true;
}

void AdapterOutbox::done(size_t n) {
  std::lock_guard lock(mu_);
  pending_ -= std::min(n, pending_);
  writing_ = false;
}

asio::awaitable<std::optional<ZCPacket>> AdapterOutbox::recv() {
  auto r = co_await ch_.recv();
  if (!r) co_return std::nullopt;
  {
    std::lock_guard lock(mu_);
    pending_ -= std::min<size_t>(1, pending_);
  }
  co_return std::move(*r);
}

void AdapterOutbox::attach(std::shared_ptr<AdapterDirectWriter> w) {
  std::lock_guard lock(mu_);
  if (!closed_) direct_ = std::move(w);
}

void AdapterOutbox::detach(const AdapterDirectWriter* w) {
  std::lock_guard lock(mu_);
  if (direct_.get() == w) direct_.reset();
}

void AdapterOutbox::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  direct_.reset();
  ch_.close();
}

}  // namespace tessarin::nic
