#include "peers/core/core_error.h"

namespace tessarin::peers {
namespace {

std::string_view prefix(CoreErrorKind kind) {
  switch (kind) {
    case CoreErrorKind::IOError: return "io error: ";
    case CoreErrorKind::TunError: return "tun error: ";
    case CoreErrorKind::TunnelError: return "tunnel error ";
    case CoreErrorKind::PeerNoConnectionError: return "Peer has no conn, PeerId: ";
    case CoreErrorKind::RouteError: return "RouteError: ";
    case CoreErrorKind::NotFound: return "Not found";
    case CoreErrorKind::InvalidUrl: return "Invalid Url: ";
    case CoreErrorKind::ShellCommandError: return "Shell Command error: ";
    case CoreErrorKind::RpcConnectError: return "Rpc connect error: ";
    case CoreErrorKind::Timeout: return "Timeout error: ";
    case CoreErrorKind::UrlInBlacklist: return "url in blacklist";
    case CoreErrorKind::Unknown: return "unknown data store error";
    case CoreErrorKind::AnyhowError: return "anyhow error: ";
    case CoreErrorKind::WaitRespError: return "wait resp error: ";
    case CoreErrorKind::MessageDecodeError: return "message decode error: ";
    case CoreErrorKind::SecretKeyError: return "secret key error: ";
    case CoreErrorKind::NoiseError: return "noise protocol error: ";
  }
  fatal("unknown core error kind");
}

}  // namespace

std::string CoreError::to_string() const {
  std::string out(prefix(kind_));
  // Kinds without a value print their fixed text alone.
  if (kind_ != CoreErrorKind::NotFound && kind_ != CoreErrorKind::UrlInBlacklist && kind_ != CoreErrorKind::Unknown) {
    out += value_;
  }
  return out;
}

}  // namespace tessarin::peers
