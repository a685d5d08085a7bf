#include "nat/bind_exchange.h"

#include <gtest/gtest.h>

namespace tessarin::nat {
namespace {

namespace stun = tunnel::stun;
using boost::asio::ip::make_address;
using namespace std::chrono_literals;
Endpoint ep(const char* ip, uint16_t port) { return {make_address(ip), port}; }

const Endpoint kServer = ep("198.51.100.1", 3478);
const async::TimePoint kT0 = async::TimePoint{} + 1h;

std::vector<uint8_t> success(uint32_t value, std::vector<stun::StunAttribute> attrs, uint16_t type = stun::kBindingSuccess) {
  auto tid = stun::transaction_id_from_u32(value);
  tid[0] = 0x55;  // bytes 0..7 are never compared
  return *stun::encode_message(type, tid, attrs);
}

BindExchange started(bool ip = false, bool port = true) {
  BindExchange x(kServer, ip, port, {11, 22});
  x.sent(kT0);
  return x;
}

TEST(BindExchange, SendsTwoRequestsWithChangeRequest) {
  auto x = started(true, false);
  auto reqs = x.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(reqs[i].size(), 28u);
    auto d = stun::decode_message(reqs[i]);
    ASSERT_EQ(d.status, stun::DecodeStatus::Ok);
    EXPECT_EQ(d.msg.msg_type, stun::kBindingRequest);
    EXPECT_EQ(stun::transaction_id_value(d.msg.tid), i == 0 ? 11u : 22u);
    EXPECT_EQ(reqs[i][27], 4);
  }
  EXPECT_EQ(x.deadline(), kT0 + 3s);
}

// Strays are skipped whatever they are; the matching answer ends the wait
// and is accepted from another address than the request went to.
TEST(BindExchange, SkipsStraysAndAcceptsAnswerFromAnywhere) {
  auto x = started();
  const auto other = ep("198.51.100.2", 3479);
  std::vector<std::vector<uint8_t>> strays = {
      std::vector<uint8_t>(19, 0),                              // short
      std::vector<uint8_t>(24, 0xFF),                           // not STUN at all
      success(33, {}),                                          // another transaction
      success(11, {}, 0x0111),                                  // error response
      [] { auto b = success(11, {}); b[4] ^= 1; return b; }(),  // wrong cookie
  };
  for (const auto& s : strays) {
    EXPECT_TRUE(std::holds_alternative<BindExchange::Pending>(x.on_datagram(s, kServer, kT0 + 1s)));
  }
  auto step = x.on_datagram(success(22, {stun::XorMappedAddress{ep("192.0.2.9", 40000)},
                                         stun::OtherAddress{ep("198.51.100.2", 3479)}}),
                            other, kT0 + 1500ms);
  auto* acc = std::get_if<BindExchange::Accepted>(&step);
  ASSERT_TRUE(acc);
  auto r = x.response(*acc, ep("0.0.0.0", 5000), kT0 + 1500ms);
  EXPECT_EQ(r.stun_server_addr, kServer);
  EXPECT_EQ(r.recv_from_addr, other);
  EXPECT_EQ(r.mapped_socket_addr, ep("192.0.2.9", 40000));
  EXPECT_EQ(r.changed_socket_addr, other);
  EXPECT_TRUE(r.real_ip_changed);
  EXPECT_TRUE(r.real_port_changed);
  EXPECT_FALSE(r.change_ip);
  EXPECT_TRUE(r.change_port);
  EXPECT_EQ(r.latency_us, 1'500'000u);
}

TEST(BindExchange, EndsAtDeadline) {
  auto x = started();
  EXPECT_EQ(x.on_deadline().text(), "Timeout error: deadline has elapsed");
  // A stray that arrives once the deadline has passed ends it as unknown.
  auto step = x.on_datagram(success(99, {}), kServer, kT0 + 3s);
  ASSERT_TRUE(std::holds_alternative<Error>(step));
  EXPECT_EQ(std::get<Error>(step).text(), "unknown data store error");
  // The answer itself is still taken when it arrives just then.
  EXPECT_TRUE(std::holds_alternative<BindExchange::Accepted>(x.on_datagram(success(11, {}), kServer, kT0 + 3s)));
}

}  // namespace
}  // namespace tessarin::nat
