#include "tunnel/ring_waker.h"

#include <unordered_set>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace tessarin::tunnel::detail {

namespace asio = boost::asio;

// The wakers that have parked a handler on one execution context. Shared with
// the wakers, so a waker that outlives its context can still leave it.
struct ParkedRegistry {
  explicit ParkedRegistry(asio::execution_context* c) : ctx(c) {}
  asio::execution_context* const ctx;
  std::mutex mu;
  std::unordered_set<RingWaker*> wakers;  // guarded by mu

  void add(RingWaker* w) {
    std::lock_guard lock(mu);
    wakers.insert(w);
  }
  void remove(RingWaker* w) {
    std::lock_guard lock(mu);
    wakers.erase(w);
  }
  // The context is going: its parked tasks go with it, as if their socket
  // waits were dropped.
  void shutdown() {
    std::vector<RingWaker::Handler> dropped;
    {
      std::lock_guard lock(mu);
      for (RingWaker* w : wakers) {
        std::lock_guard wl(w->mu_);
        if (auto h = w->unpark_locked()) dropped.push_back(std::move(*h));
      }
      wakers.clear();
    }
  }
};

namespace {

class ParkedService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ParkedService(asio::execution_context& ctx)
      : service(ctx), registry(std::make_shared<ParkedRegistry>(&ctx)) {}
  void shutdown() override { registry->shutdown(); }
  const std::shared_ptr<ParkedRegistry> registry;
};

asio::execution_context::id ParkedService::id;

// Resumes the parked task on its executor. Posting through the type-erased
// executor allocates per call; the io_context's own executor reuses its
// operations, so the common case goes there directly.
void complete(RingWaker::Handler h, bool woken) {
  auto ex = h.get_executor();
  // The scheduler's queued operation keeps the context's work count. As a
  // continuation it stays on the waking thread when that thread runs the
  // context: handing each hop to another worker costs a thread wake-up.
  // Task sets run their tasks on strands, which pass both properties on.
  auto resume = [&](const auto& target) {
    asio::prefer(asio::require(target, asio::execution::blocking.never), asio::execution::relationship.continuation)
        .execute([h = std::move(h), woken]() mutable { std::move(h)(woken); });
  };
  if (auto* io = ex.target<asio::io_context::executor_type>()) {
    resume(*io);
  } else if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    resume(*strand);
  } else {
    asio::post(asio::append(std::move(h), woken));
  }
}

}  // namespace

struct RingWaker::CancelPark {
  RingWaker* w;
  void operator()(asio::cancellation_type) { w->cancel_park(); }
};

RingWaker::~RingWaker() {
  if (registry_) registry_->remove(this);
}

std::optional<RingWaker::Handler> RingWaker::unpark_locked() {
  if (!parked_) return std::nullopt;
  std::optional<Handler> h = std::move(parked_);
  parked_.reset();
  state_.store(kIdle, std::memory_order_release);
  return h;
}

// The producer publishes (a packet, room) and then looks at the state; the
// waiter uses up a permit and then looks at what was published. Without a
// full fence on both sides each can miss the other's write (store-load
// reordering, which x86 does): the producer sees the old permit and skips the
// wake, the waiter sees nothing published, and it parks with a packet queued.
void RingWaker::wake() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  int s = state_.load(std::memory_order_acquire);
  if (s == kPermit) return;
  if (s == kIdle && state_.compare_exchange_strong(s, kPermit, std::memory_order_acq_rel)) return;
  if (s == kPermit) return;
  std::unique_lock lock(mu_);
  auto h = unpark_locked();
  if (!h) {
    // The waiter was cancelled meanwhile: keep the wake for its next look.
    state_.store(kPermit, std::memory_order_release);
    return;
  }
  lock.unlock();
  complete(std::move(*h), true);
}

bool RingWaker::take_permit() {
  int s = kPermit;
  if (!state_.compare_exchange_strong(s, kIdle, std::memory_order_acq_rel)) return false;
  std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with wake()'s
  return true;
}

asio::awaitable<bool> RingWaker::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>([this](Handler h) { park(std::move(h)); },
                                                                         asio::use_awaitable);
}

void RingWaker::park(Handler handler) {
  auto& ctx = asio::query(asio::get_associated_executor(handler), asio::execution::context);
  if (!registry_ || registry_->ctx != &ctx) {
    if (registry_) registry_->remove(this);
    registry_ = asio::use_service<ParkedService>(ctx).registry;
    registry_->add(this);
  }
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::unique_lock lock(mu_);
  parked_.emplace(std::move(handler));
  int s = kIdle;
  if (!state_.compare_exchange_strong(s, kParked, std::memory_order_acq_rel)) {
    // A permit came first: no need to park at all.
    auto h = unpark_locked();
    lock.unlock();
    std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with wake()'s
    complete(std::move(*h), true);
    return;
  }
  if (slot.is_connected()) slot.template emplace<CancelPark>(CancelPark{this});
}

void RingWaker::cancel_park() {
  std::unique_lock lock(mu_);
  auto h = unpark_locked();
  lock.unlock();
  if (h) complete(std::move(*h), false);
}

}  // namespace tessarin::tunnel::detail
