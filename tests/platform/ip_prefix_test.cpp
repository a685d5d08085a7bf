#include "platform/ip_prefix.h"

#include <gtest/gtest.h>

namespace tessarin::platform {
namespace {

TEST(MaskHostBits, ClearsBitsBelowThePrefix) {
  struct Case {
    const char* addr;
    uint8_t plen;
    const char* want;
  };
  for (const auto& c : {Case{"10.1.2.3", 24, "10.1.2.0"}, Case{"10.1.2.3", 0, "0.0.0.0"},
                        Case{"10.1.2.3", 32, "10.1.2.3"}, Case{"10.1.2.255", 23, "10.1.2.0"},
                        Case{"10.1.2.3", 40, "10.1.2.3"}, Case{"2001:db8::1", 64, "2001:db8::"},
                        Case{"2001:db8:ffff::1", 36, "2001:db8:f000::"}, Case{"2001:db8::1", 128, "2001:db8::1"},
                        Case{"2001:db8::1", 0, "::"}}) {
    const auto a = ip::make_address(c.addr);
    const std::string got = a.is_v4() ? mask_host_bits(a.to_v4(), c.plen).to_string()
                                      : mask_host_bits(a.to_v6(), c.plen).to_string();
    EXPECT_EQ(got, c.want) << c.addr << "/" << int(c.plen);
  }
}

TEST(ContiguousPrefix, AcceptsOnlyMasksWithLeadingOnes) {
  EXPECT_EQ(contiguous_prefix_length(ip::make_address_v4("255.255.255.0")), 24);
  EXPECT_EQ(contiguous_prefix_length(ip::make_address_v4("0.0.0.0")), 0);
  EXPECT_EQ(contiguous_prefix_length(ip::make_address_v4("255.255.255.255")), 32);
  EXPECT_EQ(contiguous_prefix_length(ip::make_address_v4("255.0.255.0")), std::nullopt);
  EXPECT_EQ(contiguous_prefix_length(ip::make_address_v4("0.255.255.255")), std::nullopt);
}

TEST(InterfaceName, OnlyPlainNamesAreSafe) {
  for (const char* ok : {"tun0", "qx_7_k3fa", "eth-1.100", "a"}) EXPECT_TRUE(is_safe_interface_name(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "tun\"0", "a b", "x;y", "sixteen_chars_xx", "t\n"}) {
    EXPECT_FALSE(is_safe_interface_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessarin::platform
