// Every management message is registered under its type URL, in both
// registries, and nothing else is: records that live only inside another
// message have no type URL.
#include "pb/acl.pb.h"
#include "pb/api_manage.pb.h"
#include "pb/peer_rpc.pb.h"
#include "proto/registry.h"
#include "util.h"

namespace tessarin::proto::api_test {
namespace {

struct Top {
  const char* url;  // after the type-URL prefix
  int fields;       // as the structured form counts them (a oneof is one)
};

const Top kApi[] = {
    {"api.config.UrlPatch", 2}, {"api.config.ExitNodePatch", 2}, {"api.config.RoutePatch", 2},
    {"api.config.ProxyNetworkPatch", 3}, {"api.config.StringPatch", 2}, {"api.config.PortForwardPatch", 2},
    {"api.config.AclPatch", 3}, {"api.config.InstanceConfigPatch", 14}, {"api.config.PatchConfigRequest", 2},
    {"api.config.PatchConfigResponse", 0}, {"api.config.GetConfigRequest", 1},
    {"api.config.GetConfigResponse", 1},
    {"api.logger.SetLoggerConfigRequest", 1}, {"api.logger.SetLoggerConfigResponse", 0},
    {"api.logger.GetLoggerConfigRequest", 0}, {"api.logger.GetLoggerConfigResponse", 1},
    {"api.instance.InstanceIdentifier", 1}, {"api.instance.PeerConnStats", 5}, {"api.instance.PeerConnInfo", 14},
    {"api.instance.PeerInfo", 4}, {"api.instance.ListPeerRequest", 1}, {"api.instance.ListPeerResponse", 2},
    {"api.instance.Route", 17}, {"api.instance.PeerRoutePair", 2}, {"api.instance.ListRouteRequest", 1},
    {"api.instance.ListRouteResponse", 1}, {"api.instance.DumpRouteRequest", 1},
    {"api.instance.DumpRouteResponse", 1}, {"api.instance.NodeInfo", 13}, {"api.instance.ShowNodeInfoRequest", 1},
    {"api.instance.ShowNodeInfoResponse", 1}, {"api.instance.TcpProxyEntry", 5},
    {"api.instance.ListTcpProxyEntryRequest", 1}, {"api.instance.ListTcpProxyEntryResponse", 1},
    {"api.instance.GetAclStatsRequest", 1}, {"api.instance.GetAclStatsResponse", 1},
    {"api.instance.GetWhitelistRequest", 1}, {"api.instance.GetWhitelistResponse", 2},
    {"api.instance.ListPortForwardRequest", 1}, {"api.instance.ListPortForwardResponse", 1},
    {"api.instance.MetricSnapshot", 3}, {"api.instance.GetStatsRequest", 1}, {"api.instance.GetStatsResponse", 1},
    {"api.instance.GetPrometheusStatsRequest", 1}, {"api.instance.GetPrometheusStatsResponse", 1},
    {"api.instance.GenerateCredentialRequest", 7}, {"api.instance.GenerateCredentialResponse", 2},
    {"api.instance.RevokeCredentialRequest", 2}, {"api.instance.RevokeCredentialResponse", 1},
    {"api.instance.ListCredentialsRequest", 1}, {"api.instance.CredentialInfo", 6},
    {"api.instance.ListCredentialsResponse", 1}, {"api.instance.Status", 2},
    {"api.instance.PublicIpv6LeaseInfo", 5}, {"api.instance.ListPublicIpv6InfoRequest", 1},
    {"api.instance.ListPublicIpv6InfoResponse", 2}, {"api.instance.ListForeignNetworkRequest", 2},
    {"api.instance.TrustedKeyInfoPb", 3}, {"api.instance.ForeignNetworkEntryPb", 4},
    {"api.instance.ListForeignNetworkResponse", 1}, {"api.instance.ListGlobalForeignNetworkRequest", 1},
    {"api.instance.ListGlobalForeignNetworkResponse", 1}, {"api.instance.GetForeignNetworkSummaryRequest", 1},
    {"api.instance.GetForeignNetworkSummaryResponse", 1}, {"api.instance.Connector", 2},
    {"api.instance.ListConnectorRequest", 1}, {"api.instance.ListConnectorResponse", 1},
    {"api.instance.MappedListener", 1}, {"api.instance.ListMappedListenerRequest", 1},
    {"api.instance.ListMappedListenerResponse", 1}, {"api.instance.VpnPortalInfo", 3},
    {"api.instance.GetVpnPortalInfoRequest", 1}, {"api.instance.GetVpnPortalInfoResponse", 1},
};

// api.manage: the running configuration, running information and the
// instance life-cycle requests (NetworkConfig reads short arrays, so its
// array form is not checked here).
const Top kManage[] = {
    {"api.manage.NetworkConfig", 64}, {"api.manage.PortForwardConfig", 5}, {"api.manage.MyNodeInfo", 8},
    {"api.manage.NetworkInstanceRunningInfo", 12}, {"api.manage.AddressConflict", 3}, {"api.manage.NetworkInstanceRunningInfoMap", 1},
    {"api.manage.NetworkMeta", 5}, {"api.manage.ValidateConfigRequest", 1}, {"api.manage.ValidateConfigResponse", 1},
    {"api.manage.RunNetworkInstanceRequest", 4}, {"api.manage.RunNetworkInstanceResponse", 1},
    {"api.manage.RetainNetworkInstanceRequest", 1}, {"api.manage.RetainNetworkInstanceResponse", 1},
    {"api.manage.CollectNetworkInfoRequest", 1}, {"api.manage.CollectNetworkInfoResponse", 1},
    {"api.manage.ListNetworkInstanceRequest", 0}, {"api.manage.ListNetworkInstanceResponse", 1},
    {"api.manage.DeleteNetworkInstanceRequest", 1}, {"api.manage.DeleteNetworkInstanceResponse", 1},
    {"api.manage.GetNetworkInstanceConfigRequest", 1}, {"api.manage.GetNetworkInstanceConfigResponse", 2},
    {"api.manage.ListNetworkInstanceMetaRequest", 1}, {"api.manage.ListNetworkInstanceMetaResponse", 1},
};

// The ACL records that the statistics response carries.
const Top kAcl[] = {{"acl.ConnTrackEntry", 8}, {"acl.StatItem", 2}, {"acl.RuleStats", 2}, {"acl.AclStats", 3}};

std::string read_text(const MessageInfo& info, std::string_view json) {
  auto r = read_as(info, json);
  return r ? std::string("ok") : r.error().text();
}

void expect_registered(const Top& t) {
  SCOPED_TRACE(t.url);
  const std::string url = std::string(kTypeUrlPrefix) + t.url;
  const MessageInfo* info = DecoderRegistry::find(url);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(ReaderRegistry::find(url), info);
  EXPECT_EQ(info->type_url, url);
  const std::string_view full = t.url;
  const auto dot = full.rfind('.');
  EXPECT_EQ(info->package_name, full.substr(0, dot));
  EXPECT_EQ(info->message_name, full.substr(dot + 1));
  EXPECT_EQ(info->member_count, t.fields);
  auto m = decode_as(*info, B{});
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->encode_to_bytes().empty());
  const std::string name(full.substr(dot + 1));
  EXPECT_EQ(read_text(*info, "\"x\""), "invalid type: string \"x\", expected struct " + name);
  if (t.fields == 0) {
    EXPECT_EQ(read_text(*info, R"({"level": [1], "7": null})"), "ok");
    EXPECT_EQ(read_text(*info, "[1]"), "ok");
    EXPECT_EQ(m->debug_text(), name);
  } else if (info->default_fill) {
    // Left-out fields read as their defaults.
    EXPECT_EQ(read_text(*info, "[]"), "ok");
  } else {
    EXPECT_EQ(read_text(*info, "[]"), "invalid length 0, expected struct " + name + " with " +
                                          std::to_string(t.fields) + (t.fields == 1 ? " element" : " elements"));
  }
}

TEST(ApiRegistry, EveryManagementMessageAndNothingElse) {
  // All of them were registered before main ran: registering again adds
  // nothing.
  const std::size_t before = DecoderRegistry::size();
  pb::register_peer_rpc();
  pb::register_acl();
  register_api();
  EXPECT_EQ(DecoderRegistry::size(), before);
  EXPECT_EQ(ReaderRegistry::size(), DecoderRegistry::size());
  for (const auto& t : kApi) expect_registered(t);
  for (const auto& t : kManage) {
    if (std::string_view(t.url) != "api.manage.NetworkConfig") expect_registered(t);
  }
  for (const auto& t : kAcl) expect_registered(t);
  for (const char* nested :
       {"api.instance.InstanceSelector", "api.instance.InstanceIdentifier.InstanceSelector",
        "api.instance.ForeignNetworks", "api.instance.OneForeignNetwork",
        "api.instance.ListGlobalForeignNetworkResponse.ForeignNetworks"}) {
    EXPECT_EQ(DecoderRegistry::find(std::string(kTypeUrlPrefix) + nested), nullptr) << nested;
    EXPECT_EQ(ReaderRegistry::find(std::string(kTypeUrlPrefix) + nested), nullptr) << nested;
  }
  EXPECT_EQ(ins::InstanceIdentifier::InstanceSelector::message_info().type_url, "");
  EXPECT_EQ(ins::ListGlobalForeignNetworkResponse::ForeignNetworks::message_info().code_name, "ForeignNetworks");
  EXPECT_EQ(ins::ListGlobalForeignNetworkResponse::ForeignNetworks::OneForeignNetwork::message_info().code_name,
            "OneForeignNetwork");
}

TEST(ApiRegistry, AnyCarriesManagementMessages) {
  register_api();
  EXPECT_EQ(cfg::ExitNodePatch::kTypeUrl, "type.googleapis.com/api.config.ExitNodePatch");
  EXPECT_EQ(cfg::ExitNodePatch{}.message_name(), "ExitNodePatch");
  ins::TcpProxyEntry e{.start_time = 5, .state = 3, .transport_type = 2};
  auto m = unpack_any(ins::TcpProxyEntry::kTypeUrl, e.encode_to_vec());
  ASSERT_TRUE(m) << m.error().full_text();
  EXPECT_EQ(*m->get_if<ins::TcpProxyEntry>(), e);
  auto again = m->decode_new(m->encode_to_bytes());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
  const MessageInfo* reader = ReaderRegistry::find(lg::GetLoggerConfigResponse::kTypeUrl);
  ASSERT_NE(reader, nullptr);
  auto level = read_as(*reader, "[4]");
  ASSERT_TRUE(level) << level.error().text();
  EXPECT_EQ(level->debug_text(), "GetLoggerConfigResponse { level: Debug }");
}

}  // namespace
}  // namespace tessarin::proto::api_test
