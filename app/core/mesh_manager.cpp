#include "app/core/mesh_manager.h"

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include "app/core/blocking.h"
#include "app/core/failure_text.h"
#include "async/timeout.h"
#include "base/log.h"
#include "base/url.h"
#include "config/value_forms.h"

namespace tessarin::app {
namespace asio = boost::asio;

namespace {

const auto& app_log() {
  static const auto l = log::get("Quorvane_B");
  return l;
}
const auto& manager_log() {
  static const auto l = log::get("Quorvane_B::tessarin_manager");
  return l;
}

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

std::optional<asio::ip::address_v4> parse_v4(std::string_view text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(trim(text), ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

Result<config::TomlConfigLoader> build_node_config(const StartRequest& req, const NodeExtras& extras) {
  config::TomlConfigLoader cfg;
  cfg.set_inst_name(req.account);
  cfg.set_network_identity(config::NetworkIdentity::make(req.account, req.password));
  auto ipv4 = config::parse_ipv4_inet(trim(req.virtual_ip) + "/24");
  if (!ipv4 || !parse_v4(req.virtual_ip)) return make_error("invalid virtual IP: " + req.virtual_ip);
  cfg.set_ipv4(*ipv4);
  cfg.set_dhcp(false);
  std::vector<config::PeerConfig> peers;
  for (const auto& text : req.peers) {
    const auto t = trim(text);
    if (t.empty()) continue;
    auto url = Url::parse(t);
    if (!url) return make_error("invalid peer URL: " + t);
    peers.push_back({*url, std::nullopt});
  }
  if (!peers.empty()) cfg.set_peers(std::move(peers));
  if (!platform::valid_adapter_name(req.tun_name)) return make_error("invalid adapter name: " + req.tun_name);
  auto flags = cfg.get_flags();
  flags.dev_name = req.tun_name;
  flags.latency_first = true;
  flags.enable_quic_proxy = true;
  flags.enable_udp_broadcast_relay = true;
  flags.bind_device = true;
  if (auto r = cfg.set_flags(std::move(flags)); !r) return std::unexpected(r.error());
  if (extras.stun_servers) {
    cfg.set_stun_servers(*extras.stun_servers);
    cfg.set_stun_servers_v6(std::vector<std::string>{});
  }
  return cfg;
}

MeshManager::MeshManager(std::shared_ptr<NodeControl> node, std::shared_ptr<platform::AdapterJobs> jobs,
                         asio::any_io_executor blocking_pool, std::shared_ptr<async::Clock> clock, NodeExtras extras,
                         std::function<bool()> has_rights)
    : node_(std::move(node)),
      jobs_(std::move(jobs)),
      pool_(std::move(blocking_pool)),
      clock_(std::move(clock)),
      extras_(std::move(extras)),
      has_rights_(std::move(has_rights)) {}

std::vector<std::string> MeshManager::server_hosts() const {
  std::lock_guard lock(hosts_mu_);
  return server_hosts_;
}

asio::awaitable<std::optional<std::string>> MeshManager::wait_until(std::chrono::milliseconds period,
                                                                     std::function<bool()> check,
                                                                     std::string timeout_text) {
  const auto start = clock_->now();
  for (;;) {
    // A node that has ended will bring no adapter: say why at once.
    auto told = co_await node_->trouble();
    if (told.ended_with) {
      const bool rights = !has_rights_ || has_rights_();
      co_return start_failure_text(told, rights);
    }
    if (clock_->now() - start >= kAdapterWait) co_return timeout_text;
    auto found = co_await blocking_call(pool_, check);
    if (found && *found) co_return std::nullopt;
    co_await clock_->sleep_for(period);
  }
}

asio::awaitable<std::optional<std::string>> MeshManager::start(StartRequest req) {
  const std::string ip_text = trim(req.virtual_ip);
  const std::string tun = req.tun_name;
  const bool name_ok = platform::valid_adapter_name(tun);

  // 1. The virtual address on any other interface, and a stale adapter of
  // ours from an earlier run.
  if (name_ok) {
    auto cleaned = co_await blocking_call(pool_, [jobs = jobs_, tun, addr = parse_v4(ip_text)] {
      int n = 0;
      if (addr) {
        if (auto r = jobs->remove_address_elsewhere(*addr, tun); r) n += *r;
      }
      if (auto r = jobs->remove_stale_adapter(tun); r && *r) ++n;
      return n;
    });
    const bool done = cleaned && *cleaned > 0;
    app_log()->info("启动前清理 TUN 残留 ({} / {}): {}", tun, ip_text, done ? "完成" : "无残留或已忽略");
  }

  // 2. Configuration and launch.
  {
    std::lock_guard lock(hosts_mu_);
    server_hosts_ = server_hosts_of(req.peers);
  }
  auto cfg = build_node_config(req, extras_);
  std::optional<std::string> refused;
  if (!cfg) {
    refused = std::string(kStartFailedPrefix) + cfg.error().text();
  } else if (auto r = co_await node_->start(std::move(*cfg)); !r) {
    refused = std::string(kStartFailedPrefix) + r.error().text();
  }
  if (refused) {
    manager_log()->error("Quorvane-B tessarin start failed: {}", *refused);
    co_return refused;
  }
  manager_log()->info("Quorvane-B tessarin started: network={}, virtual_ip={}, peer={}", req.account, req.virtual_ip,
                      req.peers.size());

  // 3, 4. The adapter, then its address. A start that gives up releases the
  // node, so no half-started node keeps the adapter.
  const auto addr = *parse_v4(ip_text);
  auto jobs = jobs_;
  auto failed = co_await wait_until(kAdapterPoll, [jobs, tun] { return jobs->adapter_exists(tun); },
                                    fmt::format("TUN 接口 {} 15s 内未 ready", tun));
  if (!failed) {
    failed = co_await wait_until(kAddressPoll, [jobs, tun, addr] { return jobs->adapter_has_address(tun, addr); },
                                 fmt::format("TUN 接口 {} 的虚拟 IP {} 15s 内未配置成功", tun, ip_text));
  }
  if (failed) {
    manager_log()->error("Quorvane-B tessarin start failed: {}", *failed);
    co_await node_->stop();
    co_return failed;
  }

  // 5. The wider mask, so directed broadcasts of 169.254.0.0/16 reach the adapter.
  auto widened = co_await blocking_call(pool_, [jobs, tun, addr] { return jobs->widen_mask(tun, addr, kWidePrefix); });
  if (widened && *widened) {
    app_log()->info("TUN 掩码已扩为 /16: {} on {}", addr.to_string(), tun);
  } else {
    app_log()->warn("扩大 TUN 掩码失败, 定向广播发现可能不可用");
  }

  // 6. The route metric.
  const auto net = asio::ip::network_v4(addr, kWidePrefix).canonical();
  auto pinned = co_await blocking_call(pool_, [jobs, tun, net] { return jobs->pin_route_metric(tun, net, kRouteMetric); });
  app_log()->info("TUN 路由跃点固化 ({}): {}", tun, pinned && *pinned ? "完成" : "失败(不影响基本功能)");
  co_return std::nullopt;
}

asio::awaitable<void> MeshManager::stop() {
  if (co_await node_->stop()) manager_log()->info("Quorvane-B tessarin stopped");
}

asio::awaitable<LinkStatus> MeshManager::poll(std::chrono::milliseconds limit) {
  // The node answers within the limit by contract; this bound holds even
  // where it does not.
  auto status = co_await async::with_timeout(*clock_, node_->status(limit), limit);
  LinkStatus link;
  bool answering = false;
  if (status && *status) {
    link = classify(**status, server_hosts());
    answering = has_answering_connection(**status);
  }
  // Connections that come and go without ever answering are failures too.
  if (!answering && !link.peer_online) {
    const auto told = co_await node_->trouble();
    if (told.ended_with) {
      link.problem = start_failure_text(told, !has_rights_ || has_rights_());
    } else {
      link.problem = connect_failure_text(told);
    }
  }
  // Each new failure goes to the log once, as the window shows it.
  std::lock_guard lock(hosts_mu_);
  if (link.problem && link.problem != last_problem_) app_log()->warn("{}", *link.problem);
  last_problem_ = link.problem;
  co_return link;
}

}  // namespace tessarin::app
