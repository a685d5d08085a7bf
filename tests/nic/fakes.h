// Stand-ins for the platform and the mesh in the adapter's unit tests.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "async/channel.h"
#include "nic/mesh_port.h"
#include "platform/broadcast_capture.h"
#include "platform/if_config.h"
#include "platform/tun_device.h"

namespace tessarin::nic::test {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

// Records every call as text ("add_route 10.1.0.0/16 metric=default");
// routes listed in fail_add fail to add.
class FakeIfConfigurer : public platform::IfConfigurer {
 public:
  std::vector<std::string> calls;
  std::set<std::string> fail_add;
  std::vector<std::string> ipv4_addresses;  // each one assigned, "a.b.c.d/len"

  Result<void> add_ipv4_route(const std::string&, ip::address_v4 a, uint8_t p, std::optional<int32_t> c) override {
    const std::string r = fmt::format("{}/{}", a.to_string(), p);
    calls.push_back(fmt::format("add_route {} metric={}", r, c ? std::to_string(*c) : "default"));
    if (fail_add.contains(r)) return make_error("Failed to add route: refused");
    return {};
  }
  Result<void> remove_ipv4_route(const std::string&, ip::address_v4 a, uint8_t p) override {
    calls.push_back(fmt::format("remove_route {}/{}", a.to_string(), p));
    return {};
  }
  Result<void> add_ipv6_route(const std::string&, const ip::address_v6& a, uint8_t p,
                              std::optional<int32_t> c) override {
    const std::string r = fmt::format("{}/{}", a.to_string(), p);
    calls.push_back(fmt::format("add_route {} metric={}", r, c ? std::to_string(*c) : "default"));
    if (fail_add.contains(r)) return make_error("Failed to add route: refused");
    return {};
  }
  Result<void> remove_ipv6_route(const std::string&, const ip::address_v6& a, uint8_t p) override {
    calls.push_back(fmt::format("remove_route {}/{}", a.to_string(), p));
    return {};
  }
  Result<void> add_ip_address(const std::string&, ip::address_v4 a, uint8_t p) override {
    ipv4_addresses.push_back(fmt::format("{}/{}", a.to_string(), p));
    return {};
  }
  Result<void> add_ipv6_address(const std::string&, const ip::address_v6& a, uint8_t p) override {
    calls.push_back(fmt::format("add_address {}/{}", a.to_string(), p));
    return {};
  }
  Result<void> remove_ip_address(const std::string&, std::optional<ip::network_v4>) override { return {}; }
  Result<void> remove_ipv6_address(const std::string&, std::optional<ip::network_v6> a) override {
    calls.push_back(fmt::format("remove_address {}", a ? a->to_string() : "all"));
    return {};
  }
  Result<void> set_interface_status(const std::string&, bool up) override {
    calls.push_back(up ? "link up" : "link down");
    return {};
  }
  Result<void> set_interface_mtu(const std::string&, uint32_t) override { return {}; }
  Result<void> set_rp_filter_loose(const std::string&) override { return {}; }
  asio::awaitable<Result<void>> wait_interface_show(std::string, async::Clock&) override {
    co_return Result<void>{};
  }
};

struct SentPacket {
  std::vector<uint8_t> ip;
  asio::ip::address dst;
  bool own;
};

class FakeMesh : public MeshPort, public MeshView {
 public:
  std::vector<SentPacket> sent;
  bool fail_send = false;
  std::shared_ptr<AdapterOutbox> to_nic = std::make_shared<AdapterOutbox>(16);
  std::optional<InetSet> peers;  // none: no peer route known
  CidrSet cidrs;
  std::optional<Ipv6Cidr> lease;
  Ipv6CidrSet lease_routes;

  asio::awaitable<Result<void>> send_ip_packet(tunnel::ZCPacket p, asio::ip::address dst, bool own) override {
    sent.push_back({std::vector<uint8_t>(p.payload().begin(), p.payload().end()), dst, own});
    if (fail_send) co_return make_error("no route");
    co_return Result<void>{};
  }
  std::shared_ptr<AdapterOutbox> adapter_outbox() override { return to_nic; }
  std::optional<InetSet> peer_ipv4_addresses() override { return peers; }
  CidrSet proxy_cidrs() override { return cidrs; }
  std::optional<Ipv6Cidr> public_ipv6_addr() override { return lease; }
  Ipv6CidrSet public_ipv6_routes() override { return lease_routes; }
};

// Hands out the queued results one by one, then waits forever.
class FakeCapture : public platform::BroadcastCapture {
 public:
  std::deque<Result<std::vector<uint8_t>>> queue;
  size_t receives = 0;
  async::Channel<int> never{1};

  asio::awaitable<Result<size_t>> receive(std::span<uint8_t> buf) override {
    ++receives;
    if (queue.empty()) {
      (void)co_await never.recv();
      co_return make_error("closed");
    }
    auto r = std::move(queue.front());
    queue.pop_front();
    if (!r) co_return std::unexpected(r.error());
    std::copy(r->begin(), r->end(), buf.begin());
    co_return r->size();
  }
  std::string_view backend_name() const override { return "fake"; }
};

// An adapter in memory: packets the host sends wait in `reads`; what the
// node writes is kept in `written`. Shared by every device a node opens, so
// that an adapter rebuild keeps the same queues.
struct MemoryAdapter {
  async::Channel<std::vector<uint8_t>> reads{64};
  std::vector<std::vector<uint8_t>> written;
};

class MemoryTun final : public platform::TunDevice {
 public:
  MemoryTun(std::shared_ptr<MemoryAdapter> a, std::string name) : a_(std::move(a)), name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  asio::awaitable<Result<size_t>> read_packet(std::span<uint8_t> window) override {
    auto p = co_await a_->reads.recv();
    if (!p) co_return size_t{0};
    const size_t n = std::min(p->size(), window.size());
    std::copy_n(p->begin(), n, window.begin());
    co_return n;
  }
  asio::awaitable<Result<void>> write_packet(std::span<const uint8_t> packet) override {
    a_->written.emplace_back(packet.begin(), packet.end());
    co_return Result<void>{};
  }
  void shutdown() override {}

 private:
  std::shared_ptr<MemoryAdapter> a_;
  std::string name_;
};

}  // namespace tessarin::nic::test
