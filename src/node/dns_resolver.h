// The process-wide DNS resolver: built once on first use and shared by every
// node and task. Name servers are asked in groups, in order: an answer with
// records ends a lookup; a "no such name / no such record" answer ends it
// only when the group's negative answers are trusted; failures (time-out,
// refusal) move on to the next group.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"

namespace tessarin::node {

enum class DnsTransport { Udp, Tcp };

struct NameServer {
  boost::asio::ip::udp::endpoint addr;
  DnsTransport transport = DnsTransport::Udp;
  bool trust_negative = false;
  bool operator==(const NameServer&) const = default;
};

struct ResolverOptions {
  std::chrono::milliseconds timeout{5000};  // one query
  int attempts = 2;
  int ndots = 1;
  bool use_hosts_file = true;
};

struct ResolverConfig {
  std::vector<NameServer> name_servers;  // in the order they are asked
  ResolverOptions options;
};

// The two fixed public resolvers, "address:53".
inline constexpr const char* kFallbackDnsServer1 = "1.1.1.1:53";
inline constexpr const char* kFallbackDnsServer2 = "8.8.8.8:53";

// Name servers of a resolv.conf-style file, read by the resolver library.
Result<std::vector<boost::asio::ip::address>> read_system_name_servers(
    const std::string& resolv_conf = "/etc/resolv.conf");

// The system's servers first (each a UDP entry then a TCP entry on port 53,
// negative answers not trusted), then the two fixed public resolvers (UDP,
// negative answers trusted). A failed system read leaves only the fixed two.
ResolverConfig make_resolver_config(const Result<std::vector<boost::asio::ip::address>>& system_servers);

struct SrvRecord {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;
  bool operator==(const SrvRecord&) const = default;
};

// Thread-safe; lookups may be awaited from any executor. Queries run on the
// resolver's own thread. Destroying the resolver fails pending lookups.
class DnsResolver {
 public:
  explicit DnsResolver(ResolverConfig config);
  ~DnsResolver();
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  // A and AAAA records asked in parallel; addresses of both families.
  boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> lookup_ip(std::string host);
  boost::asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string name);
  boost::asio::awaitable<Result<std::vector<SrvRecord>>> lookup_srv(std::string name);

  const ResolverConfig& config() const { return config_; }

  struct Impl;

 private:
  ResolverConfig config_;
  std::shared_ptr<Impl> impl_;
};

// The process-wide resolver over make_resolver_config(read_system_name_servers()).
std::shared_ptr<DnsResolver> default_resolver();

// Host resolution asks the operating system first and this resolver only
// when that fails. Always true.
bool system_dns_first();

}  // namespace tessarin::node
