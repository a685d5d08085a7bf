#include "peers/map/credential_manager.h"

#include <chrono>

#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "crypto/base64.h"
#include "crypto/primitives.h"
#include "node/global_ctx.h"

TESSARIN_LOGGER("tessarin::peers::credential_manager")

namespace tessarin::peers {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kNotAdminGenerate = "only admin nodes (with network_secret) can generate credentials";
constexpr std::string_view kNotAdminRevoke = "only admin nodes (with network_secret) can revoke credentials";
constexpr std::string_view kBadTtl = "ttl_seconds must be positive";

constexpr std::string_view kTtlPastClock = "ttl_seconds too large: the expiry would lie past the clock's range";

// The latest expiry the system clock can still name: past it, `now + ttl`
// would overflow here or when a holder turns it into a time.
constexpr int64_t kLatestExpiry =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();

Json to_json(const CredentialEntry& e) {
  Json j;
  j["pubkey"] = e.pubkey;
  j["secret"] = e.secret;
  j["groups"] = e.groups;
  j["allow_relay"] = e.allow_relay;
  j["allowed_proxy_cidrs"] = e.allowed_proxy_cidrs;
  j["reusable"] = e.reusable;
  j["expiry_unix"] = e.expiry_unix;
  j["created_at_unix"] = e.created_at_unix;
  return j;
}

Result<CredentialEntry> from_json(const std::string& id, const Json& j) {
  auto bad = [&](std::string_view field) { return make_error("credential " + id + ": bad field " + std::string(field)); };
  if (!j.is_object()) return make_error("credential " + id + ": expected an object");
  CredentialEntry e;
  auto text = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto list = [&](const char* k, std::vector<std::string>& out) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_array()) return false;
    for (const auto& v : *it) {
      if (!v.is_string()) return false;
      out.push_back(v.get<std::string>());
    }
    return true;
  };
  auto flag = [&](const char* k, bool& out) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  auto time = [&](const char* k, int64_t& out) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  if (!text("pubkey", e.pubkey)) return bad("pubkey");
  if (!text("secret", e.secret)) return bad("secret");
  if (!list("groups", e.groups)) return bad("groups");
  if (!flag("allow_relay", e.allow_relay)) return bad("allow_relay");
  if (!list("allowed_proxy_cidrs", e.allowed_proxy_cidrs)) return bad("allowed_proxy_cidrs");
  if (!flag("reusable", e.reusable)) return bad("reusable");
  if (!time("expiry_unix", e.expiry_unix)) return bad("expiry_unix");
  if (!time("created_at_unix", e.created_at_unix)) return bad("created_at_unix");
  return e;
}

std::string new_credential_id() {
  return boost::uuids::to_string(random_uuid());
}

bool has_secret(const node::GlobalCtx& ctx) {
  const auto id = ctx.get_network_identity();
  return id.network_secret && !id.network_secret->empty();
}

Result<std::shared_ptr<CredentialManager>> manager_of(node::GlobalCtx& ctx) {
  if (auto m = std::dynamic_pointer_cast<CredentialManager>(ctx.get_credential_manager())) return m;
  return make_error("credential manager not available");
}

void save_logged(const CredentialManager& m) {
  if (auto r = m.save(); !r) logger().warn("failed to save credentials to disk e={}", r.error());
}

}  // namespace

CredentialManager::CredentialManager(std::optional<std::filesystem::path> file, std::shared_ptr<const TimeSource> clock)
    : node::CredentialManager(std::move(file)), clock_(std::move(clock)) {}

Result<void> CredentialManager::load_table(std::string_view json) {
  auto doc = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return make_error("invalid JSON");
  if (!doc.is_object()) return make_error("expected a map of credentials");
  std::map<std::string, CredentialEntry> table;
  for (const auto& [id, value] : doc.items()) {
    auto e = from_json(id, value);
    if (!e) return std::unexpected(e.error());
    table.emplace(id, std::move(*e));
  }
  std::lock_guard lock(mu_);
  table_ = std::move(table);
  return {};
}

std::string CredentialManager::table_text() const {
  Json doc = Json::object();
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : table_) doc[id] = to_json(e);
  return doc.dump(2);
}

bool CredentialManager::has_valid_pubkey(std::string_view pubkey_base64) const {
  const int64_t now = unix_seconds(*clock_);
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : table_) {
    if (e.pubkey == pubkey_base64 && e.expiry_unix > now) return true;
  }
  return false;
}

Result<int64_t> credential_expiry(int64_t now, int64_t ttl_seconds) {
  if (ttl_seconds <= 0) return make_error(std::string(kBadTtl));
  if (now > kLatestExpiry || ttl_seconds > kLatestExpiry - now) return make_error(std::string(kTtlPastClock));
  return now + ttl_seconds;
}

Result<int64_t> CredentialManager::expiry_for(int64_t ttl_seconds) const {
  return credential_expiry(unix_seconds(*clock_), ttl_seconds);
}

Result<GeneratedCredential> CredentialManager::generate(const GenerateCredentialParams& params) {
  const int64_t now = unix_seconds(*clock_);
  const auto expiry = credential_expiry(now, params.ttl_seconds);
  if (!expiry) return std::unexpected(expiry.error());
  std::string id = params.credential_id ? std::string(trim_white_space(*params.credential_id)) : std::string();
  std::lock_guard lock(mu_);
  if (!id.empty()) {
    auto it = table_.find(id);
    if (it != table_.end() && !it->second.secret.empty() && it->second.expiry_unix > now) {
      return GeneratedCredential{id, it->second.secret};
    }
  } else {
    id = new_credential_id();
  }
  crypto::Key32 pub;
  const crypto::SecretKey32 priv = crypto::x25519_generate(pub);  // wiped when it goes
  CredentialEntry e{.pubkey = crypto::base64_encode(pub),
                    .secret = crypto::base64_encode(priv.span()),
                    .groups = params.groups,
                    .allow_relay = params.allow_relay,
                    .allowed_proxy_cidrs = params.allowed_proxy_cidrs,
                    .reusable = params.reusable.value_or(true),
                    .expiry_unix = *expiry,
                    .created_at_unix = now};
  GeneratedCredential out{id, e.secret};
  table_.insert_or_assign(id, std::move(e));
  return out;
}

bool CredentialManager::revoke(const std::string& id) {
  std::lock_guard lock(mu_);
  return table_.erase(id) > 0;
}

std::vector<CredentialInfo> CredentialManager::list() const {
  const int64_t now = unix_seconds(*clock_);
  std::vector<CredentialInfo> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : table_) {
    if (e.expiry_unix <= now) continue;
    out.push_back({id, e.groups, e.allow_relay, e.expiry_unix, e.allowed_proxy_cidrs, e.reusable});
  }
  return out;
}

std::optional<CredentialEntry> CredentialManager::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

Result<GeneratedCredential> generate_credential(node::GlobalCtx& ctx, const GenerateCredentialParams& params) {
  if (!has_secret(ctx)) return make_error(std::string(kNotAdminGenerate));
  if (params.ttl_seconds <= 0) return make_error(std::string(kBadTtl));
  auto m = manager_of(ctx);
  if (!m) return std::unexpected(m.error());
  auto out = (*m)->generate(params);
  if (!out) return out;
  save_logged(**m);
  ctx.issue_event(node::event::CredentialChanged{});
  return out;
}

Result<bool> revoke_credential(node::GlobalCtx& ctx, const std::string& credential_id) {
  if (!has_secret(ctx)) return make_error(std::string(kNotAdminRevoke));
  auto m = manager_of(ctx);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->revoke(credential_id)) return false;
  save_logged(**m);
  ctx.issue_event(node::event::CredentialChanged{});
  return true;
}

Result<std::vector<CredentialInfo>> list_credentials(node::GlobalCtx& ctx) {
  auto m = manager_of(ctx);
  if (!m) return std::unexpected(m.error());
  return (*m)->list();
}

}  // namespace tessarin::peers
