#include "peers/conn/close_notifier.h"

namespace tessarin::peers {

std::optional<CloseNotifier::Receiver> CloseNotifier::subscribe() const {
  std::lock_guard lock(mu_);
  if (!sender_) return std::nullopt;
  return sender_->subscribe();
}

void CloseNotifier::notify() {
  std::optional<async::Broadcast<ConnId>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(sender_);
  }
  // Dropping the only sender closes the channel for every receiver.
}

bool CloseNotifier::is_closed() const {
  std::lock_guard lock(mu_);
  return !sender_.has_value();
}

}  // namespace tessarin::peers
