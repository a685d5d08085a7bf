// Keeps the node connected to its configured peer URLs: once a second, and at
// once when a URL is added, every URL without a live connection gets one
// reconnect task (resolve, connect, client handshake), whose result comes back
// to the cycle and is logged. A URL whose connection dies is redialled at
// once, and again after a short backoff while that fails, unless its last
// dial failed: then it waits for the tick. A connection the far end closes
// as soon as it stands (a relay that refuses this node) is a failure too:
// its URL waits a backoff that doubles with each such refusal in a row. A
// link or route coming back (network_changed()) redials every dead URL at
// once, and dials beside every live connection this node dialled whose
// transport is stuck in retransmission back-off, which it resets once the
// new one stands. That covers connections to URLs that are not configured
// too (the direct connector's, a hole punch's): their URL gets one such dial
// at a time, to the same peer, and is neither configured nor listed.
//
// Lifetime: owns the cycle, which owns the reconnect tasks; stop() (or
// destruction) cancels them all. Holds the peer host only weakly.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/task_set.h"
#include "base/guarded.h"
#include "connector/env.h"
#include "connector/factory.h"
#include "connector/peer_host.h"

namespace tessarin::connector {

inline constexpr std::chrono::milliseconds kReconnectInterval{1000};
inline constexpr size_t kReconnectResultCapacity = 100;
// A redial that follows a death and fails is tried again this much later,
// doubling, kEarlyRetries times.
inline constexpr std::chrono::milliseconds kEarlyRetryBackoff{250};
inline constexpr size_t kEarlyRetries = 3;
// A connection closed by the far end sooner than this after it stood was
// refused; refusals in a row make its URL wait longer and longer, up to
// kMaxRefusalBackoff.
inline constexpr std::chrono::milliseconds kShortLived{1000};
inline constexpr std::chrono::seconds kMaxRefusalBackoff{60};
// Whole time of one resolution or one attempt.
inline constexpr std::chrono::seconds kBootstrapBudget{20};
inline constexpr std::chrono::seconds kDirectBudget{2};
// Port used only to plan the IP versions of a URL without one.
inline constexpr uint16_t kPlanDefaultPort = 1000;

struct ReconnResult {
  std::string dead_url;
  uint32_t peer_id = 0;
  peers::ConnId conn_id{};
  std::string debug_text() const;
};

enum class ConnectorStatus { Connected, Disconnected, Connecting };
std::string_view to_string(ConnectorStatus s);

struct ConnectorListing {
  Url url;
  ConnectorStatus status;
};

// "1.5s", "2s", "250ms": a duration in the usual debug form.
std::string duration_debug(std::chrono::nanoseconds d);

class ManualConnectorManager {
 public:
  ManualConnectorManager(ConnectorEnv env, std::weak_ptr<ConnectorPeerHost> host, boost::asio::any_io_executor ex);
  ~ManualConnectorManager();
  ManualConnectorManager(const ManualConnectorManager&) = delete;
  ManualConnectorManager& operator=(const ManualConnectorManager&) = delete;
  void stop();

  void add_connector(Url url);
  // A link or route came back: dead URLs are dialled at once, and so is the
  // URL of every stuck connection this node dialled, configured or not.
  void network_changed();
  // NotFound when the listing does not show the URL; the URL goes at the
  // next collection (or after its running reconnect).
  CoreResult<void> remove_connector(const Url& url);
  // Carries out pending removals; the configured URLs without a live
  // connection, by text.
  std::set<Url> collect_dead_conns();
  std::vector<ConnectorListing> collect_connector_urls();

  struct Data;

 private:
  std::shared_ptr<Data> data_;
  async::TaskSet tasks_;
};

// One reconnect of one URL; exposed for tests. `expected_peer`: the
// handshake refuses any other peer.
boost::asio::awaitable<CoreResult<ReconnResult>> manual_reconnect(std::shared_ptr<ManualConnectorManager::Data> data,
                                                                  Url url,
                                                                  std::optional<uint32_t> expected_peer = std::nullopt);

}  // namespace tessarin::connector
