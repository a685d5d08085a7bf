// Turning configured STUN server texts into socket addresses: "host",
// "host:port", "[v6]:port", a bare IPv6 literal, or "txt:" and a domain whose
// TXT record lists further texts separated by spaces.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "nat/nat_type.h"

namespace tessarin::nat {

inline constexpr uint16_t kDefaultStunPort = 3478;
// TXT indirections followed per queue; a domain is looked up once per queue,
// so a record that lists itself cannot keep a resolution going.
inline constexpr size_t kMaxTxtLookups = 16;

struct ServerHostPort {
  std::string host;
  uint16_t port = kDefaultStunPort;
  bool operator==(const ServerHostPort&) const = default;
};

// Host and port of a server text; a text without port gets 3478, also an
// IPv6 literal with or without brackets.
Result<ServerHostPort> parse_server_text(const std::string& text);

struct StunLookups {
  std::function<boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>>(std::string host)> host;
  std::function<boost::asio::awaitable<Result<std::string>>(std::string domain)> txt;
};

struct StunServerQueue {
  std::deque<std::string> servers;
  std::deque<Endpoint> resolved_addrs;
  uint32_t max_addrs_per_host = 1;
  bool want_ipv6 = false;
  std::set<std::string> txt_domains;  // looked up already
};

// At most `max` of `addrs`, by reservoir sampling, in sample order.
std::vector<Endpoint> sample_addrs(const std::vector<Endpoint>& addrs, uint32_t max, std::mt19937_64& rng);

// The next server address, or nothing once the queue is exhausted. What does
// not resolve is logged and skipped.
boost::asio::awaitable<std::optional<Endpoint>> resolve_stun_server(StunServerQueue& q, const StunLookups& lookups,
                                                                    std::mt19937_64& rng);

// Every address of `servers`, in order.
boost::asio::awaitable<std::vector<Endpoint>> resolve_all(std::vector<std::string> servers, uint32_t per_host,
                                                          bool want_ipv6, size_t limit, const StunLookups& lookups,
                                                          std::mt19937_64& rng);

}  // namespace tessarin::nat
