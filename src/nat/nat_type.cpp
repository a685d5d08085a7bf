#include "nat/nat_type.h"

#include <algorithm>

#include <fmt/format.h>

namespace tessarin::nat {
namespace {

std::vector<Endpoint> mapped(const StunNatTypeDetectResult& r) {
  std::vector<Endpoint> out;
  for (const auto& resp : r.stun_resps) {
    if (resp.mapped_socket_addr) out.push_back(*resp.mapped_socket_addr);
  }
  return out;
}

bool mapping_unique(const std::vector<Endpoint>& m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [&](const Endpoint& e) { return e == m.front(); });
}

bool some_mapping_equals(const std::vector<Endpoint>& m, const Endpoint& source) {
  return std::find(m.begin(), m.end(), source) != m.end();
}

bool some_port_equals(const std::vector<Endpoint>& m, uint16_t port) {
  return std::any_of(m.begin(), m.end(), [&](const Endpoint& e) { return e.port() == port; });
}

size_t distinct_senders(const StunNatTypeDetectResult& r) {
  std::vector<Endpoint> seen;
  for (const auto& resp : r.stun_resps) {
    if (std::find(seen.begin(), seen.end(), resp.recv_from_addr) == seen.end()) seen.push_back(resp.recv_from_addr);
  }
  return seen.size();
}

template <class F>
bool any_resp(const StunNatTypeDetectResult& r, F f) {
  return std::any_of(r.stun_resps.begin(), r.stun_resps.end(), f);
}

std::string endpoint_text(const Endpoint& e) {
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}

std::string opt_text(const std::optional<Endpoint>& e) {
  return e ? "Some(" + endpoint_text(*e) + ")" : "None";
}

}  // namespace

std::vector<Endpoint> StunNatTypeDetectResult::distinct_server_addrs() const {
  std::vector<Endpoint> out;
  for (const auto& resp : stun_resps) {
    if (std::find(out.begin(), out.end(), resp.stun_server_addr) == out.end()) out.push_back(resp.stun_server_addr);
  }
  return out;
}

std::vector<boost::asio::ip::address> StunNatTypeDetectResult::public_ips() const {
  std::vector<boost::asio::ip::address> out;
  for (const auto& m : mapped(*this)) out.push_back(m.address());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.is_v4() != b.is_v4()) return a.is_v4();
    return a.is_v4() ? a.to_v4().to_bytes() < b.to_v4().to_bytes() : a.to_v6().to_bytes() < b.to_v6().to_bytes();
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

uint16_t StunNatTypeDetectResult::min_mapped_port() const {
  auto m = mapped(*this);
  uint16_t port = m.empty() ? 0 : 65535;
  for (const auto& e : m) port = std::min(port, e.port());
  return port;
}

uint16_t StunNatTypeDetectResult::max_mapped_port() const {
  auto m = mapped(*this);
  uint16_t port = m.empty() ? 65535 : 0;
  for (const auto& e : m) port = std::max(port, e.port());
  return port;
}

NatType StunNatTypeDetectResult::nat_type() const {
  const auto m = mapped(*this);
  const bool unique = mapping_unique(m);
  if (transport == StunTransport::Tcp) {
    if (some_mapping_equals(m, source_addr)) return NatType::OpenInternet;
    if (distinct_senders(*this) < 2) return NatType::Unknown;
    if (unique && some_port_equals(m, source_addr.port())) return NatType::NoPat;
    if (unique) return NatType::FullCone;
    return NatType::Symmetric;
  }
  if (distinct_senders(*this) < 2) return NatType::Unknown;
  const bool ip_changed = any_resp(*this, [](const auto& r) { return r.real_ip_changed; });
  const bool port_changed = any_resp(*this, [](const auto& r) { return r.real_port_changed; });
  if (unique && ip_changed) {
    if (some_mapping_equals(m, source_addr)) return NatType::OpenInternet;
    if (some_port_equals(m, source_addr.port())) return NatType::NoPat;
    return NatType::FullCone;
  }
  if (unique && port_changed) return NatType::Restricted;
  if (unique) return NatType::PortRestricted;
  if (public_ips().size() != 1) return NatType::Symmetric;
  if (m.size() < 2) return NatType::Symmetric;
  const uint16_t lo = min_mapped_port(), hi = max_mapped_port();
  if (static_cast<uint16_t>(hi - lo) > 15) return NatType::Symmetric;
  if (!extra_bind_test || !extra_bind_test->mapped_socket_addr) return NatType::Symmetric;
  const int e = extra_bind_test->mapped_socket_addr->port();
  if (e > hi && e - hi <= 99) return NatType::SymmetricEasyInc;
  if (e < lo && lo - e <= 99) return NatType::SymmetricEasyDec;
  return NatType::Symmetric;
}

NatDetector pick_detect_servers(const std::vector<std::string>& servers, std::mt19937_64& rng) {
  NatDetector d;
  for (size_t i = 0; i < servers.size() && i < 2; ++i) d.servers.push_back(servers[i]);
  if (servers.size() > 2) {
    std::uniform_int_distribution<size_t> pick(2, servers.size() - 1);
    d.servers.push_back(servers[pick(rng)]);
  }
  d.addrs_per_server = 1;
  return d;
}

std::string debug_text(const BindRequestResponse& r) {
  return fmt::format(
      "BindRequestResponse {{ local_addr: {}, stun_server_addr: {}, recv_from_addr: {}, mapped_socket_addr: {}, "
      "changed_socket_addr: {}, change_ip: {}, change_port: {}, real_ip_changed: {}, real_port_changed: {}, "
      "latency_us: {} }}",
      endpoint_text(r.local_addr), endpoint_text(r.stun_server_addr), endpoint_text(r.recv_from_addr),
      opt_text(r.mapped_socket_addr), opt_text(r.changed_socket_addr), r.change_ip, r.change_port,
      r.real_ip_changed, r.real_port_changed, r.latency_us);
}

std::string debug_text(const StunNatTypeDetectResult& r) {
  std::string resps;
  for (const auto& s : r.stun_resps) resps += (resps.empty() ? "" : ", ") + debug_text(s);
  return fmt::format("StunNatTypeDetectResult {{ transport: {}, source_addr: {}, stun_resps: [{}], extra_bind_test: {} }}",
                     r.transport == StunTransport::Udp ? "Udp" : "Tcp", endpoint_text(r.source_addr), resps,
                     r.extra_bind_test ? "Some(" + debug_text(*r.extra_bind_test) + ")" : "None");
}

}  // namespace tessarin::nat
