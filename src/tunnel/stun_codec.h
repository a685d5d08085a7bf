// The STUN message codec shared by the UDP listener's Binding responder and
// the node's STUN clients: the header, attribute TLVs with padding, the
// plain and XOR address forms, and the closed attribute set the system
// speaks. Pure byte work, no sockets.
//
// Header (20 bytes, big-endian):
//   0      2        4              8                        20
//   | type | length | magic cookie | transaction id (12 B)  | attributes...
// Attribute: type (2) | length (2) | value | zero padding to 4 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/error.h"

namespace tessarin::tunnel::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
// Largest attribute part a stream reader accepts (a whole message is at
// most 4096 bytes).
inline constexpr size_t kMaxStreamBody = 4076;
// Our own STUN client starts every transaction id with these bytes.
inline constexpr std::array<uint8_t, 4> kTidMarker = {0xDE, 0xAD, 0xBE, 0xEF};

inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrChangeRequest = 0x0003;
inline constexpr uint16_t kAttrSourceAddress = 0x0004;
inline constexpr uint16_t kAttrChangedAddress = 0x0005;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrXorMappedAddress2 = 0x8020;
inline constexpr uint16_t kAttrSoftware = 0x8022;
inline constexpr uint16_t kAttrResponseOrigin = 0x802B;
inline constexpr uint16_t kAttrOtherAddress = 0x802C;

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
  bool operator==(const ChangeRequest&) const = default;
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

// --- the typed attribute set

// A socket-address attribute; `Code` is its type, `Xor` its form.
template <uint16_t Code, bool Xor>
struct AddressAttr {
  static constexpr uint16_t kType = Code;
  Endpoint addr;
  bool operator==(const AddressAttr&) const = default;
};
struct Software {
  static constexpr uint16_t kType = kAttrSoftware;
  std::string text;  // UTF-8, fewer than 128 characters
  bool operator==(const Software&) const = default;
};
struct ChangeRequestAttr {
  static constexpr uint16_t kType = kAttrChangeRequest;
  ChangeRequest flags;
  bool operator==(const ChangeRequestAttr&) const = default;
};
using MappedAddress = AddressAttr<kAttrMappedAddress, false>;
using XorMappedAddress = AddressAttr<kAttrXorMappedAddress, true>;
using XorMappedAddress2 = AddressAttr<kAttrXorMappedAddress2, true>;
using OtherAddress = AddressAttr<kAttrOtherAddress, false>;
using ChangedAddress = AddressAttr<kAttrChangedAddress, false>;
using SourceAddress = AddressAttr<kAttrSourceAddress, false>;
using ResponseOrigin = AddressAttr<kAttrResponseOrigin, false>;

// The variant index is the attribute's place in the set.
using StunAttribute = std::variant<Software, MappedAddress, XorMappedAddress, XorMappedAddress2, OtherAddress,
                                   ChangeRequestAttr, ChangedAddress, SourceAddress, ResponseOrigin>;

// Any attribute outside the set (RESPONSE-ADDRESS 0x0002 among them): kept,
// never interpreted.
struct UnknownAttribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;
  bool operator==(const UnknownAttribute&) const = default;
};
using AttributeEntry = std::variant<StunAttribute, UnknownAttribute>;

struct StunMessage {
  uint16_t msg_type = 0;
  TransactionId tid{};
  std::vector<AttributeEntry> attributes;  // message order
};

// The three outcomes of decoding: not STUN at all, a sound header with an
// attribute that does not decode, or a message.
enum class DecodeStatus { NotStun, Broken, Ok };
struct Decoded {
  DecodeStatus status = DecodeStatus::NotStun;
  Error error;  // set unless Ok
  StunMessage msg;
};
Decoded decode_message(std::span<const uint8_t> bytes);

// Header, attributes in order (each padded), XOR where the attribute asks.
// Fails for a value that has no wire form (a SOFTWARE text too long).
Result<std::vector<uint8_t>> encode_message(uint16_t msg_type, const TransactionId& tid,
                                            std::span<const StunAttribute> attributes);

// A Binding request of ours: over UDP with exactly one CHANGE-REQUEST, over
// TCP (`change` absent) with no attribute.
std::vector<uint8_t> encode_binding_request(const TransactionId& tid, std::optional<ChangeRequest> change);

// The address of the first MAPPED-ADDRESS or XOR-MAPPED-ADDRESS (never the
// older 0x8020 code).
std::optional<Endpoint> extract_mapped_addr(const StunMessage& msg);
// The address of the first OTHER-ADDRESS or CHANGED-ADDRESS.
std::optional<Endpoint> extract_changed_addr(const StunMessage& msg);

// A success response to the Binding request carrying `value`.
bool is_binding_success_for(const StunMessage& msg, uint32_t value);

// Stream framing: the attribute length a 20-byte header announces, checked
// in this order: "invalid stun message type" (a top bit of the first byte
// set), "invalid stun message length" (not a multiple of 4, whatever its
// size), "stun message too large" (above kMaxStreamBody). The cookie is the
// decoder's business.
Result<size_t> stream_body_length(std::span<const uint8_t, kHeaderSize> header);

}  // namespace tessarin::tunnel::stun
