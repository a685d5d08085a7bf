// Text forms of logged events: the time, each kind of value, the log's
// bound and order.
#include <gtest/gtest.h>

#include "launcher/event_text.h"
#include "launcher/launcher.h"

namespace tessarin::launcher {
namespace {

using namespace std::chrono;
namespace ev = node::event;

// 2026-01-01T00:00:00Z plus `extra`.
LocalTime at(nanoseconds extra, seconds offset = seconds(0)) {
  return {system_clock::time_point(duration_cast<system_clock::duration>(seconds(1767225600) + extra)), offset};
}

TEST(EventText, TimeFractionAndOffset) {
  struct Case {
    LocalTime t;
    const char* want;
  };
  const std::vector<Case> cases = {
      {at(nanoseconds(0)), "2026-01-01T00:00:00Z"},
      {at(milliseconds(250)), "2026-01-01T00:00:00.250Z"},
      {at(microseconds(250)), "2026-01-01T00:00:00.000250Z"},
      {at(nanoseconds(1)), "2026-01-01T00:00:00.000000001Z"},
      {at(hours(1), hours(2)), "2026-01-01T03:00:00+02:00"},
      {at(nanoseconds(0), -minutes(330)), "2025-12-31T18:30:00-05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(rfc3339(c.t), c.want);
  }
}

TEST(EventText, EachKindOfValue) {
  auto v4 = [](const char* s) { return boost::asio::ip::make_network_v4(s); };
  struct Case {
    node::GlobalCtxEvent e;
    const char* want;
  };
  const std::vector<Case> cases = {
      {ev::PeerAdded{7}, R"({"PeerAdded":7})"},
      {ev::CredentialChanged{}, R"("CredentialChanged")"},
      {ev::TunDeviceReady{"tun\"0\x01"}, R"({"TunDeviceReady":"tun\"0\u0001"})"},
      {ev::DhcpIpv4Changed{std::nullopt, v4("10.0.0.1/24")}, R"({"DhcpIpv4Changed":[null,"10.0.0.1/24"]})"},
      {ev::DhcpIpv4Changed{v4("10.0.0.1/32"), std::nullopt}, R"({"DhcpIpv4Changed":["10.0.0.1",null]})"},
      {ev::ListenerAddFailed{*Url::parse("tcp://0.0.0.0:1"), "no"},
       R"({"ListenerAddFailed":["tcp://0.0.0.0:1","no"]})"},
      {ev::ConnectError{"u", "v4", "e"}, R"({"ConnectError":["u","v4","e"]})"},
      {ev::ProxyCidrsUpdated{{v4("10.1.0.0/16")}, {}}, R"({"ProxyCidrsUpdated":[["10.1.0.0/16"],[]]})"},
      {ev::UdpBroadcastRelayStartResult{"pcap", std::nullopt},
       R"({"UdpBroadcastRelayStartResult":{"capture_backend":"pcap","error":null}})"},
      // A connection record: no tunnel is null, a zero loss rate is 0.0.
      {ev::PeerConnRemoved{
           proto::RegisteredMessage::of(pb::api::instance::PeerConnInfo{.conn_id = "c1", .peer_id = 7})},
       R"({"PeerConnRemoved":{"conn_id":"c1","my_peer_id":0,"peer_id":7,"features":[],"tunnel":null,"stats":null,)"
       R"("loss_rate":0.0,"is_client":false,"network_name":"","is_closed":false,"noise_local_static_pubkey":[],)"
       R"("noise_remote_static_pubkey":[],"secure_auth_level":0,"peer_identity_type":0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto text = event_json(c.e);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
  }
  auto entry = event_entry_text(at(nanoseconds(0)), ev::PeerRemoved{3});
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, R"({"time":"2026-01-01T00:00:00Z","event":{"PeerRemoved":3}})");
}

TEST(EventText, CarriedMessagesHaveTheirSecretsRedacted) {
  pb::api::config::InstanceConfigPatch patch;
  patch.hostname = "h";
  pb::acl::Acl acl;
  acl.acl_v1.emplace();
  acl.acl_v1->group.emplace();
  acl.acl_v1->group->declares.push_back({.group_name = "g", .group_secret = "top-secret"});
  patch.acl.emplace();
  patch.acl->acl = acl;
  auto text = event_json(ev::ConfigPatched{proto::RegisteredMessage::of(patch)});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("top-secret"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("hostname":"h")"), std::string::npos) << *text;
}

TEST(EventLog, KeepsTheTwentyNewestNewestFirst) {
  EventLog log;
  for (uint32_t i = 0; i < 25; ++i) log.push(at(seconds(i)), ev::PeerAdded{i});
  auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), kEventLogCapacity);
  EXPECT_EQ(std::get<ev::PeerAdded>(entries.front().second).peer_id, 24u);
  EXPECT_EQ(std::get<ev::PeerAdded>(entries.back().second).peer_id, 5u);
  auto texts = render_events(entries);
  ASSERT_EQ(texts.size(), kEventLogCapacity);
  EXPECT_EQ(texts.front(), R"({"time":"2026-01-01T00:00:24Z","event":{"PeerAdded":24}})");
}

TEST(Runtime, WorkerCount) {
  struct Case {
    bool multi;
    uint32_t count;
    size_t want;
  };
  for (const Case c : {Case{false, 8, 1}, Case{true, 0, 2}, Case{true, 1, 2}, Case{true, 2, 2}, Case{true, 3, 3}}) {
    EXPECT_EQ(runtime_workers(c.multi, c.count), c.want) << c.multi << " " << c.count;
  }
}

}  // namespace
}  // namespace tessarin::launcher
