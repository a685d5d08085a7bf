// Coroutines that drive a KcpStream the way a copy loop does.
#pragma once

#include <random>
#include <vector>

#include "async/clock.h"
#include "kcp_endpoint/stream.h"

namespace tessarin::kcp_endpoint::test {

inline std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Everything the stream delivers until its end; `ended` once it did.
inline asio::awaitable<void> read_all(KcpStream& s, std::vector<uint8_t>& out, bool& ended) {
  std::vector<uint8_t> buf(8192);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  ended = true;
}

// Writes `data` in 8192-byte pieces; `failed` when a write is refused.
inline asio::awaitable<void> write_all(KcpStream& s, const std::vector<uint8_t>& data, bool& failed) {
  for (size_t at = 0; at < data.size(); at += 8192) {
    const size_t n = std::min<size_t>(8192, data.size() - at);
    auto r = co_await s.write(std::span(data).subspan(at, n));
    if (!r) {
      failed = true;
      co_return;
    }
  }
}

// Waits on `clock` until `cond` holds, looking every 10 ms.
template <class Cond>
asio::awaitable<void> wait_for(async::Clock& clock, Cond cond) {
  while (!cond()) co_await clock.sleep_for(std::chrono::milliseconds(10));
}

}  // namespace tessarin::kcp_endpoint::test
