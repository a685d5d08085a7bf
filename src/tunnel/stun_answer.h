// The small STUN codec behind the UDP listener's Binding answers: it decodes a
// request, and builds the success response that tells a node its address as
// this listener sees it. Pure byte work, no sockets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/error.h"

namespace tessarin::tunnel::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
// Our own STUN client starts every transaction id with these bytes.
inline constexpr std::array<uint8_t, 4> kTidMarker = {0xDE, 0xAD, 0xBE, 0xEF};

inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrChangeRequest = 0x0003;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;

using TransactionId = std::array<uint8_t, 12>;
using Endpoint = boost::asio::ip::udp::endpoint;

// Bytes 4..7 hold the cookie and the two top bits are clear: the test that
// tells STUN from a tunnel datagram on a shared port.
bool looks_like_stun(std::span<const uint8_t> datagram);

TransactionId transaction_id_from_u32(uint32_t value);
uint32_t transaction_id_value(const TransactionId& tid);

// One attribute as it sits in the message (value without padding).
struct Attribute {
  uint16_t type = 0;
  std::span<const uint8_t> value;
};

// A decoded message; attribute values point into the decoded bytes.
struct Message {
  uint16_t msg_type = 0;
  TransactionId tid{};
  std::vector<Attribute> attributes;
};

struct ChangeRequest {
  bool change_ip = false;
  bool change_port = false;
};

// Errors read "stun decode error: ..." for a header that is not STUN and
// "stun decode broken message error: ..." for an attribute that is.
Result<Message> decode(std::span<const uint8_t> bytes);

// The first CHANGE-REQUEST attribute, when one is present and well formed.
std::optional<ChangeRequest> change_request(const Message& msg);

// The address of the first MAPPED-ADDRESS or XOR-MAPPED-ADDRESS attribute.
std::optional<Endpoint> mapped_address(const Message& msg);

// Encodes XOR-MAPPED-ADDRESS's value for `addr` under `tid`.
std::vector<uint8_t> encode_xor_address(const Endpoint& addr, const TransactionId& tid);

// A Binding success response carrying one XOR-MAPPED-ADDRESS.
std::vector<uint8_t> encode_binding_success(const TransactionId& tid, const Endpoint& mapped);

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
