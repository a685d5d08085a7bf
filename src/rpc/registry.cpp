#include "rpc/registry.h"

namespace tessarin::rpc {

void ServiceRegistry::register_service(std::shared_ptr<ServiceHandler> handler, std::string_view domain_name) {
  ServiceKey key{std::string(domain_name), std::string(handler->service_name()),
                 std::string(handler->proto_name())};
  std::shared_ptr<ServiceHandler> old;  // dropped outside the lock
  std::lock_guard lock(mu_);
  auto& slot = services_[std::move(key)];
  old = std::exchange(slot, std::move(handler));
}

void ServiceRegistry::unregister(const ServiceKey& key) {
  std::shared_ptr<ServiceHandler> old;
  std::lock_guard lock(mu_);
  if (auto it = services_.find(key); it != services_.end()) {
    old = std::move(it->second);
    services_.erase(it);
  }
}

std::shared_ptr<ServiceHandler> ServiceRegistry::lookup(const ServiceKey& key) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(key);
  return it == services_.end() ? nullptr : it->second;
}

std::size_t ServiceRegistry::size() const {
  std::lock_guard lock(mu_);
  return services_.size();
}

}  // namespace tessarin::rpc
