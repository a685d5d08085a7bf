#include "gateway/admission.h"

namespace tessarin::gateway {

std::string_view to_string(Refusal r) {
  switch (r) {
    case Refusal::ForbiddenAddress: return "forbidden_address";
    case Refusal::NotProxied: return "not_proxied";
    case Refusal::OwnAddress: return "own_address";
    case Refusal::ServicePort: return "service_port";
  }
  return "unknown";
}

bool is_forbidden_address(ip::address_v4 a) {
  const uint32_t v = a.to_uint();
  return (v >> 24) == 0 || a.is_loopback() || a.is_multicast() || v == 0xFFFFFFFFu ||
         (v & 0xFFFF0000u) == 0xA9FE0000u  // 169.254.0.0/16
         || (v >> 28) == 0xF;              // 240.0.0.0/4, reserved
}

std::optional<Refusal> check_admission(const AdmissionRequest& req, const AdmissionHost& host,
                                       const OwnPortAllowList& allow) {
  if (is_forbidden_address(req.dst)) return Refusal::ForbiddenAddress;
  if (req.proxied && req.proxied->prefix_length() < 31) {
    const uint32_t hostmask = 0xFFFFFFFFu >> req.proxied->prefix_length();
    if ((req.dst.to_uint() & hostmask) == hostmask) return Refusal::ForbiddenAddress;
  }
  if (!req.proxied && !req.exit_route && !req.own_address) return Refusal::NotProxied;
  if (!req.port || req.transport == Transport::Icmp) return std::nullopt;
  if (!host.is_own_virtual(req.dst) && !host.is_host_address(req.dst)) return std::nullopt;
  const bool udp = req.transport == Transport::Udp;
  if (host.is_service_port(*req.port, udp)) return Refusal::ServicePort;
  const auto& ports = udp ? allow.udp : allow.tcp;
  if (!ports.contains(*req.port)) return Refusal::OwnAddress;
  return std::nullopt;
}

}  // namespace tessarin::gateway
