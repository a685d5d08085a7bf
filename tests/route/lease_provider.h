// A public IPv6 lease provider that grants leases from 2001:db8:1::/64, as
// an RPC service a test registers on the node that plays the provider.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "async/clock.h"
#include "async/wall_clock.h"
#include "proto/convert.h"
#include "route/peer_route.h"
#include "rpc/stub.h"

namespace tessarin::route::test {

// Named, not anonymous: the RPC templates instantiate coroutine frames over it.
namespace fake {

namespace asio = boost::asio;
namespace ppb = pb::peer_rpc;
using Lease = ppb::PublicIpv6AddrRpc;

// Grants 2001:db8:1::<n>/64 for 60 s, or refuses every call while `refuse`.
struct Provider {
  std::shared_ptr<async::Clock> clock;  // the leasing nodes' clock
  bool refuse = false;
  int acquired = 0, renewed = 0, released = 0;
  std::map<std::uint32_t, int> host;  // peer -> host part

  ppb::Ipv6PublicAddrLeaseReply grant(std::uint32_t peer) {
    ppb::Ipv6PublicAddrLeaseReply r;
    r.provider_peer_id = 2;
    if (refuse) {
      r.error_msg = "lease not found";
      return r;
    }
    auto [it, fresh] = host.emplace(peer, static_cast<int>(host.size()) + 1);
    r.reused = !fresh;
    auto bytes = boost::asio::ip::make_address_v6("2001:db8:1::").to_bytes();
    bytes[15] = static_cast<std::uint8_t>(it->second);
    r.leased_addr = proto::ipv6_inet_to_pb(boost::asio::ip::network_v6(boost::asio::ip::address_v6(bytes), 64));
    r.valid_until = pb::google::protobuf::Timestamp{.seconds = async::unix_seconds(*clock) + 60, .nanos = 0};
    return r;
  }
};

struct ProviderImpl {
  std::shared_ptr<Provider> p;
  asio::awaitable<rpc::RpcResult<ppb::Ipv6PublicAddrLeaseReply>> handle(Lease::AcquireLease, rpc::BaseController,
                                                                       ppb::AcquireIpv6PublicAddrLeaseRequest req) {
    ++p->acquired;
    co_return p->grant(req.peer_id);
  }
  asio::awaitable<rpc::RpcResult<ppb::Ipv6PublicAddrLeaseReply>> handle(Lease::RenewLease, rpc::BaseController,
                                                                       ppb::RenewIpv6PublicAddrLeaseRequest req) {
    ++p->renewed;
    co_return p->grant(req.peer_id);
  }
  asio::awaitable<rpc::RpcResult<ppb::Ipv6PublicAddrLeaseReply>> handle(Lease::GetLease, rpc::BaseController,
                                                                       ppb::GetIpv6PublicAddrLeaseRequest req) {
    co_return p->grant(req.peer_id);
  }
  asio::awaitable<rpc::RpcResult<pb::common::Void>> handle(Lease::ReleaseLease, rpc::BaseController,
                                                          ppb::ReleaseIpv6PublicAddrLeaseRequest req) {
    ++p->released;
    p->host.erase(req.peer_id);
    co_return pb::common::Void{};
  }
};

}  // namespace fake

}  // namespace tessarin::route::test
