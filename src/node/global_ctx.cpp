#include "node/global_ctx.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/asio/ip/udp.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "config/secret_hash.h"
#include "config/stun_defaults.h"
#include "node/drop_stats.h"
#include "tunnel/pending_gate.h"
#include "tunnel/udp_tunnel.h"

TESSARIN_LOGGER("tessarin::common::global_ctx")

namespace tessarin::node {

namespace ip = boost::asio::ip;
using config::FlagsInConfig;
using pb::common::PeerFeatureFlag;

// ---------------------------------------------------------------- helpers

namespace {

// "*" any run (also none), "?" exactly one character; exact otherwise.
bool glob_match(const std::u32string& pat, const std::u32string& name) {
  size_t p = 0, n = 0, star = std::u32string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == U'?' || pat[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == U'*') {
      star = p++;
      mark = n;
    } else if (star != std::u32string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == U'*') ++p;
  return p == pat.size();
}

template <size_t N>
bool prefix_equal(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned bits) {
  for (size_t i = 0; i < N && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

Guarded<std::set<uint16_t>>& protected_ports() {
  static Guarded<std::set<uint16_t>> ports;
  return ports;
}

}  // namespace

void add_protected_tcp_port(uint16_t port) {
  protected_ports().with([&](std::set<uint16_t>& ports) { ports.insert(port); });
}

bool is_protected_tcp_port(uint16_t port) {
  return protected_ports().with([&](const std::set<uint16_t>& ports) { return ports.contains(port); });
}

Result<std::shared_ptr<GlobalCtx>> lock_global_ctx(const std::weak_ptr<GlobalCtx>& weak) {
  if (auto ctx = weak.lock()) return ctx;
  return make_error(std::string(kGlobalCtxGoneText));
}

// ---------------------------------------------------------------- construction

namespace {

void load_credentials(CredentialManager& manager) {
  const auto& path = manager.credential_file();
  if (!path) return;
  std::error_code ec;
  const auto status = std::filesystem::status(*path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return;  // nothing saved yet
  std::string text;
  bool read_ok = !ec && !std::filesystem::is_directory(status);
  if (read_ok) {
    std::ifstream in(*path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    read_ok = in.is_open() && !in.bad();
    text = std::move(buf).str();
  }
  if (!read_ok) {
    // The file is there but we cannot see what it holds: keep it intact.
    logger().warn("failed to read credentials file {}", path->string());
    manager.mark_file_unusable("it could not be read");
    return;
  }
  if (auto r = manager.load_table(text); !r) {
    logger().warn("failed to parse credentials file e={}", r.error());
    manager.mark_file_unusable("it could not be parsed");
    return;
  }
  logger().info("loaded credentials from {}", path->string());
}

}  // namespace

std::shared_ptr<GlobalCtx> GlobalCtx::create(const boost::asio::any_io_executor& ex, config::TomlConfigLoader config,
                                             Services services) {
  return std::make_shared<GlobalCtx>(Private{}, ex, std::move(config), std::move(services));
}

std::shared_ptr<GlobalCtx> GlobalCtx::create(const boost::asio::any_io_executor& ex, config::TomlConfigLoader config) {
  return create(ex, std::move(config), Services{});
}

GlobalCtx::GlobalCtx(Private, const boost::asio::any_io_executor& ex, config::TomlConfigLoader config,
                     Services services)
    : ex_(ex), clock_(services.clock ? services.clock : async::system_clock()) {
  id_ = config.get_id();
  network_ = config.get_network_identity();
  net_ns_ = config.get_netns();
  Attached attached;
  attached.hostname = config.get_hostname();

  // The first receiver goes at once: nobody listens until someone subscribes.
  event_bus_ = event_bus_channel().first;

  auto stun =
      services.make_stun_collector ? services.make_stun_collector() : std::make_shared<IdleStunInfoCollector>();
  stun->set_stun_servers(config.get_stun_servers().value_or(config::default_stun_servers_v4()));
  stun->set_stun_servers_v6(config.get_stun_servers_v6().value_or(config::default_stun_servers_v6()));
  attached.stun_info_collector = stun;

  auto flags = std::make_shared<const FlagsInConfig>(config.get_flags());

  auto credential_file = config.get_credential_file();
  credential_manager_ = services.make_credential_manager
                            ? services.make_credential_manager(credential_file)
                            : std::make_shared<JsonCredentialManager>(credential_file);
  load_credentials(*credential_manager_);

  inst_name_ = config.get_inst_name();
  config_ = std::make_unique<config::TomlConfigLoader>(std::move(config));

  auto source = services.local_addr_source ? services.local_addr_source : system_local_addr_source();
  attached.ip_collector = std::make_shared<IpCollector>(net_ns_, std::move(stun), std::move(source), clock_);
  attached_.with([&](Attached& a) { a = std::move(attached); });

  flags_.store(flags);

  token_bucket_manager_ = std::make_shared<TokenBucketManager>(clock_);
  token_bucket_manager_->start(ex_);
  stats_manager_ = std::make_shared<StatsManager>(clock_);
  stats_manager_->start(ex_);
  udp_drops_ = std::make_shared<tunnel::UdpListenerDrops>();
  const DropFamily by_network{.labels = {{"network_name", get_network_identity().network_name}}};
  report_drops(*udp_drops_, stats_manager_.get(), by_network, tunnel::metric_name);
  pending_drops_ = drop_sink<tunnel::PendingDrops>(stats_manager_.get(), by_network, tunnel::metric_name);

  acl_filter_ = services.make_acl_filter ? services.make_acl_filter(ex_) : std::make_shared<OpenAclFilter>();

  features_.with([&](FeatureBits& f) { f.effective = effective_flags(f.base, *flags); });
}

GlobalCtx::~GlobalCtx() { stop(); }

void GlobalCtx::stop() {
  if (acl_filter_) acl_filter_->stop();
  if (stats_manager_) stats_manager_->stop();
  if (token_bucket_manager_) token_bucket_manager_->stop();
  if (auto ipc = get_ip_collector()) ipc->stop();
}

// ---------------------------------------------------------------- configuration

Result<void> GlobalCtx::set_flags(FlagsInConfig flags) {
  if (auto r = config_->set_flags(flags); !r) return r;
  features_.with([&](FeatureBits& f) { f.effective = effective_flags(f.base, flags); });
  flags_.store(std::make_shared<const FlagsInConfig>(std::move(flags)));
  return {};
}

bool GlobalCtx::use_latency_first() const {
  auto f = flags_.load();
  return f->latency_first && !f->p2p_only;
}

std::string GlobalCtx::get_hostname() const {
  return attached_.with([](const Attached& a) { return a.hostname; });
}

void GlobalCtx::set_hostname(std::string name) {
  attached_.with([&](Attached& a) { a.hostname = name; });
  config_->set_hostname(std::move(name));
}

// ---------------------------------------------------------------- addresses

// The configuration is read outside our lock: it takes its own.
// A setter writes the configuration before it invalidates, so a lookup that
// sees the new version also fetches the new value.
std::optional<Ipv4Inet> GlobalCtx::get_ipv4() const {
  auto lookup = addresses_.with([](const Addresses& a) { return a.ipv4.lookup(); });
  if (lookup.value) return lookup.value;
  auto v = config_->get_ipv4();
  addresses_.with([&](Addresses& a) { a.ipv4.store(lookup.version, v); });
  return v;
}

void GlobalCtx::set_ipv4(std::optional<Ipv4Inet> addr) {
  config_->set_ipv4(std::move(addr));
  addresses_.with([](Addresses& a) { a.ipv4.invalidate(); });
}

std::optional<Ipv6Inet> GlobalCtx::get_ipv6() const {
  auto lookup = addresses_.with([](const Addresses& a) { return a.ipv6.lookup(); });
  if (lookup.value) return lookup.value;
  auto v = config_->get_ipv6();
  addresses_.with([&](Addresses& a) { a.ipv6.store(lookup.version, v); });
  return v;
}

void GlobalCtx::set_ipv6(std::optional<Ipv6Inet> addr) {
  config_->set_ipv6(std::move(addr));
  addresses_.with([](Addresses& a) { a.ipv6.invalidate(); });
}

bool GlobalCtx::is_ip_in_virtual_network(const ip::address& addr) const {
  if (addr.is_v4()) {
    auto net = get_ipv4();
    return net && prefix_equal(addr.to_v4().to_bytes(), net->address().to_bytes(), net->prefix_length());
  }
  auto net = get_ipv6();
  return net && prefix_equal(addr.to_v6().to_bytes(), net->address().to_bytes(), net->prefix_length());
}

bool GlobalCtx::is_local_virtual_ip(const ip::address& addr) const {
  if (addr.is_v4()) {
    auto net = get_ipv4();
    return net && net->address() == addr.to_v4();
  }
  return is_local_virtual_ipv6(addr.to_v6());
}

bool GlobalCtx::is_local_virtual_ipv6(const ip::address_v6& addr) const {
  if (auto net = get_ipv6(); net && net->address() == addr) return true;
  return addresses_.with(
      [&](const Addresses& a) { return a.public_ipv6_addr && a.public_ipv6_addr->address() == addr; });
}

bool GlobalCtx::is_own_ipv6(const ip::address_v6& addr) const {
  if (is_local_virtual_ipv6(addr)) return true;
  return addresses_.with([&](const Addresses& a) { return a.public_ipv6_routes.contains(addr); });
}

std::optional<Ipv6Inet> GlobalCtx::get_public_ipv6_addr() const {
  return addresses_.with([](const Addresses& a) { return a.public_ipv6_addr; });
}

void GlobalCtx::set_public_ipv6_addr(std::optional<Ipv6Inet> addr) {
  addresses_.with([&](Addresses& a) { a.public_ipv6_addr = std::move(addr); });
}

std::set<ip::address_v6> GlobalCtx::get_public_ipv6_routes() const {
  return addresses_.with([](const Addresses& a) { return a.public_ipv6_routes; });
}

void GlobalCtx::set_public_ipv6_routes(std::set<ip::address_v6> routes) {
  // The old set goes with `routes`, outside the lock.
  addresses_.with([&](Addresses& a) { a.public_ipv6_routes.swap(routes); });
}

std::optional<Ipv6Inet> GlobalCtx::get_ipv6_public_addr_prefix() const {
  return addresses_.with([](const Addresses& a) { return a.ipv6_public_addr_prefix; });
}

bool GlobalCtx::set_ipv6_public_addr_prefix(std::optional<Ipv6Inet> prefix) {
  return addresses_.with([&](Addresses& a) {
    if (a.ipv6_public_addr_prefix == prefix) return false;
    a.ipv6_public_addr_prefix = std::move(prefix);
    return true;
  });
}

// ---------------------------------------------------------------- collectors

std::shared_ptr<StunInfoCollector> GlobalCtx::get_stun_info_collector() const {
  return attached_.with([](const Attached& a) { return a.stun_info_collector; });
}

// The replaced collector goes with the argument, outside the lock.
void GlobalCtx::replace_stun_info_collector(std::shared_ptr<StunInfoCollector> collector) {
  attached_.with([&](Attached& a) { a.stun_info_collector.swap(collector); });
}

std::shared_ptr<IpCollector> GlobalCtx::get_ip_collector() const {
  return attached_.with([](const Attached& a) { return a.ip_collector; });
}

void GlobalCtx::set_ip_collector(std::shared_ptr<IpCollector> collector) {
  attached_.with([&](Attached& a) { a.ip_collector.swap(collector); });
}

void GlobalCtx::add_running_listener(const Url& url) {
  attached_.with([&](Attached& a) {
    for (const auto& u : a.running_listeners)
      if (u.str() == url.str()) return;
    a.running_listeners.push_back(url);
  });
}

std::vector<Url> GlobalCtx::get_running_listeners() const {
  return attached_.with([](const Attached& a) { return a.running_listeners; });
}

GlobalCtx::Reach GlobalCtx::get_reach() const {
  Reach r;
  if (auto collector = get_ip_collector()) r.addr_generation = collector->generation();
  r.listeners = config().get_mapped_listeners();
  for (auto& url : get_running_listeners()) r.listeners.push_back(std::move(url));
  return r;
}

// ---------------------------------------------------------------- feature bits

PeerFeatureFlag GlobalCtx::effective_flags(const PeerFeatureFlag& base, const FlagsInConfig& flags) const {
  PeerFeatureFlag f = base;
  f.avoid_relay_data = base.avoid_relay_data || flags.disable_relay_data;
  f.kcp_input = !flags.disable_kcp_input;
  f.no_relay_kcp = flags.disable_relay_kcp;
  f.support_conn_list_sync = true;
  f.quic_input = !flags.disable_quic_input;
  f.no_relay_quic = flags.disable_relay_quic;
  f.need_p2p = flags.need_p2p;
  f.disable_p2p = flags.disable_p2p;
  return f;
}

PeerFeatureFlag GlobalCtx::get_feature_flags() const {
  return features_.with([](const FeatureBits& f) { return f.effective; });
}

void GlobalCtx::set_feature_flags(PeerFeatureFlag flags) {
  const bool disable_relay_data = flags_.load()->disable_relay_data;
  features_.with([&](FeatureBits& f) {
    f.base = flags;
    if (disable_relay_data) flags.avoid_relay_data = true;
    f.effective = flags;
  });
}

bool GlobalCtx::set_avoid_relay_data(bool avoid) {
  const bool disable_relay_data = flags_.load()->disable_relay_data;
  return features_.with([&](FeatureBits& f) {
    f.base.avoid_relay_data = avoid;
    const bool old = f.effective.avoid_relay_data;
    f.effective.avoid_relay_data = avoid || disable_relay_data;
    return old != f.effective.avoid_relay_data;
  });
}

bool GlobalCtx::set_ipv6_public_addr_provider_feature(bool provider) {
  return features_.with([&](FeatureBits& f) {
    f.base.ipv6_public_addr_provider = provider;
    const bool old = f.effective.ipv6_public_addr_provider;
    f.effective.ipv6_public_addr_provider = provider;
    return old != provider;
  });
}

// ---------------------------------------------------------------- security

std::array<uint8_t, 16> GlobalCtx::derive_key_128() const {
  return config::derive_key_128(config_->get_network_identity().network_secret.value_or(""));
}

std::array<uint8_t, 32> GlobalCtx::derive_key_256() const {
  return config::derive_key_256(config_->get_network_identity().network_secret.value_or(""));
}

std::optional<crypto::SecretProof> GlobalCtx::get_secret_proof(std::span<const uint8_t> challenge) const {
  auto identity = config_->get_network_identity();
  if (!identity.network_secret) return std::nullopt;
  std::optional<crypto::SecretProof> proof(std::in_place, *identity.network_secret);
  proof->update(challenge);
  return proof;
}

// ---------------------------------------------------------------- policy

Result<void> GlobalCtx::relay_network_whitelist_match(std::string_view network_name) const {
  const auto flags = flags_.load();
  const std::string_view list = flags->relay_network_whitelist;
  const auto name = decode_utf8_lossy(network_name);
  size_t start = 0;
  for (;;) {
    const size_t end = list.find(' ', start);
    const auto pattern = list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (glob_match(decode_utf8_lossy(pattern), name)) return {};
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return make_error(fmt::format("network {} not in whitelist", network_name));
}

bool GlobalCtx::should_deny_proxy(const ip::udp::endpoint& dst, bool is_udp) const {
  const bool local_virtual = is_local_virtual_ip(dst.address());
  bool local_physical = false;
  {
    ip::udp::socket probe(ex_);
    boost::system::error_code ec;
    probe.open(dst.protocol(), ec);
    if (!ec) probe.bind(ip::udp::endpoint(dst.address(), 0), ec);
    local_physical = !ec;
  }
  logger().trace("check should_deny_proxy: dst_addr={}, dst_is_local_qx_ip={}, dst_is_local_phy_ip={}, is_udp={}",
                 fmt::format("{}:{}", dst.address().to_string(), dst.port()), local_virtual, local_physical, is_udp);
  bool deny = false;
  if (local_virtual || local_physical) {
    deny = attached_.with([&](const Attached& a) {
      for (const auto& url : a.running_listeners) {
        const auto scheme = url.scheme();
        const bool listener_udp = scheme == "udp" || scheme == "quic";
        if (url.port() == dst.port() && listener_udp == is_udp) return true;
      }
      return false;
    });
    if (!deny && !is_udp) deny = is_protected_tcp_port(dst.port());
  }
  logger().info("should_deny_proxy dst_addr={}:{} is_udp={} return={}", dst.address().to_string(), dst.port(),
                is_udp, deny);
  return deny;
}

// ---------------------------------------------------------------- events

void GlobalCtx::issue_event(GlobalCtxEvent event) { publish_event(event_bus_, std::move(event)); }

// The listener events are node events as they are.
void GlobalCtx::issue_event(tunnel::ListenerEvent event) {
  std::visit([this](auto&& e) { issue_event(GlobalCtxEvent(std::move(e))); }, std::move(event));
}

std::string GlobalCtx::debug_text() const {
  auto opt = [](const auto& v) { return v ? fmt::format("Some({})", v->to_string()) : std::string("None"); };
  const auto ipv4 = addresses_.with([](const Addresses& a) { return a.ipv4.peek(); });
  return fmt::format("GlobalCtx {{ inst_name: {:?}, id: {}, net_ns: {}, event_bus: EventBus, ipv4: {} }}", inst_name_,
                     boost::uuids::to_string(id_),
                     net_ns_ ? fmt::format("Some({:?})", *net_ns_) : std::string("None"), opt(ipv4));
}

}  // namespace tessarin::node
