#include "peers/conn/session_store.h"

namespace tessarin::peers {

boost::asio::awaitable<HandshakeLock> PeerSessionStore::lock_handshake(const SessionKey& key, HandshakeRole role) {
  auto m = locks_[size_t(role)].get_or_insert(key, [] { return std::make_shared<async::AsyncMutex>(); });
  auto guard = co_await m->lock();
  co_return HandshakeLock{std::move(m), std::move(guard)};
}

size_t PeerSessionStore::sweep() {
  const size_t removed = SessionTable::sweep();
  for (auto& locks : locks_) {
    locks.remove_if([](const SessionKey&, const std::shared_ptr<async::AsyncMutex>& m) { return m.use_count() <= 1; });
    locks.shrink(kMaxSpareBuckets);
  }
  return removed;
}

}  // namespace tessarin::peers
