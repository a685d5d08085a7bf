#include "impair.h"

#include <utility>

namespace tessarin::tools {

LinkImpair::LinkImpair(const ImpairParams& params) : params_(params), rng_(params.seed) {
  if (params_.jitter > params_.delay) params_.jitter = params_.delay;
}

bool LinkImpair::offer(int port, std::vector<uint8_t> bytes, Time now) {
  ++counts_.offered;
  // Both draws happen for every frame, so one frame's fate does not shift
  // the draws of the frames after it.
  const bool lost = rng_() % 1'000'000 < params_.loss_ppm;
  const auto span = uint64_t(params_.jitter.count()) * 2 + 1;
  const auto delay = params_.delay - params_.jitter + std::chrono::microseconds(rng_() % span);
  if (lost) {
    ++counts_.lost;
    return false;
  }
  if (held_.size() >= params_.max_held) {
    ++counts_.overflow;
    return false;
  }
  held_.push(Held{now + delay, next_order_++, Frame{port, std::move(bytes)}});
  return true;
}

std::vector<LinkImpair::Frame> LinkImpair::release(Time now) {
  std::vector<Frame> out;
  while (!held_.empty() && held_.top().due <= now) {
    // top() is const; the frame is moved out just before the pop drops it.
    out.push_back(std::move(const_cast<Held&>(held_.top()).frame));
    held_.pop();
  }
  counts_.released += out.size();
  return out;
}

std::optional<LinkImpair::Time> LinkImpair::next_due() const {
  if (held_.empty()) return std::nullopt;
  return held_.top().due;
}

}  // namespace tessarin::tools
