// Keeps exactly one background task running for every key its owner wants
// served now, and nothing else. The owner says which keys need a task and
// what a task does; the runner asks again every 5 s or at once when traffic
// asks for a direct path, starts what is missing, cancels what is no longer
// wanted, and starts a key's task afresh once it has ended.
//
// Lifetime: stop() (or destruction) cancels the loop and every task it
// started. The loop holds the launcher and the demand signal, never the
// runner. Thread-safety: start/stop from any thread; the task map belongs
// to the loop alone.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/clock.h"
#include "async/task_set.h"
#include "base/guarded.h"
#include "peers/core/core_error.h"

namespace tessarin::peers {

inline constexpr std::chrono::seconds kPeerTaskCycle{5};

// What traffic asking for direct paths looks like to a runner: a counter
// that moves on each new demand, and a wait for the next move.
struct DemandSignal {
  std::function<uint64_t()> version;
  // Completes once the version differs from the one given (at once when it
  // already does); a bump is never lost between the read and the wait.
  std::function<boost::asio::awaitable<void>(uint64_t)> changed;
};

template <class Key>
class PeerTaskLauncher {
 public:
  virtual ~PeerTaskLauncher() = default;
  // The keys that should have a running task now, in the owner's order.
  virtual boost::asio::awaitable<std::vector<Key>> collect_peers_need_task() = 0;
  // The task of one key; its result is only logged.
  virtual boost::asio::awaitable<CoreResult<void>> run_task(Key key) = 0;
  // Called on a pass where nothing is wanted and nothing runs.
  virtual boost::asio::awaitable<void> all_task_done() { co_return; }
  virtual std::string key_text(const Key& key) const = 0;
};

namespace detail {
void log_task_launch(const std::string& item);
void log_task_failed(const CoreError& e);
void log_task_aborted();
}  // namespace detail

template <class Key>
class PeerTaskRunner {
 public:
  PeerTaskRunner(boost::asio::any_io_executor ex, std::shared_ptr<PeerTaskLauncher<Key>> launcher,
                 std::shared_ptr<async::Clock> clock, DemandSignal signal)
      : ex_(ex), launcher_(std::move(launcher)), clock_(std::move(clock)), signal_(std::move(signal)) {}
  ~PeerTaskRunner() { stop(); }
  PeerTaskRunner(const PeerTaskRunner&) = delete;
  PeerTaskRunner& operator=(const PeerTaskRunner&) = delete;

  // A second start cancels the first loop and all its tasks.
  void start() {
    auto fresh = std::make_unique<async::TaskSet>(ex_);
    fresh->spawn(loop(launcher_, clock_, signal_), "peer_task_runner");
    loop_.with([&](std::unique_ptr<async::TaskSet>& l) { std::swap(l, fresh); });
    if (fresh) fresh->stop();
  }
  void stop() {
    std::unique_ptr<async::TaskSet> old;
    loop_.with([&](std::unique_ptr<async::TaskSet>& l) { std::swap(l, old); });
    if (old) old->stop();
  }

 private:
  struct Outcome {
    bool finished = false;
    std::optional<CoreError> error;
  };
  struct Entry {
    Key key;
    std::unique_ptr<async::TaskSet> set;
    std::shared_ptr<Guarded<Outcome>> outcome;
  };

  static boost::asio::awaitable<void> run_one(std::shared_ptr<PeerTaskLauncher<Key>> launcher, Key key,
                                              std::shared_ptr<Guarded<Outcome>> outcome) {
    auto r = co_await launcher->run_task(std::move(key));
    outcome->with([&](Outcome& o) {
      o.finished = true;
      if (!r) o.error = std::move(r.error());
    });
  }

  // Cancels the entry's task if it still runs, waits for it and logs how it ended.
  static boost::asio::awaitable<void> retire(Entry e) {
    e.set->stop();
    co_await e.set->join();
    const Outcome o = e.outcome->load();
    if (!o.finished) detail::log_task_aborted();
    else if (o.error) detail::log_task_failed(*o.error);
  }

  static boost::asio::awaitable<void> loop(std::shared_ptr<PeerTaskLauncher<Key>> launcher,
                                           std::shared_ptr<async::Clock> clock, DemandSignal signal) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<Entry> tasks;
    // Cancels every task the loop started when the loop ends, also by cancellation.
    struct StopAll {
      std::vector<Entry>& t;
      ~StopAll() {
        for (auto& e : t) e.set->stop();
      }
    } stop_all{tasks};
    uint64_t seen = signal.version ? signal.version() : 0;
    for (;;) {
      std::vector<Key> wanted = co_await launcher->collect_peers_need_task();
      std::vector<Entry> stale;
      for (auto it = tasks.begin(); it != tasks.end();) {
        const bool still = std::find(wanted.begin(), wanted.end(), it->key) != wanted.end();
        if (!still || it->outcome->load().finished) {
          stale.push_back(std::move(*it));
          it = tasks.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& e : stale) co_await retire(std::move(e));
      tasks.shrink_to_fit();
      if (wanted.empty() && tasks.empty()) co_await launcher->all_task_done();
      for (const auto& k : wanted) {
        if (std::any_of(tasks.begin(), tasks.end(), [&](const Entry& e) { return e.key == k; })) continue;
        detail::log_task_launch(launcher->key_text(k));
        Entry e{k, std::make_unique<async::TaskSet>(ex), std::make_shared<Guarded<Outcome>>()};
        e.set->spawn(run_one(launcher, k, e.outcome), "hole punching task");
        tasks.push_back(std::move(e));
      }
      // The wait checks the version once it is registered: a bump after
      // this pass's collection starts the next pass at once.
      const uint64_t now_version = signal.version ? signal.version() : seen;
      if (now_version != seen) {
        seen = now_version;
        continue;
      }
      if (signal.changed) {
        try {
          auto which = co_await (signal.changed(seen) || clock->sleep_for(kPeerTaskCycle));
          if (which.index() == 0) seen = signal.version();
        } catch (const boost::asio::multiple_exceptions& e) {
          std::rethrow_exception(e.first_exception());
        }
      } else {
        co_await clock->sleep_for(kPeerTaskCycle);
      }
    }
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<PeerTaskLauncher<Key>> launcher_;
  std::shared_ptr<async::Clock> clock_;
  DemandSignal signal_;
  Guarded<std::unique_ptr<async::TaskSet>> loop_;
};

}  // namespace tessarin::peers
