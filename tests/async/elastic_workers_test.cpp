#include "async/elastic_workers.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace tessarin::async {
namespace {

using namespace std::chrono_literals;

TEST(WorkerDemand, JoinsOnARunOfBusyWindowsAndLeavesAfterARunOfQuietOnes) {
  constexpr size_t B = WorkerDemand::kBusyWindows;
  constexpr size_t Q = WorkerDemand::kQuietWindows;
  struct Step {
    double busy;
    size_t repeat;
    size_t wanted;
  };
  const struct {
    const char* name;
    size_t helpers;
    std::vector<Step> steps;
  } cases[] = {
      {"idle stays alone", 1, {{0.0, 50, 0}, {0.55, 5, 0}}},
      // It still has time to spare: a helper would only add hand-offs.
      {"a lone thread short of saturation stays alone", 1, {{0.85, 10 * B, 0}}},
      {"a run of busy windows joins", 1, {{0.95, B - 1, 0}, {0.95, 1, 1}}},
      {"a calm window breaks the run", 1, {{0.95, B - 1, 0}, {0.5, 1, 0}, {0.95, B - 1, 0}, {0.95, 1, 1}}},
      {"no helper to add", 0, {{1.0, 3 * B, 0}}},
      {"joins one at a time up to the limit", 3, {{1.0, B, 1}, {2.0, B, 2}, {3.0, B, 3}, {4.0, B, 3}}},
      {"leaves only after a run of quiet windows", 1, {{1.0, B, 1}, {0.3, Q - 1, 1}, {0.3, 1, 0}}},
      {"a busy window restarts the run", 1, {{1.0, B, 1}, {0.3, Q - 1, 1}, {0.85, 1, 1}, {0.3, Q - 1, 1}, {0.3, 1, 0}}},
      {"two threads doing one thread's work go back to one", 1, {{1.0, B, 1}, {0.7, Q, 0}}},
      {"a load that fits one fewer thread only just stays", 1, {{1.0, B, 1}, {0.8, 3 * Q, 1}}},
  };
  for (const auto& c : cases) {
    WorkerDemand d(c.helpers);
    size_t at = 0;
    for (const auto& s : c.steps) {
      for (size_t i = 0; i < s.repeat; ++i) d.update(s.busy);
      EXPECT_EQ(d.wanted(), s.wanted) << c.name << ", step " << at;
      ++at;
    }
  }
}

// A handler that takes a moment, so a second one queued behind it is taken
// by whichever thread is free.
void post_pair(asio::io_context& io, std::thread::id main, std::atomic<bool>& on_helper) {
  for (int i = 0; i < 2; ++i) {
    asio::post(io, [&, main] {
      if (std::this_thread::get_id() != main) on_helper = true;
      std::this_thread::sleep_for(1ms);
    });
  }
}

TEST(ElasticWorkers, AHelperRunsTheContextOnlyWhileTheLoadLasts) {
  asio::io_context io(2);
  auto guard = asio::make_work_guard(io);
  // Load is what the clock says: CPU time that follows wall time is one
  // thread fully busy, a frozen one is idle.
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> loaded{false};
  std::atomic<double> frozen{0};
  auto cpu = [&] {
    if (!loaded) return frozen.load();
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    frozen = now;
    return now;
  };
  ElasticWorkers helpers(io, 1, cpu);
  const auto main = std::this_thread::get_id();
  std::atomic<bool> on_helper{false};
  const auto deadline = std::chrono::steady_clock::now() + 60s;  // only against a hang
  auto turn = [&] {
    post_pair(io, main, on_helper);
    while (io.run_one_for(0ms) > 0) {
    }
    std::this_thread::sleep_for(2ms);
    helpers.tick();
  };

  // Idle: the handlers run here and no helper is wanted.
  for (int i = 0; i < 30; ++i) turn();
  EXPECT_EQ(helpers.engaged(), 0u);
  EXPECT_FALSE(on_helper);

  loaded = true;
  while ((helpers.engaged() == 0 || !on_helper) && std::chrono::steady_clock::now() < deadline) turn();
  EXPECT_EQ(helpers.engaged(), 1u);
  EXPECT_TRUE(on_helper) << "the engaged helper never ran a handler";

  loaded = false;
  while (helpers.engaged() > 0 && std::chrono::steady_clock::now() < deadline) turn();
  EXPECT_EQ(helpers.engaged(), 0u);

  // Stopping joins a helper that may still be inside its slice.
  io.stop();
  helpers.stop();
}

TEST(ElasticWorkers, StopsWhileAHelperRuns) {
  asio::io_context io(2);
  auto guard = asio::make_work_guard(io);
  double cpu = 0;
  ElasticWorkers helpers(io, 2, [&] { return cpu += 1.0; });  // always busy
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (helpers.engaged() < 2 && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(5ms);
    helpers.tick();
  }
  EXPECT_EQ(helpers.engaged(), 2u);
  helpers.stop();  // the io_context still runs: each helper leaves at the end of its slice
  helpers.stop();  // a second stop is harmless
}

}  // namespace
}  // namespace tessarin::async
