// The node's session store: the session table (peers/session/session_table.h)
// with the handshake locks, which wait as coroutines.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/clock.h"
#include "async/mutex.h"
#include "base/sharded_map.h"
#include "base/time_source.h"
#include "peers/session/session_table.h"

namespace tessarin::peers {

// Held for the whole of one handshake for one key and role.
struct HandshakeLock {
  std::shared_ptr<async::AsyncMutex> mutex;
  async::AsyncMutex::Guard guard;
};

class PeerSessionStore : public SessionTable {
 public:
  explicit PeerSessionStore(std::shared_ptr<const TimeSource> clock = async::system_clock())
      : SessionTable(std::move(clock)) {}

  // Serialises the handshakes of one role for one peer and network. The
  // initiator and responder roles do not wait for each other: two nodes
  // dialling each other at once would otherwise wait for each other's reply
  // under both locks. Their races are settled by the responder's
  // compare-and-set commit.
  boost::asio::awaitable<HandshakeLock> lock_handshake(const SessionKey& key, HandshakeRole role);

  // Removes sessions (and handshake locks) that only the store still
  // references; returns how many sessions.
  size_t sweep();

 private:
  ShardedMap<SessionKey, async::AsyncMutex, SessionKeyHash> locks_[2];
};

}  // namespace tessarin::peers
