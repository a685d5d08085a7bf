#include "tunnel/quic/endpoint.h"

#include <algorithm>

#include <boost/asio/dispatch.hpp>

#include "base/log.h"
#include "tunnel/quic/core.h"

TESSARIN_LOGGER("tessarin::tunnel::quic::endpoint")

// g++ 12 misreports Asio's coroutine frame allocator as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tessarin::tunnel::quic {

namespace detail {

namespace {

constexpr size_t kRecvBatch = 64;
// Room per datagram in a batch: above the largest datagram our peers send.
constexpr size_t kRecvSlot = 4096;

bool transient_recv_error(const std::error_code& ec) {
  return ec == std::errc::connection_refused || ec == std::errc::connection_reset ||
         ec == std::errc::host_unreachable || ec == std::errc::network_unreachable ||
         ec == std::errc::message_size || ec == std::errc::interrupted;
}

// Holds only a weak reference: the loop is owned by the endpoint's task set
// and ends when the endpoint goes (which also closes its transport).
asio::awaitable<void> recv_loop(std::weak_ptr<EndpointCore> weak, std::shared_ptr<DatagramTransport> t) {
  std::vector<uint8_t> buf(kMaxDatagram);
  std::vector<std::shared_ptr<Conn>> touched;
  std::vector<BatchDatagram> batch;
  bool drained = false;
  for (;;) {
    auto r = co_await t->recv_batch(buf, kRecvSlot, batch, drained);
    auto core = weak.lock();
    if (!core) co_return;
    std::lock_guard lock(core->mu);
    if (core->closed) co_return;
    if (!r) {
      drained = false;
      if (transient_recv_error(r.error())) continue;
      logger().warn("quic endpoint receive failed, closing: {}", r.error().message());
      core->close_locked();
      co_return;
    }
    // Take what else is waiting before answering, so one write covers it.
    drained = !*r;
    for (size_t taken = 0;;) {
      for (auto& d : batch) core->handle_datagram_locked(d.bytes, d.from, touched);
      taken += std::max<size_t>(batch.size(), 1);  // a call that took only refused ones counts too
      if (drained || taken >= kRecvBatch) break;
      auto more = t->try_recv_batch(buf, kRecvSlot, batch);
      if (!more) {
        drained = more.error() == std::errc::operation_would_block;
        break;
      }
      drained = !*more;
    }
    for (auto& c : touched) c->write_locked();
    touched.clear();
  }
}

}  // namespace

EndpointCore::EndpointCore(std::shared_ptr<DatagramTransport> t, TransportConfig c,
                           std::shared_ptr<async::Clock> clk)
    : transport(std::move(t)), config(c), clock(std::move(clk)), tasks(transport->get_executor()) {
  if (auto a = transport->local_addr()) local = *a;
  tx_buf.resize(64 * std::max<size_t>(config.max_udp_payload, 1200));
}

EndpointCore::~EndpointCore() {
  // Connections still here are owned by nobody else.
  for (auto& c : conns) c->rearm->notify_one();
  close_transport();
}

void EndpointCore::close_transport() {
  // On the transport's own executor: closing a socket from another thread
  // races with the reactor while the receive loop waits on it.
  asio::dispatch(transport->get_executor(), [t = transport] { t->close(); });
}

void EndpointCore::register_cid_locked(const CidKey& k, const std::shared_ptr<Conn>& c) {
  by_cid[k] = c;
  c->cids.push_back(k);
}

void EndpointCore::detach_locked(Conn& c) {
  for (const auto& k : c.cids) {
    if (auto it = by_cid.find(k); it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  }
  c.cids.clear();
  std::erase_if(conns, [&](const auto& p) { return p.get() == &c; });
  std::erase_if(incoming, [&](const auto& p) { return p.get() == &c; });
}

void EndpointCore::send_locked(const SocketAddr& to, std::span<const uint8_t> data, size_t segment) {
  auto r = transport->try_send_segments(to, data, segment);
  if (!r && r.error() != std::errc::resource_unavailable_try_again && r.error() != std::errc::operation_would_block)
    logger().trace("quic send to {} failed: {}", to, r.error().message());
}

void EndpointCore::handle_datagram_locked(std::span<uint8_t> data, const SocketAddr& from,
                                          std::vector<std::shared_ptr<Conn>>& touched) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return;
  std::shared_ptr<Conn> c;
  if (auto it = by_cid.find(CidKey::of(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    c = it->second;
    if (config.pin_remote && from != c->remote) {
      ++foreign_datagrams;
      return;
    }
  } else {
    if (!server_enabled) return;
    c = accept_new_locked(data, from);
    if (!c) return;
  }
  c->read_locked(data, from);
  if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(std::move(c));
}

std::shared_ptr<Conn> EndpointCore::accept_new_locked(std::span<const uint8_t> data, const SocketAddr& from) {
  if (incoming.size() >= config.max_pending_incoming) return nullptr;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return nullptr;
  auto c = std::make_shared<Conn>(this);
  c->server = true;
  c->remote = from;
  set_path(c->ps, local, from);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  ngtcp2_settings settings;
  fill_settings(config, settings, now_ts(*clock));
  ngtcp2_transport_params params;
  fill_params(config, params);
  params.original_dcid = hd.dcid;
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->ps.path, hd.version, &server_callbacks(), &settings,
                             &params, nullptr, c.get()) != 0)
    return nullptr;
  ngtcp2_conn_set_keep_alive_timeout(c->conn, ngtcp2_duration(config.keep_alive.count()));
  register_cid_locked(CidKey::of(scid), c);
  // The client keeps addressing its own random id until it hears from us.
  register_cid_locked(CidKey::of(hd.dcid), c);
  conns.push_back(c);
  incoming.push_back(c);
  incoming_ready.notify_one();
  return c;
}

Result<std::shared_ptr<Conn>, ConnectError> EndpointCore::connect_locked(const SocketAddr& remote) {
  if (closed) return std::unexpected(ConnectError{ConnectErrorKind::EndpointStopping, Error("endpoint stopping")});
  auto c = std::make_shared<Conn>(this);
  c->remote = remote;
  set_path(c->ps, local, remote);
  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = kCidLen;
  random_bytes(dcid.data, kCidLen);
  random_bytes(scid.data, kCidLen);
  ngtcp2_settings settings;
  fill_settings(config, settings, now_ts(*clock));
  ngtcp2_transport_params params;
  fill_params(config, params);
  const int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->ps.path, NGTCP2_PROTO_VER_V1,
                                        &client_callbacks(), &settings, &params, nullptr, c.get());
  if (rv != 0)
    return std::unexpected(ConnectError{ConnectErrorKind::Other, Error(ngtcp2_strerror(rv))});
  ngtcp2_conn_set_keep_alive_timeout(c->conn, ngtcp2_duration(config.keep_alive.count()));
  register_cid_locked(CidKey::of(scid), c);
  conns.push_back(c);
  c->write_locked();
  if (c->state == Conn::State::Closed)
    return std::unexpected(ConnectError{ConnectErrorKind::Other, c->error.value_or(Error("connect failed"))});
  return c;
}

void EndpointCore::close_locked() {
  if (closed) return;
  closed = true;
  server_enabled = false;
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_application_error(&e, 0, nullptr, 0);
  auto all = conns;
  for (auto& c : all) c->close_locked(e, "endpoint closed");
  incoming.clear();
  close_transport();
  incoming_ready.notify_one();
}

}  // namespace detail

Endpoint Endpoint::create(std::shared_ptr<DatagramTransport> transport, TransportConfig config,
                          std::shared_ptr<async::Clock> clock) {
  auto core = std::make_shared<detail::EndpointCore>(transport, config, std::move(clock));
  core->tasks.spawn(detail::recv_loop(core, transport), "quic endpoint recv");
  return Endpoint(std::move(core));
}

void Endpoint::set_server_enabled(bool on) const {
  std::lock_guard lock(core_->mu);
  core_->server_enabled = on && !core_->closed;
}

bool Endpoint::server_enabled() const {
  std::lock_guard lock(core_->mu);
  return core_->server_enabled;
}

Result<Connection, ConnectError> Endpoint::connect(const SocketAddr& remote, std::string_view) const {
  std::lock_guard lock(core_->mu);
  auto c = core_->connect_locked(remote);
  if (!c) return std::unexpected(std::move(c.error()));
  return Connection(std::make_shared<detail::ConnRef>(core_, std::move(*c)));
}

asio::awaitable<std::optional<Connection>> Endpoint::accept() const {
  for (;;) {
    {
      std::lock_guard lock(core_->mu);
      if (!core_->incoming.empty()) {
        auto c = std::move(core_->incoming.front());
        core_->incoming.pop_front();
        co_return Connection(std::make_shared<detail::ConnRef>(core_, std::move(c)));
      }
      if (core_->closed) co_return std::nullopt;
    }
    co_await core_->incoming_ready.notified();
  }
}

size_t Endpoint::open_connections() const {
  std::lock_guard lock(core_->mu);
  return core_->conns.size();
}

uint64_t Endpoint::foreign_datagrams() const {
  std::lock_guard lock(core_->mu);
  return core_->foreign_datagrams;
}

Result<SocketAddr, std::error_code> Endpoint::local_addr() const { return core_->transport->local_addr(); }

void Endpoint::close() const {
  std::lock_guard lock(core_->mu);
  core_->close_locked();
}

bool Endpoint::is_closed() const {
  std::lock_guard lock(core_->mu);
  return core_->closed;
}

}  // namespace tessarin::tunnel::quic
