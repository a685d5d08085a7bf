// The credential manager: ids, expiry, listing, the file, and the admin rule
// of the management operations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <optional>
#include <fstream>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "async/clock.h"
#include "async/wall_clock.h"
#include "crypto/base64.h"
#include "crypto/primitives.h"
#include "node/global_ctx.h"
#include "peers/map/credential_manager.h"
#include "peers/conn/handshake_common.h"

namespace tessarin::peers {
namespace {

using namespace std::chrono_literals;

// Where a fake clock's wall time starts, in Unix seconds.
constexpr int64_t kNow =
    std::chrono::duration_cast<std::chrono::seconds>(async::FakeClock::kWallStart.time_since_epoch()).count();

struct Fixture {
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  CredentialManager m{std::nullopt, clock};
};

TEST(CredentialManager, GenerateByIdReusesLiveOnesAndReplacesExpiredOnes) {
  Fixture f;
  const auto first = *f.m.generate({.ttl_seconds = 100, .credential_id = "  dev-1 "});
  EXPECT_EQ(first.credential_id, "dev-1");  // trimmed
  const auto again = *f.m.generate({.ttl_seconds = 5000, .credential_id = "dev-1"});
  EXPECT_EQ(again.credential_secret, first.credential_secret);
  EXPECT_EQ(f.m.get("dev-1")->expiry_unix, kNow + 100);  // nothing changed
  EXPECT_EQ(f.m.list().size(), 1u);

  // The entry's secret and public key belong together.
  auto priv = crypto::base64_decode(first.credential_secret);
  ASSERT_TRUE(priv && priv->size() == 32);
  EXPECT_EQ(crypto::base64_encode(crypto::x25519_public(crypto::SecretKey32(*priv))), f.m.get("dev-1")->pubkey);
  EXPECT_TRUE(f.m.has_valid_pubkey(f.m.get("dev-1")->pubkey));

  // Expired: a fresh key pair under the same id; the old key is gone for good.
  const std::string old_pub = f.m.get("dev-1")->pubkey;
  f.clock->advance(100s);
  EXPECT_FALSE(f.m.has_valid_pubkey(old_pub));
  const auto renewed = *f.m.generate({.ttl_seconds = 50, .credential_id = "dev-1"});
  EXPECT_NE(renewed.credential_secret, first.credential_secret);
  EXPECT_NE(f.m.get("dev-1")->pubkey, old_pub);
  EXPECT_EQ(f.m.get("dev-1")->expiry_unix, kNow + 150);
  EXPECT_FALSE(f.m.has_valid_pubkey(old_pub));

  // No id, or only white space: a new random one each time.
  const auto a = *f.m.generate({.ttl_seconds = 10});
  const auto b = *f.m.generate({.ttl_seconds = 10, .credential_id = "   "});
  EXPECT_EQ(a.credential_id.size(), 36u);
  EXPECT_NE(a.credential_id, b.credential_id);
}

TEST(CredentialManager, ExpiryStaysWithinTheClocksRange) {
  const int64_t latest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
  const std::string too_large = "ttl_seconds too large: the expiry would lie past the clock's range";
  struct Case {
    const char* name;
    int64_t now, ttl;
    std::optional<int64_t> expiry;  // none: refused with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a minute", kNow, 60, kNow + 60, ""},
      {"up to the clock's last second", kNow, latest - kNow, latest, ""},
      {"one past it", kNow, latest - kNow + 1, std::nullopt, too_large},
      {"would overflow", kNow, INT64_MAX, std::nullopt, too_large},
      {"would overflow by one", kNow, INT64_MAX - kNow + 1, std::nullopt, too_large},
      {"zero", kNow, 0, std::nullopt, "ttl_seconds must be positive"},
      {"negative", kNow, INT64_MIN, std::nullopt, "ttl_seconds must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = credential_expiry(c.now, c.ttl);
    ASSERT_EQ(e.has_value(), c.expiry.has_value());
    if (e) {
      EXPECT_EQ(*e, *c.expiry);
    } else {
      EXPECT_EQ(e.error().full_text(), c.error);
    }
  }

  // Refused, nothing minted or stored, also under an id that is taken.
  Fixture f;
  const auto first = *f.m.generate({.ttl_seconds = 60, .credential_id = "dev-1"});
  for (const char* id : {"dev-1", "dev-2"}) {
    const auto g = f.m.generate({.ttl_seconds = INT64_MAX, .credential_id = std::string(id)});
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().full_text(), too_large);
  }
  EXPECT_EQ(f.m.list().size(), 1u);
  EXPECT_FALSE(f.m.get("dev-2"));
  EXPECT_EQ(f.m.get("dev-1")->secret, first.credential_secret);
}

// Identifiers lose the white space around them, Unicode's included.
TEST(CredentialManager, IdsAreTrimmedOfUnicodeWhiteSpace) {
  Fixture f;
  const auto made = *f.m.generate({.ttl_seconds = 60, .credential_id = "\xe3\x80\x80" "dev-1\xc2\xa0\t"});
  EXPECT_EQ(made.credential_id, "dev-1");
  EXPECT_EQ(f.m.generate({.ttl_seconds = 60, .credential_id = "\xe2\x80\x83" "dev-1"})->credential_secret,
            made.credential_secret);
  // Only white space: a new random id.
  EXPECT_EQ(f.m.generate({.ttl_seconds = 60, .credential_id = "\xe2\x80\xa8\xc2\x85"})->credential_id.size(), 36u);
}

TEST(CredentialManager, ListHidesExpiredAndRevokeMatchesExactly) {
  Fixture f;
  ASSERT_TRUE(f.m.generate(
      {.groups = {"ops"}, .allowed_proxy_cidrs = {"10.1.0.0/16"}, .ttl_seconds = 1, .credential_id = "short"}));
  ASSERT_TRUE(f.m.generate({.allow_relay = true, .ttl_seconds = 60, .credential_id = "long", .reusable = false}));
  EXPECT_EQ(f.m.list(), (std::vector<CredentialInfo>{
                            {"long", {}, true, kNow + 60, {}, false},
                            {"short", {"ops"}, false, kNow + 1, {"10.1.0.0/16"}, true},
                        }));
  f.clock->advance(1s);
  ASSERT_EQ(f.m.list().size(), 1u);
  EXPECT_TRUE(f.m.get("short"));  // kept, only not listed

  ASSERT_TRUE(f.m.generate({.ttl_seconds = 60, .credential_id = " padded "}));
  EXPECT_FALSE(f.m.revoke(" padded "));
  EXPECT_TRUE(f.m.revoke("padded"));
  EXPECT_FALSE(f.m.revoke("padded"));
}

TEST(CredentialManager, FileIsPrivateAndReadsBack) {
  const auto dir = std::filesystem::temp_directory_path() / ("cred-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "credentials.json";
  const auto clock = std::make_shared<async::FakeClock>();
  CredentialManager m(path, clock);
  const auto g = *m.generate({.groups = {"a", "b"}, .ttl_seconds = 60, .credential_id = "x"});
  ASSERT_TRUE(m.save());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["x"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"pubkey", "secret", "groups", "allow_relay", "allowed_proxy_cidrs",
                                            "reusable", "expiry_unix", "created_at_unix"}));
  EXPECT_EQ(doc["x"]["secret"], g.credential_secret);

  CredentialManager back(path, clock);
  ASSERT_TRUE(back.load_table(text));
  EXPECT_EQ(back.table_text(), m.table_text());
  EXPECT_EQ(back.generate({.ttl_seconds = 60, .credential_id = "x"})->credential_secret, g.credential_secret);

  // A malformed entry leaves the table as it was.
  EXPECT_FALSE(back.load_table(R"({"y": {"pubkey": 1}})"));
  EXPECT_TRUE(back.get("x"));
  std::filesystem::remove_all(dir);
}

// A node context whose credentials are kept by the manager under test.
std::shared_ptr<node::GlobalCtx> ctx_with_credentials(boost::asio::io_context& io, const char* toml) {
  auto loader = config::TomlConfigLoader::from_str(toml);
  if (!loader) return nullptr;
  node::GlobalCtx::Services s;
  s.clock = std::make_shared<async::FakeClock>();
  s.make_credential_manager = [clock = s.clock](std::optional<std::filesystem::path> file) {
    return std::make_shared<CredentialManager>(std::move(file), clock);
  };
  return node::GlobalCtx::create(io.get_executor(), std::move(*loader), s);
}

TEST(CredentialManager, ManagementNeedsTheSecretAndAPositiveTtl) {
  struct Case {
    const char* name;
    const char* toml;
    int64_t ttl;
    std::string error;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {"no secret", "network_identity = { network_name = \"n\" }\n", 60,
       "only admin nodes (with network_secret) can generate credentials"},
      {"empty secret", "network_identity = { network_name = \"n\", network_secret = \"\" }\n", 60,
       "only admin nodes (with network_secret) can generate credentials"},
      {"zero ttl", "network_identity = { network_name = \"n\", network_secret = \"s\" }\n", 0,
       "ttl_seconds must be positive"},
      {"admin", "network_identity = { network_name = \"n\", network_secret = \"s\" }\n", 60, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto ctx = ctx_with_credentials(io, c.toml);
    ASSERT_TRUE(ctx);
    auto events = ctx->subscribe();
    auto g = generate_credential(*ctx, {.ttl_seconds = c.ttl});
    auto r = revoke_credential(*ctx, g ? g->credential_id : "none");
    if (c.error.empty()) {
      ASSERT_TRUE(g) << g.error().full_text();
      ASSERT_TRUE(r && *r);
      EXPECT_TRUE(events.try_recv());  // CredentialChanged, once per change
      EXPECT_TRUE(events.try_recv());
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().full_text(), c.error);
      EXPECT_FALSE(r && *r);
      EXPECT_FALSE(events.try_recv());
    }
    EXPECT_TRUE(list_credentials(*ctx));
    ctx->stop();
  }
}

// A key this node handed out as a credential is trusted in its own network
// until revoked, and never in another network.
TEST(CredentialTrust, OwnCredentialKeysAreTrustedInTheOwnNetworkOnly) {
  boost::asio::io_context io;
  auto ctx = ctx_with_credentials(io, "network_identity = { network_name = \"n\", network_secret = \"s\" }\n");
  ASSERT_TRUE(ctx);
  auto g = generate_credential(*ctx, {.ttl_seconds = 60});
  ASSERT_TRUE(g) << g.error().full_text();
  auto priv = crypto::base64_decode(g->credential_secret);
  ASSERT_TRUE(priv);
  ASSERT_EQ(priv->size(), 32u);
  const crypto::SecretKey32 key(crypto::ByteSpan(priv->data(), priv->size()));
  const auto pub = crypto::x25519_public(key);
  const int64_t now = async::unix_seconds(*ctx->clock());
  EXPECT_TRUE(is_pubkey_trusted_or_own_credential(*ctx, pub, "n", now));
  EXPECT_FALSE(is_pubkey_trusted_or_own_credential(*ctx, pub, "other", now));
  ASSERT_TRUE(revoke_credential(*ctx, g->credential_id));
  EXPECT_FALSE(is_pubkey_trusted_or_own_credential(*ctx, pub, "n", now));
  ctx->stop();
}

}  // namespace
}  // namespace tessarin::peers
