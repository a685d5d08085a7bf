#include "tunnel/stun_codec.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "base/byte_order.h"
#include "base/utf8.h"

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

namespace {

// Wire form of a socket address, plain or XOR under `tid`.
std::vector<uint8_t> encode_address(const Endpoint& addr, const TransactionId& tid, bool xored) {
  if (xored) return encode_xor_address(addr, tid);
  std::vector<uint8_t> v;
  auto ip = addr.address();
  v.push_back(0);
  v.push_back(ip.is_v4() ? 0x01 : 0x02);
  put16(v, addr.port());
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    v.insert(v.end(), b.begin(), b.end());
  } else {
    auto b = ip.to_v6().to_bytes();
    v.insert(v.end(), b.begin(), b.end());
  }
  return v;
}

template <class A>
std::optional<StunAttribute> read_typed(const Attribute& raw, const std::array<uint8_t, 16>& key) {
  if constexpr (std::is_same_v<A, Software>) {
    std::string text(raw.value.begin(), raw.value.end());
    if (!valid_utf8(text) || decode_utf8_lossy(text).size() >= 128) return std::nullopt;
    return Software{std::move(text)};
  } else if constexpr (std::is_same_v<A, ChangeRequestAttr>) {
    if (raw.value.size() != 4) return std::nullopt;
    uint32_t v = load_u32_be(raw.value.data());
    return ChangeRequestAttr{{(v & 0x04) != 0, (v & 0x02) != 0}};
  } else {
    auto ep = read_address(raw.value, A::kType == kAttrXorMappedAddress || A::kType == kAttrXorMappedAddress2
                                          ? key.data()
                                          : nullptr);
    if (!ep) return std::nullopt;
    return A{*ep};
  }
}

// Decodes a known attribute; absent for a type outside the set, an error
// text for a known type whose value is malformed.
template <size_t I = 0>
Result<std::optional<StunAttribute>> read_known(const Attribute& raw, const std::array<uint8_t, 16>& key) {
  if constexpr (I == std::variant_size_v<StunAttribute>) {
    return std::optional<StunAttribute>{};
  } else {
    using A = std::variant_alternative_t<I, StunAttribute>;
    if (raw.type != A::kType) return read_known<I + 1>(raw, key);
    auto typed = read_typed<A>(raw, key);
    if (!typed) return make_error("malformed attribute 0x" + fmt::format("{:04x}", raw.type));
    return typed;
  }
}

}  // namespace

Decoded decode_message(std::span<const uint8_t> bytes) {
  Decoded out;
  auto raw = decode(bytes);
  if (!raw) {
    out.status = raw.error().text().starts_with("stun decode broken") ? DecodeStatus::Broken : DecodeStatus::NotStun;
    out.error = std::move(raw.error());
    return out;
  }
  out.msg.msg_type = raw->msg_type;
  out.msg.tid = raw->tid;
  auto key = xor_key(raw->tid);
  out.msg.attributes.reserve(raw->attributes.size());
  for (const auto& a : raw->attributes) {
    auto known = read_known(a, key);
    if (!known) {
      out.status = DecodeStatus::Broken;
      out.error = std::move(known.error()).context("stun decode broken message error");
      return out;
    }
    if (*known) {
      out.msg.attributes.emplace_back(std::move(**known));
    } else {
      out.msg.attributes.emplace_back(UnknownAttribute{a.type, {a.value.begin(), a.value.end()}});
    }
  }
  out.status = DecodeStatus::Ok;
  return out;
}

Result<std::vector<uint8_t>> encode_message(uint16_t msg_type, const TransactionId& tid,
                                            std::span<const StunAttribute> attributes) {
  if (msg_type & 0xC000) return make_error("stun message type out of range");
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + 32 * attributes.size());
  put16(out, msg_type);
  put16(out, 0);
  put32(out, kMagicCookie);
  out.insert(out.end(), tid.begin(), tid.end());
  for (const auto& attr : attributes) {
    std::vector<uint8_t> value;
    uint16_t type = 0;
    bool ok = std::visit(
        [&]<class A>(const A& a) {
          type = A::kType;
          if constexpr (std::is_same_v<A, Software>) {
            if (!valid_utf8(a.text) || decode_utf8_lossy(a.text).size() >= 128) return false;
            value.assign(a.text.begin(), a.text.end());
          } else if constexpr (std::is_same_v<A, ChangeRequestAttr>) {
            put32(value, (a.flags.change_ip ? 0x04u : 0u) | (a.flags.change_port ? 0x02u : 0u));
          } else {
            value = encode_address(a.addr, tid, A::kType == kAttrXorMappedAddress || A::kType == kAttrXorMappedAddress2);
          }
          return true;
        },
        attr);
    if (!ok) return make_error(fmt::format("cannot encode stun attribute 0x{:04x}", type));
    put16(out, type);
    put16(out, static_cast<uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    out.resize((out.size() + 3) & ~size_t{3}, 0);
  }
  if (out.size() - kHeaderSize > 0xFFFC) return make_error("stun message too long to encode");
  store_u16_be(&out[2], static_cast<uint16_t>(out.size() - kHeaderSize));
  return out;
}

std::vector<uint8_t> encode_binding_request(const TransactionId& tid, std::optional<ChangeRequest> change) {
  std::vector<StunAttribute> attrs;
  if (change) attrs.emplace_back(ChangeRequestAttr{*change});
  // Cannot fail: a CHANGE-REQUEST always has a wire form.
  return *encode_message(kBindingRequest, tid, attrs);
}

namespace {

template <class... Wanted>
std::optional<Endpoint> first_address(const StunMessage& msg) {
  for (const auto& entry : msg.attributes) {
    const auto* attr = std::get_if<StunAttribute>(&entry);
    if (!attr) continue;
    std::optional<Endpoint> found;
    ((std::holds_alternative<Wanted>(*attr) ? (void)(found = std::get<Wanted>(*attr).addr) : (void)0), ...);
    if (found) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Endpoint> extract_mapped_addr(const StunMessage& msg) {
  return first_address<MappedAddress, XorMappedAddress>(msg);
}

std::optional<Endpoint> extract_changed_addr(const StunMessage& msg) {
  return first_address<OtherAddress, ChangedAddress>(msg);
}

bool is_binding_success_for(const StunMessage& msg, uint32_t value) {
  return msg.msg_type == kBindingSuccess && transaction_id_value(msg.tid) == value;
}

Result<size_t> stream_body_length(std::span<const uint8_t, kHeaderSize> header) {
  if (header[0] > 0x3F) return make_error("invalid stun message type");
  size_t length = load_u16_be(&header[2]);
  if (length % 4 != 0) return make_error("invalid stun message length");
  if (length > kMaxStreamBody) return make_error("stun message too large");
  return length;
}

}  // namespace tessarin::tunnel::stun
