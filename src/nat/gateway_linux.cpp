#include "nat/gateway.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <libmnl/libmnl.h>

namespace tessarin::nat {
namespace {

using Socket = std::unique_ptr<mnl_socket, decltype(&mnl_socket_close)>;

struct RouteAttrs {
  std::optional<uint32_t> gateway, prefsrc, oif;
  uint32_t priority = 0;
};

int attr_cb(const nlattr* attr, void* data) {
  auto* out = static_cast<RouteAttrs*>(data);
  auto type = mnl_attr_get_type(attr);
  if (mnl_attr_type_valid(attr, RTA_MAX) < 0) return MNL_CB_OK;
  if ((type == RTA_GATEWAY || type == RTA_PREFSRC || type == RTA_OIF || type == RTA_PRIORITY) &&
      mnl_attr_validate(attr, MNL_TYPE_U32) < 0) {
    return MNL_CB_OK;
  }
  switch (type) {
    case RTA_GATEWAY: out->gateway = mnl_attr_get_u32(attr); break;
    case RTA_PREFSRC: out->prefsrc = mnl_attr_get_u32(attr); break;
    case RTA_OIF: out->oif = mnl_attr_get_u32(attr); break;
    case RTA_PRIORITY: out->priority = mnl_attr_get_u32(attr); break;
    default: break;
  }
  return MNL_CB_OK;
}

struct Collected {
  std::vector<std::pair<rtmsg, RouteAttrs>> routes;
};

int route_cb(const nlmsghdr* nlh, void* data) {
  auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  RouteAttrs attrs;
  mnl_attr_parse(nlh, sizeof(*rtm), attr_cb, &attrs);
  static_cast<Collected*>(data)->routes.emplace_back(*rtm, attrs);
  return MNL_CB_OK;
}

Error os_error(const char* what) { return Error(std::strerror(errno)).context(what); }

// Sends one request and collects every route message of the answer (a dump
// ends with its done message, a single answer after its first batch).
Result<Collected> ask(nlmsghdr* nlh) {
  const bool dump = (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  Socket nl(mnl_socket_open(NETLINK_ROUTE), &mnl_socket_close);
  if (!nl) return std::unexpected(os_error("open netlink socket"));
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return std::unexpected(os_error("bind netlink socket"));
  const unsigned portid = mnl_socket_get_portid(nl.get());
  const uint32_t seq = nlh->nlmsg_seq;
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) return std::unexpected(os_error("send netlink request"));
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  Collected out;
  for (;;) {
    auto n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(os_error("receive netlink answer"));
    int ret = mnl_cb_run(buf.data(), n, seq, portid, route_cb, &out);
    if (ret < 0) return std::unexpected(os_error("read netlink answer"));
    if (ret == MNL_CB_STOP || !dump) break;
  }
  return out;
}

boost::asio::ip::address_v4 from_net(uint32_t be) { return boost::asio::ip::address_v4(ntohl(be)); }

}  // namespace

Result<boost::asio::ip::address_v4> default_gateway_v4() {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  auto* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = static_cast<uint32_t>(time(nullptr));
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  auto routes = ask(nlh);
  if (!routes) return std::unexpected(routes.error().context("cannot get gateway"));
  std::optional<std::pair<uint32_t, uint32_t>> best;  // metric, gateway
  for (const auto& [msg, attrs] : routes->routes) {
    if (msg.rtm_family != AF_INET || msg.rtm_dst_len != 0 || msg.rtm_table != RT_TABLE_MAIN || !attrs.gateway) continue;
    if (!best || attrs.priority < best->first) best = {attrs.priority, *attrs.gateway};
  }
  if (!best) return make_error("cannot get gateway: no ipv4 default route");
  return from_net(best->second);
}

Result<boost::asio::ip::address_v4> local_addr_toward(boost::asio::ip::address_v4 dst) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  auto* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  nlh->nlmsg_seq = static_cast<uint32_t>(time(nullptr));
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = 32;
  mnl_attr_put_u32(nlh, RTA_DST, htonl(dst.to_uint()));
  auto routes = ask(nlh);
  if (!routes) return std::unexpected(routes.error().context("get route to " + dst.to_string()));
  for (const auto& [msg, attrs] : routes->routes) {
    if (attrs.prefsrc) return from_net(*attrs.prefsrc);
  }
  return make_error("no source address toward " + dst.to_string());
}

}  // namespace tessarin::nat
