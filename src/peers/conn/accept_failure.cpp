#include "peers/conn/accept_failure.h"

#include "base/error.h"

namespace tessarin::peers {

AcceptFailure classify_accept_failure(const CoreError& e) {
  switch (e.kind()) {
    case CoreErrorKind::Timeout: return AcceptFailure::Timeout;
    case CoreErrorKind::SecretKeyError: return AcceptFailure::Unauthenticated;
    case CoreErrorKind::NoiseError:
    case CoreErrorKind::MessageDecodeError: return AcceptFailure::Malformed;
    case CoreErrorKind::WaitRespError:
      return e.value().starts_with("authentication failed") ? AcceptFailure::Unauthenticated
                                                             : AcceptFailure::Malformed;
    case CoreErrorKind::AnyhowError:
      return e.value() == "peer static pubkey mismatch" ? AcceptFailure::Unauthenticated : AcceptFailure::Refused;
    default: return AcceptFailure::Other;
  }
}

std::string_view to_string(AcceptFailure reason) {
  switch (reason) {
    case AcceptFailure::Timeout: return "handshake timed out";
    case AcceptFailure::Malformed: return "malformed handshake";
    case AcceptFailure::Unauthenticated: return "peer not authenticated";
    case AcceptFailure::Refused: return "peer refused";
    case AcceptFailure::Other: return "tunnel failed";
  }
  tessarin::fatal("unknown accept failure");
}

}  // namespace tessarin::peers
