// The access rules the node's filter runs: the configured ACL plus one
// inbound chain generated from the TCP and UDP port whitelists.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "config/config_loader.h"
#include "pb/acl.pb.h"

namespace tessarin::instance {

// Absent when there is no ACL and both whitelists are empty. Fails with the
// rule check's text for a rule entry that cannot be taken, and with the port
// parser's text for a bad whitelist item.
Result<std::optional<pb::acl::Acl>> build_effective_acl(const std::optional<pb::acl::Acl>& acl,
                                                        std::span<const std::string> tcp_whitelist,
                                                        std::span<const std::string> udp_whitelist);
Result<std::optional<pb::acl::Acl>> effective_acl(const config::ConfigLoader& config);

}  // namespace tessarin::instance
