#include "connector/udp_hole_punch/common.h"

#include <fmt/format.h>

namespace tessarin::connector::punch {

UdpNatType udp_nat_type_from(int32_t t) {
  switch (t) {
    case 1: return {NatClass::Open, t, false};
    case 2: case 3: case 4: case 5: return {NatClass::Cone, t, false};
    case 6: case 7: return {NatClass::HardSymmetric, t, false};
    case 8: return {NatClass::EasySymmetric, t, true};
    case 9: return {NatClass::EasySymmetric, t, false};
    default: return {NatClass::Unknown, 0, false};
  }
}

std::string to_string(const UdpNatType& t) {
  switch (t.cls) {
    case NatClass::Unknown: return "Unknown";
    case NatClass::Open: return fmt::format("Open({})", t.nat_type);
    case NatClass::Cone: return fmt::format("Cone({})", t.nat_type);
    case NatClass::EasySymmetric: return fmt::format("EasySymmetric({}, {})", t.nat_type, t.incremental);
    case NatClass::HardSymmetric: return fmt::format("HardSymmetric({})", t.nat_type);
  }
  return "Unknown";
}

const char* to_string(UdpPunchMethod m) {
  switch (m) {
    case UdpPunchMethod::None: return "None";
    case UdpPunchMethod::ConeToCone: return "ConeToCone";
    case UdpPunchMethod::SymToCone: return "SymToCone";
    case UdpPunchMethod::BothEasySym: return "BothEasySym";
  }
  return "None";
}

UdpPunchMethod choose_punch_method(const UdpNatType& x, const UdpNatType& y, bool disable_sym) {
  using enum NatClass;
  const bool y_cone_like = y.cls == Unknown || y.cls == Open || y.cls == Cone;
  if (disable_sym && x.symmetric()) return y_cone_like ? UdpPunchMethod::ConeToCone : UdpPunchMethod::None;
  if (y.cls == Unknown) return x.symmetric() ? UdpPunchMethod::SymToCone : UdpPunchMethod::ConeToCone;
  if (x.cls == Unknown) return y.symmetric() ? UdpPunchMethod::None : UdpPunchMethod::ConeToCone;
  if (x.cls == Open || y.cls == Open) return UdpPunchMethod::None;
  if (x.cls == Cone) return y.cls == Cone ? UdpPunchMethod::ConeToCone : UdpPunchMethod::None;
  if (x.cls == EasySymmetric) {
    if (y.cls == HardSymmetric) return UdpPunchMethod::None;
    return y.cls == EasySymmetric ? UdpPunchMethod::BothEasySym : UdpPunchMethod::SymToCone;
  }
  return y.cls == Cone ? UdpPunchMethod::SymToCone : UdpPunchMethod::None;
}

std::chrono::milliseconds BackOff::next() {
  const auto w = waits_[idx_];
  if (idx_ + 1 < waits_.size()) ++idx_;
  return w;
}

namespace {
std::vector<std::chrono::milliseconds> ms(std::initializer_list<int> v) {
  std::vector<std::chrono::milliseconds> out;
  for (int x : v) out.emplace_back(x);
  return out;
}
}  // namespace

BackOff cone_backoff() { return BackOff(ms({1000, 1000, 2000, 4000, 4000, 8000, 8000, 16000})); }
BackOff sym_backoff() { return BackOff(ms({1000, 1000, 2000, 4000, 4000, 8000, 8000, 16000, 64000})); }
BackOff tcp_backoff() { return BackOff(ms({1000, 1000, 4000, 8000})); }

bool p2p_permitted(const std::optional<pb::common::PeerFeatureFlag>& f, bool allow_public_server, const P2pFlags& mine) {
  if (!f) return !mine.disable_p2p;
  if (!allow_public_server && f->is_public_server) return false;
  if (mine.disable_p2p && !f->need_p2p) return false;
  return mine.need_p2p || !f->disable_p2p;
}

bool p2p_wanted_now(const std::optional<pb::common::PeerFeatureFlag>& f, bool allow_public_server, const P2pFlags& mine) {
  const bool p = p2p_permitted(f, allow_public_server, mine);
  if (mine.lazy_p2p && p) return f && f->need_p2p;
  return p;
}

std::string to_string(const PunchTaskInfo& k) {
  return fmt::format("PunchTaskInfo {{ dst_peer_id: {}, dst_nat_type: {}, my_nat_type: {} }}", k.dst_peer_id,
                     to_string(k.dst_nat_type), to_string(k.my_nat_type));
}

std::string to_string(const TcpPunchTaskInfo& k) {
  return fmt::format("TcpPunchTaskInfo {{ dst_peer_id: {} }}", k.dst_peer_id);
}

bool tcp_nat_cannot_punch(int32_t t) { return t <= 0 || t > 9 || t == 6 || t == 8 || t == 9; }

}  // namespace tessarin::connector::punch
