// Captured packets are the host's outbound traffic, but anything on the host
// can send them: the check must never read outside the capture, and whatever
// it passes must rewrite into a packet whose checksums verify.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/checksum.h"
#include "nic/broadcast_packet.h"

using namespace tessarin::nic;
namespace ip = boost::asio::ip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const std::vector<PhysicalInterface> phys = {
      {"eth0", ip::make_address_v4("192.168.1.10"), ip::make_address_v4("192.168.1.255")},
      {"eth1", ip::make_address_v4("10.9.0.2"), ip::make_address_v4("10.9.255.255")}};
  for (unsigned plen : {0u, 16u, 32u}) {
    const ip::network_v4 virt(ip::make_address_v4("10.0.5.20"), static_cast<unsigned short>(plen));
    (void)describe_udp_packet(in);
    auto rw = check_broadcast_packet(in, phys, virt);
    if (!rw) continue;
    if (rw->length > size || rw->length < 28) std::abort();
    std::vector<uint8_t> out(data, data + rw->length);
    rewrite_broadcast_packet(out, virt.address(), rw->dst);
    const size_t ihl = (out[0] & 0x0F) * 4u;
    if (tessarin::ones_sum(std::span<const uint8_t>(out.data(), ihl)) != 0xFFFF) std::abort();
    const uint16_t pseudo = tessarin::ones_sum(std::span<const uint8_t>(out.data() + 12, 8), 17u + (rw->length - ihl));
    if (tessarin::ones_sum(std::span<const uint8_t>(out.data() + ihl, rw->length - ihl), pseudo) != 0xFFFF) {
      std::abort();
    }
  }
  return 0;
}
