// A connection's close signal: a one-shot broadcast whose sender is dropped
// on notify, which wakes every receiver with "closed". Watchers treat a
// message, a lag or the end alike as "closed".
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <mutex>
#include <optional>

#include <boost/uuid/uuid.hpp>

#include "async/broadcast.h"

namespace tessarin::peers {

using ConnId = boost::uuids::uuid;

class CloseNotifier {
 public:
  using Receiver = async::Broadcast<ConnId>::Receiver;

  explicit CloseNotifier(ConnId conn_id) : conn_id_(conn_id), sender_(std::in_place, 1) {}

  const ConnId& conn_id() const { return conn_id_; }
  // None once notified.
  std::optional<Receiver> subscribe() const;
  // Takes the sender out and drops it; a second call does nothing.
  void notify();
  bool is_closed() const;

 private:
  const ConnId conn_id_;
  mutable std::mutex mu_;
  std::optional<async::Broadcast<ConnId>> sender_;  // guarded by mu_
};

}  // namespace tessarin::peers
