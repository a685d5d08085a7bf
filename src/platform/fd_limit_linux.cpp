#include "platform/fd_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace tessarin::platform {

FdLimit raise_fd_limit(uint64_t need) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {};
  const uint64_t hard = lim.rlim_max == RLIM_INFINITY ? UINT64_MAX : lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
    rlimit want = lim;
    want.rlim_cur = static_cast<rlim_t>(std::min(need, hard));
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  const uint64_t soft = lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : lim.rlim_cur;
  return {.soft = soft, .hard = hard, .met = soft >= need};
}

}  // namespace tessarin::platform
