#include "connector/hole_punching.h"

#include "base/log.h"
#include "base/random.h"

TESSARIN_LOGGER("tessarin::connector::tcp_hole_punch")

namespace tessarin::connector {

HolePunching::HolePunching(punch::PunchEnv env, peers::DemandSignal demand)
    : env_(punch::with_node_collector(std::move(env))),
      udp_server_(std::make_shared<punch::UdpPunchServer>(env_, sym_lock_, thread_rng()())),
      udp_client_(std::make_shared<punch::UdpPunchClient>(env_, sym_lock_)),
      tcp_server_(std::make_shared<punch::TcpPunchServer>(env_)),
      tcp_client_(std::make_shared<punch::TcpPunchClient>(env_)),
      udp_runner_(env_.ex, udp_client_, env_.clock, demand),
      tcp_runner_(env_.ex, tcp_client_, env_.clock, demand) {
  if (env_.ctx) env_.guard->report_refusals(env_.ctx->get_stats_manager().get(), env_.network_name());
}

HolePunching::~HolePunching() { stop(); }

void HolePunching::run(rpc::ServiceRegistry* registry) {
  const auto flags = env_.ctx ? env_.ctx->get_flags() : config::FlagsInConfig{};
  if (!flags.disable_udp_hole_punching) {
    udp_server_->start();
    udp_runner_.start();
    if (registry) punch::register_udp_punch_service(*registry, udp_server_);
  }
  if (flags.disable_tcp_hole_punching) {
    logger().debug("tcp hole punch disabled by disable_tcp_hole_punching(={});", flags.disable_tcp_hole_punching);
    return;
  }
  logger().info("tcp hole punch client start");
  tcp_runner_.start();
  logger().info("tcp hole punch server register rpc");
  if (registry) punch::register_tcp_punch_service(*registry, tcp_server_);
}

void HolePunching::stop() {
  udp_runner_.stop();
  tcp_runner_.stop();
  udp_server_->stop();
  tcp_server_->stop();
}

}  // namespace tessarin::connector
