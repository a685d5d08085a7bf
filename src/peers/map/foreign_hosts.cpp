#include "peers/map/foreign_hosts.h"

#include <algorithm>

#include "base/byte_order.h"
#include "crypto/labels.h"
#include "crypto/primitives.h"

namespace tessarin::peers {

config::SecretDigest foreign_host_tag(const config::SecretDigest& digest, std::string_view network,
                                      uint32_t host_peer_id, uint32_t id_in_network) {
  crypto::HmacSha256 mac(crypto::ByteSpan(digest.data(), digest.size()));
  const auto& label = crypto::kForeignHostTagLabel;
  mac.update(crypto::ByteSpan(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  uint8_t len[2];
  store_u16_le(len, uint16_t(std::min<size_t>(network.size(), 0xffff)));
  mac.update(crypto::ByteSpan(len, 2));
  mac.update(crypto::ByteSpan(reinterpret_cast<const uint8_t*>(network.data()), network.size()));
  uint8_t ids[8];
  store_u32_le(ids, host_peer_id);
  store_u32_le(ids + 4, id_in_network);
  mac.update(crypto::ByteSpan(ids, 8));
  const auto tag = mac.finalize();
  config::SecretDigest out;
  std::copy(tag.begin(), tag.end(), out.begin());
  return out;
}

VouchedHosts::VouchedHosts(std::string network, std::optional<config::SecretDigest> digest,
                           std::shared_ptr<const TimeSource> clock, HomeRoutes routes,
                           std::function<std::vector<uint32_t>()> ids)
    : network_(std::move(network)), digest_(digest), clock_(std::move(clock)), routes_(std::move(routes)),
      announced_ids_(std::move(ids)) {}

bool VouchedHosts::due_locked(SteadyTime now, bool miss) const {
  if (!built_at_) return true;
  return now - *built_at_ >= (miss ? kMissRefresh : kRefresh);
}

void VouchedHosts::rebuild_locked(SteadyTime now) {
  built_at_ = now;
  hosts_.clear();
  if (!digest_ || !routes_ || !announced_ids_) return;
  const auto ids = announced_ids_();
  for (const auto& route : routes_()) {
    for (uint32_t host : route->get_foreign_network_owners(network_, std::nullopt)) {
      for (uint32_t id : ids) {
        const auto tag = foreign_host_tag(*digest_, network_, host, id);
        const auto vouched = route->get_foreign_network_owners(network_, std::vector<uint8_t>(tag.begin(), tag.end()));
        if (std::find(vouched.begin(), vouched.end(), host) != vouched.end()) hosts_.emplace_back(id, host);
      }
    }
  }
}

std::optional<uint32_t> VouchedHosts::find_locked(uint32_t id_there) const {
  for (const auto& [id, host] : hosts_)
    if (id == id_there) return host;
  return std::nullopt;
}

std::optional<uint32_t> VouchedHosts::host_of(uint32_t id_there) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  if (due_locked(now, false)) rebuild_locked(now);
  if (auto host = find_locked(id_there)) return host;
  if (!due_locked(now, true)) return std::nullopt;
  rebuild_locked(now);
  return find_locked(id_there);
}

std::vector<uint32_t> VouchedHosts::ids() {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  if (due_locked(now, true)) rebuild_locked(now);
  std::vector<uint32_t> out;
  for (const auto& [id, host] : hosts_) out.push_back(id);
  return out;
}

}  // namespace tessarin::peers
