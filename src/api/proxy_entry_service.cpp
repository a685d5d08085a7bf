#include "api/proxy_entry_service.h"

#include <utility>

namespace tessarin::api {

Call<pbi::ListTcpProxyEntryResponse> ProxyEntryApiService::list_tcp_proxy_entry(BaseController,
                                                                               pbi::ListTcpProxyEntryRequest) {
  pbi::ListTcpProxyEntryResponse out;
  // The tables are concurrent maps: read where the caller is.
  if (auto table = table_.lock()) out.entries = table->entries();
  co_return out;
}

std::shared_ptr<ProxyEntryApiService> ProxyEntryRegistry::get(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : it->second;
}

void ProxyEntryRegistry::add(const std::string& name, std::shared_ptr<ProxyEntryApiService> service) {
  std::shared_ptr<ProxyEntryApiService> earlier;  // dropped once the lock is let go
  std::lock_guard lock(mu_);
  earlier = std::exchange(services_[name], std::move(service));
}

Call<pbi::ListTcpProxyEntryResponse> ProxyEntryRegistry::list_tcp_proxy_entry(BaseController ctrl,
                                                                             pbi::ListTcpProxyEntryRequest req) {
  std::vector<std::shared_ptr<ProxyEntryApiService>> services;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, s] : services_) services.push_back(s);
  }
  pbi::ListTcpProxyEntryResponse all;
  for (const auto& s : services) {
    auto part = co_await s->list_tcp_proxy_entry(ctrl, req);
    if (!part) co_return rpc::rpc_error(std::move(part.error()));
    for (auto& e : part->entries) all.entries.push_back(std::move(e));
  }
  co_return all;
}

}  // namespace tessarin::api
