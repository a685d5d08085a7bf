#include "node/constants.h"

#include <mutex>

namespace tessarin::node {
namespace {

// A value built once under the static-initialisation guard and read under
// its own lock.
template <class T>
class Tunable {
 public:
  explicit Tunable(T v) : value_(v) {}
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

}  // namespace

bool direct_connect_to_public_server() {
  static const Tunable<bool> v(true);
  return v.get();
}

uint64_t manual_reconnect_interval_ms() {
  static const Tunable<uint64_t> v(1000);
  return v.get();
}

uint32_t max_direct_conns_per_peer() {
  static const Tunable<uint32_t> v(3);
  return v.get();
}

uint64_t foreign_network_info_min_interval_secs() {
  static const Tunable<uint64_t> v(10);
  return v.get();
}

}  // namespace tessarin::node
