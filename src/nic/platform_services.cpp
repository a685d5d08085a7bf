#include "nic/platform_services.h"

namespace tessarin::nic {

PlatformServices system_platform(bool with_firewall) {
  PlatformServices p;
  p.open_tun = platform::open_tun_device;
  p.open_capture = platform::open_broadcast_capture;
  p.interface_addresses = interface_addresses;
  p.if_config = platform::make_if_configurer();
  if (with_firewall) p.firewall = platform::make_firewall();
  p.registry = platform::make_network_registry();
  return p;
}

}  // namespace tessarin::nic
