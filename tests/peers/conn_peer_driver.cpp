// One end of a peer connection in its own process, for the two-process
// connection tests:
//   tessarin_conn_peer_driver listen|dial URL legacy|noise PEER_ID
// Over a real TCP or UDP tunnel it runs the handshake, then one exchange:
// the dialler sends "hello from ID", the listener answers "reply from ID".
// It reports on stdout, one line each:
//   url URL                                      (listener, once bound)
//   handshake peer_id=.. hash=.. session=.. local_key=.. remote_key=..
//   received TEXT
//   wire data=N encrypted=N plaintext=N          (data packets as they came off the tunnel)
//   done
// then keeps running until it is killed. Any failure is printed on stderr
// and ends the process with status 1; a hung run ends by SIGALRM.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "async/timeout.h"
#include "crypto/base64.h"
#include "crypto/primitives.h"
#include "peers/conn/peer_conn.h"
#include "tunnel/tcp.h"
#include "tunnel/udp_tunnel.h"

namespace tessarin::peers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr unsigned kRunBoundSeconds = 30;  // against a hung run, not a measurement

struct Args {
  bool listen = false;
  std::optional<Url> url;
  bool noise = false;
  uint32_t peer_id = 0;
};

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "conn_peer_driver: %s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string hex(std::span<const uint8_t> bytes) { return fmt::format("{:02x}", fmt::join(bytes, "")); }

// What came off the tunnel before the connection's filter.
struct WireCounts {
  int data = 0, encrypted = 0, plaintext = 0;
};

class CountingStream final : public tunnel::ZCPacketStream {
 public:
  CountingStream(tunnel::StreamPtr inner, std::shared_ptr<WireCounts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}
  asio::awaitable<std::optional<tunnel::TunnelResult<tunnel::ZCPacket>>> next() override {
    auto item = co_await inner_->next();
    if (item && *item) {
      const auto h = (*item)->try_peer_manager_header();
      if (h && h->packet_type() == uint8_t(tunnel::PacketType::Data)) {
        ++counts_->data;
        counts_->encrypted += h->is_encrypted();
        const auto body = (*item)->payload();
        const std::string text(body.begin(), body.end());
        counts_->plaintext += text.find(" from ") != std::string::npos;
      }
    }
    co_return item;
  }

 private:
  tunnel::StreamPtr inner_;
  std::shared_ptr<WireCounts> counts_;
};

tunnel::TunnelPtr counted(tunnel::TunnelPtr t, const std::shared_ptr<WireCounts>& counts) {
  auto info = t->info();
  auto [stream, sink] = t->split();
  return std::make_unique<tunnel::TunnelWrapper>(std::make_unique<CountingStream>(std::move(stream), counts),
                                                 std::move(sink), info);
}

class OwnNetworkOnly final : public ServerHandshakeHost {
 public:
  std::optional<uint32_t> foreign_network_my_peer_id(const std::string&) override { return std::nullopt; }
  uint32_t reserve_peer_id_for_network(const std::string&) override { return 0; }
};

std::shared_ptr<node::GlobalCtx> make_ctx(asio::io_context& io, bool noise) {
  auto loader = config::TomlConfigLoader::from_str(
      "[network_identity]\nnetwork_name = \"loopnet\"\nnetwork_secret = \"loopnet-secret\"\n");
  if (!loader) fail(loader.error().full_text());
  if (noise) {
    crypto::Key32 pub{};
    const auto priv = crypto::x25519_generate(pub);
    config::SecureModeConfig sm;
    sm.enabled = true;
    sm.local_private_key = crypto::base64_encode(priv.span());
    sm.local_public_key = crypto::base64_encode(pub);
    loader->set_secure_mode(sm);
  }
  return node::GlobalCtx::create(io.get_executor(), std::move(*loader));
}

asio::awaitable<tunnel::TunnelPtr> open_tunnel(const Args& a, asio::any_io_executor ex,
                                               std::unique_ptr<tunnel::TunnelListener>& listener) {
  const bool tcp = a.url->scheme() == "tcp";
  if (!tcp && a.url->scheme() != "udp") fail("scheme must be tcp or udp");
  tunnel::TunnelResult<tunnel::TunnelPtr> t = std::unexpected(tunnel::TunnelError::invalid_packet("unset"));
  if (a.listen) {
    if (tcp) {
      listener = std::make_unique<tunnel::TcpTunnelListener>(*a.url);
    } else {
      listener = std::make_unique<tunnel::UdpTunnelListener>(ex, *a.url);
    }
    if (auto r = co_await listener->listen(); !r) fail("listen: " + r.error().to_string());
    say("url " + listener->local_url().str());
    t = co_await listener->accept();
  } else if (tcp) {
    t = co_await tunnel::TcpTunnelConnector(*a.url).connect();
  } else {
    t = co_await tunnel::UdpTunnelConnector(ex, *a.url).connect();
  }
  if (!t) fail("tunnel: " + t.error().to_string());
  co_return std::move(*t);
}

tunnel::ZCPacket text_packet(uint32_t from, uint32_t to, const std::string& text) {
  auto p = tunnel::ZCPacket::new_with_payload(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  p.fill_peer_manager_hdr(from, to, tunnel::PacketType::Data);
  return p;
}

asio::awaitable<std::string> receive_text(async::Channel<tunnel::ZCPacket>& chan) {
  auto got = co_await async::with_timeout(chan.recv(), std::chrono::seconds(kRunBoundSeconds));
  if (!got) fail("nothing received");
  const auto body = got->payload();
  co_return std::string(body.begin(), body.end());
}

asio::awaitable<void> run(Args a, std::shared_ptr<node::GlobalCtx> ctx) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<tunnel::TunnelListener> listener;
  auto counts = std::make_shared<WireCounts>();
  auto opened = co_await open_tunnel(a, ex, listener);
  auto tunnel = counted(std::move(opened), counts);

  auto chan = std::make_shared<PacketInbox>(16);
  PeerConnDeps deps{.ex = ex, .ctx = ctx, .sessions = std::make_shared<PeerSessionStore>(ctx->clock())};
  auto conn = PeerConn::create(a.peer_id, deps, std::move(tunnel), std::nullopt, chan);
  OwnNetworkOnly host;
  CoreResult<void> hs;
  if (a.listen) {
    hs = co_await conn->do_handshake_as_server(host);
  } else {
    hs = co_await conn->do_handshake_as_client();
  }
  if (!hs) fail("handshake: " + hs.error().to_string());

  std::string hash = "-", session = "-";
  if (auto noise = conn->noise_result()) hash = hex(noise->handshake_hash);
  if (auto s = conn->session()) {
    const auto root = s->dg().root_key();
    // A digest of the root key, never the key.
    session = fmt::format("{}/{}/{}", s->dg().generation(), s->dg().current_epoch(),
                          root ? hex(crypto::sha256(root->span())) : std::string("none"));
  }
  say(fmt::format("handshake peer_id={} hash={} session={} local_key={} remote_key={}", conn->get_peer_id(), hash,
                  session, hex(conn->local_static_pubkey()), hex(conn->remote_static_pubkey())));

  co_await conn->start_recv_loop(chan);
  const uint32_t peer = conn->get_peer_id();
  if (a.listen) {
    const auto text = co_await receive_text(*chan);
    say("received " + text);
    if (!co_await conn->send_msg(text_packet(a.peer_id, peer, fmt::format("reply from {}", a.peer_id)))) {
      fail("send failed");
    }
  } else {
    if (!co_await conn->send_msg(text_packet(a.peer_id, peer, fmt::format("hello from {}", a.peer_id)))) {
      fail("send failed");
    }
    say("received " + co_await receive_text(*chan));
  }
  say(fmt::format("wire data={} encrypted={} plaintext={}", counts->data, counts->encrypted, counts->plaintext));
  say("done");
  // Stay up, the connection with us, until the test ends this process.
  co_await ctx->clock()->sleep_for(std::chrono::seconds(kRunBoundSeconds));
  (void)conn;
  (void)listener;
}

}  // namespace
}  // namespace tessarin::peers

int main(int argc, char** argv) {
  using namespace tessarin;
  if (argc != 5) peers::fail("usage: listen|dial URL legacy|noise PEER_ID");
  ::alarm(peers::kRunBoundSeconds);
  peers::Args a;
  a.listen = std::string(argv[1]) == "listen";
  auto url = Url::parse(argv[2]);
  if (!url) peers::fail("bad url");
  a.url = *url;
  a.noise = std::string(argv[3]) == "noise";
  a.peer_id = uint32_t(std::strtoul(argv[4], nullptr, 10));

  boost::asio::io_context io;
  auto ctx = peers::make_ctx(io, a.noise);
  boost::asio::co_spawn(io, peers::run(a, ctx), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return 0;
}
