// The proxy-entry service: the connections one TCP proxy of the node
// carries. Each proxy kind the node runs has one, registered under its name
// ("tcp", "kcp_src", "kcp_dst", "quic_src", "quic_dst").
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/node_link.h"
#include "pb/api_instance.pb.h"

namespace tessarin::api {

namespace pbi = pb::api::instance;

// A proxy's connection table as the service reads it: a snapshot.
// Thread-safety: entries() may be called from any thread.
class ProxyEntryTable {
 public:
  virtual ~ProxyEntryTable() = default;
  virtual std::vector<pbi::TcpProxyEntry> entries() const = 0;
};

class ProxyEntryApiService {
 public:
  using Descriptor = pbi::ProxyEntryApi;

  explicit ProxyEntryApiService(std::weak_ptr<const ProxyEntryTable> table) : table_(std::move(table)) {}

  // A proxy that is gone lists nothing; there is no failure.
  Call<pbi::ListTcpProxyEntryResponse> list_tcp_proxy_entry(BaseController ctrl, pbi::ListTcpProxyEntryRequest req);

 private:
  std::weak_ptr<const ProxyEntryTable> table_;
};

// The proxy-entry services of a node by proxy name. As a service it lists
// the entries of every registered proxy, in name order.
// Thread-safety: any thread.
class ProxyEntryRegistry {
 public:
  using Descriptor = pbi::ProxyEntryApi;

  // None for a name no proxy registered.
  std::shared_ptr<ProxyEntryApiService> get(const std::string& name) const;
  // Replaces (and drops) a service registered under the same name.
  void add(const std::string& name, std::shared_ptr<ProxyEntryApiService> service);

  Call<pbi::ListTcpProxyEntryResponse> list_tcp_proxy_entry(BaseController ctrl, pbi::ListTcpProxyEntryRequest req);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ProxyEntryApiService>> services_;  // guarded by mu_
};

}  // namespace tessarin::api
