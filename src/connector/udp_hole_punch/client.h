// The active side of UDP hole punching: at every pass of the node's UDP task
// runner it picks the relayed peers that should get a direct path now and
// the method their pair of NAT classes calls for; each punch task repeats
// attempts of its method with a back-off until the peer manager accepts a
// punched tunnel.
#pragma once

#include <memory>

#include "connector/direct.h"
#include "connector/udp_hole_punch/server.h"
#include "node/log_budget.h"
#include "peers/conn/peer_task_runner.h"

namespace tessarin::connector::punch {

// What one attempt gives: a tunnel, nothing (no path opened in time), or an
// error.
using AttemptResult = Result<std::optional<tunnel::TunnelPtr>>;

// An attempt failed for want of a public address on one side (no STUN
// answer there): no retry helps until the NAT findings change.
inline constexpr ErrorKind kNoPublicAddr{"no public address"};

// Waits after such attempts, cut short when the findings change.
BackOff no_public_addr_backoff();
// How often a task waiting that out looks at the findings.
inline constexpr std::chrono::seconds kFindingsCheck{1};

class UdpPunchClient final : public peers::PeerTaskLauncher<PunchTaskInfo>,
                             public std::enable_shared_from_this<UdpPunchClient> {
 public:
  UdpPunchClient(PunchEnv env, std::shared_ptr<SymLock> sym_lock)
      : env_(std::move(env)), sym_lock_(std::move(sym_lock)) {}

  boost::asio::awaitable<std::vector<PunchTaskInfo>> collect_peers_need_task() override;
  boost::asio::awaitable<peers::CoreResult<void>> run_task(PunchTaskInfo key) override;
  std::string key_text(const PunchTaskInfo& k) const override { return to_string(k); }

  boost::asio::awaitable<AttemptResult> cone_attempt(uint32_t dst);
  boost::asio::awaitable<AttemptResult> sym_attempt(uint32_t dst, uint32_t round, uint64_t& last_port_idx,
                                                    UdpNatType mine);
  boost::asio::awaitable<AttemptResult> both_easy_attempt(uint32_t dst, UdpNatType mine, UdpNatType peer,
                                                          bool& busy);
  // True when the tunnel was handed over and the task may end.
  boost::asio::awaitable<bool> handle_punch_result(uint32_t dst, AttemptResult r, BackOff* backoff,
                                                   uint32_t* round);

  ExpiringSet<uint32_t>& blacklist() { return blacklist_; }

 private:
  // The peer's punch listener, asked for over the relayed RPC path.
  struct PickedListener {
    rpc::RpcClientStub stub;
    pb::common::SocketAddr mapped;  // as the peer names it
    Endpoint remote;                // the public address this node punches to
  };
  boost::asio::awaitable<Result<PickedListener>> select_listener(uint32_t dst);
  // What an attempt toward `dst` needs from outside that no retry brings:
  // both sides' NAT findings and this node's own reach.
  struct Findings {
    int32_t mine = 0;
    std::vector<std::string> my_public_ips;
    int32_t peer = 0;
    std::optional<node::GlobalCtx::Reach> reach;
    bool operator==(const Findings&) const = default;
  };
  Findings findings(uint32_t dst) const;
  // After an attempt that failed with kNoPublicAddr: returns when the next
  // wait of `backoff` is over or the findings changed.
  boost::asio::awaitable<void> wait_for_findings(uint32_t dst, BackOff& backoff, const Error& why);
  // The rounds of one task, until a tunnel is handed over.
  boost::asio::awaitable<void> run_cone_rounds(const PunchTaskInfo& key);
  boost::asio::awaitable<void> run_sym_rounds(const PunchTaskInfo& key, UdpPunchMethod method);

  PunchEnv env_;
  std::shared_ptr<SymLock> sym_lock_;
  ExpiringSet<uint32_t> blacklist_;
  // What every attempt or pass would write: once a minute each, with a
  // count.
  struct Logs {
    node::LogBudget found{std::chrono::seconds(60)};
    node::LogBudget start{std::chrono::seconds(60)};
    node::LogBudget failed{std::chrono::seconds(60)};
    node::LogBudget no_tunnel{std::chrono::seconds(60)};
    node::LogBudget no_public_addr{std::chrono::seconds(60)};
  };
  Logs logs_;
};

}  // namespace tessarin::connector::punch
