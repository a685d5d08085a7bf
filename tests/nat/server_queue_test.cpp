#include "nat/server_queue.h"

#include <map>

#include <gtest/gtest.h>

#include "support/co_run.h"

namespace tessarin::nat {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;

TEST(StunServerText, DefaultPortAndForms) {
  struct Case {
    const char* text;
    std::optional<ServerHostPort> want;
  };
  std::vector<Case> cases = {
      {"stun.example.org", ServerHostPort{"stun.example.org", 3478}},
      {"stun.example.org:19302", ServerHostPort{"stun.example.org", 19302}},
      {"192.0.2.1:5", ServerHostPort{"192.0.2.1", 5}},
      {"[2001:db8::1]:3479", ServerHostPort{"2001:db8::1", 3479}},
      {"[2001:db8::1]", ServerHostPort{"2001:db8::1", 3478}},
      {"2001:db8::1", ServerHostPort{"2001:db8::1", 3478}},
      {"host:notaport", std::nullopt},
      {"host:70000", std::nullopt},
      {"[2001:db8::1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_server_text(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().full_text();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

TEST(StunServerQueue, FollowsTxtRecordsAndSamplesAddresses) {
  std::map<std::string, std::string> txt = {{"list.example", "a.example:1 b.example"}, {"loop.example", "txt:loop.example"}};
  std::map<std::string, std::vector<std::string>> hosts = {
      {"a.example", {"192.0.2.1", "2001:db8::1"}},
      {"b.example", {"192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}},
      {"c.example", {"192.0.2.9"}},
  };
  std::vector<std::string> looked_up;
  StunLookups lookups{
      [&](std::string host) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
        looked_up.push_back(host);
        auto it = hosts.find(host);
        if (it == hosts.end()) co_return make_error("no such host");
        std::vector<asio::ip::address> out;
        for (const auto& a : it->second) out.push_back(make_address(a));
        co_return out;
      },
      [&](std::string domain) -> asio::awaitable<Result<std::string>> {
        auto it = txt.find(domain);
        if (it == txt.end()) co_return make_error("no txt");
        co_return it->second;
      }};
  std::mt19937_64 rng(1);
  auto addrs = test::co_run(resolve_all({"txt:loop.example", "txt:list.example", "missing.example", "c.example"},
                                            2, false, 100, lookups, rng));
  ASSERT_EQ(addrs.size(), 4u);
  EXPECT_EQ(addrs[0], Endpoint(make_address("192.0.2.1"), 1));
  EXPECT_EQ(addrs[1].port(), 3478);
  EXPECT_EQ(addrs[2].port(), 3478);
  EXPECT_NE(addrs[1], addrs[2]);
  EXPECT_EQ(addrs[3], Endpoint(make_address("192.0.2.9"), 3478));
  EXPECT_EQ(looked_up, (std::vector<std::string>{"a.example", "b.example", "missing.example", "c.example"}));

  auto v6 = test::co_run(resolve_all({"a.example:7", "c.example"}, 10, true, 100, lookups, rng));
  EXPECT_EQ(v6, (std::vector<Endpoint>{Endpoint(make_address("2001:db8::1"), 7)}));
}

}  // namespace
}  // namespace tessarin::nat
