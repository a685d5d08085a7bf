// The UDP listener's answer to a STUN Binding request: the success response
// that tells a node its address as this listener sees it. Pure byte work.
#pragma once

#include <span>
#include <vector>

#include "base/error.h"
#include "tunnel/stun_codec.h"

namespace tessarin::tunnel::stun {

// What the listener sends back to one request.
struct Answer {
  std::vector<uint8_t> bytes;
  // The requester asked (CHANGE-REQUEST) for the answer to come from
  // another address or port than the one it sent to.
  bool from_other_socket = false;
};

// Decides the answer to a datagram that looks like STUN. Only Binding requests
// of our own client are answered; responses and other methods are refused so
// that two listeners never answer each other in a loop.
Result<Answer> answer_binding_request(std::span<const uint8_t> datagram, const Endpoint& source);

}  // namespace tessarin::tunnel::stun
