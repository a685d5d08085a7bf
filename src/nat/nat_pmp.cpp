#include "nat/nat_pmp.h"

#include <fmt/format.h>

#include "base/byte_order.h"
#include "nat/errors.h"

namespace tessarin::nat {

std::array<uint8_t, 12> encode_nat_pmp_udp_request(uint16_t private_port, uint16_t public_port, uint32_t lifetime) {
  std::array<uint8_t, 12> out{};
  out[1] = 1;
  store_u16_be(&out[4], private_port);
  store_u16_be(&out[6], public_port);
  store_u32_be(&out[8], lifetime);
  return out;
}

NatPmpExchange::NatPmpExchange(boost::asio::ip::address_v4 gateway, uint16_t private_port, uint16_t public_port,
                               uint32_t lifetime)
    : gateway_(gateway), private_port_(private_port), public_port_(public_port), lifetime_(lifetime) {}

std::array<uint8_t, 12> NatPmpExchange::request() const {
  return encode_nat_pmp_udp_request(private_port_, public_port_, lifetime_);
}

std::string NatPmpExchange::send_context() const {
  return fmt::format("send nat-pmp udp mapping request private_port={} public_port={} gateway={}", private_port_,
                     public_port_, gateway_.to_string());
}

std::string NatPmpExchange::read_context() const {
  return fmt::format("read nat-pmp udp mapping response private_port={} gateway={}", private_port_,
                     gateway_.to_string());
}

NatPmpExchange::Step NatPmpExchange::on_recv_failure(const Error& e) {
  if (++recv_failures_ < kNatPmpMaxRecvFailures) return Pending{};
  return e.context("receive error").context(read_context());
}

NatPmpExchange::Step NatPmpExchange::on_datagram(std::span<const uint8_t> b) {
  auto fail = [&](const char* kind) -> Step { return Error(kind).context(read_context()); };
  if (b.size() < 2) return fail("receive error: short response");
  if (b[0] != 0) return fail("unsupported version");
  if (b[1] < 128 || b[1] > 130) return fail("unsupported opcode");
  if (b.size() < 4) return fail("receive error: short response");
  switch (load_u16_be(&b[2])) {
    case 0: break;
    case 1: return fail("unsupported version");
    case 2: return fail("not authorized");
    case 3: return fail("network failure");
    case 4: return fail("out of resources");
    case 5: return fail("unsupported opcode");
    default: return fail("undefined error");
  }
  // Only the answer to this request counts: the UDP mapping response that
  // echoes our internal port. A public-address or TCP mapping response, or
  // one for another port, would report a mapping we did not get.
  if (b[1] != 129 || b.size() < 16 || load_u16_be(&b[8]) != private_port_) {
    return Error("unexpected nat-pmp gateway response for udp mapping request");
  }
  return load_u16_be(&b[10]);
}

Error NatPmpExchange::on_deadline() const {
  return timeout_error("deadline has elapsed")
      .context(fmt::format("wait nat-pmp udp mapping response private_port={} gateway={}", private_port_,
                           gateway_.to_string()));
}

}  // namespace tessarin::nat
