// What a peer may make this node punch: punch datagrams and TCP attempts go
// only to addresses the asking peer vouches for as its own, never into a
// range set aside for documentation, benchmarks or protocol use, and within
// a per-minute budget of jobs and datagrams for each peer and for the node.
// An address the node has not itself seen the peer use (only the peer says
// it is its own) has a budget of its own besides, shared by every caller:
// however many members ask, such a host gets no more than one port walk's
// datagrams a minute. Without it any member could aim this node's sockets
// at a third host.
//
// The guard does no I/O: callers hand in the vouched addresses and `now`.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "async/clock.h"
#include "base/reason_counters.h"

namespace tessarin::node {

class StatsManager;

enum class PunchRefusal : uint8_t {
  SpecialRange,     // not a public host address, or a reserved range
  NotVouched,       // not an address of the asking peer
  CallerJobs,       // the peer's jobs for this minute are used up
  CallerDatagrams,  // the peer's datagrams for this minute are used up
  NodeJobs,         // the node's jobs for this minute are used up
  NodeDatagrams,    // the node's datagrams for this minute are used up
  TargetDatagrams,  // the datagrams toward this unseen address for this minute are used up
};
inline constexpr size_t kPunchRefusalCount = 7;
std::string_view to_string(PunchRefusal r);
// The reason's name in the statistics ("caller_jobs").
std::string_view metric_name(PunchRefusal r);

// Public unicast and outside the ranges set aside for documentation,
// benchmarking, relays and protocol assignments (v4 and v6).
bool is_punch_target_address(const boost::asio::ip::address& a);

struct PunchLimits {
  uint32_t caller_jobs = 6;
  uint64_t caller_datagrams = 8000;
  uint32_t node_jobs = 60;
  uint64_t node_datagrams = 40000;
  async::Duration window = std::chrono::minutes(1);
  size_t max_callers = 4096;  // callers tracked at once; the oldest window goes first
  // Toward one address no peer was seen using, from all callers together:
  // one walk over 800 ports, three copies each, twice.
  uint64_t target_datagrams = 4800;
  // Such addresses tracked at once; a window still open is never forgotten.
  size_t max_targets = 4096;
};

// What one job sends toward one address that the node has not seen the
// asking peer use.
struct PunchAim {
  boost::asio::ip::address target;
  uint64_t datagrams = 0;
};

// Of `toward`, the aims at addresses that are not among `seen` (an IPv4
// address and its v4-mapped form count as one).
std::vector<PunchAim> unseen_aims(std::span<const PunchAim> toward, std::span<const boost::asio::ip::address> seen);

class PunchGuard {
 public:
  explicit PunchGuard(PunchLimits limits = {}) : limits_(limits) {}

  // Whether `target` may be aimed at: nothing when it may, else the reason,
  // which is counted. `vouched` are the asking peer's own addresses.
  std::optional<PunchRefusal> check_target(const boost::asio::ip::address& target,
                                           std::span<const boost::asio::ip::address> vouched);
  // Charges one job that sends at most `datagrams` to the caller's and the
  // node's budgets of the current minute, and what it sends toward each
  // unseen address to that address's budget; nothing is charged when
  // refused.
  std::optional<PunchRefusal> admit(uint32_t caller, uint64_t datagrams, async::TimePoint now,
                                    std::span<const PunchAim> unseen = {});
  uint64_t refused(PunchRefusal r) const { return refused_.get(r); }
  std::optional<PunchRefusal> count(PunchRefusal r) {
    refused_.add(r);
    return r;
  }
  // Refusals in `stats` as "traffic_packets_dropped" {network_name, reason
  // "punch_<reason>"}; before the first refusal.
  void report_refusals(StatsManager* stats, const std::string& network);

 private:
  struct Window {
    async::TimePoint start{};
    uint32_t jobs = 0;
    uint64_t datagrams = 0;
  };
  void roll(Window& w, async::TimePoint now) const;

  PunchLimits limits_;
  std::mutex mu_;
  // Room for `aims` in their targets' windows (creating them); false when
  // one is full or no window can be had.
  bool targets_have_room_locked(std::span<const PunchAim> aims, async::TimePoint now);

  std::map<uint32_t, Window> callers_;
  std::map<boost::asio::ip::address, Window> targets_;
  Window node_;
  ReasonCounters<PunchRefusal, kPunchRefusalCount> refused_;
};

}  // namespace tessarin::node
