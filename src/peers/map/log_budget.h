// The peers' name for the node's log budget (node/log_budget.h).
#pragma once

#include "node/log_budget.h"

namespace tessarin::peers {
using node::LogBudget;
}  // namespace tessarin::peers
