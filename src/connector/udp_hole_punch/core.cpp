#include "connector/udp_hole_punch/core.h"

#include <algorithm>
#include <random>

#include <boost/endian/conversion.hpp>

#include "base/random.h"
#include "tunnel/udp_header.h"

namespace tessarin::connector::punch {

namespace {
constexpr uint16_t kPayload = kPunchPacketSize - tunnel::UDPTunnelHeader::kSize;
constexpr int kCopies = 3;
}  // namespace

PunchPacket make_punch_packet(uint32_t tid) {
  PunchPacket p{};
  tunnel::UDPTunnelHeader h{.conn_id = tid, .msg_type = static_cast<uint8_t>(tunnel::UdpPacketType::HolePunch),
                            .padding = 0, .len = kPayload};
  h.write(p);
  auto& rng = thread_rng();
  for (size_t i = tunnel::UDPTunnelHeader::kSize; i < p.size(); i += 8) {
    const uint64_t v = rng();
    for (size_t j = 0; j < 8 && i + j < p.size(); ++j) p[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
  return p;
}

std::optional<uint32_t> read_punch_tid(std::span<const uint8_t> d) {
  if (d.size() != kPunchPacketSize) return std::nullopt;
  auto h = tunnel::UDPTunnelHeader::read(d);
  if (!h || h->msg_type != static_cast<uint8_t>(tunnel::UdpPacketType::HolePunch) || h->len != kPayload)
    return std::nullopt;
  return h->conn_id;
}

// ---- CatchLoop

CatchLoop::CatchLoop(CatchPlan plan, TimePoint now)
    : plan_(std::move(plan)), start_(now), next_(now), caught_(plan_.sockets, false) {}

std::vector<PunchSend> CatchLoop::poll(TimePoint now) {
  std::vector<PunchSend> out;
  if (now < next_ || expired(now)) return out;
  for (size_t s = 0; s < caught_.size(); ++s) {
    if (caught_[s]) continue;
    for (int c = 0; c < plan_.copies; ++c) out.push_back({s, plan_.target});
  }
  while (next_ <= now) next_ += plan_.interval;
  return out;
}

std::optional<Caught> CatchLoop::on_datagram(size_t socket, std::span<const uint8_t> d, const Endpoint& from) {
  if (socket >= caught_.size() || caught_[socket]) return std::nullopt;
  const auto tid = read_punch_tid(d);
  if (!tid || *tid != plan_.tid) {
    ++ignored_;
    return std::nullopt;
  }
  caught_[socket] = true;
  return Caught{socket, from};
}

std::vector<PunchSend> CatchLoop::answer(size_t socket) const {
  std::vector<PunchSend> out;
  if (socket < caught_.size())
    for (int c = 0; c < plan_.copies; ++c) out.push_back({socket, plan_.target});
  return out;
}

void CatchLoop::release(size_t socket) {
  if (socket < caught_.size()) caught_[socket] = false;
}

void CatchLoop::remote_done(TimePoint now) {
  if (!remote_done_) remote_done_ = now;
}

bool CatchLoop::expired(TimePoint now) const {
  if (remote_done_ && now - *remote_done_ >= plan_.grace) return true;
  return plan_.limit && now - start_ >= *plan_.limit;
}

TimePoint CatchLoop::next_deadline() const {
  TimePoint d = next_;
  if (remote_done_) d = std::min(d, *remote_done_ + plan_.grace);
  if (plan_.limit) d = std::min(d, start_ + *plan_.limit);
  return d;
}

// ---- SendSchedule

SendSchedule SendSchedule::cone(const ConePlan& p, TimePoint now) {
  SendSchedule s;
  s.kind_ = Kind::Cone;
  s.dest_ = p.dest;
  s.per_batch_ = p.per_batch;
  s.steps_ = p.batches;
  s.step_gap_ = p.interval;
  s.next_ = now;
  s.done_ = p.batches == 0 || p.per_batch == 0;
  return s;
}

SendSchedule SendSchedule::easy_sym(const EasySymPlan& p, TimePoint now) {
  auto ports = std::make_shared<std::vector<uint16_t>>();
  ports->reserve(p.ports.size());
  for (uint32_t port = p.ports.first; port <= p.ports.last; ++port) ports->push_back(static_cast<uint16_t>(port));
  SendSchedule s;
  s.kind_ = Kind::Ports;
  s.ips_ = p.ips;
  s.ports_ = std::move(ports);
  s.steps_ = static_cast<uint32_t>(p.ports.size());
  s.passes_ = 2;
  s.step_gap_ = std::chrono::milliseconds(1);
  s.next_ = now;
  s.done_ = p.ips.empty();
  return s;
}

SendSchedule SendSchedule::hard_sym(const HardSymPlan& p, std::shared_ptr<const std::vector<uint16_t>> ports,
                                    TimePoint now) {
  SendSchedule s;
  s.kind_ = Kind::Ports;
  s.ips_ = p.ips;
  const size_t n = std::max<size_t>(p.ips.size(), 1);
  s.steps_ = static_cast<uint32_t>((p.max_pairs + n - 1) / n);
  s.passes_ = 2;
  s.step_gap_ = std::chrono::milliseconds(1);
  s.start_index_ = ports->empty() ? 0 : p.start_index % ports->size();
  s.end_index_ = s.start_index_;
  s.ports_ = std::move(ports);
  s.next_ = now;
  s.done_ = p.ips.empty() || s.ports_->empty();
  return s;
}

std::vector<Endpoint> SendSchedule::poll(TimePoint now) {
  std::vector<Endpoint> out;
  while (!done_ && next_ <= now) {
    if (kind_ == Kind::Cone) {
      for (uint32_t i = 0; i < per_batch_; ++i) out.push_back(dest_);
    } else {
      const size_t idx = (start_index_ + step_) % ports_->size();
      for (const auto& ip : ips_)
        for (int c = 0; c < kCopies; ++c) out.emplace_back(ip, (*ports_)[idx]);
      end_index_ = (idx + 1) % ports_->size();
    }
    next_ += step_gap_;
    if (++step_ == steps_) {
      step_ = 0;
      if (++pass_ == passes_) done_ = true;
    }
  }
  return out;
}

std::shared_ptr<const std::vector<uint16_t>> shuffled_ports(uint64_t seed) {
  auto v = std::make_shared<std::vector<uint16_t>>(65535);
  for (size_t i = 0; i < v->size(); ++i) (*v)[i] = static_cast<uint16_t>(i + 1);
  std::mt19937_64 rng(seed);
  std::shuffle(v->begin(), v->end(), rng);
  return v;
}

}  // namespace tessarin::connector::punch
