#include "nat/collector.h"

#include <set>

#include <boost/asio/ip/udp.hpp>

#include "async/wall_clock.h"
#include "base/log.h"
#include "nat/errors.h"
#include "config/stun_defaults.h"
#include "nat/nat_detect.h"

namespace tessarin::nat {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TESSARIN_LOGGER("tessarin::common::stun")

namespace {

// A loop whose list is empty looks again at its failure pace: the list may
// be set later.
constexpr auto kNoServersWait = 10s;

std::vector<std::string> v4_servers_now(NatInfoCollector::Shared& s) {
  return s.v4_servers.with([](auto& v) { return v; });
}

// TCP detection has no server setting of its own: a configuration that turns
// STUN off (an empty IPv4 list) turns it off too.
std::vector<std::string> tcp_servers_now(NatInfoCollector::Shared& s) {
  if (s.v4_servers.with([](auto& v) { return v.empty(); })) return {};
  return s.tcp_servers.with([](auto& v) { return v; });
}

asio::awaitable<void> udp_nat_detect_loop(std::shared_ptr<NatInfoCollector::Shared> s) {
  for (;;) {
    auto servers = v4_servers_now(*s);
    if (servers.empty()) {
      co_await s->clock->sleep_for(kNoServersWait);
      continue;
    }
    auto detector = pick_detect_servers(servers, stun_rng());
    Result<StunNatTypeDetectResult> outcome = std::unexpected(Error());
    {
      boost::system::error_code ec;
      auto ex = co_await asio::this_coro::executor;
      auto sock = bind_udp_socket(ex, Endpoint(asio::ip::address_v4::any(), 0), ec);
      if (ec) {
        outcome = std::unexpected(io_error(ec));
      } else {
        outcome = co_await detect_nat_type_with_socket(detector, sock, s->lookups, *s->clock);
      }
    }
    if (outcome) {
      logger().debug("finish udp nat type detect udp_ret={}", debug_text(*outcome));
      if (outcome->nat_type() == NatType::Symmetric) co_await run_extra_bind_test(*outcome, *s->clock);
      s->last_update = async::unix_seconds(*s->clock);
      s->last_udp_result.with([&](auto& r) { r = *outcome; });
    } else {
      logger().debug("finish udp nat type detect udp_ret={}", outcome.error());
    }
    co_await s->clock->sleep_for(udp_loop_wait(outcome));
  }
}

asio::awaitable<void> tcp_nat_detect_loop(std::shared_ptr<NatInfoCollector::Shared> s) {
  for (;;) {
    auto servers = tcp_servers_now(*s);
    if (servers.empty()) {
      co_await s->clock->sleep_for(kNoServersWait);
      continue;
    }
    auto detector = pick_detect_servers(servers, stun_rng());
    auto outcome = co_await detect_nat_type_tcp(detector, 0, s->lookups, *s->clock);
    if (outcome) {
      logger().debug("finish tcp nat type detect tcp_ret={}", debug_text(*outcome));
      s->last_update = async::unix_seconds(*s->clock);
      s->last_tcp_result.with([&](auto& r) { r = *outcome; });
    } else {
      logger().debug("finish tcp nat type detect tcp_ret={}", outcome.error());
    }
    co_await s->clock->sleep_for(tcp_loop_wait(outcome));
  }
}

asio::awaitable<void> ipv6_nat_detect_loop(std::shared_ptr<NatInfoCollector::Shared> s) {
  for (;;) {
    StunServerQueue q;
    auto servers = s->v6_servers.with([](auto& v) { return v; });
    q.servers.assign(servers.begin(), servers.end());
    q.max_addrs_per_host = 10;
    q.want_ipv6 = true;
    std::mt19937_64 rng{stun_rng()()};  // the frame's own: it may resume on another thread
    while (auto server = co_await resolve_stun_server(q, s->lookups, rng)) {
      auto r = co_await bind_from_fresh_socket(Endpoint(asio::ip::address_v6::any(), 0), *server, *s->clock);
      if (r && r->mapped_socket_addr && r->mapped_socket_addr->address().is_v6()) {
        logger().debug("finish ipv6 udp nat type detect ret={}", debug_text(*r));
        s->public_v6_addr.with([&](auto& a) { a = r->mapped_socket_addr->address().to_v6(); });
        break;
      }
      if (!r) logger().debug("finish ipv6 udp nat type detect ret={}", r.error());
    }
    const bool known = s->public_v6_addr.with([](auto& a) { return a.has_value(); });
    const auto pause = known ? 360s : 60s;
    co_await s->clock->sleep_for(pause);
  }
}

// The servers that answered the last detection; else the first two
// addresses of the whole list.
asio::awaitable<std::vector<Endpoint>> mapping_candidates(Guarded<std::optional<StunNatTypeDetectResult>>& last,
                                                          std::vector<std::string> list, const StunLookups& lookups) {
  auto result = last.with([](auto& r) { return r; });
  if (result) {
    auto addrs = result->distinct_server_addrs();
    if (!addrs.empty()) co_return addrs;
  }
  std::mt19937_64 rng{stun_rng()()};
  co_return co_await resolve_all(list, 2, false, 2, lookups, rng);
}

}  // namespace

std::vector<std::string> default_tcp_stun_servers() {
  return {"stun.hot-chilli.net", "stun.fitauto.ru", "stun.internetcalls.com", "stun.voip.aebc.com",
          "stun.voipbuster.com", "stun.voipstunt.com", "stun.sipnet.ru"};
}

pb::common::StunInfo make_stun_info(const std::optional<StunNatTypeDetectResult>& udp,
                                    const std::optional<StunNatTypeDetectResult>& tcp,
                                    const std::optional<asio::ip::address_v6>& public_v6, int64_t last_update_unix) {
  pb::common::StunInfo info;
  if (!udp && !tcp) return info;
  std::set<std::string> ips;
  for (const auto* r : {&udp, &tcp}) {
    if (!*r) continue;
    for (const auto& ip : (*r)->public_ips()) ips.insert(ip.to_string());
  }
  if (public_v6) ips.insert(public_v6->to_string());
  info.public_ip.assign(ips.begin(), ips.end());
  info.udp_nat_type = static_cast<int32_t>(udp ? udp->nat_type() : NatType::Unknown);
  info.tcp_nat_type = static_cast<int32_t>(tcp ? tcp->nat_type() : NatType::Unknown);
  info.last_update_time = last_update_unix;
  const auto& ports = udp ? *udp : *tcp;
  info.min_port = ports.min_mapped_port();
  info.max_port = ports.max_mapped_port();
  return info;
}

std::chrono::seconds udp_loop_wait(const Result<StunNatTypeDetectResult>& outcome) {
  if (!outcome) return 10s;
  auto t = outcome->nat_type();
  if (t == NatType::Unknown) return 10s;
  // A symmetric result without an extra answer is worth probing again soon.
  if (t == NatType::Symmetric && !outcome->extra_bind_test) return 10s;
  return 600s;
}

std::chrono::seconds tcp_loop_wait(const Result<StunNatTypeDetectResult>& outcome) {
  return !outcome || outcome->nat_type() == NatType::Unknown ? 10s : 600s;
}

NatInfoCollector::NatInfoCollector(asio::any_io_executor ex, Options options)
    : s_(std::make_shared<Shared>()), detect_tasks_(std::move(ex)) {
  s_->clock = std::move(options.clock);
  s_->lookups = options.lookups.host ? std::move(options.lookups) : system_stun_lookups();
  s_->tcp_servers.with([&](auto& v) { v = std::move(options.tcp_servers); });
  s_->v4_servers.with([](auto& v) { v = config::default_stun_servers_v4(); });
  s_->v6_servers.with([](auto& v) { v = config::default_stun_servers_v6(); });
  s_->last_update = async::unix_seconds(*s_->clock);
}

NatInfoCollector::~NatInfoCollector() { stop(); }

void NatInfoCollector::stop() { detect_tasks_.stop(); }

void NatInfoCollector::start_detect_tasks() {
  if (tasks_started_.test_and_set()) return;
  detect_tasks_.spawn(udp_nat_detect_loop(s_), "udp_nat_detect_loop");
  detect_tasks_.spawn(tcp_nat_detect_loop(s_), "tcp_nat_detect_loop");
  detect_tasks_.spawn(ipv6_nat_detect_loop(s_), "ipv6_nat_detect_loop");
}

pb::common::StunInfo NatInfoCollector::get_stun_info() {
  start_detect_tasks();
  auto udp = s_->last_udp_result.with([](auto& r) { return r; });
  auto tcp = s_->last_tcp_result.with([](auto& r) { return r; });
  auto v6 = s_->public_v6_addr.with([](auto& a) { return a; });
  return make_stun_info(udp, tcp, v6, s_->last_update.load());
}

void NatInfoCollector::set_stun_servers(std::vector<std::string> servers) {
  s_->v4_servers.with([&](auto& v) { v = std::move(servers); });
}

void NatInfoCollector::set_stun_servers_v6(std::vector<std::string> servers) {
  s_->v6_servers.with([&](auto& v) { v = std::move(servers); });
}

asio::awaitable<Result<Endpoint>> NatInfoCollector::get_udp_port_mapping(uint16_t local_port) {
  boost::system::error_code ec;
  auto ex = co_await asio::this_coro::executor;
  auto sock = bind_udp_socket(ex, Endpoint(asio::ip::address_v4::any(), local_port), ec);
  if (ec) co_return std::unexpected(io_error(ec));
  co_return co_await get_udp_port_mapping_with_socket(sock);
}

asio::awaitable<Result<Endpoint>> NatInfoCollector::get_udp_port_mapping_with_socket(UdpSocketPtr udp) {
  start_detect_tasks();
  auto s = s_;
  auto candidates = co_await mapping_candidates(s->last_udp_result, v4_servers_now(*s), s->lookups);
  if (candidates.empty()) co_return std::unexpected(not_found_error());
  auto listener = StunResponseListener::start(udp);
  for (const auto& server : candidates) {
    auto r = co_await udp_bind_request(*listener, server, false, false, *s->clock);
    if (!r) {
      logger().warn("stun bind request failed server={}", server.address().to_string());
      continue;
    }
    if (!r->mapped_socket_addr) continue;
    co_await listener->stop_and_wait();
    co_return *r->mapped_socket_addr;
  }
  co_return std::unexpected(not_found_error());
}

asio::awaitable<Result<Endpoint>> NatInfoCollector::get_tcp_port_mapping(uint16_t local_port) {
  start_detect_tasks();
  auto s = s_;
  auto candidates = co_await mapping_candidates(s->last_tcp_result, tcp_servers_now(*s), s->lookups);
  if (candidates.empty()) co_return std::unexpected(not_found_error());
  for (const auto& server : candidates) {
    auto r = co_await tcp_bind_request(TcpStunClient{server, 1500ms, 3000ms, local_port}, *s->clock);
    if (!r) {
      logger().warn("tcp stun bind request failed server={}", server.address().to_string());
      continue;
    }
    if (r->mapped_socket_addr) co_return *r->mapped_socket_addr;
  }
  co_return std::unexpected(not_found_error());
}

}  // namespace tessarin::nat
