#include "nic/adapter_outbox.h"

#include <algorithm>
#include <array>

#include "base/ip_packet.h"

namespace tessarin::nic {
namespace asio = boost::asio;
using tunnel::ZCPacket;

namespace {

// Packets spread at a time: a hub batch at most.
constexpr size_t kSpreadChunk = 64;

// Orders `run` by lane, keeping each lane's packets in their order. An
// insertion sort: runs are short, and mostly of one flow.
void group_by_lane(std::span<ZCPacket> run, std::span<uint8_t> lane) {
  for (size_t i = 1; i < run.size(); ++i) {
    if (lane[i] >= lane[i - 1]) continue;
    ZCPacket p = std::move(run[i]);
    const uint8_t l = lane[i];
    size_t j = i;
    for (; j > 0 && lane[j - 1] > l; --j) {
      run[j] = std::move(run[j - 1]);
      lane[j] = lane[j - 1];
    }
    run[j] = std::move(p);
    lane[j] = l;
  }
}

}  // namespace

AdapterOutbox::AdapterOutbox(size_t capacity, size_t lanes) {
  for (size_t i = 0; i < std::clamp<size_t>(lanes, 1, 255); ++i) lanes_.push_back(std::make_unique<Lane>(capacity));
}

void AdapterOutbox::queue_locked(Lane& lane, std::span<ZCPacket> run, Delivered& d) {
  for (size_t i = 0; i < run.size(); ++i) {
    if (auto r = lane.channel().try_send(std::move(run[i])); !r) {
      // The rest goes too: a later packet must not pass one dropped here
      // only because the writer made room in between.
      (r.error().code == async::Errc::full ? d.full : d.closed) += run.size() - i;
      return;
    }
    lane.add_pending_locked(1);
    ++d.queued;
  }
}

void AdapterOutbox::deliver_lane(Lane& lane, std::span<ZCPacket> run, bool direct, Delivered& d) {
  auto lock = lane.lock();
  size_t written = 0;
  if (auto writer = direct ? lane.claim_direct_locked() : nullptr) {
    lock.unlock();
    written = std::min(writer->try_write(run), run.size());
    lock.lock();
    lane.end_direct_locked();
  }
  d.written += written;
  // Under the same lock: no direct write can pass what is left.
  queue_locked(lane, run.subspan(written), d);
}

void AdapterOutbox::spread(std::span<ZCPacket> run, size_t lanes, Delivered& d) {
  std::array<uint8_t, kSpreadChunk> lane;
  for (size_t i = 0; i < run.size(); ++i) lane[i] = uint8_t(flow_hash(run[i].payload()) % lanes);
  const uint8_t mine = lane[0];
  group_by_lane(run, std::span(lane).first(run.size()));
  for (size_t at = 0; at < run.size();) {
    size_t end = at + 1;
    while (end < run.size() && lane[end] == lane[at]) ++end;
    deliver_lane(*lanes_[lane[at]], run.subspan(at, end - at), lane[at] == mine, d);
    at = end;
  }
}

Delivered AdapterOutbox::deliver(std::span<ZCPacket> run) {
  Delivered d;
  const size_t lanes = spread_.load(std::memory_order_acquire);
  if (lanes == 1) {
    if (!run.empty()) deliver_lane(*lanes_.front(), run, true, d);
    return d;
  }
  for (size_t at = 0; at < run.size(); at += kSpreadChunk) {
    spread(run.subspan(at, std::min(kSpreadChunk, run.size() - at)), lanes, d);
  }
  return d;
}

asio::awaitable<bool> AdapterOutbox::next_batch(std::vector<ZCPacket>& batch, size_t max, size_t lane) {
  auto& q = *lanes_.at(lane);
  auto first = co_await q.next();
  if (!first) co_return false;
  batch.push_back(std::move(*first));
  while (batch.size() < std::max<size_t>(max, 1)) {
    auto more = q.channel().try_recv();
    if (!more) break;
    batch.push_back(std::move(*more));
  }
  co_return true;
}

void AdapterOutbox::done(size_t n, size_t lane) { lanes_.at(lane)->release(n); }

asio::awaitable<std::optional<ZCPacket>> AdapterOutbox::recv() {
  auto& q = *lanes_.front();
  auto r = co_await q.channel().recv();
  if (!r) co_return std::nullopt;
  q.forget(1);
  co_return std::move(*r);
}

void AdapterOutbox::attach(std::shared_ptr<AdapterDirectWriter> w, size_t lane) {
  if (lane >= lanes_.size()) return;
  lanes_[lane]->attach(std::move(w));
  size_t now = spread_.load();
  while (now < lane + 1 && !spread_.compare_exchange_weak(now, lane + 1)) {
  }
}

void AdapterOutbox::detach(const AdapterDirectWriter* w, size_t lane) {
  if (lane < lanes_.size()) lanes_[lane]->detach(w);
}

void AdapterOutbox::close() {
  for (auto& q : lanes_) q->close();
}

}  // namespace tessarin::nic
