#include "config/secret_redaction.h"

#include <fmt/format.h>

namespace tessarin::config {
namespace {

bool is_marker(const std::optional<std::string>& s) { return s && *s == kRedactedSecret; }

template <class A>
auto* groups_of(A& acl) {
  return acl && acl->acl_v1 && acl->acl_v1->group ? &*acl->acl_v1->group : nullptr;
}

}  // namespace

// An empty secret is shown as it is: "<redacted>" would suggest one is set.
void redact_secret(std::optional<std::string>& secret) {
  if (secret && !secret->empty()) secret = std::string(kRedactedSecret);
}

void redact_secrets(std::optional<SecureModeConfig>& secure_mode) {
  if (secure_mode) redact_secret(secure_mode->local_private_key);
}

void redact_secrets(std::optional<Acl>& acl) {
  if (auto* groups = groups_of(acl)) {
    for (auto& g : groups->declares) g.group_secret = std::string(kRedactedSecret);
  }
}

Config redact_secrets(Config config) {
  if (config.network_identity) {
    redact_secret(config.network_identity->network_secret);
    config.network_identity->network_secret_digest.reset();
  }
  redact_secrets(config.secure_mode);
  redact_secrets(config.acl);
  return config;
}

void keep_stored_secret(std::optional<std::string>& incoming, const std::optional<std::string>& stored) {
  if (is_marker(incoming)) incoming = stored;
}

void keep_stored_secrets(std::optional<SecureModeConfig>& incoming, const std::optional<SecureModeConfig>& stored) {
  if (!incoming) return;
  keep_stored_secret(incoming->local_private_key, stored ? stored->local_private_key : std::nullopt);
}

Result<void> keep_stored_secrets(std::optional<Acl>& incoming, const std::optional<Acl>& stored) {
  auto* groups = groups_of(incoming);
  if (!groups) return {};
  const auto* stored_groups = groups_of(stored);
  for (auto& g : groups->declares) {
    if (g.group_secret != kRedactedSecret) continue;
    const pb::acl::GroupIdentity* found = nullptr;
    if (stored_groups) {
      for (const auto& s : stored_groups->declares)
        if (s.group_name == g.group_name) found = &s;
    }
    if (!found) return make_error(fmt::format("the secret of group `{}` is redacted and none is stored", g.group_name));
    g.group_secret = found->group_secret;
  }
  return {};
}

Result<void> keep_stored_secrets(Config& incoming, const Config& stored) {
  if (auto& id = incoming.network_identity; id && is_marker(id->network_secret)) {
    id->network_secret = stored.network_identity ? stored.network_identity->network_secret : std::nullopt;
    id->network_secret_digest.reset();  // derived again from the name and the kept secret
  }
  keep_stored_secrets(incoming.secure_mode, stored.secure_mode);
  return keep_stored_secrets(incoming.acl, stored.acl);
}

}  // namespace tessarin::config
