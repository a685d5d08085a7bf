#include "tunnel/stun_answer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/byte_order.h"

namespace tessarin::tunnel::stun {
namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.resize(out.size() + 2);
  store_u16_be(&out[out.size() - 2], v);
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 4);
  store_u32_be(&out[out.size() - 4], v);
}

std::unexpected<Error> decode_error(std::string why) {
  return make_error("stun decode error: " + why);
}
std::unexpected<Error> broken_error(std::string why) {
  return make_error("stun decode broken message error: " + why);
}

// Reads the plain or XOR socket-address form; `xor_key` is null for plain.
std::optional<Endpoint> read_address(std::span<const uint8_t> v, const uint8_t* xor_key) {
  if (v.size() < 4) return std::nullopt;
  uint8_t family = v[1];
  uint16_t port = load_u16_be(&v[2]);
  if (xor_key) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  if (family == 0x01 && v.size() == 8) {
    boost::asio::ip::address_v4::bytes_type b;
    for (size_t i = 0; i < 4; ++i) b[i] = v[4 + i] ^ (xor_key ? xor_key[i] : 0);
    return Endpoint(boost::asio::ip::address_v4(b), port);
  }
  if (family == 0x02 && v.size() == 20) {
    boost::asio::ip::address_v6::bytes_type b;
    for (size_t i = 0; i < 16; ++i) b[i] = v[4 + i] ^ (xor_key ? xor_key[i] : 0);
    return Endpoint(boost::asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

// Cookie followed by the transaction id: the XOR key of the address forms.
std::array<uint8_t, 16> xor_key(const TransactionId& tid) {
  std::array<uint8_t, 16> key{};
  store_u32_be(key.data(), kMagicCookie);
  std::copy(tid.begin(), tid.end(), key.begin() + 4);
  return key;
}

}  // namespace

bool looks_like_stun(std::span<const uint8_t> d) {
  return d.size() >= 8 && d[0] < 64 && load_u32_be(&d[4]) == kMagicCookie;
}

TransactionId transaction_id_from_u32(uint32_t value) {
  TransactionId tid{};
  std::copy(kTidMarker.begin(), kTidMarker.end(), tid.begin());
  store_u32_le(&tid[8], value);
  return tid;
}

uint32_t transaction_id_value(const TransactionId& tid) {
  return load_u32_le(&tid[8]);
}

Result<Message> decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) {
    return decode_error("message too short: " + std::to_string(bytes.size()));
  }
  if (bytes[0] & 0xC0) return decode_error("first two bits not zero");
  if (load_u32_be(&bytes[4]) != kMagicCookie) return decode_error("wrong magic cookie");
  uint16_t length = load_u16_be(&bytes[2]);
  if (length % 4 != 0 || length != bytes.size() - kHeaderSize) {
    return decode_error("message length mismatch: " + std::to_string(length));
  }
  Message msg;
  msg.msg_type = load_u16_be(&bytes[0]);
  std::copy_n(&bytes[8], 12, msg.tid.begin());
  size_t pos = kHeaderSize;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) return broken_error("truncated attribute header");
    uint16_t type = load_u16_be(&bytes[pos]);
    size_t len = load_u16_be(&bytes[pos + 2]);
    size_t padded = (len + 3) & ~size_t{3};
    if (bytes.size() - pos - 4 < padded) return broken_error("attribute runs past the end");
    msg.attributes.push_back({type, bytes.subspan(pos + 4, len)});
    pos += 4 + padded;
  }
  return msg;
}

std::optional<ChangeRequest> change_request(const Message& msg) {
  for (const auto& a : msg.attributes) {
    if (a.type != kAttrChangeRequest) continue;
    if (a.value.size() != 4) return std::nullopt;
    uint32_t v = load_u32_be(a.value.data());
    return ChangeRequest{(v & 0x04) != 0, (v & 0x02) != 0};
  }
  return std::nullopt;
}

std::optional<Endpoint> mapped_address(const Message& msg) {
  auto key = xor_key(msg.tid);
  for (const auto& a : msg.attributes) {
    if (a.type == kAttrMappedAddress) return read_address(a.value, nullptr);
    if (a.type == kAttrXorMappedAddress) return read_address(a.value, key.data());
  }
  return std::nullopt;
}

std::vector<uint8_t> encode_xor_address(const Endpoint& addr, const TransactionId& tid) {
  auto key = xor_key(tid);
  std::vector<uint8_t> v;
  v.push_back(0);
  auto ip = addr.address();
  v.push_back(ip.is_v4() ? 0x01 : 0x02);
  put16(v, addr.port() ^ static_cast<uint16_t>(kMagicCookie >> 16));
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    for (size_t i = 0; i < 4; ++i) v.push_back(b[i] ^ key[i]);
  } else {
    auto b = ip.to_v6().to_bytes();
    for (size_t i = 0; i < 16; ++i) v.push_back(b[i] ^ key[i]);
  }
  return v;
}

std::vector<uint8_t> encode_binding_success(const TransactionId& tid, const Endpoint& mapped) {
  auto value = encode_xor_address(mapped, tid);
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + 4 + value.size());
  put16(out, kBindingSuccess);
  put16(out, static_cast<uint16_t>(4 + value.size()));
  put32(out, kMagicCookie);
  out.insert(out.end(), tid.begin(), tid.end());
  put16(out, kAttrXorMappedAddress);
  put16(out, static_cast<uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());  // 8 or 20 bytes: no padding
  return out;
}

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
