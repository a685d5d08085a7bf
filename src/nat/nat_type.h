// What one STUN Binding exchange reports, what a NAT-type detection collects,
// and the classification of a detection into a NatType. Pure values.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pb/common.pb.h"

namespace tessarin::nat {

using Endpoint = boost::asio::ip::udp::endpoint;
using NatType = pb::common::NatType;

// The result of one Binding exchange over UDP or TCP.
struct BindRequestResponse {
  Endpoint local_addr;
  Endpoint stun_server_addr;
  Endpoint recv_from_addr;
  std::optional<Endpoint> mapped_socket_addr;
  std::optional<Endpoint> changed_socket_addr;
  bool change_ip = false;
  bool change_port = false;
  bool real_ip_changed = false;
  bool real_port_changed = false;
  uint32_t latency_us = 0;
  bool operator==(const BindRequestResponse&) const = default;
};

enum class StunTransport : uint8_t { Udp = 0, Tcp = 1 };

struct StunNatTypeDetectResult {
  StunTransport transport = StunTransport::Udp;
  Endpoint source_addr;
  std::vector<BindRequestResponse> stun_resps;
  std::optional<BindRequestResponse> extra_bind_test;

  std::vector<Endpoint> distinct_server_addrs() const;
  // Sorted, IPv4 before IPv6, each once.
  std::vector<boost::asio::ip::address> public_ips() const;
  uint16_t min_mapped_port() const;  // 0 without any mapped address
  uint16_t max_mapped_port() const;  // 65535 without any mapped address
  NatType nat_type() const;
};

// What one detection probes: server texts and addresses taken per text.
struct NatDetector {
  std::vector<std::string> servers;
  uint32_t addrs_per_server = 1;
};

// The first two texts, plus one of the others drawn at random.
NatDetector pick_detect_servers(const std::vector<std::string>& servers, std::mt19937_64& rng);

std::string debug_text(const BindRequestResponse& r);
std::string debug_text(const StunNatTypeDetectResult& r);

}  // namespace tessarin::nat
