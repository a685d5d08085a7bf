// The public IPv6 provider. This platform cannot hand out public IPv6
// addresses, so a reconcile pass only makes sure nothing claims it does: it
// clears the advertised prefix and the provider feature bit, and has the
// route re-announce the own record when either changed.
//
// Lifetime: owned by the route; stop() (or destruction) ends the loop.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task_set.h"
#include "node/global_ctx.h"

namespace tessarin::route {

class PeerRoute;

class PublicIpv6Provider {
 public:
  PublicIpv6Provider(boost::asio::any_io_executor ex, std::weak_ptr<node::GlobalCtx> ctx,
                     std::weak_ptr<PeerRoute> route);
  ~PublicIpv6Provider() { stop(); }
  PublicIpv6Provider(const PublicIpv6Provider&) = delete;
  PublicIpv6Provider& operator=(const PublicIpv6Provider&) = delete;

  // One pass; true when the context changed.
  boost::asio::awaitable<bool> reconcile();
  // Starts the loop that reconciles after every configuration patch; once.
  void start();
  void stop();
  bool running() const;

 private:
  static boost::asio::awaitable<bool> reconcile_with(std::weak_ptr<node::GlobalCtx> ctx,
                                                     std::weak_ptr<PeerRoute> route);
  static boost::asio::awaitable<void> reconcile_loop(std::weak_ptr<node::GlobalCtx> ctx,
                                                     std::weak_ptr<PeerRoute> route);

  const std::weak_ptr<node::GlobalCtx> ctx_;
  const std::weak_ptr<PeerRoute> route_;
  async::TaskSet tasks_;
  std::atomic<bool> started_{false};
};

}  // namespace tessarin::route
