#include <gtest/gtest.h>

#include "node/log_capture.h"
#include "node/teardown.h"

namespace tessarin::node {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

boost::asio::awaitable<void> wait_then_mark(std::shared_ptr<async::Notifier> n, bool& woke) {
  co_await n->notified();
  woke = true;
}

struct StopWatcherTest : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<async::Notifier> stop = std::make_shared<async::Notifier>();
  bool watcher_done = false;
  void start_watcher() {
    boost::asio::co_spawn(io, launcher_stop_watcher(flag, stop, clock), [this](std::exception_ptr e) {
      watcher_done = !e;
    });
  }
};

TEST_F(StopWatcherTest, FlagSetBeforeStartWakesBeforeAnySleep) {
  flag->store(true);
  start_watcher();
  io.poll();
  EXPECT_TRUE(watcher_done);
  EXPECT_EQ(clock->sleepers(), 0u);
  // Nobody waited yet: the wake-up is kept for the main task.
  bool woke = false;
  io.restart();
  boost::asio::co_spawn(io, wait_then_mark(stop, woke), boost::asio::detached);
  io.poll();
  EXPECT_TRUE(woke);
}

TEST_F(StopWatcherTest, FlagIsSeenWithinOnePollInterval) {
  bool woke = false;
  boost::asio::co_spawn(io, wait_then_mark(stop, woke), boost::asio::detached);
  start_watcher();
  io.poll();
  clock->advance(300ms);
  io.poll();
  EXPECT_FALSE(woke);
  flag->store(true);
  clock->advance(99ms);
  io.poll();
  EXPECT_FALSE(woke);
  clock->advance(1ms);
  io.poll();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(watcher_done);
}

// ---- instance release

class RecordingNic final : public NicCtx {
 public:
  explicit RecordingNic(bool& released) : released_(released) {}
  ~RecordingNic() override { released_ = true; }

 private:
  bool& released_;
};

class FakePeerManager final : public PipelineOwner {
 public:
  boost::asio::awaitable<void> clear_pipelines_and_services() override {
    ++clears;
    co_return;
  }
  int clears = 0;
};

struct ReleaseTaskTest : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<NicCtxSlot> slot = std::make_shared<NicCtxSlot>();
  bool nic_released = false;
  LogCapture log{"tessarin::instance::instance"};
  void SetUp() override { slot->ctx = std::make_unique<RecordingNic>(nic_released); }
};

TEST_F(ReleaseTaskTest, PeerManagerAlreadyGoneLogsAfterFirstStep) {
  std::weak_ptr<PipelineOwner> gone;
  spawn_instance_release_task(io.get_executor(), slot, gone, 12, clock);
  io.poll();
  EXPECT_TRUE(nic_released);
  EXPECT_EQ(slot->ctx, nullptr);
  EXPECT_TRUE(log.lines().empty());
  clock->advance(50ms);
  io.poll();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Instance for peer 12 dropped, all resources cleared."});
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(ReleaseTaskTest, ClearsThePeerManagerAndLogsOnceItGoes) {
  auto pm = std::make_shared<FakePeerManager>();
  spawn_instance_release_task(io.get_executor(), slot, pm, 3, clock);
  io.poll();
  EXPECT_EQ(pm->clears, 1);
  clock->advance(50ms);
  io.poll();
  EXPECT_TRUE(log.lines().empty());
  pm.reset();
  clock->advance(50ms);
  io.poll();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Instance for peer 3 dropped, all resources cleared."});
}

TEST_F(ReleaseTaskTest, PeerManagerHeldForTenSecondsEndsWithAWarning) {
  auto pm = std::make_shared<FakePeerManager>();
  spawn_instance_release_task(io.get_executor(), slot, pm, 5, clock);
  io.poll();
  for (int i = 0; i < 200; ++i) {
    clock->advance(50ms);
    io.poll();
  }
  EXPECT_EQ(clock->sleepers(), 0u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("Instance for peer 5 not released after 10 s"), std::string::npos);
  EXPECT_EQ(log.lines()[0].find("dropped, all resources cleared"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::node
