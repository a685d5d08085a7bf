// The process's limit of open file descriptors: a relay holds one per
// connection, far beyond the usual soft limit of 1024.
#pragma once

#include <cstdint>

namespace tessarin::platform {

struct FdLimit {
  uint64_t soft = 0;  // in force after the call
  uint64_t hard = 0;
  bool met = false;   // soft >= what was asked for
};

// Raises the soft limit to `need` when it is lower, as far as the hard limit
// allows; never lowers it. On failure to read the limits: all zero.
FdLimit raise_fd_limit(uint64_t need);

}  // namespace tessarin::platform
