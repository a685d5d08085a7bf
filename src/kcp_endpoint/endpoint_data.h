// What a KCP endpoint shares with its tasks and its connections' close
// watchers: the state table (handshake and closing state of every id the
// endpoint has heard of), the connection table (one KcpConnection per
// connection handed to a caller), the conversation counter, and the sweep
// that removes dead entries.
//
// Both tables sit behind one mutex, held only for short steps that never
// wait; records removed under it are disposed of after it is released.
// Every state entry counts against a total cap, and every entry a peer's
// SYN created also against that peer's share, so one sender's SYNs can
// neither grow the table without bound nor crowd out other peers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "async/clock.h"
#include "base/budget.h"
#include "base/reason_counters.h"
#include "kcp_endpoint/packet_def.h"
#include "kcp_endpoint/state.h"

namespace tessarin::kcp_endpoint {

class KcpConnection;

struct KcpEndpointLimits {
  // State entries in all (live, half-open and closed ones waiting for the
  // sweep).
  size_t max_states = 8192;
  // State entries that SYNs from one peer (session id) created.
  size_t max_states_per_peer = 512;
};

// Why the endpoint dropped or refused a packet or a connection.
enum class KcpDropReason : uint8_t {
  Malformed,  // shorter than the 14-byte header
  OverCap,    // a SYN while the state table is at a cap: answered with RST
  QueueFull,  // established while the accept queue was full: reset
  kCount,
};
// The reason's name in the statistics ("over_cap").
std::string_view to_string(KcpDropReason r);

inline constexpr auto kSweepInterval = std::chrono::seconds(10);
inline constexpr auto kIdleTimeout = std::chrono::seconds(60);

class KcpEndpointData {
 public:
  using ConnPtr = std::shared_ptr<KcpConnection>;
  struct StateEntry {
    KcpConnectionState st;
    Budget<uint32_t>::Share share;  // its place under the caps, given back when it goes
  };
  struct Tables {
    explicit Tables(const KcpEndpointLimits& limits)
        : budget({.per_key = limits.max_states_per_peer, .total = limits.max_states}) {}

    std::unordered_map<ConnId, StateEntry, ConnIdHash> state_map;
    std::unordered_map<ConnId, ConnPtr, ConnIdHash> conn_map;
    // Every entry in the total; the ones a peer's SYN opened also under
    // that peer's key.
    Budget<uint32_t> budget;

    // Inserts or replaces the entry of `id`; false (nothing changed) when a
    // cap would be exceeded. A replacement keeps its place in the total.
    bool insert_state(const ConnId& id, KcpConnectionState st);
    void erase_state(const ConnId& id);
    KcpConnectionState* find_state(const ConnId& id);
    ConnPtr find_conn(const ConnId& id) const;
  };

  KcpEndpointData(std::shared_ptr<async::Clock> clock, KcpEndpointLimits limits, uint32_t first_conv);
  ~KcpEndpointData();

  async::Clock& clock() const { return *clock_; }
  const std::shared_ptr<async::Clock>& clock_ptr() const { return clock_; }
  const KcpEndpointLimits& limits() const { return limits_; }

  // Runs f(tables) under the tables' lock; f must not wait.
  template <class F>
  decltype(auto) with_tables(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(tables_);
  }

  // A fresh id for a connect: the counter's next value not in the state
  // table. The check and the later insert are not one step.
  ConnId allocate_conn_id(uint32_t src_session_id, uint32_t dst_session_id);
  std::atomic<uint32_t> next_conv;

  // One pass: drops closed entries (unless their connection is still
  // handing received data to its reader) and entries idle for more than
  // kIdleTimeout, then every connection whose state entry is gone.
  void sweep();

  // Removes the record of `id` if it is `conn` and its state is Closed
  // (or gone): the end of a connection that closed in order.
  void retire(const ConnId& id, const KcpConnection* conn);

  ReasonCounters<KcpDropReason, static_cast<size_t>(KcpDropReason::kCount)>& drops() { return drops_; }

 private:
  std::shared_ptr<async::Clock> clock_;
  KcpEndpointLimits limits_;
  std::mutex mu_;
  Tables tables_;
  ReasonCounters<KcpDropReason, static_cast<size_t>(KcpDropReason::kCount)> drops_;
};

}  // namespace tessarin::kcp_endpoint
