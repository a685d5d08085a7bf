// Why a tunnel accepted as server did not become a connection: its
// handshake or its admission failed. A stranger's attempt costs one
// increment here; the log says only now and then (log_budget.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/reason_counters.h"
#include "peers/core/core_error.h"

namespace tessarin::peers {

enum class AcceptFailure : uint8_t {
  Timeout,          // the peer went silent during the handshake
  Malformed,        // a handshake message that does not decode or fit the exchange
  Unauthenticated,  // no proof of the secret, an unknown key, a key or identity mismatch
  Refused,          // handshaken, but not admitted (whitelist, caps, hosted network identity)
  Other,            // the tunnel failed, or anything else
};
inline constexpr size_t kAcceptFailureCount = 5;
using AcceptFailures = ReasonCounters<AcceptFailure, kAcceptFailureCount>;

AcceptFailure classify_accept_failure(const CoreError& e);
std::string_view to_string(AcceptFailure reason);

}  // namespace tessarin::peers
