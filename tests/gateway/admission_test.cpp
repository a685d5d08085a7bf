// The admission check that every proxy runs before it opens anything toward
// a destination on a peer's behalf.
#include <gtest/gtest.h>

#include "async/clock.h"
#include "gateway/admission.h"
#include "gateway/fake_host.h"

namespace tessarin::gateway {
namespace {

namespace ip = boost::asio::ip;

TEST(Admission, Table) {
  fake::FakeHost host(std::make_shared<async::FakeClock>());
  host.vip = ip::make_network_v4("10.144.0.1/24");
  host.host_addresses = {ip::make_address_v4("192.168.1.1").to_uint()};
  host.service_ports = {{11010, false}, {11010, true}, {11011, true}};
  OwnPortAllowList allow{.tcp = {8080}, .udp = {}};
  const auto lan = ip::make_network_v4("192.168.1.0/24");

  struct Case {
    const char* name;
    const char* dst;
    std::optional<uint16_t> port;
    Transport t;
    bool proxied, exit, own;
    std::optional<Refusal> want;
  };
  const std::optional<Refusal> ok;
  const Case cases[] = {
      {"host in proxied network", "192.168.1.7", 80, Transport::Tcp, true, false, false, ok},
      {"icmp to a proxied host", "192.168.1.7", {}, Transport::Icmp, true, false, false, ok},
      {"outside every network", "8.8.8.8", 53, Transport::Udp, false, false, false, Refusal::NotProxied},
      {"outside, exit route of an exit node", "8.8.8.8", 53, Transport::Udp, false, true, false, ok},
      {"loopback even with the exit route", "127.0.0.1", 22, Transport::Tcp, false, true, false,
       Refusal::ForbiddenAddress},
      {"unspecified", "0.0.0.0", 22, Transport::Tcp, false, true, false, Refusal::ForbiddenAddress},
      {"this network 0/8", "0.1.2.3", 22, Transport::Tcp, false, true, false, Refusal::ForbiddenAddress},
      {"multicast", "224.0.0.251", 5353, Transport::Udp, false, true, false, Refusal::ForbiddenAddress},
      {"limited broadcast", "255.255.255.255", 67, Transport::Udp, false, true, false, Refusal::ForbiddenAddress},
      {"link-local", "169.254.1.1", 80, Transport::Tcp, false, true, false, Refusal::ForbiddenAddress},
      {"directed broadcast of the proxied network", "192.168.1.255", 137, Transport::Udp, true, false, false,
       Refusal::ForbiddenAddress},
      {"ping to the directed broadcast", "192.168.1.255", {}, Transport::Icmp, true, false, false,
       Refusal::ForbiddenAddress},
      {"node's LAN address, tunnel listener", "192.168.1.1", 11010, Transport::Tcp, true, false, false,
       Refusal::ServicePort},
      {"node's LAN address, UDP listener", "192.168.1.1", 11011, Transport::Udp, true, false, false,
       Refusal::ServicePort},
      {"node's LAN address, any other port", "192.168.1.1", 22, Transport::Tcp, true, false, false,
       Refusal::OwnAddress},
      {"node's LAN address, allow-listed port", "192.168.1.1", 8080, Transport::Tcp, true, false, false, ok},
      {"allow-list is per transport", "192.168.1.1", 8080, Transport::Udp, true, false, false,
       Refusal::OwnAddress},
      {"own virtual address without adapter", "10.144.0.1", 22, Transport::Tcp, false, false, true,
       Refusal::OwnAddress},
      {"own virtual address, allow-listed", "10.144.0.1", 8080, Transport::Tcp, false, false, true, ok},
      {"own virtual address, service port beats allow-list", "10.144.0.1", 11010, Transport::Tcp, false, false,
       true, Refusal::ServicePort},
      {"own address through the exit route", "10.144.0.1", 22, Transport::Tcp, false, true, false,
       Refusal::OwnAddress},
      {"ping to the node's LAN address", "192.168.1.1", {}, Transport::Icmp, true, false, false, ok},
  };
  for (const auto& c : cases) {
    AdmissionRequest req{.dst = ip::make_address_v4(c.dst),
                         .port = c.port,
                         .transport = c.t,
                         .proxied = c.proxied ? std::optional(lan) : std::nullopt,
                         .exit_route = c.exit,
                         .own_address = c.own};
    EXPECT_EQ(check_admission(req, host, allow), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tessarin::gateway
