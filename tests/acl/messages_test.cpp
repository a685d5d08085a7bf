// The acl statistics and connection-tracking messages and the web messages:
// wire bytes, presence, open enumerations and the structured form's
// required keys; group secrets kept out of management output.
#include <gtest/gtest.h>

#include "pb/acl.pb.h"
#include "pb/web.pb.h"

namespace tessarin::pb {
namespace {

using Bytes = std::vector<uint8_t>;

template <class M>
M round_trip(const M& m) {
  auto back = M::decode(m.encode_to_vec());
  EXPECT_TRUE(back);
  return back ? *back : M{};
}

// Time windows are carried, never evaluated: only their form is checked.
TEST(TimeWindowMessage, WireForm) {
  acl::TimeWindow w{.days_of_week = {1, 2}, .timezone_offset = -1};
  const Bytes bytes = {0x0a, 0x02, 0x01, 0x02, 0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  EXPECT_EQ(w.encode_to_vec(), bytes);
  auto mixed = acl::TimeWindow::decode(Bytes{0x0a, 0x02, 0x01, 0x02, 0x08, 0x03});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->days_of_week, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(mixed->encode_to_vec(), (Bytes{0x0a, 0x03, 0x01, 0x02, 0x03}));
  auto missing = acl::TimeWindow::from_structured(R"({"days_of_week":[],"start_time":0,"timezone_offset":0})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing field `end_time`"), std::string::npos);
}

TEST(ConnTrackEntryMessage, WireForm) {
  acl::ConnTrackEntry e;
  EXPECT_TRUE(e.encode_to_vec().empty());
  e.state = 1;
  EXPECT_EQ(e.encode_to_vec(), (Bytes{0x20, 0x01}));

  acl::ConnTrackEntry empty_addr;
  empty_addr.src_addr.emplace();
  EXPECT_EQ(empty_addr.encode_to_vec(), (Bytes{0x0a, 0x00}));
  EXPECT_TRUE(round_trip(empty_addr).src_addr);

  acl::ConnTrackEntry odd;
  odd.protocol = -1;
  odd.state = 7;
  const Bytes odd_bytes = {0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x20, 0x07};
  EXPECT_EQ(odd.encode_to_vec(), odd_bytes);
  EXPECT_EQ(round_trip(odd), odd);
  EXPECT_NE(odd.debug_text().find("-1"), std::string::npos) << odd.debug_text();

  // A second field 1 merges into the first address.
  const Bytes merged = {0x0a, 0x06, 0x0a, 0x04, 0x08, 0x81, 0x80, 0x04, 0x0a, 0x02, 0x18, 0x50};
  auto m = acl::ConnTrackEntry::decode(merged);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->src_addr);
  EXPECT_EQ(m->src_addr->port, 80u);
  EXPECT_EQ(m->src_addr->ip.index(), common::SocketAddr::kIpv4);

  auto bad = acl::ConnTrackEntry::decode(Bytes{0x1a, 0x00});  // protocol sent length-delimited
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("ConnTrackEntry.protocol"), std::string::npos) << bad.error().text();
}

TEST(ConnTrackEntryMessage, StructuredForm) {
  acl::ConnTrackEntry e;
  e.packet_count = 3;
  const auto text = e.to_structured();
  EXPECT_NE(text.find("\"src_addr\":null"), std::string::npos) << text;
  auto back = acl::ConnTrackEntry::from_structured(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);

  const std::pair<std::string, std::string> failures[] = {
      {R"({"protocol":0,"state":0,"created_at":0,"last_seen":0,"packet_count":0})", "missing field `byte_count`"},
      {R"({"protocol":0,"state":"New","created_at":0,"last_seen":0,"packet_count":0,"byte_count":0})",
       "invalid type"},
      {R"([null,null,0,0])", "struct ConnTrackEntry with 8 elements"},
  };
  for (const auto& [json, want] : failures) {
    auto r = acl::ConnTrackEntry::from_structured(json);
    ASSERT_FALSE(r) << json;
    EXPECT_NE(r.error().text().find(want), std::string::npos) << r.error().text();
  }
  auto extra = acl::ConnTrackEntry::from_structured(
      R"({"protocol":1,"state":0,"created_at":0,"last_seen":0,"packet_count":0,"byte_count":0,"x":1})");
  ASSERT_TRUE(extra);
  EXPECT_FALSE(extra->src_addr);
}

TEST(AclStatsMessages, WireForm) {
  acl::RuleStats rs;
  EXPECT_TRUE(rs.encode_to_vec().empty());
  rs.stat.emplace();
  EXPECT_EQ(rs.encode_to_vec(), (Bytes{0x12, 0x00}));
  EXPECT_TRUE(round_trip(rs).stat);

  auto two = acl::RuleStats::decode(Bytes{0x12, 0x02, 0x08, 0x05, 0x12, 0x02, 0x10, 0x09});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->stat->packet_count, 5u);
  EXPECT_EQ(two->stat->byte_count, 9u);

  acl::AclStats stats;
  stats.global = {{"CacheSize", 3}, {"CacheMaxSize", 10}, {"CacheHits", 7}};
  const auto bytes = stats.encode_to_vec();
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_LT(text.find("CacheHits"), text.find("CacheMaxSize"));
  EXPECT_LT(text.find("CacheMaxSize"), text.find("CacheSize"));

  auto later = acl::AclStats::decode(Bytes{0x1a, 0x05, 0x0a, 0x01, 'a', 0x10, 0x01, 0x1a, 0x05, 0x0a, 0x01, 'a',
                                           0x10, 0x02, 0x1a, 0x00});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->global, (std::map<std::string, uint64_t>{{"", 0}, {"a", 2}}));
  auto bad_key = acl::AclStats::decode(Bytes{0x1a, 0x03, 0x0a, 0x01, 0xff});
  ASSERT_FALSE(bad_key);
  EXPECT_NE(bad_key.error().text().find("AclStats.global"), std::string::npos) << bad_key.error().text();
}

TEST(AclStatsMessages, StructuredForm) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  const Case stat_items[] = {
      {R"({"packet_count":1})", "missing field `byte_count`"},
      {R"({"byte_count":1,"packet_count":2,"extra":true})", ""},
      {R"({"packet_count":"5","byte_count":1})", "invalid type"},
      {R"([4,5])", ""},
      {R"([4])", "struct StatItem with 2 elements"},
  };
  for (const auto& c : stat_items) {
    auto r = acl::StatItem::from_structured(c.json);
    EXPECT_EQ(bool(r), c.error.empty()) << c.json;
    if (!r) {
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
  auto rs = acl::RuleStats::from_structured("{}");
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->to_structured(), R"({"rule":null,"stat":null})");
  auto missing = acl::AclStats::from_structured(R"({"rules":[],"conn_track":[]})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing field `global`"), std::string::npos);
}

TEST(WebMessages, PresenceAndWireForm) {
  web::HeartbeatRequest hb;
  EXPECT_TRUE(hb.encode_to_vec().empty());
  auto empty = web::HeartbeatRequest::decode(Bytes{});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->machine_id);
  EXPECT_FALSE(empty->device_os);

  hb.machine_id.emplace();
  EXPECT_EQ(hb.encode_to_vec(), (Bytes{0x0a, 0x00}));
  EXPECT_TRUE(round_trip(hb).machine_id);
  hb = {};
  hb.device_os.emplace();
  EXPECT_EQ(hb.encode_to_vec(), (Bytes{0x42, 0x00}));
  hb = {};
  hb.support_config_source = true;
  EXPECT_EQ(hb.encode_to_vec(), (Bytes{0x48, 0x01}));

  EXPECT_EQ(web::GetFeatureResponse{.support_encryption = true}.encode_to_vec(), (Bytes{0x08, 0x01}));
  auto two = web::GetFeatureResponse::decode(Bytes{0x08, 0x02});
  ASSERT_TRUE(two && two->support_encryption);

  // Two field-8 occurrences merge: the first os_type, the second version.
  auto os = web::HeartbeatRequest::decode(
      Bytes{0x42, 0x06, 0x0a, 0x01, 'l', 0x12, 0x01, '1', 0x42, 0x03, 0x12, 0x01, '2'});
  ASSERT_TRUE(os);
  EXPECT_EQ(os->device_os->os_type, "l");
  EXPECT_EQ(os->device_os->version, "2");

  auto bad = web::HeartbeatRequest::decode(Bytes{0x42, 0x03, 0x12, 0x01, 0xff});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("DeviceOsInfo.version"), std::string::npos) << bad.error().text();

  auto ignored = web::HeartbeatResponse::decode(Bytes{0x08, 0x01});
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(ignored->encode_to_vec().empty());
}

TEST(WebMessages, StructuredForm) {
  const auto written = web::HeartbeatRequest{}.to_structured();
  EXPECT_EQ(written,
            R"({"machine_id":null,"inst_id":null,"user_token":"","tessarin_version":"","report_time":"",)"
            R"("hostname":"","running_network_instances":[],"device_os":null,"support_config_source":false})");
  auto partial = web::HeartbeatRequest::from_structured(
      R"({"user_token":"","tessarin_version":"","report_time":"","running_network_instances":[]})");
  ASSERT_FALSE(partial);
  EXPECT_NE(partial.error().text().find("missing field `hostname`"), std::string::npos);
  auto twice = web::HeartbeatRequest::from_structured(R"({"user_token":"a","user_token":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("duplicate field `user_token`"), std::string::npos);
  auto short_seq = web::HeartbeatRequest::from_structured(R"([null,null,"","","","",[],null])");
  ASSERT_FALSE(short_seq);
  EXPECT_NE(short_seq.error().text().find("struct HeartbeatRequest with 9 elements"), std::string::npos);
  EXPECT_TRUE(web::HeartbeatResponse::from_structured(R"({"anything":1})"));
}

TEST(GroupSecrets, StayOutOfManagementOutput) {
  acl::Acl a;
  a.acl_v1.emplace();
  a.acl_v1->group.emplace();
  a.acl_v1->group->declares.push_back({.group_name = "ops", .group_secret = "ops-secret-value"});
  const std::string debug = a.debug_text();
  const std::string shown = a.to_structured({.redact_secrets = true});
  EXPECT_EQ(debug.find("ops-secret-value"), std::string::npos) << debug;
  EXPECT_EQ(shown.find("ops-secret-value"), std::string::npos) << shown;
  EXPECT_NE(shown.find("ops"), std::string::npos) << shown;
}

}  // namespace
}  // namespace tessarin::pb
