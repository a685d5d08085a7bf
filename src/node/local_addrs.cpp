#include "node/local_addrs.h"

#include <algorithm>
#include <charconv>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.h"

TESSARIN_LOGGER("tessarin::node::network")

namespace tessarin::node {
namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::address_v4;
using asio::ip::address_v6;

namespace {

// Probe targets: any globally routable address serves, since connecting a
// datagram socket sends nothing.
const asio::ip::udp::endpoint kProbeV4{address_v4({1, 1, 1, 1}), 80};
const asio::ip::udp::endpoint kProbeV6{
    address_v6({0x26, 0x06, 0x47, 0x00, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11}), 80};

bool usable(const address& ip) {
  if (ip.is_v4()) {
    auto a = ip.to_v4();
    return !a.is_unspecified() && !a.is_loopback() && !a.is_multicast();
  }
  auto a = ip.to_v6();
  return !a.is_unspecified() && !a.is_loopback() && !a.is_multicast();
}

bool keep_in_v6_list(const address_v6& a) { return !a.is_multicast() && !a.is_link_local() && !a.is_loopback(); }

template <class T>
std::string debug_opt(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", v->to_string()) : std::string("None");
}

}  // namespace

Result<MacAddr> parse_mac(std::string_view text) {
  MacAddr mac{};
  size_t part = 0;
  size_t pos = 0;
  while (true) {
    size_t colon = text.find(':', pos);
    std::string_view p = text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (part >= 6) return make_error("invalid mac address length");
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    if (p.empty()) return make_error("cannot parse integer from empty string");
    unsigned value = 0;
    for (char c : p) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return make_error("invalid digit found in string");
      value = value * 16 + static_cast<unsigned>(d);
      if (value > 255) return make_error("number too large to fit in target type");
    }
    mac[part++] = static_cast<uint8_t>(value);
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (part != 6) return make_error("invalid mac address length");
  return mac;
}

Result<uint8_t> netmask_prefix_len(const address& netmask) {
  std::vector<uint8_t> bytes;
  if (netmask.is_v4()) {
    auto b = netmask.to_v4().to_bytes();
    bytes.assign(b.begin(), b.end());
  } else {
    auto b = netmask.to_v6().to_bytes();
    bytes.assign(b.begin(), b.end());
  }
  uint8_t len = 0;
  bool ended = false;
  for (uint8_t byte : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      bool one = (byte >> bit) & 1;
      if (one && ended) return make_error(fmt::format("invalid netmask {}", netmask.to_string()));
      if (one) ++len;
      else ended = true;
    }
  }
  return len;
}

std::vector<LocalInterface> collect_interfaces(LocalAddrSource& source, const std::optional<std::string>& net_ns,
                                               bool filter) {
  std::vector<LocalInterface> out;
  auto adapters = source.list_adapters(net_ns);
  if (!adapters) {
    logger().error("failed to enumerate interfaces, e={}", adapters.error());
    return out;
  }
  for (auto& a : *adapters) {
    LocalInterface iface{a.name, "", a.index, std::nullopt, {}};
    if (a.mac) {
      if (auto mac = parse_mac(*a.mac)) {
        iface.mac = *mac;
      } else {
        logger().debug("failed to parse interface mac iface={} mac={} e={}", a.name, *a.mac, mac.error());
      }
    }
    for (auto& addr : a.addrs) {
      if (!addr.netmask) {
        iface.ips.push_back({addr.ip, static_cast<uint8_t>(addr.ip.is_v4() ? 32 : 128)});
        continue;
      }
      auto len = addr.netmask->is_v4() == addr.ip.is_v4() ? netmask_prefix_len(*addr.netmask)
                                                          : Result<uint8_t>(make_error("netmask family differs"));
      if (!len) {
        logger().debug("failed to convert {} ip={} addr.netmask={} e={}", addr.ip.is_v4() ? "ipv4" : "ipv6",
                       addr.ip.to_string(), addr.netmask->to_string(), len.error());
        continue;
      }
      iface.ips.push_back({addr.ip, *len});
    }
    out.push_back(std::move(iface));
  }
  if (!filter) return out;
  std::erase_if(out, [](const LocalInterface& i) {
    logger().debug("interface {}: index={} mac={} ips={}", i.name, i.index, i.mac.has_value(), i.ips.size());
    bool has_usable = std::any_of(i.ips.begin(), i.ips.end(), [](const InterfaceAddr& a) { return usable(a.ip); });
    bool has_mac = i.mac && *i.mac != MacAddr{};
    return !(has_usable && has_mac);
  });
  return out;
}

IpList do_collect_local_ip_addrs(LocalAddrSource& source, const std::optional<std::string>& net_ns) {
  logger().trace("do_collect_local_ip_addrs");
  IpList ret;
  for (const auto& iface : collect_interfaces(source, net_ns, true)) {
    for (const auto& a : iface.ips) {
      if (!a.ip.is_v4()) continue;
      auto v4 = a.ip.to_v4();
      if (v4.is_loopback() || v4.is_multicast()) continue;
      ret.interface_ipv4s.push_back(v4);
    }
  }
  for (const auto& iface : collect_interfaces(source, net_ns, false)) {
    for (const auto& a : iface.ips) {
      if (!a.ip.is_v6()) continue;
      auto v6 = a.ip.to_v6();
      if (!keep_in_v6_list(v6)) continue;
      ret.interface_ipv6s.push_back(v6);
    }
  }
  if (auto out = source.outgoing_addr_in(kProbeV4, net_ns); out && out->is_v4()) {
    logger().trace("got local ipv4: {}", out->to_string());
    if (std::find(ret.interface_ipv4s.begin(), ret.interface_ipv4s.end(), out->to_v4()) == ret.interface_ipv4s.end())
      ret.interface_ipv4s.push_back(out->to_v4());
  }
  if (auto out = source.outgoing_addr_in(kProbeV6, net_ns); out && out->is_v6()) {
    logger().trace("got local ipv6: {}", out->to_string());
    if (std::find(ret.interface_ipv6s.begin(), ret.interface_ipv6s.end(), out->to_v6()) == ret.interface_ipv6s.end())
      ret.interface_ipv6s.push_back(out->to_v6());
  }
  return ret;
}

IpCollector::IpCollector(std::optional<std::string> net_ns, std::shared_ptr<PublicIpSource> stun,
                         std::shared_ptr<LocalAddrSource> source, std::shared_ptr<async::Clock> clock)
    : net_ns_(std::move(net_ns)), stun_(std::move(stun)), source_(std::move(source)), clock_(std::move(clock)) {}

void IpCollector::stop() {
  std::lock_guard lock(tasks_mu_);
  if (tasks_) tasks_->stop();
}

asio::awaitable<IpList> IpCollector::collect_ip_addrs() {
  auto ex = co_await asio::this_coro::executor;
  {
    // The collection itself does not wait, so holding a plain mutex across
    // it keeps concurrent first callers to one collection and one task.
    std::lock_guard lock(tasks_mu_);
    if (!started_) {
      started_ = true;
      // Watching before the first listing, so no change between the two is missed.
      std::shared_ptr<AddrChangeWatch> watch = source_->watch_changes(ex, net_ns_);
      IpList fresh = do_collect_local_ip_addrs(*source_, net_ns_);
      {
        std::lock_guard l(cached_->mu);
        cached_->replace_locked(std::move(fresh));
      }
      tasks_ = std::make_unique<async::TaskSet>(ex);
      tasks_->spawn(refresh(net_ns_, cached_, stun_, source_, clock_, std::move(watch)), "ip_collector_refresh");
    }
  }
  std::lock_guard l(cached_->mu);
  co_return cached_->list;
}

asio::awaitable<void> IpCollector::refresh(std::optional<std::string> net_ns, std::shared_ptr<Shared> cached,
                                           std::shared_ptr<PublicIpSource> stun,
                                           std::shared_ptr<LocalAddrSource> source,
                                           std::shared_ptr<async::Clock> clock,
                                           std::shared_ptr<AddrChangeWatch> watch) {
  using namespace asio::experimental::awaitable_operators;
  auto last = clock->now();
  bool changed = false;
  for (;;) {
    // Besides the periodic round, at once when the OS reports a change: a
    // new path to a peer is worth dialling, and announcing, without waiting
    // for the next round.
    if (changed || std::chrono::duration_cast<std::chrono::seconds>(clock->now() - last) > kRecollectAfter) {
      IpList fresh = do_collect_local_ip_addrs(*source, net_ns);
      std::lock_guard l(cached->mu);
      // Keep the public addresses: STUN may have nothing new to say this
      // round, and readers must not see them vanish meanwhile.
      fresh.public_ipv4 = cached->list.public_ipv4;
      fresh.public_ipv6 = cached->list.public_ipv6;
      cached->replace_locked(std::move(fresh));
      if (!changed) last = clock->now();
    }
    bool have_public_v4 = false;
    {
      auto ips = stun ? stun->get_public_ips() : std::vector<std::string>{};
      std::lock_guard l(cached->mu);
      IpList updated = cached->list;
      for (const auto& text : ips) {
        boost::system::error_code ec;
        auto ip = asio::ip::make_address(text, ec);
        if (ec) continue;
        if (ip.is_v4()) updated.public_ipv4 = ip.to_v4();
        else updated.public_ipv6 = ip.to_v6();
      }
      cached->replace_locked(std::move(updated));
      logger().debug("got public ip: {}, {}", debug_opt(cached->list.public_ipv4),
                     debug_opt(cached->list.public_ipv6));
      have_public_v4 = cached->list.public_ipv4.has_value();
    }
    const auto pause = have_public_v4 ? kSleepWithPublicIp : kSleepWithoutPublicIp;
    changed = false;
    if (watch) {
      std::variant<std::monostate, bool> woke;
      try {
        woke = co_await (clock->sleep_for(pause) || watch->changed());
      } catch (const asio::multiple_exceptions& e) {
        // Cancelled from outside, both branches report it: one cancellation.
        std::rethrow_exception(e.first_exception());
      }
      if (woke.index() == 1) {
        changed = std::get<1>(woke);
        if (!changed) watch.reset();  // failed for good: polling alone from here
      }
    } else {
      co_await clock->sleep_for(pause);
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace tessarin::node
