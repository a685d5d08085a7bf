// The services a server dispatches to, keyed by (domain, service, proto name),
// and the interface every registered service presents.
//
// Thread-safety: every member may be called from any thread; the lock is held
// only for the lookup, never while a method runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "pb/common.pb.h"
#include "rpc/error.h"

namespace tessarin::rpc {

namespace asio = boost::asio;

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs method `index` (1-based) on the encoded request; yields the encoded
  // response. Nothing runs before the operation is first awaited.
  virtual asio::awaitable<RpcResult<Bytes>> call_method(BaseController ctrl, std::uint8_t index,
                                                        Bytes request) = 0;
  virtual RpcResult<std::string> get_method_name(std::uint8_t index) const = 0;
  virtual std::string_view service_name() const = 0;
  virtual std::string_view proto_name() const = 0;
};

struct ServiceKey {
  std::string domain_name;
  std::string service_name;
  std::string proto_name;
  auto operator<=>(const ServiceKey&) const = default;

  static ServiceKey from_descriptor(const pb::common::RpcDescriptor& d) {
    return {d.domain_name, d.service_name, d.proto_name};
  }
};

class ServiceRegistry {
 public:
  // Replaces whatever was registered under the same key.
  void register_service(std::shared_ptr<ServiceHandler> handler, std::string_view domain_name);
  void unregister(const ServiceKey& key);
  std::shared_ptr<ServiceHandler> lookup(const ServiceKey& key) const;
  std::size_t size() const;

  // InvalidServiceKey when nothing is registered under `key`.
  asio::awaitable<RpcResult<Bytes>> call_method(ServiceKey key, std::uint8_t index, BaseController ctrl,
                                                Bytes request) const;

 private:
  mutable std::mutex mu_;
  std::map<ServiceKey, std::shared_ptr<ServiceHandler>> services_;
};

}  // namespace tessarin::rpc
