#include "tunnel/tunnel.h"

#include <fmt/format.h>

namespace tessarin::tunnel {

std::string_view to_string(IpVersion v) {
  switch (v) {
    case IpVersion::V4: return "V4";
    case IpVersion::V6: return "V6";
    case IpVersion::Both: return "Both";
  }
  return "Unknown";
}

namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string io_text(const TunnelError::IOError& e) { return e.text.empty() ? e.code.message() : e.text; }
}  // namespace

bool TunnelError::peer_went_away() const {
  const auto* io = get_if<IOError>();
  if (!io) return false;
  const auto& c = io->code;
  return c == std::errc::connection_reset || c == std::errc::broken_pipe || c == std::errc::connection_aborted;
}

bool TunnelError::normal_end() const {
  if (kind() == Kind::Shutdown || peer_went_away()) return true;
  const auto* io = get_if<IOError>();
  return io && io->code == std::errc::operation_canceled;
}

std::string TunnelError::to_string() const {
  return std::visit(
      Overload{
          [](const IOError& e) { return "io error: " + io_text(e); },
          [](const InvalidPacket& e) { return "invalid packet. msg: " + e.msg; },
          [](const ExceedMaxPacketSize& e) {
            return fmt::format("exceed max packet size. max: {}, input: {}", e.max, e.input);
          },
          [](const InvalidProtocol& e) { return "invalid protocol: " + e.msg; },
          [](const InvalidAddr& e) { return "invalid addr: " + e.msg; },
          [](const InternalError& e) { return "internal error " + e.msg; },
          [](const ConnIdNotMatch& e) {
            return fmt::format("conn id not match, expect: {}, actual: {}", e.expected, e.actual);
          },
          [](const BufferFull&) { return std::string("buffer full"); },
          [](const Timeout&) { return std::string("timeout"); },
          [](const General& e) { return "tunnel general error: " + e.error.text(); },
          [](const Shutdown&) { return std::string("shutdown"); },
          [](const NoDnsRecordFound&) { return std::string("no dns record found"); },
          [](const TunError& e) { return "tunnel error: " + e.msg; },
      },
      value_);
}

std::string TunnelError::debug_string() const {
  return std::visit(
      Overload{
          [](const IOError& e) {
            return fmt::format("IOError(Os {{ code: {}, message: {:?} }})", e.code.value(), io_text(e));
          },
          [](const InvalidPacket& e) { return fmt::format("InvalidPacket({:?})", e.msg); },
          [](const ExceedMaxPacketSize& e) {
            return fmt::format("ExceedMaxPacketSize {{ max: {}, input: {} }}", e.max, e.input);
          },
          [](const InvalidProtocol& e) { return fmt::format("InvalidProtocol({:?})", e.msg); },
          [](const InvalidAddr& e) { return fmt::format("InvalidAddr({:?})", e.msg); },
          [](const InternalError& e) { return fmt::format("InternalError({:?})", e.msg); },
          [](const ConnIdNotMatch& e) { return fmt::format("ConnIdNotMatch({}, {})", e.expected, e.actual); },
          [](const BufferFull&) { return std::string("BufferFull"); },
          [](const Timeout&) { return std::string("Timeout(Elapsed(()))"); },
          [](const General& e) { return fmt::format("General({:?})", e.error.full_text()); },
          [](const Shutdown&) { return std::string("Shutdown"); },
          [](const NoDnsRecordFound& e) { return fmt::format("NoDnsRecordFound({})", tunnel::to_string(e.version)); },
          [](const TunError& e) { return fmt::format("TunError({:?})", e.msg); },
      },
      value_);
}

asio::awaitable<TunnelResult<void>> ZCPacketSink::feed(ZCPacket packet) {
  auto r = co_await ready();
  if (!r) co_return r;
  co_return start_send(std::move(packet));
}

asio::awaitable<TunnelResult<void>> ZCPacketSink::send(ZCPacket packet) {
  auto r = co_await feed(std::move(packet));
  if (!r) co_return r;
  co_return co_await flush();
}

std::pair<StreamPtr, SinkPtr> TunnelWrapper::split() {
  if (!stream_ || !sink_) fatal("tunnel split twice");
  return {std::move(stream_), std::move(sink_)};
}

namespace {
class FakeTunnelConnCounter : public TunnelConnCounter {
 public:
  std::string debug_string() const override { return "FakeTunnelConnCounter"; }
  std::optional<uint32_t> get() const override { return std::nullopt; }
};
}  // namespace

std::shared_ptr<TunnelConnCounter> TunnelListener::get_conn_counter() const {
  return std::make_shared<FakeTunnelConnCounter>();
}

std::string TunnelListener::debug_string() const {
  return fmt::format("TunnelListener {{ local_url: {} }}", local_url().str());
}

std::string TunnelConnector::debug_string() const {
  return fmt::format("TunnelConnector {{ remote_url: {} }}", remote_url().str());
}

std::string_view to_string(TunnelScheme s) {
  switch (s) {
    case TunnelScheme::Tcp: return "tcp";
    case TunnelScheme::Udp: return "udp";
    case TunnelScheme::Quic: return "quic";
    case TunnelScheme::Http: return "http";
    case TunnelScheme::Https: return "https";
    case TunnelScheme::Ring: return "ring";
    case TunnelScheme::Txt: return "txt";
    case TunnelScheme::Srv: return "srv";
  }
  return "unknown";
}

Result<TunnelScheme> tunnel_scheme_from_url(const Url& url) {
  static constexpr TunnelScheme kOrder[] = {TunnelScheme::Http, TunnelScheme::Https, TunnelScheme::Ring,
                                            TunnelScheme::Txt,  TunnelScheme::Srv,   TunnelScheme::Tcp,
                                            TunnelScheme::Udp,  TunnelScheme::Quic};
  for (auto s : kOrder)
    if (url.scheme() == to_string(s)) return s;
  return make_error("Invalid Url: " + url.str());
}

Url build_url_from_socket_addr(std::string_view addr, std::string_view scheme) {
  if (auto sa = SocketAddr::parse(addr)) {
    auto url = Url::parse(fmt::format("{}://0.0.0.0", scheme));
    if (url && url->set_ip_host(sa->ip) && url->set_port(sa->port)) return *url;
  } else if (auto url = Url::parse(fmt::format("{}://{}", scheme, addr))) {
    return *url;
  }
  fatal(fmt::format("invalid url: {}://{}", scheme, addr));
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + uint32_t(c - '0');
  }
  if (p > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (text.front() == '[' ? !ip.is_v6() : !ip.is_v4()) return std::nullopt;
  return SocketAddr{ip, uint16_t(p)};
}

std::string SocketAddr::to_string() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

}  // namespace tessarin::tunnel
