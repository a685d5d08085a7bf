// What the desktop program needs of the one node it hosts in its process:
// start it from a configuration, stop it, and read the peers and routes that
// the status display is made from, each as an awaitable call; the status
// read has a time limit. The launcher implements it today
// (launcher_node_control.h).
//
// Thread-safety: every member may be called from any task of the program's
// runtime; start and stop are serialised, status reads may overlap.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/core/status_classify.h"
#include "base/error.h"
#include "config/toml_config_loader.h"

namespace tessarin::app {

inline constexpr size_t kMaxFailedUrls = 16;

// What the node has told of going wrong since it was started.
struct NodeTrouble {
  // The node ended with this error (it could not start, or failed later).
  std::optional<std::string> ended_with;
  // The adapter could not be created: why.
  std::optional<std::string> adapter_error;
  // The latest failed attempt to reach each peer URL (at most
  // kMaxFailedUrls of them, the oldest go first), cleared when a connection
  // to a peer comes up.
  struct ConnectFailure {
    std::string url;
    std::string error;
    // The far side closed the connection right after the handshake, before
    // answering anything (a relay that does not take our network).
    bool closed_after_handshake = false;
    bool operator==(const ConnectFailure&) const = default;
  };
  std::vector<ConnectFailure> connect_failures;
  // Keeps `f` as its URL's latest failure.
  void record(ConnectFailure f);
  bool operator==(const NodeTrouble&) const = default;
};

class NodeControl {
 public:
  virtual ~NodeControl() = default;
  // Launches a node from `config`; a node that runs already is stopped first.
  virtual boost::asio::awaitable<Result<void>> start(config::TomlConfigLoader config) = 0;
  // Stops the node and waits until it has ended; false when there was none.
  virtual boost::asio::awaitable<bool> stop() = 0;
  // The running node's peers, routes and own peer id. Fails when there is no
  // running node, a read fails, or `limit` passes first.
  virtual boost::asio::awaitable<Result<NodeStatus>> status(std::chrono::milliseconds limit) = 0;
  // What the node has told of trouble so far; never waits for the node.
  virtual boost::asio::awaitable<NodeTrouble> trouble() = 0;
};

}  // namespace tessarin::app
