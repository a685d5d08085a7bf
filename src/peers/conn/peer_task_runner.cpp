#include "peers/conn/peer_task_runner.h"

#include "base/log.h"

TESSARIN_LOGGER("tessarin::peers::peer_task")

namespace tessarin::peers::detail {

void log_task_launch(const std::string& item) { logger().debug("launch hole punching task item={}", item); }
void log_task_failed(const CoreError& e) { logger().error("hole punching task failed task_ret={}", e.to_string()); }
// The runner cancelled a task whose peer it no longer wants: a normal end.
void log_task_aborted() { logger().info("hole punching task aborted e=JoinError::Cancelled"); }

}  // namespace tessarin::peers::detail
