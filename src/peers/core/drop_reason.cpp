#include "peers/core/drop_reason.h"

#include <string>

namespace tessarin::peers {

std::string_view to_string(DropReason reason) {
  switch (reason) {
    case DropReason::MissingHeader: return "packet without peer manager header";
    case DropReason::PacketTooShort: return "packet too short";
    case DropReason::NoKeyForEpoch: return "no key for epoch";
    case DropReason::Replayed: return "replayed packet";
    case DropReason::DecryptionFailed: return "decryption failed";
    case DropReason::PunchNoTarget: return "connector_addr is required";
    case DropReason::PunchTargetRefused: return "is not a unicast, non-loopback address";
    case DropReason::PunchPortNotListener: return "is not a running udp listener";
    case DropReason::Unsealed: return "unsealed packet on a secured connection";
    case DropReason::PunchTargetNotPublic: return "is not a public address";
    case DropReason::PunchRateLimited: return "hole punch requests over the rate limit";
    case DropReason::SpoofedSender: return "sender id is not the connection's peer";
    case DropReason::CarrierRefused: return "foreign network packet from a peer not hosting its network";
    case DropReason::OffPathSender: return "relayed sender has no path through the connection's peer";
  }
  tessarin::fatal("unknown drop reason");
}

std::string_view metric_name(DropReason reason) {
  switch (reason) {
    case DropReason::MissingHeader: return "missing_header";
    case DropReason::PacketTooShort: return "packet_too_short";
    case DropReason::NoKeyForEpoch: return "no_key_for_epoch";
    case DropReason::Replayed: return "replayed";
    case DropReason::DecryptionFailed: return "decryption_failed";
    case DropReason::PunchNoTarget: return "punch_no_target";
    case DropReason::PunchTargetRefused: return "punch_target_refused";
    case DropReason::PunchPortNotListener: return "punch_port_not_listener";
    case DropReason::Unsealed: return "unsealed";
    case DropReason::PunchTargetNotPublic: return "punch_target_not_public";
    case DropReason::PunchRateLimited: return "punch_rate_limited";
    case DropReason::SpoofedSender: return "spoofed_sender";
    case DropReason::CarrierRefused: return "carrier_refused";
    case DropReason::OffPathSender: return "off_path_sender";
  }
  tessarin::fatal("unknown drop reason");
}

std::unexpected<Error> drop(DropCounters& counters, DropReason reason) {
  counters.add(reason);
  return make_error(std::string(to_string(reason)));
}

}  // namespace tessarin::peers
