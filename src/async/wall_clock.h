// Wall time for expiry dates given in Unix seconds (credentials, trusted
// keys). Steady time for everything else comes from Clock.
#pragma once

#include "base/time_source.h"

namespace tessarin::async {

using tessarin::unix_seconds;

}  // namespace tessarin::async
