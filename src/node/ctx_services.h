// What the node context holds of services that higher modules implement: the
// STUN/NAT information collector, the credential manager and the ACL filter.
// The context sees them only through these interfaces; the modules that own
// them derive their classes from these. The stand-ins below serve until then
// (and in tests).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "node/local_addrs.h"
#include "pb/common.pb.h"
#include "tunnel/packet/packet.h"
#include "tunnel/packet/packet_filter.h"

namespace tessarin::node {

// The STUN/NAT information collector. It is also the local-address
// collector's source of public addresses. Thread-safe.
class StunInfoCollector : public PublicIpSource {
 public:
  // A snapshot of the current results; public_ip is empty before any result.
  virtual pb::common::StunInfo get_stun_info() = 0;
  virtual void set_stun_servers(std::vector<std::string> servers) = 0;
  virtual void set_stun_servers_v6(std::vector<std::string> servers) = 0;

  std::vector<std::string> get_public_ips() override { return get_stun_info().public_ip; }
};

// Keeps the server lists and reports no findings.
class IdleStunInfoCollector final : public StunInfoCollector {
 public:
  pb::common::StunInfo get_stun_info() override;
  void set_stun_servers(std::vector<std::string> servers) override;
  void set_stun_servers_v6(std::vector<std::string> servers) override;
  std::vector<std::string> stun_servers() const;
  std::vector<std::string> stun_servers_v6() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> v4_;
  std::vector<std::string> v6_;
};

// The credential table and the file it is kept in. The file is read once,
// when the node context is built; save() writes the table back. A file that
// exists but could not be read or parsed is never overwritten: it may hold
// credentials that a save of the (empty) table would destroy.
// Thread-safe.
class CredentialManager {
 public:
  explicit CredentialManager(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
  virtual ~CredentialManager() = default;
  CredentialManager(const CredentialManager&) = delete;
  CredentialManager& operator=(const CredentialManager&) = delete;

  const std::optional<std::filesystem::path>& credential_file() const { return file_; }

  // Replaces the table with the credentials that `json` (an object of
  // entries keyed by text) holds; on failure the table is left as it was.
  virtual Result<void> load_table(std::string_view json) = 0;
  // The table in the file's form.
  virtual std::string table_text() const = 0;
  // Whether `pubkey_base64` is the key of a credential this node generated
  // that has not expired.
  virtual bool has_valid_pubkey(std::string_view /*pubkey_base64*/) const { return false; }

  // Writes table_text() over the file (mode 0600, atomically). Does nothing
  // without a file; refused once the file was found unusable. Saves run one
  // at a time, so the file always ends with the latest table.
  Result<void> save() const;
  void mark_file_unusable(std::string reason);
  // Why the file must not be written; absent when it may be.
  std::optional<std::string> file_unusable() const;

 private:
  const std::optional<std::filesystem::path> file_;
  mutable std::mutex mu_;
  std::optional<std::string> unusable_;  // guarded by mu_
  mutable std::mutex save_mu_;           // held across the whole write
};

// Holds the entries as JSON objects, unchecked.
class JsonCredentialManager final : public CredentialManager {
 public:
  using CredentialManager::CredentialManager;
  Result<void> load_table(std::string_view json) override;
  std::string table_text() const override;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::string table_ = "{}";  // guarded by mu_; the serialised object
  size_t count_ = 0;
};

// The ACL filter: built with no rules; it runs its own cache upkeep until
// stop(). Thread-safe.
class AclFilter : public tunnel::PacketFilter {
 public:
  // Ends the filter's tasks; called before the node context lets it go.
  virtual void stop() = 0;
};

// No rules, no cache, no tasks.
class OpenAclFilter final : public AclFilter {
 public:
  void stop() override {}
};

}  // namespace tessarin::node
