// The peer task runner on a fake clock: one task per wanted key, relaunched
// after it ends, cancelled when no longer wanted, and a new pass at once when
// traffic asks for a direct path.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "async/notifier.h"
#include "node/log_capture.h"
#include "peers/conn/peer_task_runner.h"

namespace tessarin::peers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct FakeLauncher final : PeerTaskLauncher<uint32_t> {
  std::vector<uint32_t> wanted;
  int collects = 0;
  int all_done = 0;
  std::map<uint32_t, int> launches;
  std::map<uint32_t, int> ended;  // tasks that returned or were cancelled
  std::map<uint32_t, std::shared_ptr<async::Notifier>> gates;
  std::set<uint32_t> fail;

  std::shared_ptr<async::Notifier> gate(uint32_t k) {
    auto& g = gates[k];
    if (!g) g = std::make_shared<async::Notifier>();
    return g;
  }
  asio::awaitable<std::vector<uint32_t>> collect_peers_need_task() override {
    ++collects;
    co_return wanted;
  }
  asio::awaitable<CoreResult<void>> run_task(uint32_t k) override {
    ++launches[k];
    struct End {
      FakeLauncher* l;
      uint32_t k;
      ~End() { ++l->ended[k]; }
    } end{this, k};
    auto g = gate(k);
    co_await g->notified();
    if (fail.contains(k)) co_return core_error(CoreError::anyhow("punch failed"));
    co_return CoreResult<void>{};
  }
  asio::awaitable<void> all_task_done() override {
    ++all_done;
    co_return;
  }
  std::string key_text(const uint32_t& k) const override { return std::to_string(k); }
};

struct RunnerTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  uint64_t demand = 0;
  async::Notifier demand_wake;
  // A producer that bumps right after the runner's n-th read of the version
  // from now (0: never).
  int bump_after_read = 0;
  PeerTaskRunner<uint32_t> runner{io.get_executor(), launcher, clock,
                                  DemandSignal{[this] {
                                                 const uint64_t v = demand;
                                                 if (bump_after_read > 0 && --bump_after_read == 0) {
                                                   ++demand;
                                                   demand_wake.notify_all();
                                                 }
                                                 return v;
                                               },
                                               [this](uint64_t seen) {
                                                 return demand_wake.notified_unless(
                                                     [this, seen] { return demand != seen; });
                                               }}};

  void settle() {
    io.restart();
    io.poll();
  }
  void pass() {
    clock->advance(kPeerTaskCycle);
    settle();
  }
  void bump() {
    ++demand;
    demand_wake.notify_all();
    settle();
  }
  ~RunnerTest() override {
    runner.stop();
    settle();
  }
};

TEST_F(RunnerTest, NothingWantedCallsAllTaskDoneEveryPass) {
  runner.start();
  settle();
  EXPECT_EQ(launcher->all_done, 1);
  pass();
  EXPECT_EQ(launcher->all_done, 2);
  EXPECT_EQ(launcher->collects, 2);
}

// The bump lands after the runner read the version and before it waits:
// the next pass still starts at once, not a cycle later.
TEST_F(RunnerTest, ABumpBetweenTheReadAndTheWaitIsNotMissed) {
  // Read 1 is the loop's start; read 2 the one before its first wait.
  bump_after_read = 2;
  runner.start();
  settle();
  EXPECT_EQ(launcher->collects, 2) << "the second pass ran without waiting for the cycle";
}

TEST_F(RunnerTest, OneTaskPerKeyStartedAgainAfterItEnds) {
  launcher->wanted = {7, 7, 8};
  launcher->fail = {7};
  runner.start();
  settle();
  EXPECT_EQ(launcher->launches[7], 1);
  EXPECT_EQ(launcher->launches[8], 1);
  pass();
  EXPECT_EQ(launcher->launches[7], 1) << "a running task is left alone";
  launcher->gate(7)->notify_one();
  settle();
  EXPECT_EQ(launcher->ended[7], 1);
  pass();
  EXPECT_EQ(launcher->launches[7], 2) << "retired and launched in the same pass";
  EXPECT_EQ(launcher->launches[8], 1);
  EXPECT_EQ(launcher->all_done, 0);
}

TEST_F(RunnerTest, KeyNoLongerWantedIsCancelled) {
  node::testing::LogCapture capture("tessarin::peers::peer_task", spdlog::level::trace, "%l %v");
  launcher->wanted = {7, 9};
  runner.start();
  settle();
  launcher->wanted = {9};
  pass();
  EXPECT_EQ(launcher->ended[7], 1);
  // A cancellation the runner asked for is no error-level line.
  EXPECT_TRUE(capture.contains("info hole punching task aborted"));
  EXPECT_FALSE(capture.contains("error hole punching"));
  EXPECT_EQ(launcher->ended[9], 0);
  launcher->wanted = {};
  pass();
  EXPECT_EQ(launcher->ended[9], 1);
  EXPECT_EQ(launcher->all_done, 1);
}

TEST_F(RunnerTest, DemandStartsAPassWithoutWaiting) {
  runner.start();
  settle();
  EXPECT_EQ(launcher->collects, 1);
  launcher->wanted = {11};
  bump();
  EXPECT_EQ(launcher->collects, 2);
  EXPECT_EQ(launcher->launches[11], 1);
  // A bump that came while no one waited is still seen at the next pass.
  ++demand;
  pass();
  settle();
  EXPECT_EQ(launcher->collects, 4);
}

TEST_F(RunnerTest, SecondStartOrStopCancelsEveryTaskOfTheLoop) {
  launcher->wanted = {7};
  runner.start();
  settle();
  runner.start();
  settle();
  EXPECT_EQ(launcher->ended[7], 1);
  EXPECT_EQ(launcher->launches[7], 2);
  runner.stop();
  settle();
  EXPECT_EQ(launcher->ended[7], 2);
  pass();
  EXPECT_EQ(launcher->launches[7], 2) << "no loop after stop";
}

}  // namespace
}  // namespace tessarin::peers
