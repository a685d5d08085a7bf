// Messages are known by their type URLs from start-up on: this program links
// the message libraries but never registers anything itself, and never names
// a message type, so nothing but the libraries' own start-up code fills the
// registries.
#include <gtest/gtest.h>

#include <string>

#include "proto/registry.h"

namespace tessarin::proto {
namespace {

TEST(RegistryAtStartUp, EveryPackageIsKnownByTypeUrl) {
  const char* const names[] = {
      "google.protobuf.Timestamp", "google.protobuf.Any",     "error.OtherError",
      "common.Url",                "peer_rpc.RoutePeerInfo",  "acl.Rule",
      "web.HeartbeatRequest",      "api.instance.Connector", "api.manage.MyNodeInfo",
      "api.config.InstanceConfigPatch", "api.logger.SetLoggerConfigRequest",
  };
  for (const char* name : names) {
    const std::string url = std::string(kTypeUrlPrefix) + name;
    SCOPED_TRACE(url);
    const MessageInfo* decoder = DecoderRegistry::find(url);
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(decoder->type_url, url);
    EXPECT_EQ(ReaderRegistry::find(url), decoder);

    // An Any of the type unpacks into a message of that type.
    auto m = unpack_any(url, {});
    ASSERT_TRUE(m) << m.error().full_text();
    EXPECT_EQ(m->type_url(), url);
  }
}

}  // namespace
}  // namespace tessarin::proto
