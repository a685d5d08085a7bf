// Keep-alive timing for proxied TCP streams: the first probe after 5 s
// idle, then every 2 s, 5 probes, so a connection whose far end vanished is
// given up after about 15 s (and its flow's slot, listed 10 s more, comes
// back within about 25 s) instead of after the system's two hours.
#pragma once

#include <system_error>

#include "base/error.h"

namespace tessarin::tunnel {

inline constexpr int kProxyKeepAliveIdleS = 5;
inline constexpr int kProxyKeepAliveIntervalS = 2;
inline constexpr int kProxyKeepAliveProbes = 5;

// Keep-alive on, with the timing above, on the TCP socket `fd`.
Result<void, std::error_code> set_proxy_keep_alive(int fd);

}  // namespace tessarin::tunnel
