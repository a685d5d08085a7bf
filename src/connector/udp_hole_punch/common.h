// What every UDP punching method shares: the NAT class a punch is planned
// from, the method a pair of classes calls for, the retry schedule of a punch
// task, the rule that decides whether a direct path is wanted at all, and the
// key of a punch task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pb/common.pb.h"

namespace tessarin::connector::punch {

enum class NatClass : uint8_t { Unknown, Open, Cone, EasySymmetric, HardSymmetric };

// The class with the detected type it came from; `incremental` only means
// something for EasySymmetric (ports step upwards).
struct UdpNatType {
  NatClass cls = NatClass::Unknown;
  int32_t nat_type = 0;
  bool incremental = false;

  bool symmetric() const { return cls == NatClass::EasySymmetric || cls == NatClass::HardSymmetric; }
  bool operator==(const UdpNatType&) const = default;
};

// A value outside the known detection results reads as Unknown.
UdpNatType udp_nat_type_from(int32_t nat_type);
std::string to_string(const UdpNatType& t);

enum class UdpPunchMethod : uint8_t { None, ConeToCone, SymToCone, BothEasySym };
const char* to_string(UdpPunchMethod m);

// Which method this node starts towards a peer. The symmetric side always
// initiates towards a cone peer; an open node initiates nothing.
UdpPunchMethod choose_punch_method(const UdpNatType& mine, const UdpNatType& peer, bool disable_sym_hole_punching);

// Waits between attempts of one punch task: each attempt takes the next
// entry, the last repeats for ever; an attempt that failed with an error
// steps back so the wait does not grow.
class BackOff {
 public:
  explicit BackOff(std::vector<std::chrono::milliseconds> waits) : waits_(std::move(waits)) {}
  std::chrono::milliseconds next();
  void rollback() {
    if (idx_ > 0) --idx_;
  }

 private:
  std::vector<std::chrono::milliseconds> waits_;
  size_t idx_ = 0;
};

BackOff cone_backoff();
BackOff sym_backoff();
BackOff tcp_backoff();

struct P2pFlags {
  bool disable_p2p = false;
  bool lazy_p2p = false;
  bool need_p2p = false;
};

// Whether a direct path to a peer with these feature flags may be opened at
// all; punching never aims at public servers.
bool p2p_permitted(const std::optional<pb::common::PeerFeatureFlag>& peer, bool allow_public_server,
                   const P2pFlags& mine);
// Whether it is wanted without any traffic asking for it.
bool p2p_wanted_now(const std::optional<pb::common::PeerFeatureFlag>& peer, bool allow_public_server,
                    const P2pFlags& mine);

// The UDP runner's key: a change of either class is a new task.
struct PunchTaskInfo {
  uint32_t dst_peer_id = 0;
  UdpNatType dst_nat_type;
  UdpNatType my_nat_type;
  bool operator==(const PunchTaskInfo&) const = default;
};
std::string to_string(const PunchTaskInfo& k);

struct TcpPunchTaskInfo {
  uint32_t dst_peer_id = 0;
  bool operator==(const TcpPunchTaskInfo&) const = default;
};
std::string to_string(const TcpPunchTaskInfo& k);

// TCP types that cannot take part in a simultaneous open from this side.
bool tcp_nat_cannot_punch(int32_t nat_type);

}  // namespace tessarin::connector::punch
