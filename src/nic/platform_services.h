// The operating-system facilities that the adapter uses, as one bundle, so
// tests can stand in for any of them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/broadcast_capture.h"
#include "platform/firewall.h"
#include "platform/if_config.h"
#include "platform/registry.h"
#include "platform/tun_device.h"
#include "base/if_addrs.h"

namespace tessarin::nic {

struct PlatformServices {
  std::function<Result<std::unique_ptr<platform::TunDevice>>(boost::asio::any_io_executor,
                                                             const platform::TunDeviceConfig&)>
      open_tun;
  std::function<Result<std::unique_ptr<platform::BroadcastCapture>>(boost::asio::any_io_executor,
                                                                    const std::vector<std::string>&)>
      open_capture;
  std::function<Result<std::vector<IfAddr>>()> interface_addresses;
  std::shared_ptr<platform::IfConfigurer> if_config;
  std::shared_ptr<platform::Firewall> firewall;  // null: the host firewall is left alone
  std::shared_ptr<platform::NetworkRegistry> registry;
};

// This system's facilities; the host firewall only when asked for.
PlatformServices system_platform(bool with_firewall);

}  // namespace tessarin::nic
