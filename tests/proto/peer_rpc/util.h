#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pb/peer_rpc.pb.h"

namespace tessarin::proto::peer_rpc_test {

using B = std::vector<std::uint8_t>;
namespace pr = pb::peer_rpc;
namespace cm = pb::common;

// "0a 05 08 84" -> bytes; spaces and commas are ignored.
inline B hx(std::string_view s) {
  B out;
  int hi = -1;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline B cat(B a, const B& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Encodes to exactly `bytes`, reports that length, and decodes back equal.
template <class M>
void expect_wire(const M& m, const B& bytes) {
  EXPECT_EQ(m.encode_to_vec(), bytes);
  EXPECT_EQ(m.encoded_len(), bytes.size());
  auto back = M::decode(bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
}

template <class M>
std::string decode_error(const B& bytes) {
  auto r = M::decode(bytes);
  return r ? std::string("ok") : r.error().text();
}

template <class M>
std::string read_error(std::string_view json) {
  auto r = M::from_structured(json);
  return r ? std::string("ok") : r.error().text();
}

// Structured form written and read back yields an equal message.
template <class M>
void expect_structured_round_trip(const M& m) {
  auto text = m.to_structured();
  auto back = M::from_structured(text);
  ASSERT_TRUE(back) << back.error().text() << " in " << text;
  EXPECT_EQ(*back, m) << text;
}

inline cm::SocketAddr v4_sock(std::uint32_t addr, std::uint32_t port) {
  cm::SocketAddr s;
  s.ip.emplace<cm::SocketAddr::kIpv4>(cm::Ipv4Addr{addr});
  s.port = port;
  return s;
}

constexpr std::uint32_t k1234 = 0x01020304;  // 1.2.3.4

}  // namespace tessarin::proto::peer_rpc_test
