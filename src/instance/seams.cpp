#include "instance/seams.h"

#include <map>
#include <mutex>

#include "async/channel.h"
#include "async/task_set.h"
#include "base/log.h"
#include "tunnel/tcp.h"
#include "tunnel/udp_tunnel.h"

TESSARIN_LOGGER("tessarin::instance::seams")

namespace tessarin::instance {
namespace asio = boost::asio;

namespace {

// Waits until closed; never delivers.
template <class T>
class Silent {
 public:
  asio::awaitable<std::optional<T>> wait() {
    auto r = co_await ch_.recv();
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }
  void close() { ch_.close(); }

 private:
  async::Channel<T> ch_{1};
};

class IdleTransport final : public rpc::PeerRpcTransport {
 public:
  explicit IdleTransport(uint32_t my_peer_id) : my_peer_id_(my_peer_id) {}
  std::uint32_t my_peer_id() const override { return my_peer_id_; }
  asio::awaitable<Result<void>> send(tunnel::ZCPacket, std::uint32_t) override {
    co_return make_error("packet hub not available");
  }
  asio::awaitable<Result<tunnel::ZCPacket>> recv() override {
    auto p = co_await silent_.wait();
    if (!p) co_return make_error("packet hub not available");
    co_return std::move(*p);
  }
  void close() { silent_.close(); }

 private:
  const uint32_t my_peer_id_;
  Silent<tunnel::ZCPacket> silent_;
};

class DroppingPort final : public nic::MeshPort, public nic::MeshView {
 public:
  asio::awaitable<Result<void>> send_ip_packet(tunnel::ZCPacket, asio::ip::address, bool) override {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    co_return Result<void>{};
  }
  asio::awaitable<std::optional<tunnel::ZCPacket>> recv_for_nic() override { co_return co_await silent_.wait(); }
  nic::InetSet peer_ipv4_addresses() override { return {}; }
  nic::CidrSet proxy_cidrs() override { return {}; }
  void close() { silent_.close(); }

 private:
  std::atomic<uint64_t> dropped_{0};
  Silent<tunnel::ZCPacket> silent_;
};

class IdleHub final : public HubSeam {
 public:
  IdleHub(asio::any_io_executor ex, uint32_t my_peer_id, peers::PacketRecvChan received)
      : transport_(std::make_shared<IdleTransport>(my_peer_id)), received_(std::move(received)), tasks_(ex) {}
  ~IdleHub() override { stop(); }

  std::shared_ptr<rpc::PeerRpcTransport> rpc_transport() override { return transport_; }
  std::shared_ptr<nic::MeshPort> mesh_port() override { return port_; }
  std::shared_ptr<nic::MeshView> mesh_view() override { return port_; }
  std::shared_ptr<peers::RouteInterface> route_interface() override { return nullptr; }

  asio::awaitable<Result<void>> start() override {
    // The connections' receive loops block once the channel is full, so
    // someone must take what they hand over even though nothing routes it.
    tasks_.spawn(
        [](peers::PacketRecvChan ch) -> asio::awaitable<void> {
          for (;;) {
            auto p = co_await ch->recv();
            if (!p) co_return;
            logger().trace("packet dropped, no packet hub: {}", p->debug_string());
          }
        }(received_),
        "idle hub drain");
    co_return Result<void>{};
  }
  asio::awaitable<void> clear_resources() override { co_return; }
  void stop() override {
    transport_->close();
    port_->close();
    tasks_.stop();
  }

 private:
  std::shared_ptr<IdleTransport> transport_;
  std::shared_ptr<DroppingPort> port_ = std::make_shared<DroppingPort>();
  peers::PacketRecvChan received_;
  async::TaskSet tasks_;
};

constexpr auto kRedialPause = std::chrono::seconds(1);

std::unique_ptr<tunnel::TunnelConnector> connector_for(asio::any_io_executor ex, const Url& url,
                                                       std::shared_ptr<async::Clock> clock) {
  if (url.scheme() == "tcp") return std::make_unique<tunnel::TcpTunnelConnector>(url);
  if (url.scheme() == "udp") return std::make_unique<tunnel::UdpTunnelConnector>(ex, url, std::move(clock));
  return nullptr;
}

// Keeps the configured peer URLs dialled: one task per URL that dials when
// no live connection to it exists and pauses between rounds.
class UrlSetConnectors final : public ConnectorSeam, public std::enable_shared_from_this<UrlSetConnectors> {
 public:
  UrlSetConnectors(asio::any_io_executor ex, std::shared_ptr<node::GlobalCtx> ctx,
                   std::shared_ptr<peers::PeerManager> pm)
      : ex_(ex), ctx_(std::move(ctx)), pm_(std::move(pm)), tasks_(ex) {}
  ~UrlSetConnectors() override { stop(); }

  asio::awaitable<Result<void>> add_connector_by_url(const Url& url) override {
    if (url.scheme() != "tcp" && url.scheme() != "udp") {
      co_return make_error("unsupported connector url: " + url.str());
    }
    add_connector(url);
    co_return Result<void>{};
  }

  void add_connector(const Url& url) override {
    std::lock_guard lock(mu_);
    if (urls_.contains(url.str())) return;
    auto alive = std::make_shared<std::atomic<bool>>(true);
    urls_.emplace(url.str(), alive);
    tasks_.spawn(dial_loop(weak_from_this(), url, alive), "connector " + url.str());
  }

  asio::awaitable<Result<void>> remove_connector(const Url& url) override {
    logger().info("remove_connector: {}", url.str());
    std::lock_guard lock(mu_);
    auto it = urls_.find(url.str());
    if (it == urls_.end()) co_return make_error("Not found");
    it->second->store(false);
    urls_.erase(it);
    co_return Result<void>{};
  }

  asio::awaitable<std::vector<ConnectorState>> list_connectors() override {
    std::vector<ConnectorState> out;
    std::lock_guard lock(mu_);
    for (const auto& [text, alive] : urls_) {
      auto url = Url::parse(text);
      if (!url) continue;
      const bool up = pm_->peer_map().is_client_url_alive(*url);
      out.push_back({*url, up ? "Connected" : "Disconnected"});
    }
    co_return out;
  }

  void stop() override { tasks_.stop(); }

 private:
  static asio::awaitable<void> dial_loop(std::weak_ptr<UrlSetConnectors> weak, Url url,
                                         std::shared_ptr<std::atomic<bool>> wanted) {
    while (wanted->load()) {
      auto self = weak.lock();
      if (!self) co_return;
      auto clock = self->ctx_->clock();
      if (!self->pm_->peer_map().is_client_url_alive(url)) {
        co_await self->dial_once(url);
      }
      self.reset();
      co_await clock->sleep_for(kRedialPause);
    }
  }

  asio::awaitable<void> dial_once(const Url& url) {
    auto connector = connector_for(ex_, url, ctx_->clock());
    if (!connector) co_return;
    auto tunnel = co_await connector->connect();
    if (!tunnel) {
      logger().debug("connect to {} failed: {}", url.str(), tunnel.error().to_string());
      co_return;
    }
    auto added = co_await pm_->add_client_tunnel(std::move(*tunnel), std::nullopt, true);
    if (!added) logger().info("handshake with {} failed: {}", url.str(), added.error().to_string());
  }

  asio::any_io_executor ex_;
  std::shared_ptr<node::GlobalCtx> ctx_;
  std::shared_ptr<peers::PeerManager> pm_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> urls_;  // guarded by mu_
  async::TaskSet tasks_;
};

class IdlePeerCenter final : public PeerCenterSeam {
 public:
  asio::awaitable<void> init() override { co_return; }
  std::unique_ptr<peers::RouteCostCalculator> route_cost_calculator() override { return nullptr; }
  void stop() override {}
};

}  // namespace

std::shared_ptr<HubSeam> make_idle_hub(asio::any_io_executor ex, uint32_t my_peer_id,
                                       peers::PacketRecvChan received) {
  return std::make_shared<IdleHub>(std::move(ex), my_peer_id, std::move(received));
}

std::shared_ptr<ConnectorSeam> make_url_set_connectors(asio::any_io_executor ex, std::shared_ptr<node::GlobalCtx> ctx,
                                                       std::shared_ptr<peers::PeerManager> pm) {
  return std::make_shared<UrlSetConnectors>(std::move(ex), std::move(ctx), std::move(pm));
}

std::shared_ptr<PeerCenterSeam> make_idle_peer_center() { return std::make_shared<IdlePeerCenter>(); }

}  // namespace tessarin::instance
