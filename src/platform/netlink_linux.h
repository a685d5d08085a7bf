// One rtnetlink request at a time over libmnl: send, then read the kernel's
// acknowledgement or dump. Used by the interface configuration only.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"

namespace tessarin::platform {

class Netlink {
 public:
  // Fails with "failed to open rtnetlink socket: ...".
  static Result<Netlink> open();
  Netlink(Netlink&&) noexcept = default;
  Netlink& operator=(Netlink&&) noexcept = default;

  // A zeroed request buffer with its header placed; add the family header
  // and attributes with mnl_* before calling request()/dump().
  nlmsghdr* start(uint16_t type, uint16_t flags);
  // Sends the request with an acknowledgement asked for; 0 or the kernel's errno.
  int request(nlmsghdr* nlh);
  // Sends a dump request; `each` sees every message of the answer. 0 or errno.
  int dump(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>& each);

 private:
  struct Closer {
    void operator()(mnl_socket* s) const { mnl_socket_close(s); }
  };
  explicit Netlink(mnl_socket* s) : sock_(s) {}
  int run(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>* each);

  std::unique_ptr<mnl_socket, Closer> sock_;
  std::vector<char> buf_ = std::vector<char>(MNL_SOCKET_BUFFER_SIZE);
  uint32_t seq_ = 0;
};

}  // namespace tessarin::platform
