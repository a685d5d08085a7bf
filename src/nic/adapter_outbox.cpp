#include "nic/adapter_outbox.h"

#include <algorithm>

namespace tessarin::nic {
namespace asio = boost::asio;
using tunnel::ZCPacket;

AdapterOutbox::AdapterOutbox(size_t capacity) : q_(capacity) {}

void AdapterOutbox::queue_locked(std::span<ZCPacket> run, Delivered& d) {
  for (size_t i = 0; i < run.size(); ++i) {
    if (auto r = q_.channel().try_send(std::move(run[i])); !r) {
      // The rest goes too: a later packet must not pass one dropped here
      // only because the writer made room in between.
      (r.error().code == async::Errc::full ? d.full : d.closed) += run.size() - i;
      return;
    }
    q_.add_pending_locked(1);
    ++d.queued;
  }
}

Delivered AdapterOutbox::deliver(std::span<ZCPacket> run) {
  Delivered d;
  if (run.empty()) return d;
  auto lock = q_.lock();
  if (auto writer = q_.claim_direct_locked()) {
    lock.unlock();
    d.written = std::min(writer->try_write(run), run.size());
    lock.lock();
    q_.end_direct_locked();
  }
  // Under the same lock: no direct write can pass what is left.
  queue_locked(run.subspan(d.written), d);
  return d;
}

asio::awaitable<bool> AdapterOutbox::next_batch(std::vector<ZCPacket>& batch, size_t max) {
  auto first = co_await q_.next();
  if (!first) co_return false;
  batch.push_back(std::move(*first));
  while (batch.size() < std::max<size_t>(max, 1)) {
    auto more = q_.channel().try_recv();
    if (!more) break;
    batch.push_back(std::move(*more));
  }
  co_return true;
}

void AdapterOutbox::done(size_t n) { q_.release(n); }

asio::awaitable<std::optional<ZCPacket>> AdapterOutbox::recv() {
  auto r = co_await q_.channel().recv();
  if (!r) co_return std::nullopt;
  q_.forget(1);
  co_return std::move(*r);
}

void AdapterOutbox::attach(std::shared_ptr<AdapterDirectWriter> w) { q_.attach(std::move(w)); }

void AdapterOutbox::detach(const AdapterDirectWriter* w) { q_.detach(w); }

void AdapterOutbox::close() { q_.close(); }

}  // namespace tessarin::nic
