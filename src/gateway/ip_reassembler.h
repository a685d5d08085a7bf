// IPv4 reassembly for the UDP and ICMP proxies: collects the fragments of a
// datagram (keyed by source, destination, protocol and identification) and
// yields the whole payload once every byte has arrived exactly once.
//
// Fragments come from peers, so each is checked before it is kept: its
// length must match its header, it must end within the largest IPv4
// payload, a fragment with more to follow must carry a multiple of 8 bytes,
// it must not overlap one already kept nor reach past the datagram's end
// once that is known. Pending datagrams are capped in number and bytes, for
// each sending peer and in total (the total is checked first), so one
// peer's fragments cannot keep another's out; what is refused or over a cap
// is counted and dropped, and never extends its datagram's life.
//
// It does no I/O and reads no clock: the caller passes `now`.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <chrono>
#include "base/budget.h"
#include "base/reason_counters.h"
#include "node/stats_manager.h"

namespace tessarin::gateway {

enum class FragmentRefusal : uint8_t {
  Malformed,      // not IPv4, bad header or total length
  BadLength,      // empty, or a non-final fragment not a multiple of 8 bytes
  TooLong,        // offset + length beyond the largest IPv4 payload
  Overlap,        // covers bytes a kept fragment covers
  PastEnd,        // reaches past the datagram's known end, or a second, different end
  OverCap,        // too many pending datagrams or bytes in all
  PeerOverCap,    // the sending peer holds its share of datagrams or bytes
};
inline constexpr size_t kFragmentRefusalCount = 7;
std::string_view to_string(FragmentRefusal r);

struct ReassemblyLimits {
  size_t max_datagrams = 256;
  size_t max_bytes = size_t(4) << 20;
  size_t max_fragments = 128;  // per datagram
  // One sending peer's share of the above.
  size_t peer_datagrams = 32;
  size_t peer_bytes = size_t(512) << 10;
};

class IpReassembler {
 public:
  explicit IpReassembler(std::chrono::steady_clock::duration timeout, ReassemblyLimits limits = {});

  struct Outcome {
    enum class Kind : uint8_t { Complete, Pending, Refused } kind = Kind::Refused;
    std::vector<uint8_t> payload;           // Complete: the datagram's payload
    std::optional<FragmentRefusal> reason;  // Refused
  };
  // `peer` is the authenticated sender; its fragments count against its
  // share and never join another peer's datagram.
  Outcome add_fragment(uint32_t peer, std::span<const uint8_t> packet, std::chrono::steady_clock::time_point now);

  // add_fragment() for a proxy: true once the datagram is complete, with its
  // payload in `whole`.
  bool complete(uint32_t peer, std::span<const uint8_t> packet, std::chrono::steady_clock::time_point now,
                std::vector<uint8_t>& whole);

  // Drops datagrams whose last fragment came longer than the timeout ago;
  // how many went.
  size_t remove_expired(std::chrono::steady_clock::time_point now);

  size_t pending() const;
  size_t pending_bytes() const;
  size_t pending_of(uint32_t peer) const;
  uint64_t refused(FragmentRefusal r) const { return refused_.get(r); }
  // Refusals in the statistics as "traffic_packets_dropped" {labels...,
  // reason "fragment_<reason>"}. Called before the first fragment.
  void report_refusals(node::StatsManager* stats, node::LabelSet labels);

 private:
  struct Key {
    uint32_t peer = 0;
    uint32_t src = 0, dst = 0;
    uint16_t id = 0;
    uint8_t protocol = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  using Share = Budget<uint32_t>::Share;
  // Each kept piece and datagram holds its share of the caps, given back
  // when it goes.
  struct Piece {
    size_t offset = 0;
    std::vector<uint8_t> data;
    Share bytes;
  };
  struct Datagram {
    std::vector<Piece> pieces;
    std::optional<size_t> total;
    size_t have = 0;
    std::chrono::steady_clock::time_point last_update;
    Share slot;
  };

  Outcome refuse(FragmentRefusal r);
  // Why a fragment may not join `d` (empty for a new datagram) once its
  // shares are taken, if it may not.
  std::optional<FragmentRefusal> check_locked(const Datagram& d, size_t offset, size_t len, bool more) const;

  const std::chrono::steady_clock::duration timeout_;
  const ReassemblyLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Datagram, KeyHash> datagrams_;  // guarded by mu_
  Budget<uint32_t> datagram_budget_;                      // taken and read under mu_
  Budget<uint32_t> byte_budget_;                          // taken and read under mu_
  ReasonCounters<FragmentRefusal, kFragmentRefusalCount> refused_;
};

}  // namespace tessarin::gateway
