// The two periodic jobs of a peer center and the runner they share: choose
// the center, take the instance's lock, run one body with a client bound to
// the center, sleep the delay the body returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio.hpp>

#include "async/mutex.h"
#include "base/time_source.h"
#include "peer_center/global_map.h"
#include "peer_center/host.h"
#include "rpc/stub.h"

namespace tessarin::peer_center::detail {

using CenterClient = rpc::ServiceClient<pb::peer_rpc::PeerCenterRpc>;
// One run against `center`; yields the pause before the next run.
using JobBody = std::function<boost::asio::awaitable<async::Duration>(std::uint32_t center, CenterClient client)>;

struct JobEnv {
  std::shared_ptr<PeerCenterHost> host;
  std::shared_ptr<async::Clock> clock;
  std::shared_ptr<async::AsyncMutex> lock;
  std::uint32_t my_peer_id = 0;
  std::string network_name;
};

// Runs until the host's RPC endpoint is gone or the task is cancelled.
boost::asio::awaitable<void> periodic_job(JobEnv env, JobBody body);

// Only the report job's task touches it.
struct ReportState {
  std::shared_ptr<PeerCenterHost> host;
  std::shared_ptr<const TimeSource> clock;
  std::uint32_t my_peer_id = 0;
  std::set<std::uint32_t> last_report_peers;
  async::TimePoint last_report_time{};
  std::optional<std::uint32_t> last_center_peer;  // none: nothing reported yet
};

// Reports the direct peers when their set or the center changed, after a
// failed report, or a minute after the last one; otherwise calls nobody.
boost::asio::awaitable<async::Duration> report_body(std::shared_ptr<ReportState> st, std::uint32_t center,
                                                    CenterClient client);

struct FetchState {
  std::shared_ptr<GlobalPeerMapState> map;
  std::shared_ptr<const TimeSource> clock;
};

// Fetches the map by digest; a non-empty answer replaces it.
boost::asio::awaitable<async::Duration> fetch_body(std::shared_ptr<FetchState> st, std::uint32_t center,
                                                   CenterClient client);

}  // namespace tessarin::peer_center::detail
