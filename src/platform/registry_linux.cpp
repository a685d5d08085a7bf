// Linux keeps no per-adapter registry of this kind: nothing to do, said once.
#include <atomic>

#include "base/log.h"
#include "platform/registry.h"

TESSARIN_LOGGER("tessarin::platform::registry");

namespace tessarin::platform {
namespace {

class NoRegistry final : public NetworkRegistry {
 public:
  void apply_adapter_settings(const std::string&) override {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) logger().info("network registry settings have no counterpart on this system");
  }
};

}  // namespace

std::unique_ptr<NetworkRegistry> make_network_registry() { return std::make_unique<NoRegistry>(); }

}  // namespace tessarin::platform
