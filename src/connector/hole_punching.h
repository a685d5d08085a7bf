// The node's hole punching: the UDP and TCP punch servers with their RPC
// services and the two task runners that punch towards relayed peers.
//
// Lifetime: run() starts what the node's flags allow; stop() ends every task
// and leaves the registered services answering Shutdown.
#pragma once

#include <memory>

#include "connector/tcp_hole_punch.h"
#include "connector/udp_hole_punch/client.h"
#include "peers/conn/peer_task_runner.h"
#include "rpc/registry.h"

namespace tessarin::connector {

class HolePunching {
 public:
  HolePunching(punch::PunchEnv env, peers::DemandSignal demand);
  ~HolePunching();
  void run(rpc::ServiceRegistry* registry);
  void stop();

  const std::shared_ptr<punch::UdpPunchServer>& udp_server() const { return udp_server_; }
  const std::shared_ptr<punch::TcpPunchServer>& tcp_server() const { return tcp_server_; }
  // The punch guard and vouched-address look-up that every punch path of
  // the node shares.
  const punch::PunchEnv& env() const { return env_; }

 private:
  punch::PunchEnv env_;
  std::shared_ptr<punch::SymLock> sym_lock_ = std::make_shared<punch::SymLock>();
  std::shared_ptr<punch::UdpPunchServer> udp_server_;
  std::shared_ptr<punch::UdpPunchClient> udp_client_;
  std::shared_ptr<punch::TcpPunchServer> tcp_server_;
  std::shared_ptr<punch::TcpPunchClient> tcp_client_;
  peers::PeerTaskRunner<punch::PunchTaskInfo> udp_runner_;
  peers::PeerTaskRunner<punch::TcpPunchTaskInfo> tcp_runner_;
};

}  // namespace tessarin::connector
