// The credentials an admin node hands out: X25519 key pairs that let other
// nodes join the network without its secret, each with the rules that travel
// with it, kept under a credential id and saved in the credential file.
//
// Thread-safety: every member may be called from any thread; the table's
// mutex is never held across another lock or a wait.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time_source.h"
#include "node/ctx_services.h"

namespace tessarin::node {
class GlobalCtx;
}

namespace tessarin::peers {

struct CredentialEntry {
  std::string pubkey{};  // standard base64 of the 32-byte X25519 public key
  std::string secret{};  // standard base64 of the private key; never logged
  std::vector<std::string> groups{};
  bool allow_relay = false;
  std::vector<std::string> allowed_proxy_cidrs{};
  bool reusable = true;
  int64_t expiry_unix = 0;
  int64_t created_at_unix = 0;
};

struct GenerateCredentialParams {
  std::vector<std::string> groups{};
  bool allow_relay = false;
  std::vector<std::string> allowed_proxy_cidrs{};
  int64_t ttl_seconds = 0;
  std::optional<std::string> credential_id{};
  std::optional<bool> reusable{};  // true when absent
};

struct GeneratedCredential {
  std::string credential_id{};
  std::string credential_secret{};
};

struct CredentialInfo {
  std::string credential_id{};
  std::vector<std::string> groups{};
  bool allow_relay = false;
  int64_t expiry_unix = 0;
  std::vector<std::string> allowed_proxy_cidrs{};
  bool reusable = true;
  bool operator==(const CredentialInfo&) const = default;
};

// `now + ttl_seconds`; an error for a ttl that is not positive or whose
// expiry the system clock cannot name (no overflow, no expiry in the past).
Result<int64_t> credential_expiry(int64_t now, int64_t ttl_seconds);

class CredentialManager final : public node::CredentialManager {
 public:
  // Expiry reads `clock`'s wall time.
  CredentialManager(std::optional<std::filesystem::path> file, std::shared_ptr<const TimeSource> clock);

  Result<void> load_table(std::string_view json) override;
  std::string table_text() const override;
  bool has_valid_pubkey(std::string_view pubkey_base64) const override;

  // The table part of a generate (no admin or ttl check, no save): an id
  // that names a live credential answers that credential; an expired one is
  // replaced by a fresh key pair, so an expired key is never handed out again.
  // Fails when the expiry would lie past the clock's range.
  Result<GeneratedCredential> generate(const GenerateCredentialParams& params);
  // The expiry a credential made now with `ttl_seconds` would get.
  Result<int64_t> expiry_for(int64_t ttl_seconds) const;
  // Removes the credential named exactly `id`.
  bool revoke(const std::string& id);
  // The credentials not yet expired, without keys.
  std::vector<CredentialInfo> list() const;
  std::optional<CredentialEntry> get(const std::string& id) const;

 private:
  const std::shared_ptr<const TimeSource> clock_;
  mutable std::mutex mu_;
  std::map<std::string, CredentialEntry> table_;  // guarded by mu_
};

// The management operations. Generate and revoke need a network secret;
// a change is saved (a failed save is logged, "failed to save credentials to
// disk", and the call still succeeds) and announced with CredentialChanged.
Result<GeneratedCredential> generate_credential(node::GlobalCtx& ctx, const GenerateCredentialParams& params);
Result<bool> revoke_credential(node::GlobalCtx& ctx, const std::string& credential_id);
Result<std::vector<CredentialInfo>> list_credentials(node::GlobalCtx& ctx);

}  // namespace tessarin::peers
