#include "base/ip_address.h"

#include <gtest/gtest.h>

namespace tessarin {
namespace {

namespace ip = boost::asio::ip;

TEST(IpAddressClasses, RangeEdges) {
  struct Case {
    const char* v4;
    bool link_local;
  };
  for (const auto& c : {Case{"169.254.0.0", true}, Case{"169.254.255.255", true}, Case{"169.253.255.255", false},
                        Case{"169.255.0.0", false}, Case{"254.169.0.1", false}}) {
    EXPECT_EQ(is_link_local_v4(ip::make_address_v4(c.v4)), c.link_local) << c.v4;
  }
  struct Case6 {
    const char* v6;
    bool unique_local;
  };
  for (const auto& c : {Case6{"fc00::", true}, Case6{"fdff:ffff::1", true}, Case6{"fe00::1", false},
                        Case6{"fbff::1", false}, Case6{"::ffff:252.0.0.1", false}}) {
    EXPECT_EQ(is_unique_local_v6(ip::make_address_v6(c.v6)), c.unique_local) << c.v6;
  }
}

// The one public-address test: the hole punch's listener check and the
// punch request's target check both ask it, and once disagreed on the
// shared address space, loopback and multicast.
TEST(IpAddressClasses, PublicUnicast) {
  struct Case {
    const char* addr;
    bool public_unicast;
  };
  for (const auto& c : {
           Case{"198.51.100.20", true},      Case{"8.8.8.8", true},          Case{"100.63.255.255", true},
           Case{"100.128.0.0", true},        Case{"172.32.0.1", true},       Case{"2001:db8::1", true},
           Case{"::ffff:8.8.8.8", true},     Case{"10.1.2.3", false},        Case{"172.16.0.1", false},
           Case{"172.31.255.255", false},    Case{"192.168.1.1", false},     Case{"100.64.0.1", false},
           Case{"100.127.255.255", false},   Case{"127.0.0.1", false},       Case{"169.254.1.1", false},
           Case{"0.0.0.0", false},           Case{"0.1.2.3", false},         Case{"224.0.0.1", false},
           Case{"240.0.0.1", false},         Case{"255.255.255.255", false}, Case{"::", false},
           Case{"::1", false},               Case{"fe80::1", false},         Case{"fd00::1", false},
           Case{"ff02::1", false},           Case{"::ffff:10.0.0.1", false}, Case{"::ffff:127.0.0.1", false},
       }) {
    EXPECT_EQ(is_public_unicast(ip::make_address(c.addr)), c.public_unicast) << c.addr;
  }
}

}  // namespace
}  // namespace tessarin
