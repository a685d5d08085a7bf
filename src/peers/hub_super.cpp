// Whole super-packets (DataGso): a TCP super-packet from the adapter crosses
// the mesh as one packet where every connection on its way carries such
// frames, and the far adapter re-segments it. Where a relay's next hop
// cannot take it, the relay opens it, cuts it into packets and seals each.
#include "base/log.h"
#include "peers/packet_hub.h"
#include "platform/tun_offload.h"

TESSARIN_LOGGER("tessarin::peers::peer_manager")

namespace tessarin::peers {
namespace asio = boost::asio;
using tunnel::PacketType;
using tunnel::ZCPacket;

bool PacketHub::carries_whole(const asio::ip::address& ip) const {
  const auto id = view_->owner(ip);
  if (!id || *id == p_.my_peer_id) return false;
  // Relayed: a relay may have to cut it, which needs the network's key.
  if (secure_mode() && !view_->is_neighbour(*id)) return false;
  const auto policy = view_->latency_first() ? NextHopPolicy::LeastCost : NextHopPolicy::LeastHop;
  const auto v = router_.toward(*view_, *id, policy, p_.my_peer_id);
  return v.is(Verdict::Kind::Send) && v.path == Path::Neighbour && view_->carries_whole(v.via);
}

asio::awaitable<void> PacketHub::forward_cut(ZCPacket packet, uint32_t dst) {
  using platform::kVnetHdrSize;
  const auto orig = *packet.try_peer_manager_header();
  const uint32_t from = orig.from_peer_id();
  const uint8_t flags = orig.flags();
  const uint8_t hops = orig.forward_counter();
  if (secure_mode()) {
    drops_.add(HubDrop::WholeRefused);
    co_return;
  }
  if (orig.is_encrypted()) {
    if (auto r = p_.encryptor->decrypt(packet); !r) {
      drops_.add(HubDrop::DecryptFailed);
      co_return;
    }
  }
  if (auto r = decompress_packet(packet); !r) {
    drops_.add(HubDrop::DecompressFailed);
    co_return;
  }
  const auto payload = packet.payload();
  if (payload.size() < kVnetHdrSize) {
    drops_.add(HubDrop::WholeRefused);
    co_return;
  }
  const auto ip = payload.first(payload.size() - kVnetHdrSize);
  const auto hdr = platform::load_vnet_hdr_le(ip.data() + ip.size());
  if (!platform::valid_super_packet(hdr, ip)) {
    drops_.add(HubDrop::WholeRefused);
    co_return;
  }
  platform::TunSegments cut;
  if (auto r = platform::split_tun_packet(hdr, ip, cut); !r) {
    drops_.add(HubDrop::WholeRefused);
    co_return;
  }
  constexpr uint8_t kKept = tunnel::PeerFlags::kLatencyFirst | tunnel::PeerFlags::kExitNode |
                            tunnel::PeerFlags::kNoProxy | tunnel::PeerFlags::kNotToNic;
  for (const auto& [at, len] : cut.segments) {
    auto piece = ZCPacket::new_with_payload(std::span<const uint8_t>(cut.out).subspan(at, len));
    piece.fill_peer_manager_hdr(from, dst, PacketType::Data);
    {
      auto h = *piece.mut_peer_manager_header();
      h.set_flags(flags & kKept);
      h.set_forward_counter(hops);
    }
    if (auto r = seal(piece, Seal::Pack); !r) {
      drops_.add(HubDrop::CipherFailed);
      co_return;
    }
    const auto policy = flags & tunnel::PeerFlags::kLatencyFirst ? NextHopPolicy::LeastCost : NextHopPolicy::LeastHop;
    if (auto r = co_await carry(std::move(piece), router_.toward(*view_, dst, policy, from), false); !r) {
      logger().debug("forward of a cut super-packet failed to_peer_id={} e={}", dst, r.error());
      co_return;
    }
  }
}

}  // namespace tessarin::peers
