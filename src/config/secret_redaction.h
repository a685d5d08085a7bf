// Secrets in management read-backs: what is shown instead of them, and how a
// write that carries that marker back keeps the stored secret, so that a
// read-modify-write round trip never replaces a secret with the marker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace tessarin::config {

inline constexpr std::string_view kRedactedSecret = "<redacted>";

// Each present secret becomes the marker.
void redact_secret(std::optional<std::string>& secret);
void redact_secrets(std::optional<SecureModeConfig>& secure_mode);
void redact_secrets(std::optional<Acl>& acl);
// The network secret, the private key and the group secrets; the digest of
// the network secret is dropped.
Config redact_secrets(Config config);

// Each marker in `incoming` becomes the secret stored at the same place
// (absent when none is stored). Group secrets are matched by group name; a
// marker for a group that has no stored secret is refused.
void keep_stored_secret(std::optional<std::string>& incoming, const std::optional<std::string>& stored);
void keep_stored_secrets(std::optional<SecureModeConfig>& incoming, const std::optional<SecureModeConfig>& stored);
Result<void> keep_stored_secrets(std::optional<Acl>& incoming, const std::optional<Acl>& stored);
Result<void> keep_stored_secrets(Config& incoming, const Config& stored);

}  // namespace tessarin::config
