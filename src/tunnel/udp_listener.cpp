// The UDP listener: binds its sockets (or adopts one), runs the receive path
// (udp_receive.cpp) for each in its task set, and hands accepted connections
// out.
#include "base/log.h"
#include "tunnel/resolve.h"
#include "tunnel/socket_setup.h"
#include "tunnel/udp_internal.h"

TESSARIN_LOGGER("tessarin::tunnel::udp")

namespace tessarin::tunnel {

using namespace udp_detail;

namespace {

class UdpConnCounter : public TunnelConnCounter {
 public:
  explicit UdpConnCounter(std::weak_ptr<detail::UdpListenerCore> core) : core_(std::move(core)) {}
  std::optional<uint32_t> get() const override {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return static_cast<uint32_t>(core->conn_count());
  }
  std::string debug_string() const override {
    auto n = get();
    return fmt::format("UdpTunnelConnCounter {{ sock_map_len: {} }}", n ? std::to_string(*n) : "None");
  }

 private:
  std::weak_ptr<detail::UdpListenerCore> core_;
};

// Holds the core for as long as the loop runs.
asio::awaitable<void> run_receive_loop(std::shared_ptr<detail::UdpListenerCore> core, UdpSocketPtr socket) {
  co_await core->receive_loop(std::move(socket));
}

std::optional<std::string> interface_from_path(const Url& url) {
  std::string_view path = url.path();
  if (path.empty() || path == "/") return std::nullopt;
  if (path.front() == '/') path.remove_prefix(1);
  return url_percent_decode(path);
}

}  // namespace

UdpTunnelListener::UdpTunnelListener(asio::any_io_executor ex, Url addr, UdpListenerOptions options)
    : ex_(ex),
      addr_(addr),
      core_(std::make_shared<detail::UdpListenerCore>(addr, options)),
      tasks_(std::make_shared<async::TaskSet>(ex)) {
  core_->tasks = tasks_;
}

UdpTunnelListener::~UdpTunnelListener() { stop(); }

void UdpTunnelListener::stop() {
  tasks_->stop();
  // Each socket closes with the last task that holds it. The receive loops
  // and forward tasks run on strands of their own, on any thread: a close
  // from here could land while one of them is inside a call on the socket.
  // Cancelled, they let go at their next suspension, and the port is free.
  core_->sockets.clear();
  // Connections nobody accepted yet go with the listener.
  core_->accepted.close();
  while (core_->accepted.try_recv()) {
  }
}

void UdpTunnelListener::set_socket(UdpSocketPtr socket) { core_->sockets = {std::move(socket)}; }

const UdpListenerDrops& UdpTunnelListener::drops() const { return core_->drops; }

std::shared_ptr<TunnelConnCounter> UdpTunnelListener::get_conn_counter() const {
  return std::make_shared<UdpConnCounter>(core_);
}

asio::awaitable<TunnelResult<void>> UdpTunnelListener::listen() {
  if (core_->sockets.empty()) {
    auto addr = co_await resolve_url_socket_addrs(addr_, IpVersion::Both);
    if (!addr) co_return tunnel_error(addr.error());
    BindDevice device = BindDeviceFromAddr{};
    if (auto name = interface_from_path(addr_)) device = BindDeviceNamed{*name};
    auto socks = bind_udp_sockets(ex_, *addr, device, true, core_->options.receive_sockets);
    if (!socks) co_return tunnel_error(socks.error());
    for (auto& s : *socks) {
      grow_datagram_buffers(s.native_handle(), kDatagramSocketBuffer);
      core_->sockets.push_back(std::make_shared<udp::socket>(std::move(s)));
    }
  }
  boost::system::error_code ec;
  auto local = core_->sockets.front()->local_endpoint(ec);
  if (ec) co_return tunnel_error(io_error(ec));
  for (auto& s : core_->sockets) {
    s->non_blocking(true, ec);
    if (ec) co_return tunnel_error(io_error(ec));
  }
  (void)addr_.set_port(local.port());
  for (auto& s : core_->sockets) tasks_->spawn(run_receive_loop(core_, s), "UdpTunnelListener");
  co_return TunnelResult<void>{};
}

asio::awaitable<TunnelResult<TunnelPtr>> UdpTunnelListener::accept() {
  // Once at info: anyone who reaches the port can make an accept return.
  logger().log(accepting_.exchange(true) ? spdlog::level::debug : spdlog::level::info, "start udp accept: {}", addr_);
  auto core = core_;  // the channel must outlive this wait
  try {
    auto r = co_await core->accepted.recv();
    if (r) co_return std::move(*r);
  } catch (const boost::system::system_error& e) {
    if (!async::is_cancellation(e)) throw;
  }
  co_return tunnel_error(TunnelError::InternalError{"udp accept error"});
}

}  // namespace tessarin::tunnel
