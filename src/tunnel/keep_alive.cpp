#include "tunnel/keep_alive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <tuple>

namespace tessarin::tunnel {

Result<void, std::error_code> set_proxy_keep_alive(int fd) {
  for (auto [level, name, value] : {std::tuple{int(SOL_SOCKET), int(SO_KEEPALIVE), 1},
                                    std::tuple{int(IPPROTO_TCP), int(TCP_KEEPIDLE), kProxyKeepAliveIdleS},
                                    std::tuple{int(IPPROTO_TCP), int(TCP_KEEPINTVL), kProxyKeepAliveIntervalS},
                                    std::tuple{int(IPPROTO_TCP), int(TCP_KEEPCNT), kProxyKeepAliveProbes}}) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
      return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

}  // namespace tessarin::tunnel
