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

}  // namespace
}  // namespace tessarin
