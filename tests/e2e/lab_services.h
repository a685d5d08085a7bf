// Plain sockets for namespace labs: addresses, time-outs, listeners, and
// services served one event at a time from a thread inside a namespace.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/netns.h"

namespace tessarin::e2e {

inline sockaddr_in sa(const std::string& addr, uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &s.sin_addr);
  return s;
}

// Both ways, so that a stalled peer fails the test instead of hanging it.
inline void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A TCP (or UDP) socket bound to every address at `port`; -1 on failure.
inline int bound_socket(int type, uint16_t port) {
  const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  auto a = sa("0.0.0.0", port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(s, 64) != 0)) {
    ::close(s);
    return -1;
  }
  return s;
}

// Services inside a namespace: each socket (opened there) with what to do
// when it is readable, run one at a time on one thread until destroyed.
class NsServices {
 public:
  struct Service {
    std::function<int()> open;       // runs inside the namespace
    std::function<void(int)> ready;  // the socket is readable
  };

  NsServices(const test::TestNetns& ns, std::vector<Service> services) : services_(std::move(services)) {
    std::promise<bool> ready;
    auto up = ready.get_future();
    thread_ = std::thread([this, &ns, &ready] {
      const int nsfd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) == 0;
      if (nsfd >= 0) ::close(nsfd);
      for (auto& s : services_) {
        fds_.push_back(ok ? s.open() : -1);
        ok = ok && fds_.back() >= 0;
      }
      ready.set_value(ok);
      if (ok) serve();
    });
    ok_ = up.get();
  }
  ~NsServices() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  NsServices(const NsServices&) = delete;
  NsServices& operator=(const NsServices&) = delete;

  bool ok() const { return ok_; }

 private:
  void serve() {
    std::vector<pollfd> p(fds_.size());
    while (!stop_) {
      for (size_t i = 0; i < fds_.size(); ++i) p[i] = {fds_[i], POLLIN, 0};
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (p[i].revents & POLLIN) services_[i].ready(fds_[i]);
      }
    }
  }

  std::vector<Service> services_;
  std::vector<int> fds_;
  std::thread thread_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
};

}  // namespace tessarin::e2e
