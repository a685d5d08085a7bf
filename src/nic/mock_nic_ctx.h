// Stands in for the adapter while the node has none (no adapter configured,
// no address yet, or between two adapters): takes the packets that the mesh
// delivers to the host and drops them. Without it they would fill the hub's
// bounded queue to the host and stall its receive loop, relaying included.
#pragma once

#include <memory>

#include "async/task_set.h"
#include "nic/mesh_port.h"

namespace tessarin::nic {

class MockNicCtx {
 public:
  MockNicCtx(boost::asio::any_io_executor ex, std::shared_ptr<MeshPort> mesh);
  MockNicCtx(const MockNicCtx&) = delete;
  MockNicCtx& operator=(const MockNicCtx&) = delete;
  ~MockNicCtx() { stop(); }
  void stop() { tasks_.stop(); }

 private:
  async::TaskSet tasks_;
};

}  // namespace tessarin::nic
