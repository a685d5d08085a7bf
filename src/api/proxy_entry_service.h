// The proxy-entry service: the connections one TCP proxy of the node
// carries. Each proxy kind the node runs has one, registered under its name
// ("tcp", "kcp_src", "kcp_dst", "quic_src", "quic_dst").
#pragma once

#include <memory>
#include <vector>

#include "api/json_call.h"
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
  explicit ProxyEntryApiService(std::weak_ptr<const ProxyEntryTable> table) : table_(std::move(table)) {}

  // A proxy that is gone lists nothing; there is no failure.
  Call<pbi::ListTcpProxyEntryResponse> list_tcp_proxy_entry(BaseController ctrl, pbi::ListTcpProxyEntryRequest req);

  static std::span<const JsonMethod<ProxyEntryApiService>> methods();
  Call<std::string> json_call(BaseController ctrl, std::string_view method, SValue params) {
    return json_dispatch(*this, methods(), std::move(ctrl), method, std::move(params));
  }

 private:
  std::weak_ptr<const ProxyEntryTable> table_;
};

}  // namespace tessarin::api
