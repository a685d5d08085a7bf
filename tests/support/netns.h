// Network namespaces that a root-only test creates and removes, and a way to
// run code inside one: a thread that enters the namespace, so sockets,
// devices and netlink requests made there belong to it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "support/process.h"

namespace tessarin::test {

// Runs a shell command, output discarded; its exit status.
inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class TestNetns {
 public:
  explicit TestNetns(std::string name) : name_(std::move(name)) {
    sh("ip netns del " + name_);
    ok_ = sh("ip netns add " + name_) == 0 && sh("ip -n " + name_ + " link set lo up") == 0;
  }
  ~TestNetns() { sh("ip netns del " + name_); }
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // "ip -n NAME " for building commands.
  std::string ip() const { return "ip -n " + name_ + " "; }
  // Output of a command run inside the namespace ("ip netns exec").
  std::string capture(const std::string& cmd) const {
    return test::capture("ip netns exec " + name_ + " " + cmd, /*with_stderr=*/true).out;
  }

  // Calls fn() on a new thread inside the namespace and waits for it; an
  // exception thrown there is rethrown here. False when entering failed.
  template <class F>
  bool run_inside(F&& fn) const {
    bool entered = false;
    std::exception_ptr err;
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (!entered) return;
      try {
        fn();
      } catch (...) {
        err = std::current_exception();
      }
    });
    t.join();
    if (err) std::rethrow_exception(err);
    return entered;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace tessarin::test
