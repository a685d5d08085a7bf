#include "nat/bind_exchange.h"

#include <algorithm>

#include "nat/errors.h"

namespace tessarin::nat {

namespace stun = tunnel::stun;

BindExchange::BindExchange(Endpoint server, bool change_ip, bool change_port,
                           std::array<uint32_t, kStunRequestRepeat> values)
    : server_(server), change_ip_(change_ip), change_port_(change_port), values_(values) {}

std::vector<std::vector<uint8_t>> BindExchange::requests() const {
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t v : values_) {
    out.push_back(stun::encode_binding_request(stun::transaction_id_from_u32(v),
                                               stun::ChangeRequest{change_ip_, change_port_}));
  }
  return out;
}

void BindExchange::sent(TimePoint now) {
  sent_at_ = now;
  deadline_ = now + kStunResponseTimeout;
}

BindExchange::Step BindExchange::on_datagram(std::span<const uint8_t> bytes, const Endpoint& from, TimePoint now) {
  if (bytes.size() >= stun::kHeaderSize) {
    auto d = stun::decode_message(bytes);
    if (d.status == stun::DecodeStatus::Ok &&
        std::any_of(values_.begin(), values_.end(), [&](uint32_t v) { return stun::is_binding_success_for(d.msg, v); })) {
      return Accepted{std::move(d.msg), from};
    }
  }
  if (now >= deadline_) return unknown_error();
  return Pending{};
}

Error BindExchange::on_deadline() const { return timeout_error("deadline has elapsed"); }

BindRequestResponse BindExchange::response(const Accepted& a, const Endpoint& local_addr, TimePoint now) const {
  BindRequestResponse r;
  r.local_addr = local_addr;
  r.stun_server_addr = server_;
  r.recv_from_addr = a.from;
  r.mapped_socket_addr = stun::extract_mapped_addr(a.msg);
  r.changed_socket_addr = stun::extract_changed_addr(a.msg);
  r.change_ip = change_ip_;
  r.change_port = change_port_;
  r.real_ip_changed = a.from.address() != server_.address();
  r.real_port_changed = a.from.port() != server_.port();
  r.latency_us = latency_us(now - sent_at_);
  return r;
}

uint32_t latency_us(async::Duration elapsed) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  return static_cast<uint32_t>(us < 0 ? 0 : us);
}

}  // namespace tessarin::nat
