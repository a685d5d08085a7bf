#include "config/stun_defaults.h"

namespace tessarin::config {

std::vector<std::string> default_stun_servers_v4() {
  return {"txt:stun-v4.tessarin.net", "stun.cloudflare.com", "stun.nextcloud.com", "stun.sipgate.net"};
}

std::vector<std::string> default_stun_servers_v6() { return {"txt:stun-v6.tessarin.net"}; }

}  // namespace tessarin::config
