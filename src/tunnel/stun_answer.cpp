#include "tunnel/stun_answer.h"

#include <algorithm>

namespace tessarin::tunnel::stun {

Result<Answer> answer_binding_request(std::span<const uint8_t> datagram, const Endpoint& source) {
  auto msg = decode(datagram);
  if (!msg) return std::unexpected(std::move(msg.error()));
  if (!std::equal(kTidMarker.begin(), kTidMarker.end(), msg->tid.begin())) {
    return make_error("stun req tid not from tessarin");
  }
  // A response (or anything but a Binding request) is never answered.
  if (msg->msg_type != kBindingRequest) return make_error("stun req not a binding request");
  Answer answer;
  answer.bytes =
      encode_binding_success(transaction_id_from_u32(transaction_id_value(msg->tid)), source);
  if (auto cr = change_request(*msg)) answer.from_other_socket = cr->change_ip || cr->change_port;
  return answer;
}

}  // namespace tessarin::tunnel::stun
