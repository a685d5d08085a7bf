// TCP hole punching: two relayed nodes whose TCP NATs keep a port's mapping
// learn the public mapping of one local port each (TCP STUN), tell each
// other over TcpHolePunchRpc, and connect from that port towards the other's
// mapping at about the same time (a simultaneous open). The initiator then
// listens on its port for the server's attempts.
//
// The server connects only to a public unicast address and runs one connect
// loop per requesting peer; the initiator's task key is the peer id.
#pragma once

#include <memory>

#include "connector/direct.h"
#include "connector/udp_hole_punch/io.h"
#include "peers/conn/peer_task_runner.h"
#include "rpc/registry.h"

namespace tessarin::connector::punch {

inline constexpr int kServerConnectAttempts = 5;
inline constexpr std::chrono::seconds kConnectLoopLimit{10};
inline constexpr std::chrono::seconds kConnectAttemptTimeout{3};
inline constexpr std::chrono::seconds kInitiatorListen{10};

// A local TCP port that was free a moment ago.
Result<uint16_t> select_local_port(bool is_v6);

// Attempts towards `target` from `local_port` until one connects and the peer
// manager takes it, at most `max_attempts` or 10 s. The initiator hands its
// tunnel over as the server side of the handshake, the server as the client
// side (expecting `peer`).
asio::awaitable<Result<void>> connect_loop(const PunchEnv& env, Endpoint target, uint16_t local_port,
                                           int max_attempts, bool is_client, std::optional<uint32_t> peer);

class TcpPunchServer : public std::enable_shared_from_this<TcpPunchServer> {
 public:
  explicit TcpPunchServer(PunchEnv env) : env_(std::move(env)), loops_(env_.ex) {}
  void stop() { loops_.stop(); }

  asio::awaitable<rpc::RpcResult<pb::peer_rpc::TcpHolePunchResponse>> exchange_mapped_addr(
      std::optional<uint32_t> caller, pb::peer_rpc::TcpHolePunchRequest r);
  const PunchEnv& env() const { return env_; }
  size_t running_loops() const { return loops_.running(); }

 private:
  PunchEnv env_;
  std::shared_ptr<PeerJobs> jobs_ = std::make_shared<PeerJobs>();
  async::TaskSet loops_;
};

void register_tcp_punch_service(rpc::ServiceRegistry& registry, const std::shared_ptr<TcpPunchServer>& server);

class TcpPunchClient final : public peers::PeerTaskLauncher<TcpPunchTaskInfo> {
 public:
  explicit TcpPunchClient(PunchEnv env) : env_(std::move(env)) {}
  boost::asio::awaitable<std::vector<TcpPunchTaskInfo>> collect_peers_need_task() override;
  boost::asio::awaitable<peers::CoreResult<void>> run_task(TcpPunchTaskInfo key) override;
  std::string key_text(const TcpPunchTaskInfo& k) const override { return to_string(k); }

  boost::asio::awaitable<Result<void>> do_punch_as_initiator(uint32_t dst);
  ExpiringSet<uint32_t>& blacklist() { return blacklist_; }

 private:
  PunchEnv env_;
  ExpiringSet<uint32_t> blacklist_;
};

}  // namespace tessarin::connector::punch
