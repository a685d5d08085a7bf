#include "config/flags.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/escape.h"
#include "config/value_forms.h"

namespace tessarin::config {
namespace {

using F = FlagsInConfig;
using FieldPtr = std::variant<std::string F::*, bool F::*, uint32_t F::*, int32_t F::*, uint64_t F::*>;

struct FlagDef {
  std::string_view key;
  FieldPtr field;
};

// Declaration order of FlagsInConfig.
const std::array<FlagDef, kFlagCount> kFlags = {{
    {"default_protocol", &F::default_protocol},
    {"dev_name", &F::dev_name},
    {"enable_encryption", &F::enable_encryption},
    {"enable_ipv6", &F::enable_ipv6},
    {"mtu", &F::mtu},
    {"latency_first", &F::latency_first},
    {"enable_exit_node", &F::enable_exit_node},
    {"no_tun", &F::no_tun},
    {"use_smoltcp", &F::use_smoltcp},
    {"relay_network_whitelist", &F::relay_network_whitelist},
    {"disable_p2p", &F::disable_p2p},
    {"relay_all_peer_rpc", &F::relay_all_peer_rpc},
    {"disable_udp_hole_punching", &F::disable_udp_hole_punching},
    {"multi_thread", &F::multi_thread},
    {"data_compress_algo", &F::data_compress_algo},
    {"bind_device", &F::bind_device},
    {"enable_kcp_proxy", &F::enable_kcp_proxy},
    {"disable_kcp_input", &F::disable_kcp_input},
    {"disable_relay_kcp", &F::disable_relay_kcp},
    {"proxy_forward_by_system", &F::proxy_forward_by_system},
    {"accept_dns", &F::accept_dns},
    {"private_mode", &F::private_mode},
    {"enable_quic_proxy", &F::enable_quic_proxy},
    {"disable_quic_input", &F::disable_quic_input},
    {"disable_relay_quic", &F::disable_relay_quic},
    {"quic_listen_port", &F::quic_listen_port},
    {"foreign_relay_bps_limit", &F::foreign_relay_bps_limit},
    {"multi_thread_count", &F::multi_thread_count},
    {"enable_relay_foreign_network_kcp", &F::enable_relay_foreign_network_kcp},
    {"enable_relay_foreign_network_quic", &F::enable_relay_foreign_network_quic},
    {"encryption_algorithm", &F::encryption_algorithm},
    {"disable_sym_hole_punching", &F::disable_sym_hole_punching},
    {"tld_dns_zone", &F::tld_dns_zone},
    {"p2p_only", &F::p2p_only},
    {"disable_tcp_hole_punching", &F::disable_tcp_hole_punching},
    {"lazy_p2p", &F::lazy_p2p},
    {"need_p2p", &F::need_p2p},
    {"instance_recv_bps_limit", &F::instance_recv_bps_limit},
    {"disable_upnp", &F::disable_upnp},
    {"disable_relay_data", &F::disable_relay_data},
    {"enable_udp_broadcast_relay", &F::enable_udp_broadcast_relay},
    {"disable_firewall_rules", &F::disable_firewall_rules},
}};

std::string describe(const FlagValue& value) {
  struct V {
    std::string operator()(std::monostate) const { return "unit value"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(uint64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(int64_t n) const { return fmt::format("integer `{}`", n); }
    std::string operator()(double d) const { return fmt::format("floating point `{}`", d); }
    std::string operator()(const std::string& s) const { return "string " + quoted(s, EscapeStyle::ConfigDebug); }
    std::string operator()(const FlagValue::List&) const { return "sequence"; }
    std::string operator()(const FlagValue::Table&) const { return "map"; }
  };
  return std::visit(V{}, value.v);
}

std::unexpected<Error> invalid_type(const FlagValue& value, std::string_view expected) {
  return make_error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

// A whole number in [lo, hi], else the matching refusal.
template <class T>
Result<T> whole_number(const FlagValue& value, std::string_view type_name) {
  if (const auto* u = std::get_if<uint64_t>(&value.v)) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return make_error(fmt::format("invalid value: integer `{}`, expected {}", *u, type_name));
    }
    return static_cast<T>(*u);
  }
  if (const auto* i = std::get_if<int64_t>(&value.v)) {
    if constexpr (std::is_signed_v<T>) {
      if (*i >= std::numeric_limits<T>::min()) return static_cast<T>(*i);
    }
    return make_error(fmt::format("invalid value: integer `{}`, expected {}", *i, type_name));
  }
  return invalid_type(value, type_name);
}

}  // namespace

std::string_view encryption_algorithm_text(EncryptionAlgorithm algo) {
  switch (algo) {
    case EncryptionAlgorithm::Xor: return "xor";
    case EncryptionAlgorithm::AesGcm: return "aes-gcm";
    case EncryptionAlgorithm::Aes256Gcm: return "aes-256-gcm";
  }
  return "aes-gcm";
}

FlagsInConfig gen_default_flags() {
  FlagsInConfig f;
  f.default_protocol = "tcp";
  f.enable_encryption = true;
  f.enable_ipv6 = true;
  f.mtu = 1380;
  f.relay_network_whitelist = "*";
  f.multi_thread = true;
  f.data_compress_algo = static_cast<int32_t>(pb::common::CompressionAlgoPb::None);
  f.bind_device = true;
  f.quic_listen_port = std::numeric_limits<uint32_t>::max();
  f.foreign_relay_bps_limit = std::numeric_limits<uint64_t>::max();
  f.multi_thread_count = 2;
  f.encryption_algorithm = std::string(encryption_algorithm_text(EncryptionAlgorithm::AesGcm));
  f.tld_dns_zone = "qx.net.";
  f.instance_recv_bps_limit = std::numeric_limits<uint64_t>::max();
  f.disable_firewall_rules = false;  // the node admits its adapter's traffic in the host's firewall
  return f;
}

FlagTable flags_to_table(const FlagsInConfig& flags) {
  FlagTable table;
  for (const auto& def : kFlags) {
    FlagValue value;
    std::visit(
        [&](auto ptr) {
          const auto& field = flags.*ptr;
          using T = std::decay_t<decltype(field)>;
          if constexpr (std::is_same_v<T, int32_t>) {
            if (field >= 0) value.v = static_cast<uint64_t>(field);
            else value.v = static_cast<int64_t>(field);
          } else if constexpr (std::is_same_v<T, uint32_t>) {
            value.v = static_cast<uint64_t>(field);
          } else {
            value.v = field;
          }
        },
        def.field);
    table.emplace(std::string(def.key), std::move(value));
  }
  return table;
}

std::optional<size_t> deserialize_flags_field(std::string_view key) {
  for (size_t i = 0; i < kFlags.size(); ++i) {
    if (kFlags[i].key == key) return i;
  }
  return std::nullopt;
}

std::string_view flag_key(size_t index) { return kFlags.at(index).key; }

Result<FlagsInConfig> flags_from_table(const FlagTable& table) {
  FlagsInConfig flags;
  std::array<bool, kFlagCount> seen{};
  for (const auto& entry : table) {
    // Named references, not a structured binding: clang 14 cannot capture one.
    const auto& key = entry.first;
    const auto& value = entry.second;
    auto index = deserialize_flags_field(key);
    if (!index) continue;
    Result<void> r = std::visit(
        [&](auto ptr) -> Result<void> {
          auto& field = flags.*ptr;
          using T = std::decay_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::string>) {
            const auto* s = std::get_if<std::string>(&value.v);
            if (!s) return invalid_type(value, "a string");
            field = *s;
          } else if constexpr (std::is_same_v<T, bool>) {
            const auto* b = std::get_if<bool>(&value.v);
            if (!b) return invalid_type(value, "a boolean");
            field = *b;
          } else {
            constexpr std::string_view name = std::is_same_v<T, int32_t>    ? "i32"
                                              : std::is_same_v<T, uint32_t> ? "u32"
                                                                            : "u64";
            auto n = whole_number<T>(value, name);
            if (!n) return std::unexpected(n.error());
            field = *n;
          }
          return {};
        },
        kFlags[*index].field);
    if (!r) return std::unexpected(std::move(r.error()).context(fmt::format("invalid flag `{}`", key)));
    seen[*index] = true;
  }
  for (size_t i = 0; i < kFlagCount; ++i) {
    if (!seen[i]) return make_error(fmt::format("missing field `{}`", kFlags[i].key));
  }
  return flags;
}

Result<void> check_flags_mtu(const FlagsInConfig& flags) {
  const uint32_t min = kMinAdapterMtu + (flags.enable_encryption ? kEncryptionOverhead : 0);
  if (flags.mtu < min) return make_error(fmt::format("mtu {} is below the minimum of {}", flags.mtu, min));
  return {};
}

Result<void> check_flags_threads(const FlagsInConfig& flags) {
  if (flags.multi_thread_count > kMaxMultiThreadCount) {
    return make_error(fmt::format("multi_thread_count {} is above the maximum of {}", flags.multi_thread_count,
                                  kMaxMultiThreadCount));
  }
  return {};
}

size_t runtime_workers(bool multi_thread, uint32_t multi_thread_count) {
  if (!multi_thread) return 1;
  return multi_thread_count >= 3 ? multi_thread_count : 2;
}

}  // namespace tessarin::config
