// Local address discovery: the unicast addresses of the computer's
// interfaces, the source addresses the OS picks for outgoing traffic, and
// the public addresses the STUN collector observed, kept as one snapshot
// that a background task refreshes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "async/task_set.h"
#include "async/clock.h"

namespace tessarin::node {

// The content of the peer RPC message GetIpListResponse, so that a copy can
// be turned into the reply to a peer unchanged.
struct IpList {
  std::optional<boost::asio::ip::address_v4> public_ipv4;
  std::vector<boost::asio::ip::address_v4> interface_ipv4s;
  std::optional<boost::asio::ip::address_v6> public_ipv6;
  std::vector<boost::asio::ip::address_v6> interface_ipv6s;
  std::vector<std::string> listeners;  // URL texts; always empty here
  bool operator==(const IpList&) const = default;
};

using MacAddr = std::array<uint8_t, 6>;

struct InterfaceAddr {
  boost::asio::ip::address ip;
  uint8_t prefix_len = 0;
  bool operator==(const InterfaceAddr&) const = default;
};

struct LocalInterface {
  std::string name;
  std::string description;
  uint32_t index = 0;
  std::optional<MacAddr> mac;
  std::vector<InterfaceAddr> ips;
};

// What the OS interface listing gives, before it is checked.
struct AdapterAddr {
  boost::asio::ip::address ip;
  std::optional<boost::asio::ip::address> netmask;
};
struct Adapter {
  std::string name;
  uint32_t index = 0;
  std::optional<std::string> mac;  // "aa:bb:cc:dd:ee:ff"; absent when the link has none
  std::vector<AdapterAddr> addrs;
};

// Wakes its holder when the interfaces or their addresses may have changed.
class AddrChangeWatch {
 public:
  virtual ~AddrChangeWatch() = default;
  // Completes on the next change (true), or with false once the watch failed
  // for good.
  virtual boost::asio::awaitable<bool> changed() = 0;
};

// The OS facilities discovery needs. Implementations are thread-safe.
class LocalAddrSource {
 public:
  virtual ~LocalAddrSource() = default;
  // A watch on the named network namespace's interfaces; none where the
  // source cannot tell (discovery then only polls).
  virtual std::unique_ptr<AddrChangeWatch> watch_changes(boost::asio::any_io_executor ex,
                                                         const std::optional<std::string>& net_ns) {
    (void)ex;
    (void)net_ns;
    return nullptr;
  }
  // All adapters, listed inside the named network namespace when one is given.
  virtual Result<std::vector<Adapter>> list_adapters(const std::optional<std::string>& net_ns) = 0;
  // The source address the OS would use towards `target`; no packet is sent.
  virtual std::optional<boost::asio::ip::address> outgoing_addr(const boost::asio::ip::udp::endpoint& target) = 0;
  // The same, routed inside the named network namespace when one is given.
  // Sources that know no namespaces answer as above.
  virtual std::optional<boost::asio::ip::address> outgoing_addr_in(const boost::asio::ip::udp::endpoint& target,
                                                                   const std::optional<std::string>& net_ns) {
    (void)net_ns;
    return outgoing_addr(target);
  }
};

// The running system's interfaces and routing.
std::shared_ptr<LocalAddrSource> system_local_addr_source();

// The public addresses (texts) the node's STUN collector has observed.
class PublicIpSource {
 public:
  virtual ~PublicIpSource() = default;
  virtual std::vector<std::string> get_public_ips() = 0;
};

// "aa:bb:cc:dd:ee:ff": six hexadecimal parts of at most 255 each.
Result<MacAddr> parse_mac(std::string_view text);
// The prefix length of a netmask that is a run of leading one bits.
Result<uint8_t> netmask_prefix_len(const boost::asio::ip::address& netmask);

// The interface list; with `filter`, only interfaces with a usable address
// and a non-zero hardware address. Never fails: a failed listing is empty.
std::vector<LocalInterface> collect_interfaces(LocalAddrSource& source, const std::optional<std::string>& net_ns,
                                               bool filter);
// Interface addresses plus the probed outgoing addresses; no public
// addresses, no listeners.
IpList do_collect_local_ip_addrs(LocalAddrSource& source, const std::optional<std::string>& net_ns);

// One per node context. collect_ip_addrs is called on the node's runtime;
// the first call collects and starts the refresh task there. Destroying the
// collector (or stop()) ends the task.
class IpCollector {
 public:
  static constexpr std::chrono::seconds kRecollectAfter{60};
  static constexpr std::chrono::seconds kSleepWithPublicIp{60};
  static constexpr std::chrono::seconds kSleepWithoutPublicIp{3};

  IpCollector(std::optional<std::string> net_ns, std::shared_ptr<PublicIpSource> stun,
              std::shared_ptr<LocalAddrSource> source = system_local_addr_source(),
              std::shared_ptr<async::Clock> clock = async::system_clock());
  ~IpCollector() { stop(); }
  IpCollector(const IpCollector&) = delete;
  IpCollector& operator=(const IpCollector&) = delete;

  // A copy of the snapshot. Never fails.
  boost::asio::awaitable<IpList> collect_ip_addrs();
  void stop();
  // Rises each time the snapshot's content changes (0 before the first
  // collection), so that others can tell when to announce or dial again.
  uint64_t generation() const { return cached_->generation.load(std::memory_order_acquire); }

 private:
  struct Shared {
    std::mutex mu;
    IpList list;
    std::atomic<uint64_t> generation{0};
    // Under mu.
    void replace_locked(IpList fresh) {
      if (fresh == list) return;
      list = std::move(fresh);
      generation.fetch_add(1, std::memory_order_release);
    }
  };
  static boost::asio::awaitable<void> refresh(std::optional<std::string> net_ns, std::shared_ptr<Shared> cached,
                                              std::shared_ptr<PublicIpSource> stun,
                                              std::shared_ptr<LocalAddrSource> source,
                                              std::shared_ptr<async::Clock> clock,
                                              std::shared_ptr<AddrChangeWatch> watch);

  const std::optional<std::string> net_ns_;
  const std::shared_ptr<PublicIpSource> stun_;
  const std::shared_ptr<LocalAddrSource> source_;
  const std::shared_ptr<async::Clock> clock_;
  std::shared_ptr<Shared> cached_ = std::make_shared<Shared>();
  std::mutex tasks_mu_;  // held across the first collection
  bool started_ = false;
  std::unique_ptr<async::TaskSet> tasks_;
};

}  // namespace tessarin::node
