// Who may speak for which route record: the merge decisions for records
// from their owner, signed by their owner's key, by another key, unsigned,
// in legacy mode, from credential requesters, and from requesters whose
// body names another id.
#include <gtest/gtest.h>

#include "crypto/primitives.h"
#include "route/record_signature.h"
#include "route/sync_merge.h"

namespace tessarin::route {
namespace {

const async::TimePoint kNow = async::TimePoint{} + std::chrono::hours(1);
using Bytes = std::vector<std::uint8_t>;

struct Key {
  crypto::SecretKey32 priv;
  Bytes pub;
};
Key key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  b.fill(seed);
  Key k{crypto::SecretKey32(b), {}};
  const auto pub = crypto::x25519_public(k.priv);
  k.pub.assign(pub.begin(), pub.end());
  return k;
}
const Key kOwner = key(5);     // peer 5's own key
const Key kIntruder = key(6);  // some other member's key
const Key kCred = key(7);      // credential peer 7's key
const Key kMine = key(1);

// Peer `id`'s record, version `v`, naming `k`'s key and signed with `signer`.
ppb::RoutePeerInfo record(RoutePeerId id, std::uint32_t v, const Key* k, const Key* signer) {
  ppb::RoutePeerInfo r;
  r.peer_id = id;
  r.version = v;
  r.peer_route_id = 1000 + id;
  r.hostname = "h" + std::to_string(id);
  if (k) r.noise_static_pubkey = k->pub;
  if (signer) sign_own_record(r, signer->priv);
  return r;
}

enum class Held { None, VouchedOwnerKey, UnvouchedOwnerKey };

struct Case {
  const char* name;
  bool secure;
  RoutePeerId caller;
  RoutePeerId body_id;
  bool credential;
  ppb::RoutePeerInfo rec;
  Held held;                           // what peer 5 had before (version 3)
  std::map<RoutePeerId, Bytes> direct;  // keys of direct connections
  // Expected:
  bool stored;
  bool vouched;
  std::optional<RecordRefusal> refusal;
  bool mismatch = false;
};

std::vector<Case> cases() {
  auto tampered = record(5, 4, &kOwner, &kOwner);
  tampered.hostname = "not what was signed";
  auto rewritten = record(5, 4, &kOwner, &kOwner);
  rewritten.cost = 7;  // what nodes on the way may change
  rewritten.feature_flag.emplace().is_credential_peer = true;
  auto reissued_mine = record(1, 50, &kIntruder, &kIntruder);
  reissued_mine.peer_route_id = 4242;
  const std::map<RoutePeerId, Bytes> owner_conn{{5, kOwner.pub}};
  return {
      {"owner_direct_unsigned", true, 5, 5, false, record(5, 4, &kOwner, nullptr), Held::None, owner_conn,
       true, true, std::nullopt},
      {"owner_direct_names_a_key_it_did_not_authenticate_with", true, 5, 5, false,
       record(5, 4, &kIntruder, &kIntruder), Held::None, owner_conn, false, false, RecordRefusal::KeyMismatch},
      {"owner_direct_without_a_connection_key", true, 5, 5, false, record(5, 4, &kOwner, nullptr), Held::None, {},
       true, false, std::nullopt},
      {"owner_direct_without_a_connection_key_swapping_the_held_key", true, 5, 5, false,
       record(5, 4, &kIntruder, &kIntruder), Held::VouchedOwnerKey, {}, false, false, RecordRefusal::KeyMismatch},
      {"signed_relayed_no_key_bound_yet", true, 2, 2, false, record(5, 4, &kOwner, &kOwner), Held::None, {}, true,
       true, std::nullopt},
      {"signed_relayed_matching_held_key", true, 2, 2, false, record(5, 4, &kOwner, &kOwner),
       Held::VouchedOwnerKey, {}, true, true, std::nullopt},
      {"signed_relayed_rewritten_cost_and_credential_flag", true, 2, 2, false, rewritten, Held::VouchedOwnerKey, {},
       true, true, std::nullopt},
      {"signed_relayed_different_key_than_held", true, 2, 2, false, record(5, 4, &kIntruder, &kIntruder),
       Held::VouchedOwnerKey, {}, false, false, RecordRefusal::KeyMismatch},
      {"signed_relayed_different_key_than_direct_connection", true, 2, 2, false,
       record(5, 4, &kIntruder, &kIntruder), Held::None, owner_conn, false, false, RecordRefusal::KeyMismatch},
      {"signed_relayed_unvouched_held_key_binds_nothing", true, 2, 2, false, record(5, 4, &kIntruder, &kIntruder),
       Held::UnvouchedOwnerKey, {}, true, true, std::nullopt},
      {"signed_by_another_key_than_named", true, 2, 2, false, record(5, 4, &kOwner, &kIntruder), Held::None, {},
       false, false, RecordRefusal::BadSignature},
      {"tampered_after_signing", true, 2, 2, false, tampered, Held::VouchedOwnerKey, {}, false, false,
       RecordRefusal::BadSignature},
      {"unsigned_relayed", true, 2, 2, false, record(5, 4, &kOwner, nullptr), Held::None, {}, false, false,
       RecordRefusal::Unsigned},
      {"unsigned_relayed_without_key", true, 2, 2, false, record(5, 4, nullptr, nullptr), Held::None, {}, false,
       false, RecordRefusal::Unsigned},
      {"legacy_unsigned_relayed", false, 2, 2, false, record(5, 4, &kOwner, nullptr), Held::None, {}, true, false,
       std::nullopt},
      {"legacy_signed_relayed", false, 2, 2, false, record(5, 4, &kOwner, &kOwner), Held::None, {}, true, true,
       std::nullopt},
      {"legacy_different_key_than_held", false, 2, 2, false, record(5, 4, &kIntruder, &kIntruder),
       Held::VouchedOwnerKey, {}, true, false, std::nullopt},
      {"older_version_is_not_judged", true, 2, 2, false, record(5, 2, &kIntruder, &kIntruder),
       Held::VouchedOwnerKey, {}, false, true, std::nullopt},
      {"credential_requester_names_another_peer", true, 7, 7, true, record(5, 4, &kOwner, &kOwner), Held::None,
       {{7, kCred.pub}}, false, false, RecordRefusal::CredentialOther},
      {"credential_requester_own_record", true, 7, 7, true, record(7, 4, &kCred, nullptr), Held::None,
       {{7, kCred.pub}}, true, true, std::nullopt},
      {"body_names_another_requester", true, 2, 5, false, record(5, 4, &kOwner, &kOwner), Held::None, {}, false,
       false, std::nullopt, true},
      {"own_id_reissued_by_another", true, 2, 2, false, reissued_mine, Held::None, {}, false, false, std::nullopt},
  };
}

TEST(SyncTrust, MergeDecisions) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    SyncedRouteInfo info;
    if (c.held != Held::None)
      info.update_peer_info(record(5, 3, &kOwner, &kOwner), kNow, c.held == Held::VouchedOwnerKey);
    const auto before = info.peer_infos;

    ppb::SyncRouteInfoRequest req;
    req.my_peer_id = c.body_id;
    req.peer_infos.emplace().items = {c.rec};
    MergeParams p{.my_peer_id = 1, .my_peer_route_id = 1001, .my_version = 9, .requester = c.caller,
                  .credential_requester = c.credential, .secure_mode = c.secure, .direct_keys = &c.direct,
                  .now = kNow, .now_unix = 1'700'000'000};
    const auto out = merge_sync_request(info, req, p);

    EXPECT_EQ(out.requester_mismatch, c.mismatch);
    std::uint32_t refused = 0;
    for (auto n : out.refused) refused += n;
    EXPECT_EQ(refused, c.refusal ? 1u : 0u);
    if (c.refusal) EXPECT_EQ(out.refused_count(*c.refusal), 1u) << to_string(*c.refusal);
    auto it = info.peer_infos.find(c.rec.peer_id);
    const bool stored = it != info.peer_infos.end() && it->second.info.version == c.rec.version;
    EXPECT_EQ(stored, c.stored);
    if (stored) {
      EXPECT_EQ(it->second.key_vouched, c.vouched);
      EXPECT_EQ(it->second.info.feature_flag && it->second.info.feature_flag->is_credential_peer,
                c.credential || (c.rec.feature_flag && c.rec.feature_flag->is_credential_peer));
    } else {
      EXPECT_EQ(info.peer_infos.size(), before.size());  // refused records leave what was held
      if (it != info.peer_infos.end()) EXPECT_EQ(it->second.info, before.at(it->first).info);
    }
    EXPECT_EQ(out.my_id_duplicated, c.rec.peer_id == 1);
  }
}

TEST(SyncTrust, ARequestFullOfBadSignaturesStopsBeingChecked) {
  // Failed signatures are never stored, so a sender could repeat them at
  // will; after a handful in one request the rest go unchecked.
  auto bad = [](RoutePeerId id) {
    auto r = record(id, 1, &kOwner, &kOwner);
    r.hostname = "changed after signing";
    return r;
  };
  for (bool good_first : {true, false}) {
    SCOPED_TRACE(good_first);
    SyncedRouteInfo info;
    ppb::SyncRouteInfoRequest req;
    req.my_peer_id = 2;
    auto& items = req.peer_infos.emplace().items;
    if (good_first) items.push_back(record(5, 1, &kOwner, &kOwner));
    for (RoutePeerId id = 100; id < 100 + 2 * kMaxBadSignaturesPerRequest; ++id) items.push_back(bad(id));
    if (!good_first) items.push_back(record(5, 1, &kOwner, &kOwner));
    MergeParams p{.my_peer_id = 1, .requester = 2, .secure_mode = true, .now = kNow};
    const auto out = merge_sync_request(info, req, p);
    EXPECT_EQ(info.peer_infos.contains(5), good_first);
    EXPECT_EQ(out.refused_count(RecordRefusal::BadSignature), items.size() - (good_first ? 1 : 0));
  }
}

TEST(SyncTrust, SignatureCoversTheOwnersFieldsOnly) {
  // Each owner field changed on the way breaks the signature; the fields
  // nodes rewrite do not.
  struct Change {
    const char* name;
    std::function<void(ppb::RoutePeerInfo&)> apply;
    bool still_valid;
  } changes[] = {
      {"cost", [](auto& r) { r.cost = 3; }, true},
      {"credential_flag", [](auto& r) { r.feature_flag.emplace().is_credential_peer = true; }, true},
      {"credential_flag_beside_other_flags",
       [](auto& r) {
         r.feature_flag.emplace().kcp_input = true;
         r.feature_flag->is_credential_peer = true;
       },
       false},
      {"version", [](auto& r) { r.version += 1; }, false},
      {"last_update", [](auto& r) { r.last_update = pb::google::protobuf::Timestamp{.seconds = 9, .nanos = 0}; }, false},
      {"ipv4_addr", [](auto& r) { r.ipv4_addr = pb::common::Ipv4Addr{0x0a000002}; }, false},
      {"proxy_cidrs", [](auto& r) { r.proxy_cidrs.push_back("10.9.0.0/16"); }, false},
      {"peer_id", [](auto& r) { r.peer_id = 6; }, false},
      {"key", [](auto& r) { r.noise_static_pubkey = kIntruder.pub; }, false},
      {"signature_dropped", [](auto& r) { r.owner_signature.reset(); }, false},
      {"signature_truncated", [](auto& r) { r.owner_signature->pop_back(); }, false},
  };
  for (const auto& c : changes) {
    auto r = record(5, 4, &kOwner, &kOwner);
    ASSERT_TRUE(record_signed_by_its_key(r));
    c.apply(r);
    // Through the wire and back, as a relayed record travels.
    auto relayed = ppb::RoutePeerInfo::decode(r.encode_to_vec());
    ASSERT_TRUE(relayed);
    EXPECT_EQ(record_signed_by_its_key(*relayed), c.still_valid) << c.name;
  }
}

}  // namespace
}  // namespace tessarin::route
