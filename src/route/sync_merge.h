// The responder's merge of one sync request into the synced information:
// who may speak for which record, the peer-id conflict checks, the limits
// on what a credential requester may announce, and the connection and
// foreign-network parts.
//
// A record counts as far as its owner vouches for it. The requester is the
// caller the RPC layer authenticated; a request whose body names another id
// is refused whole. The key bound to a peer id is the one its direct
// connection authenticated with, else that of the vouched record held for
// it. In secure mode a record naming another key than the bound one is
// refused; otherwise it is taken when it comes from its owner over the
// owner's own connection, or when it is signed with the key it names. In
// legacy mode every member holds the secret and vouches for what it relays;
// there a signature only decides whether the record's key is vouched.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "route/synced_route_info.h"

namespace tessarin::route {

// Why a record of a request was not taken (those merely not newer are not counted).
enum class RecordRefusal : std::uint8_t {
  CredentialOther,  // a credential requester announced another peer
  Unsigned,         // secure mode, not from its owner, no signature
  BadSignature,     // the signature does not verify with the record's key
  KeyMismatch,      // another key is bound to the peer id
  kCount
};
std::string_view to_string(RecordRefusal r);

struct MergeParams {
  RoutePeerId my_peer_id = 0;
  std::uint64_t my_peer_route_id = 0;
  std::uint32_t my_version = 0;
  // The caller the RPC layer authenticated.
  RoutePeerId requester = 0;
  // The requester was admitted with a credential: it may announce only itself.
  bool credential_requester = false;
  bool secure_mode = false;
  // Static keys the direct connections of these peers authenticated with
  // (the requester's included, when it has one).
  const std::map<RoutePeerId, std::vector<std::uint8_t>>* direct_keys = nullptr;
  async::TimePoint now{};
  std::int64_t now_unix = 0;
};

struct MergeOutcome {
  // The body names another requester than the caller: nothing merged.
  bool requester_mismatch = false;
  // The requester's record conflicts with a newer one of another node using
  // the same id: answer DuplicatePeerId and merge nothing.
  bool duplicate_requester = false;
  // Someone else announces this node's id with a higher version.
  bool my_id_duplicated = false;
  // The connection part was dropped: its bitmap is shorter than its peer count.
  bool short_bitmap = false;
  bool peers_changed = false;
  bool conn_changed = false;
  bool foreign_changed = false;
  std::array<std::uint32_t, static_cast<std::size_t>(RecordRefusal::kCount)> refused{};
  // Foreign entries dropped as malformed or over the caps.
  std::uint32_t foreign_dropped = 0;

  std::uint32_t refused_count(RecordRefusal r) const { return refused[static_cast<std::size_t>(r)]; }
};

// Signatures that fail to verify cost a scalar multiplication each and are
// never stored, so a sender could repeat them: past this many in one request
// the rest of its signatures count as failed unchecked.
inline constexpr std::uint32_t kMaxBadSignaturesPerRequest = 16;

// The verdict on one record that is newer than what is held.
struct RecordVerdict {
  std::optional<RecordRefusal> refusal;
  bool key_vouched = false;
  bool signature_failed = false;  // a signature was present and did not verify (or was not checked)
};
// `bound_key`: the key bound to the record's peer id, if any. Without
// `may_verify` a signature is not checked and counts as failed.
RecordVerdict judge_record(const ppb::RoutePeerInfo& r, const MergeParams& p,
                           const std::optional<std::vector<std::uint8_t>>& bound_key, bool may_verify = true);

// The key bound to `peer`: its direct connection's, else that of the
// vouched record held for it.
std::optional<std::vector<std::uint8_t>> bound_key_of(const SyncedRouteInfo& info, RoutePeerId peer,
                                                      const MergeParams& p);

MergeOutcome merge_sync_request(SyncedRouteInfo& info, const ppb::SyncRouteInfoRequest& req, const MergeParams& p);

}  // namespace tessarin::route
