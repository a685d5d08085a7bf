#include "platform/netlink_linux.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace tessarin::platform {

Result<Netlink> Netlink::open() {
  mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (s == nullptr) return make_error(fmt::format("failed to open rtnetlink socket: {}", std::strerror(errno)));
  if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
    const int err = errno;
    mnl_socket_close(s);
    return make_error(fmt::format("failed to bind rtnetlink socket: {}", std::strerror(err)));
  }
  return Netlink(s);
}

nlmsghdr* Netlink::start(uint16_t type, uint16_t flags) {
  std::memset(buf_.data(), 0, buf_.size());
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  nlh->nlmsg_seq = ++seq_;
  return nlh;
}

int Netlink::request(nlmsghdr* nlh) {
  nlh->nlmsg_flags |= NLM_F_ACK;
  return run(nlh, nullptr);
}

int Netlink::dump(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>& each) {
  nlh->nlmsg_flags |= NLM_F_DUMP;
  return run(nlh, &each);
}

int Netlink::run(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>* each) {
  const uint32_t seq = nlh->nlmsg_seq;
  const uint32_t port = mnl_socket_get_portid(sock_.get());
  if (mnl_socket_sendto(sock_.get(), nlh, nlh->nlmsg_len) < 0) return errno;
  auto cb = [](const nlmsghdr* m, void* data) -> int {
    auto* f = static_cast<const std::function<void(const nlmsghdr*)>*>(data);
    if (f != nullptr) (*f)(m);
    return MNL_CB_OK;
  };
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(sock_.get(), buf_.data(), buf_.size());
    if (n < 0) return errno;
    // mnl_cb_run turns an error acknowledgement into -1 with errno set, and
    // NLMSG_DONE or a plain acknowledgement into MNL_CB_STOP.
    const int r = mnl_cb_run(buf_.data(), static_cast<size_t>(n), seq, port, cb,
                             const_cast<std::function<void(const nlmsghdr*)>*>(each));
    if (r < 0) return errno;
    if (r == MNL_CB_STOP) return 0;
  }
}

}  // namespace tessarin::platform
