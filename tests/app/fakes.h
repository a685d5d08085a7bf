// Stand-ins for the node and the host's adapter jobs, recording what the
// desktop program's logic asked of them.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/node_control.h"
#include "async/notifier.h"
#include "platform/adapter_jobs.h"

namespace tessarin::app::test {

namespace asio = boost::asio;

struct FakeNode final : NodeControl {
  std::vector<config::TomlConfigLoader> started;
  int stops = 0;
  bool running = false;
  Result<NodeStatus> answer = make_error("no running node");
  bool hang_status = false;
  async::Notifier never;
  // What the node tells; `ended_with` only once the adapter was looked for
  // this many times (the node ends while the start waits).
  NodeTrouble told;
  int end_after_looks = 0;

  asio::awaitable<Result<void>> start(config::TomlConfigLoader config) override {
    if (running) ++stops;
    started.push_back(std::move(config));
    running = true;
    co_return Result<void>{};
  }
  asio::awaitable<bool> stop() override {
    const bool had = running;
    if (had) ++stops;
    running = false;
    co_return had;
  }
  asio::awaitable<Result<NodeStatus>> status(std::chrono::milliseconds) override {
    if (hang_status) co_await never.notified();
    co_return answer;
  }
  asio::awaitable<NodeTrouble> trouble() override { co_return told; }
};

struct FakeJobs final : platform::AdapterJobs {
  std::vector<std::string> calls;
  bool adapter = true;
  std::optional<asio::ip::address_v4> address = asio::ip::make_address_v4("169.254.5.20");
  bool widen_ok = true;
  // Whether the node ran when the adapter was last looked for.
  std::shared_ptr<FakeNode> node;

  Result<bool> remove_stale_adapter(const std::string& name) override {
    calls.push_back("remove_stale " + name);
    return false;
  }
  // The held TUN device held_by() reports, and whether another process
  // holds the claim.
  std::optional<std::string> held;
  bool claimed_elsewhere = false;
  std::weak_ptr<void> claim;
  Result<std::optional<std::string>> held_by(const std::string&, asio::ip::address_v4) override { return held; }
  Result<std::shared_ptr<void>> claim_adapter(const std::string& name) override {
    calls.push_back("claim " + name);
    if (claimed_elsewhere || !claim.expired()) return std::shared_ptr<void>();
    auto token = std::make_shared<int>(0);
    claim = token;
    return std::shared_ptr<void>(token);
  }
  Result<void> send_probe(const std::string& name, asio::ip::address_v4 to) override {
    calls.push_back("probe " + name + " " + to.to_string());
    return {};
  }
  Result<int> remove_address_elsewhere(asio::ip::address_v4 a, const std::string& keep_on) override {
    calls.push_back("remove_address " + a.to_string() + " except " + keep_on);
    return 0;
  }
  bool adapter_exists(const std::string& name) override {
    calls.push_back("exists " + name);
    ++looks;
    return adapter;
  }
  int looks = 0;
  bool adapter_has_address(const std::string& name, asio::ip::address_v4 a) override {
    calls.push_back("has_address " + name + " " + a.to_string());
    return address && *address == a;
  }
  Result<void> widen_mask(const std::string& name, asio::ip::address_v4 a, uint8_t len) override {
    calls.push_back("widen " + name + " " + a.to_string() + "/" + std::to_string(len));
    if (!widen_ok) return make_error("refused");
    return {};
  }
  Result<void> pin_route_metric(const std::string& name, asio::ip::network_v4 net, uint32_t metric) override {
    calls.push_back("pin " + name + " " + net.to_string() + " " + std::to_string(metric));
    return {};
  }
};

}  // namespace tessarin::app::test
