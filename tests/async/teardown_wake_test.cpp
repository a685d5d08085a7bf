// Wake-ups while a context is torn down. Destroying an io_context destroys
// the handlers still queued on it; one of them may wake a coroutine parked
// in a primitive (a handler holding a channel's last handle, or a guard).
// The strand the coroutine runs on is shut down by then, so the post that
// would resume it destroys the coroutine in place instead, and its frame's
// destructors (a receiver leaving, any call into the primitive) take the
// primitive's lock. A primitive that woke it under that lock hangs here.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "async/broadcast.h"
#include "async/channel.h"
#include "async/clock.h"
#include "async/mutex.h"
#include "async/notifier.h"
#include "async/oneshot.h"
#include "async/rwlock.h"

namespace tessarin::async {
namespace {

using namespace std::chrono_literals;
using Strand = asio::strand<asio::io_context::executor_type>;

// Runs `f` when destroyed (moved-from: nothing).
class OnDestroy {
 public:
  explicit OnDestroy(std::function<void()> f) : f_(std::move(f)) {}
  OnDestroy(OnDestroy&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  OnDestroy& operator=(OnDestroy&&) = delete;
  ~OnDestroy() {
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

// What a case sets up: the wait, a call into the primitive for the waiting
// frame's destructor, and the wake-up.
struct Parked {
  std::function<asio::awaitable<void>()> wait;
  std::function<void()> touch;
  std::function<void()> wake;
};

struct Case {
  const char* name;
  std::function<Parked()> make;
};

const Case kCases[] = {
    {"broadcast send wakes a receiver",
     [] {
       auto ch = std::make_shared<Broadcast<int>>(1);
       auto rx = std::make_shared<Broadcast<int>::Receiver>(ch->subscribe());
       // The receiver itself leaves the channel as the frame goes.
       return Parked{[rx]() -> asio::awaitable<void> { (void)co_await rx->recv(); }, [] {},
                     [ch] { ch->send(1); }};
     }},
    {"broadcast close wakes a receiver",
     [] {
       auto ch = std::make_shared<Broadcast<int>>(1);
       auto rx = std::make_shared<Broadcast<int>::Receiver>(ch->subscribe());
       return Parked{[rx]() -> asio::awaitable<void> { (void)co_await rx->recv(); }, [] {},
                     [ch] { ch->close(); }};
     }},
    {"one-shot send wakes its receiver",
     [] {
       auto [tx, rx] = make_oneshot<int>();
       auto r = std::make_shared<OneShotReceiver<int>>(std::move(rx));
       auto t = std::make_shared<OneShotSender<int>>(std::move(tx));
       return Parked{[r]() -> asio::awaitable<void> { (void)co_await r->recv(); }, [] {}, [t] { t->send(1); }};
     }},
    {"channel send wakes a receiver",
     [] {
       auto ch = std::make_shared<Channel<int>>(1);
       return Parked{[ch]() -> asio::awaitable<void> { (void)co_await ch->recv(); }, [ch] { (void)ch->size(); },
                     [ch] { (void)ch->try_send(1); }};
     }},
    {"notify_all wakes a waiter",
     [] {
       auto n = std::make_shared<Notifier>();
       return Parked{[n]() -> asio::awaitable<void> { co_await n->notified(); }, [n] { n->notify_one(); },
                     [n] { n->notify_all(); }};
     }},
    {"unlock hands the mutex to a waiter",
     [] {
       auto m = std::make_shared<AsyncMutex>();
       auto held = std::make_shared<std::optional<AsyncMutex::Guard>>(m->try_lock());
       return Parked{[m]() -> asio::awaitable<void> { (void)co_await m->lock(); }, [m] { (void)m->is_locked(); },
                     [held] { held->reset(); }};
     }},
    {"a writer's release admits a reader",
     [] {
       auto l = std::make_shared<AsyncRwLock>();
       auto held = std::make_shared<std::optional<AsyncRwLock::WriteGuard>>(l->try_write());
       return Parked{[l]() -> asio::awaitable<void> { (void)co_await l->read(); }, [l] { (void)l->readers(); },
                     [held] { held->reset(); }};
     }},
    {"advancing the fake clock wakes a sleeper",
     [] {
       auto c = std::make_shared<FakeClock>();
       return Parked{[c]() -> asio::awaitable<void> { co_await c->sleep_for(1s); }, [c] { (void)c->now(); },
                     [c] { c->advance(1s); }};
     }},
};

asio::awaitable<void> wait_holding(std::function<asio::awaitable<void>()> wait, OnDestroy touch,
                                   OnDestroy gone) {
  co_await wait();
}

TEST(TeardownWake, WokenCoroutineIsDestroyedOutsideThePrimitivesLock) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    bool parked = false, destroyed = false;
    {
      asio::io_context io;
      Strand strand = asio::make_strand(io);
      auto p = c.make();
      asio::co_spawn(strand,
                     wait_holding(
                         [&parked, wait = p.wait]() -> asio::awaitable<void> {
                           parked = true;
                           co_await wait();
                         },
                         OnDestroy(p.touch), OnDestroy([&destroyed] { destroyed = true; })),
                     asio::detached);
      io.poll();
      ASSERT_TRUE(parked);
      ASSERT_FALSE(destroyed);
      // Never run: destroyed with the context, which wakes the waiter then.
      asio::post(io, [wake = OnDestroy(p.wake)] {});
    }
    EXPECT_TRUE(destroyed);
  }
}

}  // namespace
}  // namespace tessarin::async
