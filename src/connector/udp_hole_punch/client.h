// The active side of UDP hole punching: at every pass of the node's UDP task
// runner it picks the relayed peers that should get a direct path now and
// the method their pair of NAT classes calls for; each punch task repeats
// attempts of its method with a back-off until the peer manager accepts a
// punched tunnel.
#pragma once

#include <memory>

#include "connector/direct.h"
#include "connector/udp_hole_punch/server.h"
#include "peers/conn/peer_task_runner.h"

namespace tessarin::connector::punch {

// What one attempt gives: a tunnel, nothing (no path opened in time), or an
// error.
using AttemptResult = Result<std::optional<tunnel::TunnelPtr>>;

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

  PunchEnv env_;
  std::shared_ptr<SymLock> sym_lock_;
  ExpiringSet<uint32_t> blacklist_;
};

}  // namespace tessarin::connector::punch
