// Loading of the JSON known-answer files shared by the crypto tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessarin::test {

inline nlohmann::json load_vectors(const std::string& relative) {
  std::ifstream in(std::string(TESSARIN_TESTDATA_DIR) + "/" + relative);
  if (!in) throw std::runtime_error("cannot open vectors " + relative);
  return nlohmann::json::parse(in);
}

inline std::vector<uint8_t> unhex(const std::string& hex) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hex");
  };
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]);
  return out;
}

inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
template <class C>
std::string hex(const C& c) {
  return hex(c.data(), c.size());
}

}  // namespace tessarin::test
