// Which rtnetlink notifications wake the redials: links coming up and
// addresses being added, never a route (the node installs its own).
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/link_events.h"

namespace tessarin::platform {
namespace {

template <class Body>
void append(std::vector<uint8_t>& batch, uint16_t type, const Body& body) {
  const size_t at = batch.size();
  batch.resize(at + NLMSG_SPACE(sizeof(Body)));
  nlmsghdr h{};
  h.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
  h.nlmsg_type = type;
  std::memcpy(batch.data() + at, &h, sizeof(h));
  std::memcpy(batch.data() + at + NLMSG_HDRLEN, &body, sizeof(Body));
}

ifinfomsg link(unsigned flags) {
  ifinfomsg i{};
  i.ifi_flags = flags;
  return i;
}

rtmsg route() {
  rtmsg r{};
  r.rtm_family = AF_INET;
  r.rtm_dst_len = 24;
  return r;
}

ifaddrmsg addr() {
  ifaddrmsg a{};
  a.ifa_family = AF_INET;
  a.ifa_prefixlen = 24;
  return a;
}

TEST(LinkEvents, OnlyLinksUpAndNewAddressesBringAPathBack) {
  struct Case {
    const char* name;
    std::vector<uint8_t> batch;
    bool back;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, bool back, auto fill) {
    Case c{name, {}, back};
    fill(c.batch);
    cases.push_back(std::move(c));
  };
  add("link up and running", true, [](auto& b) { append(b, RTM_NEWLINK, link(IFF_UP | IFF_RUNNING)); });
  add("link up without carrier", false, [](auto& b) { append(b, RTM_NEWLINK, link(IFF_UP)); });
  add("link down", false, [](auto& b) { append(b, RTM_NEWLINK, link(0)); });
  add("address added", true, [](auto& b) { append(b, RTM_NEWADDR, addr()); });
  add("address removed", false, [](auto& b) { append(b, RTM_DELADDR, addr()); });
  add("route added", false, [](auto& b) { append(b, RTM_NEWROUTE, route()); });
  add("route removed", false, [](auto& b) { append(b, RTM_DELROUTE, route()); });
  add("routes then an address", true, [](auto& b) {
    append(b, RTM_NEWROUTE, route());
    append(b, RTM_NEWROUTE, route());
    append(b, RTM_NEWADDR, addr());
  });
  add("a burst of proxied subnet routes", false, [](auto& b) {
    for (int i = 0; i < 8; ++i) append(b, RTM_NEWROUTE, route());
  });
  add("empty", false, [](auto&) {});
  for (const auto& c : cases) {
    EXPECT_EQ(netlink_brings_path_back(c.batch), c.back) << c.name;
  }
}

TEST(LinkEvents, ShortLinkMessageIsIgnored) {
  std::vector<uint8_t> b(NLMSG_SPACE(0));
  nlmsghdr h{};
  h.nlmsg_len = NLMSG_LENGTH(0);
  h.nlmsg_type = RTM_NEWLINK;
  std::memcpy(b.data(), &h, sizeof(h));
  EXPECT_FALSE(netlink_brings_path_back(b));
}

}  // namespace
}  // namespace tessarin::platform
