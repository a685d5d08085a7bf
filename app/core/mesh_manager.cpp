#include "app/core/mesh_manager.h"

#include <set>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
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
      const auto failure = start_failure(told, !has_rights_ || has_rights_());
      if (failure.detail != failure.text) manager_log()->error("{}", failure.detail);
      co_return failure.text;
    }
    if (clock_->now() - start >= kAdapterWait) co_return timeout_text;
    auto found = co_await blocking_call(pool_, check);
    if (found && *found) co_return std::nullopt;
    co_await clock_->sleep_for(period);
  }
}

asio::awaitable<std::optional<std::string>> MeshManager::start(StartRequest req) {
  auto serial = co_await lifecycle_.lock();
  const std::string ip_text = trim(req.virtual_ip);
  const std::string tun = req.tun_name;
  const bool name_ok = platform::valid_adapter_name(tun);

  // 0. One window per adapter: another process's adapter (or one that holds
  // our address) is never taken over or joined.
  if (name_ok) {
    if (auto refused = co_await claim(tun, ip_text)) {
      app_log()->error("{}", *refused);
      co_return refused;
    }
  }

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
    tun_ = tun;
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
    release_claim();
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
    release_claim();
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
  auto serial = co_await lifecycle_.lock();
  if (co_await node_->stop()) manager_log()->info("Quorvane-B tessarin stopped");
  release_claim();
}

std::string MeshManager::adapter_name() const {
  std::lock_guard lock(hosts_mu_);
  return tun_;
}

void MeshManager::release_claim() {
  std::lock_guard lock(hosts_mu_);
  claim_.reset();
  watch_.reset();
  down_ = false;
  alone_since_.reset();
  last_problem_.reset();
}

asio::awaitable<std::optional<std::string>> MeshManager::claim(const std::string& tun, const std::string& ip_text) {
  {
    // A start while our own node runs replaces it (the node control stops
    // it first): the adapter is ours.
    std::lock_guard lock(hosts_mu_);
    if (claim_) co_return std::nullopt;
  }
  auto jobs = jobs_;
  auto claimed = co_await blocking_call(pool_, [jobs, tun] { return jobs->claim_adapter(tun); });
  if (!claimed) co_return std::nullopt;  // the pool is gone: the start fails later anyway
  if (!*claimed) {
    // No claim to be had (no sockets?): the adapter check below still guards.
    app_log()->warn("adapter claim not taken: {}", claimed->error().text());
  } else if (!**claimed) {
    co_return window_running_text(tun);
  }
  const auto addr = parse_v4(ip_text);
  if (addr) {
    auto held = co_await blocking_call(pool_, [jobs, tun, a = *addr] { return jobs->held_by(tun, a); });
    if (held && *held && **held) {
      const std::string& holder = ***held;
      co_return holder == tun ? window_running_text(tun) : address_taken_text(ip_text, holder);
    }
  }
  std::lock_guard lock(hosts_mu_);
  if (*claimed) claim_ = std::move(**claimed);
  co_return std::nullopt;
}

asio::awaitable<LinkStatus> MeshManager::poll(std::chrono::milliseconds limit) {
  // The node answers within the limit by contract; this bound holds even
  // where it does not.
  auto status = co_await async::with_timeout(*clock_, node_->status(limit), limit);
  const auto hosts = server_hosts();
  const auto now = clock_->now();
  LinkStatus link;
  bool answering = false, down = false, alone = false;
  if (status && *status) {
    std::set<std::string> quiet;
    {
      std::lock_guard lock(hosts_mu_);
      quiet = watch_.quiet(**status, now);
    }
    const NodeStatus heard = without_conns(std::move(**status), quiet);
    link = classify(heard, hosts);
    answering = has_answering_connection(heard);
    {
      // Down once every connection went quiet (or a route outlived the last
      // one), until one answers again: the node's redials in between are no
      // news.
      std::lock_guard lock(hosts_mu_);
      if (link.conn_kind == kNoConnection && (!quiet.empty() || link.peer_online)) {
        down_ = true;
      } else if (answering) {
        down_ = false;
      }
      down = down_;
    }
    // What it last measured is no news of a path that carries nothing now.
    if (down) link = {};
    // Something on the vehicle side's path at every poll, so that a quiet
    // path's connection probes it and a cut one shows (link_watch.h).
    if (link.peer_online) {
      if (auto to = vehicle_address(heard, hosts)) {
        asio::post(pool_, [jobs = jobs_, tun = adapter_name(), to = *to] { (void)jobs->send_probe(tun, to); });
        std::lock_guard lock(hosts_mu_);
        watch_.probed();
      }
    }
    alone = link.conn_kind != kNoConnection && !has_other_member(heard, hosts);
  }
  // Connections that come and go without ever answering are failures too.
  if (!answering && !link.peer_online) {
    const auto told = co_await node_->trouble();
    std::optional<Failure> failure;
    if (told.ended_with) {
      failure = start_failure(told, !has_rights_ || has_rights_());
    } else {
      failure = connect_failure(told);
    }
    if (!failure && down) {
      failure = Failure{std::string(kRelayUnreachableText),
                        fmt::format("no answer on any connection for {} s", kQuietAfter.count())};
    }
    if (failure) {
      link.problem = std::move(failure->text);
      link.problem_detail = std::move(failure->detail);
    }
  }
  std::lock_guard lock(hosts_mu_);
  if (!alone) {
    alone_since_.reset();
  } else if (!alone_since_) {
    alone_since_ = now;
  } else if (now - *alone_since_ >= kAloneHintAfter) {
    link.hint = std::string(kEmptyNetworkHint);
  }
  // Each new failure goes to the log once, with what the node said.
  if (link.problem && link.problem != last_problem_) app_log()->warn("{} ({})", *link.problem, link.problem_detail);
  last_problem_ = link.problem;
  co_return link;
}

}  // namespace tessarin::app
