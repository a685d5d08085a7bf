// The registries' sharded map is the shared one of base.
#pragma once

#include "base/sharded_map.h"

namespace tessarin::node {

using tessarin::ShardedMap;

}  // namespace tessarin::node
