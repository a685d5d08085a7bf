// How a management call reaches the node: its work runs as a task of the
// node runtime's call set and the caller awaits the answer on its own
// runtime. Stopping the node ends the task, and the caller gets the
// service's not-available failure; a node that does not answer within the
// controller's time-out gives Timeout. No thread ever waits.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/clock.h"
#include "async/oneshot.h"
#include "async/task_set.h"
#include "async/timeout.h"
#include "rpc/error.h"

namespace tessarin::api {

namespace asio = boost::asio;
using rpc::BaseController;
using rpc::RpcError;
using rpc::RpcResult;

template <class T>
using Call = asio::awaitable<RpcResult<T>>;

struct NodeLink {
  std::weak_ptr<async::TaskSet> calls;
  // Deadlines of the callers' waits.
  std::shared_ptr<async::Clock> clock = async::system_clock();
};

inline std::unexpected<RpcError> execution_error(std::string_view text) {
  return rpc::rpc_error(RpcError::execution(std::string(text)));
}

namespace detail {
// A call taken before the node stopped but not begun by then is dropped
// unrun: its caller gets the not-available failure.
template <class T>
asio::awaitable<void> answer(std::weak_ptr<async::TaskSet> calls, Call<T> work,
                             async::OneShotSender<RpcResult<T>> tx) {
  // Resumed once spawn() has let go of the set's lock, which stopped() takes.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  if (auto set = calls.lock(); !set || set->stopped()) co_return;
  auto r = co_await std::move(work);
  tx.send(std::move(r));
}
}  // namespace detail

// `work` runs on the node; `gone` is the failure when the node's runtime no
// longer takes calls or ends this one unanswered.
template <class T>
Call<T> run_on_node(const NodeLink& link, const BaseController& ctrl, std::string_view gone, Call<T> work) {
  auto channel = async::make_oneshot<RpcResult<T>>();
  auto rx = std::move(channel.second);
  {
    auto calls = link.calls.lock();
    if (!calls || !calls->spawn(detail::answer<T>(link.calls, std::move(work), std::move(channel.first)),
                                "management call")) {
      co_return execution_error(gone);
    }
  }
  async::AsyncResult<RpcResult<T>> got = async::async_error(async::Errc::closed);
  if (ctrl.timeout_ms < 0) {
    auto r = co_await rx.recv();
    got = std::move(r);
  } else {
    auto r = co_await async::with_timeout(*link.clock, rx.recv(), std::chrono::milliseconds(ctrl.timeout_ms));
    got = std::move(r);
  }
  if (got) co_return std::move(*got);
  if (got.error().code == async::Errc::timed_out) co_return rpc::rpc_error(RpcError::Timeout{});
  co_return execution_error(gone);
}

// The usual shape of a method: on the node, `lock()` upgrades the parts the
// method reads (an RpcResult: the failure names the part that is gone), then
// `work(parts)` answers.
template <class T, class Lock, class Work>
Call<T> run_locked(NodeLink link, BaseController ctrl, std::string_view gone, Lock lock, Work work) {
  auto job = [](Lock lock, Work work) -> Call<T> {
    auto parts = lock();
    if (!parts) co_return rpc::rpc_error(std::move(parts.error()));
    co_return co_await work(std::move(*parts));
  };
  co_return co_await run_on_node<T>(link, ctrl, gone, job(std::move(lock), std::move(work)));
}

}  // namespace tessarin::api
