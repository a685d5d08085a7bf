#include "node/ctx_services.h"

#include <nlohmann/json.hpp>

#include "config/secret_file.h"

namespace tessarin::node {

pb::common::StunInfo IdleStunInfoCollector::get_stun_info() { return {}; }

void IdleStunInfoCollector::set_stun_servers(std::vector<std::string> servers) {
  std::lock_guard lock(mu_);
  v4_ = std::move(servers);
}

void IdleStunInfoCollector::set_stun_servers_v6(std::vector<std::string> servers) {
  std::lock_guard lock(mu_);
  v6_ = std::move(servers);
}

std::vector<std::string> IdleStunInfoCollector::stun_servers() const {
  std::lock_guard lock(mu_);
  return v4_;
}

std::vector<std::string> IdleStunInfoCollector::stun_servers_v6() const {
  std::lock_guard lock(mu_);
  return v6_;
}

Result<void> CredentialManager::save() const {
  if (!file_) return {};
  if (auto why = file_unusable()) {
    return make_error("refusing to overwrite credential file " + file_->string() + ": " + *why);
  }
  std::lock_guard lock(save_mu_);
  return config::write_secret_file(*file_, table_text());
}

void CredentialManager::mark_file_unusable(std::string reason) {
  std::lock_guard lock(mu_);
  unusable_ = std::move(reason);
}

std::optional<std::string> CredentialManager::file_unusable() const {
  std::lock_guard lock(mu_);
  return unusable_;
}

Result<void> JsonCredentialManager::load_table(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return make_error("invalid JSON");
  if (!doc.is_object()) return make_error("expected a map of credentials");
  for (const auto& [key, entry] : doc.items()) {
    if (!entry.is_object()) return make_error("credential " + key + ": expected an object");
  }
  std::lock_guard lock(mu_);
  table_ = doc.dump();
  count_ = doc.size();
  return {};
}

std::string JsonCredentialManager::table_text() const {
  std::lock_guard lock(mu_);
  return table_;
}

size_t JsonCredentialManager::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace tessarin::node
