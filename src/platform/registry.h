// Per-adapter network settings kept by the operating system (network
// category, DNS registration, NetBIOS). Where the system keeps none, the
// implementation does nothing.
#pragma once

#include <memory>
#include <string>

namespace tessarin::platform {

class NetworkRegistry {
 public:
  virtual ~NetworkRegistry() = default;
  // Marks the adapter's network private and stops name registration on it.
  // Failures are logged, never returned: they must not stop the set-up.
  virtual void apply_adapter_settings(const std::string& interface_name) = 0;
};

std::unique_ptr<NetworkRegistry> make_network_registry();

}  // namespace tessarin::platform
