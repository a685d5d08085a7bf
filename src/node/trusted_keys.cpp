#include "node/trusted_keys.h"

namespace tessarin::node {

std::shared_ptr<const TrustedKeyTable> TrustedKeyMap::get(const std::string& network) const {
  return rows_.get(network);
}

void TrustedKeyMap::replace(const std::string& network, TrustedKeyTable table) {
  rows_.insert_or_assign(network, std::make_shared<const TrustedKeyTable>(std::move(table)));
}

size_t TrustedKeyMap::size() const { return rows_.size(); }

size_t TrustedKeyMap::capacity() const { return rows_.capacity(); }

bool TrustedKeyMap::remove(const std::string& network) {
  const bool removed = rows_.erase(network) != nullptr;
  if (rows_.capacity() > rows_.size() + kMaxSpareSlots) rows_.shrink();
  return removed;
}

}  // namespace tessarin::node
