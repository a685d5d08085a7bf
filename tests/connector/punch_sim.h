// A simulated internet for the punch cores: hosts behind NATs of every kind
// the punch methods deal with, datagrams delivered at once, time driven by
// the test. Port choices come from a seeded generator, so a run is the same
// every time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include <boost/asio/ip/udp.hpp>

namespace tessarin::connector::punch::testing {

using Endpoint = boost::asio::ip::udp::endpoint;

enum class NatKind { Open, FullCone, Restricted, PortRestricted, EasySymInc, EasySymDec, HardSym };

inline const char* to_string(NatKind k) {
  switch (k) {
    case NatKind::Open: return "Open";
    case NatKind::FullCone: return "FullCone";
    case NatKind::Restricted: return "Restricted";
    case NatKind::PortRestricted: return "PortRestricted";
    case NatKind::EasySymInc: return "EasySymInc";
    case NatKind::EasySymDec: return "EasySymDec";
    case NatKind::HardSym: return "HardSym";
  }
  return "?";
}

// The detected type a host behind this NAT reports.
inline int32_t detected_type(NatKind k) {
  switch (k) {
    case NatKind::Open: return 1;
    case NatKind::FullCone: return 3;
    case NatKind::Restricted: return 4;
    case NatKind::PortRestricted: return 5;
    case NatKind::EasySymInc: return 8;
    case NatKind::EasySymDec: return 9;
    case NatKind::HardSym: return 6;
  }
  return 0;
}

// One host's sockets (numbered by the test) behind one NAT.
class SimNat {
 public:
  SimNat(NatKind kind, boost::asio::ip::address_v4 ip, uint64_t seed)
      : kind_(kind), ip_(ip), rng_(seed), next_(kind == NatKind::EasySymDec ? 40000 : 30000) {}

  // The public source of a datagram from `sock` to `dst`; opens the mapping.
  Endpoint out(int sock, const Endpoint& dst) {
    uint16_t port = 0;
    if (kind_ == NatKind::Open) {
      port = static_cast<uint16_t>(20000 + sock);
    } else if (symmetric()) {
      auto key = std::pair(sock, dst);
      auto it = sym_.find(key);
      if (it == sym_.end()) it = sym_.emplace(key, fresh_port()).first;
      port = it->second;
    } else {
      auto it = cone_.find(sock);
      if (it == cone_.end()) it = cone_.emplace(sock, fresh_port()).first;
      port = it->second;
    }
    owner_[port] = sock;
    contacted_.insert({port, dst});
    contacted_ip_.insert({port, dst.address()});
    return {ip_, port};
  }

  // The socket a datagram from `from` to public port `port` reaches, if the
  // NAT lets it in.
  std::optional<int> in(uint16_t port, const Endpoint& from) const {
    auto it = owner_.find(port);
    if (it == owner_.end()) return std::nullopt;
    switch (kind_) {
      case NatKind::Open:
      case NatKind::FullCone: return it->second;
      case NatKind::Restricted:
        if (!contacted_ip_.contains({port, from.address()})) return std::nullopt;
        return it->second;
      default:
        if (!contacted_.contains({port, from})) return std::nullopt;
        return it->second;
    }
  }

  boost::asio::ip::address_v4 ip() const { return ip_; }
  NatKind kind() const { return kind_; }

 private:
  bool symmetric() const {
    return kind_ == NatKind::EasySymInc || kind_ == NatKind::EasySymDec || kind_ == NatKind::HardSym;
  }
  uint16_t fresh_port() {
    if (kind_ == NatKind::HardSym) {
      for (;;) {
        const auto p = static_cast<uint16_t>(std::uniform_int_distribution<int>(1024, 65535)(rng_));
        if (!owner_.contains(p)) return p;
      }
    }
    const uint16_t p = next_;
    next_ = static_cast<uint16_t>(kind_ == NatKind::EasySymDec ? next_ - 1 : next_ + 1);
    return p;
  }

  NatKind kind_;
  boost::asio::ip::address_v4 ip_;
  std::mt19937_64 rng_;
  uint16_t next_;
  std::map<std::pair<int, Endpoint>, uint16_t> sym_;
  std::map<int, uint16_t> cone_;
  std::map<uint16_t, int> owner_;
  std::set<std::pair<uint16_t, Endpoint>> contacted_;
  std::set<std::pair<uint16_t, boost::asio::ip::address>> contacted_ip_;
};

}  // namespace tessarin::connector::punch::testing
