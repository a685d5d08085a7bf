#include <gtest/gtest.h>

#include "node/ctx_fixture.h"
#include "node/events.h"
#include "pb/api_instance.pb.h"
#include "node/log_capture.h"

namespace tessarin::node {
namespace {

namespace ip = boost::asio::ip;
using testing::CtxFixture;
using testing::LogCapture;

Url url(std::string_view text) { return *Url::parse(text); }

uint32_t peer_added_id(const async::AsyncResult<GlobalCtxEvent>& r) {
  if (!r) return ~0u;
  auto* e = std::get_if<event::PeerAdded>(&*r);
  return e ? e->peer_id : ~0u;
}

using EventsTest = CtxFixture;

TEST_F(EventsTest, SeventeenUnreadEventsGiveLagOfOneThenTheNewestSixteen) {
  auto ctx = make_ctx();
  auto rx = ctx->subscribe();
  for (uint32_t i = 0; i < 17; ++i) ctx->issue_event(event::PeerAdded{i});

  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, async::Errc::lagged);
  EXPECT_EQ(first.error().lagged, 1u);
  for (uint32_t i = 1; i < 17; ++i) EXPECT_EQ(peer_added_id(rx.try_recv()), i);
  EXPECT_EQ(rx.try_recv().error().code, async::Errc::empty);
}

TEST_F(EventsTest, NoSubscriberLogsOneWarningPerEventAndLateSubscriberMissesIt) {
  auto ctx = make_ctx();
  LogCapture log("tessarin::common::global_ctx");
  ctx->issue_event(event::PeerRemoved{7});
  ctx->issue_event(event::CredentialChanged{});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Failed to send event: PeerRemoved(7), error: SendError(PeerRemoved(7)), receiver count: 0",
                             "Failed to send event: CredentialChanged, error: SendError(CredentialChanged), "
                             "receiver count: 0",
                         }));
  auto rx = ctx->subscribe();
  EXPECT_EQ(rx.try_recv().error().code, async::Errc::empty);
}

TEST_F(EventsTest, ReleasingTheContextClosesTheBusAfterHeldEvents) {
  auto ctx = make_ctx();
  auto rx = ctx->subscribe();
  bool got_event = false, got_closed = false;
  boost::asio::co_spawn(
      io,
      [](EventBusReceiver& rx, bool& got_event, bool& got_closed) -> boost::asio::awaitable<void> {
        auto a = co_await rx.recv();
        got_event = a.has_value();
        auto b = co_await rx.recv();
        got_closed = !b && b.error().code == async::Errc::closed;
      }(rx, got_event, got_closed),
      boost::asio::detached);
  io.poll();
  ctx->issue_event(event::TunDeviceReady{"tun0"});
  ctx.reset();
  io.poll();
  EXPECT_TRUE(got_event);
  EXPECT_TRUE(got_closed);
}

TEST_F(EventsTest, ListenerReportsArriveAsNodeEvents) {
  auto ctx = make_ctx();
  auto rx = ctx->subscribe();
  std::shared_ptr<tunnel::ListenerHost> host = ctx;
  host->add_running_listener(url("tcp://0.0.0.0:11010"));
  host->issue_event(tunnel::ListenerAdded{url("tcp://0.0.0.0:11010")});
  host->issue_event(tunnel::ConnectionError{"a", "b", "e"});
  auto a = rx.try_recv();
  ASSERT_TRUE(a);
  ASSERT_NE(std::get_if<event::ListenerAdded>(&*a), nullptr);
  EXPECT_EQ(std::get<event::ListenerAdded>(*a).url.str(), "tcp://0.0.0.0:11010");
  auto b = rx.try_recv();
  ASSERT_TRUE(b);
  EXPECT_EQ(debug_text(*b), R"(ConnectionError("a", "b", "e"))");
  EXPECT_EQ(ctx->get_running_listeners().size(), 1u);
}

TEST(EventDebugText, Forms) {
  struct Case {
    GlobalCtxEvent event;
    std::string want;
  } cases[] = {
      {event::CredentialChanged{}, "CredentialChanged"},
      {event::PeerAdded{42}, "PeerAdded(42)"},
      {event::ConnectError{"tcp://h:1", "V4", "refused"}, R"(ConnectError("tcp://h:1", "V4", "refused"))"},
      {event::DhcpIpv4Changed{std::nullopt, ip::make_network_v4("10.0.0.5/24")},
       "DhcpIpv4Changed(None, Some(10.0.0.5/24))"},
      {event::ProxyCidrsUpdated{{ip::make_network_v4("10.1.0.0/16")}, {}},
       "ProxyCidrsUpdated([10.1.0.0/16], [])"},
      {event::UdpBroadcastRelayStartResult{"pcap", std::nullopt},
       R"(UdpBroadcastRelayStartResult { capture_backend: Some("pcap"), error: None })"},
      {event::PeerConnAdded{
           proto::RegisteredMessage::of(pb::api::instance::PeerConnInfo{.conn_id = "c1", .peer_id = 7})},
       R"(PeerConnAdded(PeerConnInfo { conn_id: "c1", my_peer_id: 0, peer_id: 7, features: [], tunnel: None, )"
       R"(stats: None, loss_rate: 0.0, is_client: false, network_name: "", is_closed: false, )"
       R"(noise_local_static_pubkey: [], noise_remote_static_pubkey: [], secure_auth_level: None, )"
       R"(peer_identity_type: Admin }))"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.event), c.want);
}

}  // namespace
}  // namespace tessarin::node
