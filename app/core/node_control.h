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

#include <boost/asio/awaitable.hpp>

#include "app/core/status_classify.h"
#include "base/error.h"
#include "config/toml_config_loader.h"

namespace tessarin::app {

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
};

}  // namespace tessarin::app
