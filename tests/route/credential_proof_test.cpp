// Credential proofs: what a node with the network secret announces for the
// credentials it generated, and which announced keys other nodes trust.
#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/primitives.h"
#include "route/group_proof.h"
#include "route_net.h"

namespace tessarin::route::test {
namespace {

using namespace std::chrono_literals;

TEST(LocalPublicKey, DecodesOnlyA32ByteKey) {
  const std::vector<std::uint8_t> key(32, 9);
  struct Case {
    std::optional<std::string> text;
    std::string error;  // empty: decodes
  } cases[] = {
      {crypto::base64_encode(key), ""},
      {std::nullopt, "local public key is not set"},
      {"!!not base64", "failed to decode public key: "},
      {crypto::base64_encode(std::vector<std::uint8_t>(3, 1)), "invalid public key length: 3"},
  };
  for (const auto& c : cases) {
    auto r = local_public_key(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().full_text();
      EXPECT_EQ(*r, key);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().full_text().rfind(c.error, 0), 0u) << r.error().full_text();
    }
  }
}

// The trusted-key table built from stored records, from the point of view
// of a node with the secret "s3cret" and of one without a secret. A record
// is vouched when its owner proved it holds the record's key.
TEST_F(RouteNet, TrustedKeysTakeOnlyValidUnexpiredProofsOfNodeRecords) {
  const std::string with_secret = "[network_identity]\nnetwork_name = \"net\"\nnetwork_secret = \"s3cret\"\n";
  const std::string no_secret = "[network_identity]\nnetwork_name = \"net\"\n";
  const std::int64_t now = 5000;
  struct Case {
    const char* name;
    std::string toml;
    std::string hmac_secret;
    std::int64_t expiry;
    bool credential_record;
    std::uint32_t version;
    bool vouched;
    bool trusted;
  } cases[] = {
      {"valid", with_secret, "s3cret", now + 10, false, 1, true, true},
      {"valid_proof_in_unvouched_record", with_secret, "s3cret", now + 10, false, 1, false, true},
      {"expired", with_secret, "s3cret", now, false, 1, true, false},
      {"bad_hmac", with_secret, "guess", now + 10, false, 1, true, false},
      {"from_credential_peer", with_secret, "s3cret", now + 10, true, 1, true, false},
      {"secretless_node_takes_versioned_record", no_secret, "anything", now + 10, false, 1, true, true},
      {"secretless_node_refuses_version_0", no_secret, "anything", now + 10, false, 0, true, false},
      {"secretless_node_refuses_unvouched_record", no_secret, "anything", now + 10, false, 1, false, false},
  };
  for (const auto& c : cases) {
    auto ctx = make_route_ctx(c.toml);
    SyncedRouteInfo synced;
    synced.peer_infos[4].key_vouched = c.vouched;
    auto& r = synced.peer_infos[4].info;
    r.peer_id = 4;
    r.version = c.version;
    r.noise_static_pubkey = std::vector<std::uint8_t>(32, 4);
    if (c.credential_record) r.feature_flag.emplace().is_credential_peer = true;
    pb::peer_rpc::TrustedCredentialPubkey cred;
    cred.pubkey = std::vector<std::uint8_t>(32, 7);
    cred.expiry_unix = c.expiry;
    r.trusted_credential_pubkeys.push_back({.credential = cred, .credential_hmac = credential_hmac(c.hmac_secret, cred)});

    const auto table = trusted_keys_from_records(*ctx, synced, now);
    auto it = table.find(cred.pubkey);
    EXPECT_EQ(it != table.end(), c.trusted) << c.name;
    if (it != table.end()) {
      EXPECT_EQ(it->second.source, "OspfCredential") << c.name;
      EXPECT_EQ(it->second.expiry_unix, c.expiry) << c.name;
    }
    // The node key only of a vouched node record.
    EXPECT_EQ(table.contains(r.noise_static_pubkey), c.vouched && !c.credential_record) << c.name;
    ctx->stop();
  }
}

TEST_F(RouteNet, OwnRecordProvesEachUnexpiredGeneratedCredential) {
  auto& a = add_node(1, "[network_identity]\nnetwork_name = \"net\"\nnetwork_secret = \"s3cret\"\n");
  auto& creds = credentials(1);
  const auto long_lived = *creds.generate({.groups = {"ops"}, .allow_relay = true, .ttl_seconds = 3600});
  ASSERT_TRUE(creds.generate({.ttl_seconds = 20}));
  run_for(2s);

  auto own = a.route->get_peer_info(1);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->trusted_credential_pubkeys.size(), 2u);
  for (const auto& proof : own->trusted_credential_pubkeys) {
    ASSERT_TRUE(proof.credential);
    EXPECT_EQ(proof.credential->pubkey.size(), 32u);
    EXPECT_EQ(proof.credential_hmac, credential_hmac("s3cret", *proof.credential));
  }
  const auto entry = creds.get(long_lived.credential_id);
  ASSERT_TRUE(entry);
  const auto key = local_public_key(entry->pubkey);
  ASSERT_TRUE(key);
  auto first = std::find_if(own->trusted_credential_pubkeys.begin(), own->trusted_credential_pubkeys.end(),
                            [&](const auto& p) { return p.credential->pubkey == *key; });
  ASSERT_NE(first, own->trusted_credential_pubkeys.end());
  EXPECT_EQ(first->credential->groups, std::vector<std::string>{"ops"});
  EXPECT_TRUE(first->credential->allow_relay);
  EXPECT_EQ(first->credential->expiry_unix, entry->expiry_unix);

  // Past its expiry a credential is no longer announced, and the record moves on.
  run_for(25s, 500ms);
  auto later = a.route->get_peer_info(1);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->trusted_credential_pubkeys.size(), 1u);
  EXPECT_GT(later->version, own->version);
}

TEST_F(RouteNet, OwnRecordCarriesNoProofsWithoutANetworkSecret) {
  auto& a = add_node(1, "[network_identity]\nnetwork_name = \"net\"\n");
  ASSERT_TRUE(credentials(1).generate({.ttl_seconds = 3600}));
  run_for(2s);
  auto own = a.route->get_peer_info(1);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->trusted_credential_pubkeys.empty());
}

TEST_F(RouteNet, CredentialGeneratedOnOneNodeIsTrustedAcrossTheNetworkUntilItExpires) {
  const std::string toml = "[network_identity]\nnetwork_name = \"net\"\nnetwork_secret = \"s3cret\"\n";
  crypto::Key32 static_pub{};
  const auto static_priv = crypto::x25519_generate(static_pub);
  const std::vector<std::uint8_t> node_key(static_pub.begin(), static_pub.end());
  add_node(1, toml + "[secure_mode]\nenabled = true\nlocal_private_key = \"" +
                  crypto::base64_encode(static_priv.span()) + "\"\n");
  for (RoutePeerId i = 2; i <= 3; ++i) add_node(i, toml);
  link(1, 2);
  link(2, 3);
  ASSERT_TRUE(run_until_converged(30s));
  // The node's own static key travels in its record and is trusted as a node's.
  run_for(2s);
  auto rec1 = nodes.at(3).route->get_peer_info(1);
  ASSERT_TRUE(rec1);
  EXPECT_EQ(rec1->noise_static_pubkey, node_key);
  ASSERT_TRUE(nodes.at(3).ctx->trusted_keys().get("net"));
  EXPECT_EQ(nodes.at(3).ctx->trusted_keys().get("net")->at(node_key).source, "OspfNode");

  const auto made = *credentials(1).generate({.ttl_seconds = 60});
  const auto key = *local_public_key(credentials(1).get(made.credential_id)->pubkey);
  auto trusted_on_3 = [&]() -> std::optional<node::TrustedKey> {
    auto table = nodes.at(3).ctx->trusted_keys().get("net");
    if (!table) return std::nullopt;
    auto it = table->find(key);
    if (it == table->end()) return std::nullopt;
    return it->second;
  };
  run_for(5s);
  const auto trusted = trusted_on_3();
  ASSERT_TRUE(trusted);
  EXPECT_EQ(trusted->source, "OspfCredential");
  EXPECT_EQ(trusted->expiry_unix, credentials(1).get(made.credential_id)->expiry_unix);

  run_for(65s, 500ms);
  EXPECT_FALSE(trusted_on_3());
}

}  // namespace
}  // namespace tessarin::route::test
