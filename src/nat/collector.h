// The node's NAT information: three detection loops (IPv4 UDP NAT type, TCP
// NAT type, public IPv6 address) that start at the first use and keep the
// latest result of each, and the public address a local UDP port, UDP
// socket or TCP port is mapped to right now. An empty server list means no
// STUN traffic of that kind at all; an empty IPv4 list stops the TCP probes
// too.
//
// Lifetime: the loops belong to the collector's task set and hold only the
// shared state, never the collector; stop() (or destruction) ends them.
// Thread-safety: every member may be called from any thread; the operations
// that probe must be awaited on the node's runtime.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/clock.h"
#include "async/task_set.h"
#include "base/guarded.h"
#include "nat/nat_type.h"
#include "nat/server_queue.h"
#include "nat/stun_client.h"
#include "node/ctx_services.h"

namespace tessarin::nat {

std::vector<std::string> default_tcp_stun_servers();

// What get_stun_info reports of the stored results.
pb::common::StunInfo make_stun_info(const std::optional<StunNatTypeDetectResult>& udp,
                                    const std::optional<StunNatTypeDetectResult>& tcp,
                                    const std::optional<boost::asio::ip::address_v6>& public_v6,
                                    int64_t last_update_unix);

// Waits of the loops after an iteration.
std::chrono::seconds udp_loop_wait(const Result<StunNatTypeDetectResult>& outcome);
std::chrono::seconds tcp_loop_wait(const Result<StunNatTypeDetectResult>& outcome);

class NatInfoCollector final : public node::StunInfoCollector {
 public:
  struct Options {
    std::shared_ptr<async::Clock> clock = async::system_clock();
    StunLookups lookups;  // empty: the system's
    std::vector<std::string> tcp_servers = default_tcp_stun_servers();
  };

  NatInfoCollector(boost::asio::any_io_executor ex, Options options);
  ~NatInfoCollector() override;

  pb::common::StunInfo get_stun_info() override;
  void set_stun_servers(std::vector<std::string> servers) override;
  void set_stun_servers_v6(std::vector<std::string> servers) override;

  boost::asio::awaitable<Result<Endpoint>> get_udp_port_mapping(uint16_t local_port);
  boost::asio::awaitable<Result<Endpoint>> get_udp_port_mapping_with_socket(UdpSocketPtr udp);
  boost::asio::awaitable<Result<Endpoint>> get_tcp_port_mapping(uint16_t local_port);

  void start_detect_tasks();
  void stop();

  struct Shared {
    std::shared_ptr<async::Clock> clock;
    StunLookups lookups;
    Guarded<std::vector<std::string>> v4_servers;
    Guarded<std::vector<std::string>> tcp_servers;
    Guarded<std::vector<std::string>> v6_servers;
    Guarded<std::optional<StunNatTypeDetectResult>> last_udp_result;
    Guarded<std::optional<StunNatTypeDetectResult>> last_tcp_result;
    Guarded<std::optional<boost::asio::ip::address_v6>> public_v6_addr;
    std::atomic<int64_t> last_update{0};
  };

 private:
  std::shared_ptr<Shared> s_;
  async::TaskSet detect_tasks_;
  std::atomic_flag tasks_started_;
};

}  // namespace tessarin::nat
