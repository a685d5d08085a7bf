// The serving side of UDP hole punching: a peer asks this node for a punch
// listener, then asks it to send punch datagrams from that listener to its
// public address (cone), to the ports its easy-symmetric NAT will hand out
// next, or along this node's own shuffled port list (hard symmetric); two
// easy-symmetric nodes each punch from an array of sockets.
//
// Every request is clamped (clamp.h), runs as the one job of its calling
// peer, and ends by a deadline of this node's. Symmetric jobs of a node run
// one at a time, as server or client (sym_lock()).
//
// Lifetime: stop() ends the listener pool and the both-easy-symmetric
// server's task; calls after that fail with Shutdown.
#pragma once

#include <memory>

#include "async/mutex.h"
#include "connector/udp_hole_punch/listener_pool.h"
#include "pb/peer_rpc.pb.h"
#include "rpc/registry.h"

namespace tessarin::connector::punch {

// One symmetric punch job of this node at a time: clients wait for it,
// server handlers refuse while it is held.
class SymLock {
 public:
  struct Permit {
    std::shared_ptr<SymLock> keep;  // the mutex outlives its guard
    async::AsyncMutex::Guard guard;
  };
  static std::optional<Permit> try_take(const std::shared_ptr<SymLock>& l);
  static asio::awaitable<Permit> take(std::shared_ptr<SymLock> l);

 private:
  async::AsyncMutex mu_;
};

class UdpPunchServer : public std::enable_shared_from_this<UdpPunchServer> {
 public:
  UdpPunchServer(PunchEnv env, std::shared_ptr<SymLock> sym_lock, uint64_t port_seed);
  void start();
  void stop();

  asio::awaitable<rpc::RpcResult<pb::peer_rpc::SelectPunchListenerResponse>> select_punch_listener(
      pb::peer_rpc::SelectPunchListenerRequest r);
  asio::awaitable<rpc::RpcResult<pb::common::Void>> send_punch_packet_cone(
      std::optional<uint32_t> caller, pb::peer_rpc::SendPunchPacketConeRequest r);
  asio::awaitable<rpc::RpcResult<pb::peer_rpc::SendPunchPacketHardSymResponse>> send_punch_packet_hard_sym(
      std::optional<uint32_t> caller, pb::peer_rpc::SendPunchPacketHardSymRequest r);
  asio::awaitable<rpc::RpcResult<pb::common::Void>> send_punch_packet_easy_sym(
      std::optional<uint32_t> caller, pb::peer_rpc::SendPunchPacketEasySymRequest r);
  asio::awaitable<rpc::RpcResult<pb::peer_rpc::SendPunchPacketBothEasySymResponse>> send_punch_packet_both_easy_sym(
      std::optional<uint32_t> caller, pb::peer_rpc::SendPunchPacketBothEasySymRequest r);

  PunchListenerPool& pool() { return pool_; }
  const PunchEnv& env() const { return env_; }

 private:
  // The addresses of `ips` that `caller` vouches for, in order.
  asio::awaitable<std::vector<ip::address_v4>> keep_vouched(uint32_t caller, std::vector<ip::address_v4> ips);
  // Sends the schedule from `sock` until it is done or the deadline passes.
  asio::awaitable<void> run_schedule(SendSchedule& s, UdpSocketPtr sock, PunchPacket pkt, async::Duration deadline);
  static asio::awaitable<void> both_easy_task(std::shared_ptr<UdpPunchServer> self, BothEasyPlan plan,
                                              std::vector<UdpSocketPtr> sockets, Budget::Share share,
                                              PeerJobs::Guard job);

  PunchEnv env_;
  std::shared_ptr<SymLock> sym_lock_;
  std::shared_ptr<const std::vector<uint16_t>> shuffled_;
  PunchListenerPool pool_;
  std::unique_ptr<async::TaskSet> both_easy_;  // the one running both-easy-symmetric job
  std::mutex both_easy_mu_;
};

// Registers UdpHolePunchRpc under the node's network name; the handler holds
// the server weakly.
void register_udp_punch_service(rpc::ServiceRegistry& registry, const std::shared_ptr<UdpPunchServer>& server);

}  // namespace tessarin::connector::punch
