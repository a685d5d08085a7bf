// Whole super-packets (DataGso): a TCP super-packet from the adapter crosses
// the mesh as one packet where every connection on its way carries such
// frames, and the far adapter re-segments it. Where a relay's next hop
// cannot take it, the relay opens it, cuts it into packets and seals each.
// A sender whose next hop is a UDP connection cuts it once here (send_cut):
// the pieces share one block and reach the connection's queue back to back,
// so its tunnel sends them as one run.
#include "base/log.h"
#include "peers/hub/packet_hub.h"
#include "peers/map/peer.h"
#include "platform/tun_offload.h"

TESSARIN_LOGGER("tessarin::peers::peer_manager")

namespace tessarin::peers {
namespace asio = boost::asio;
using tunnel::PacketType;
using tunnel::ZCPacket;

bool PacketHub::carries_whole(const asio::ip::address& ip) const {
  return router_.takes_super_packet(*view_, ip, pipelines_.nic_needs_cut_packets_to(ip));
}

namespace {

// The connection a packet to neighbour `peer` would leave on; null when
// there is none.
std::shared_ptr<PeerConn> preferred_conn_of(const PeerMap& map, uint32_t peer) {
  const auto p = map.get_peer_by_id(peer);
  return p ? p->preferred_conn() : nullptr;
}

}  // namespace

bool PacketHub::takes_cut_runs(uint32_t peer) const {
  const auto conn = preferred_conn_of(*p_.peer_map, peer);
  return conn && conn->takes_cut_runs();
}

namespace {

// The packets of a cut written straight into one block, each behind its
// head room with tail room for the cipher. Constant per thread, used only
// between two suspensions: cutting never waits.
class CutBlock final : public platform::SegmentOut {
 public:
  static constexpr size_t kRoom = tunnel::kNicHeadRoom + tunnel::kPacketTailRoom;

  void begin(size_t count, size_t bytes) override {
    block_ = tunnel::BytesMut::with_capacity(bytes + count * kRoom);
    sizes_.clear();
    sizes_.reserve(count);
    used_ = 0;
  }
  uint8_t* place(size_t len) override {
    uint8_t* p = block_.spare_capacity().data() + used_ + tunnel::kNicHeadRoom;
    used_ += len + kRoom;
    sizes_.push_back(len + kRoom);
    return p;
  }
  // The packets placed, as views of the block.
  void take(std::vector<ZCPacket>& out) {
    block_.commit(used_);
    out.reserve(sizes_.size());
    block_.split_to_each(sizes_, [&](tunnel::BytesMut piece) {
      piece.truncate(piece.size() - tunnel::kPacketTailRoom);
      out.push_back(ZCPacket::new_from_buf(std::move(piece), tunnel::ZCPacketType::NIC));
    });
    block_ = {};
  }

 private:
  tunnel::BytesMut block_;
  std::vector<size_t> sizes_;
  size_t used_ = 0;
};

CutBlock& cut_block() {
  thread_local CutBlock block;
  return block;
}

// The packets of super-packet `payload` (the IP packet, then its header in
// little-endian order), in one block: one allocation for the run. Empty
// when it does not parse.
std::vector<ZCPacket> cut_super_packet(std::span<const uint8_t> payload) {
  using platform::kVnetHdrSize;
  std::vector<ZCPacket> out;
  if (payload.size() < kVnetHdrSize) return out;
  const auto ip = payload.first(payload.size() - kVnetHdrSize);
  const auto hdr = platform::load_vnet_hdr_le(ip.data() + ip.size());
  if (!platform::valid_super_packet(hdr, ip)) return out;
  auto& block = cut_block();
  if (auto r = platform::split_tun_packet(hdr, ip, block); !r) return out;
  block.take(out);
  return out;
}

}  // namespace

asio::awaitable<CoreResult<void>> PacketHub::send_cut(ZCPacket packet, const Verdict& cut, uint8_t flags) {
  // The pieces go where the cut verdict points.
  Verdict v = cut;
  v.kind = Verdict::Kind::Send;
  const auto orig = *packet.try_peer_manager_header();
  const uint8_t all_flags = orig.flags() | flags;
  auto pieces = cut_super_packet(packet.payload());
  if (pieces.empty()) {
    drops_.add(HubDrop::WholeRefused);
    co_return CoreResult<void>{};
  }
  packet = ZCPacket{};  // its bytes are free once cut
  tx_.super_packets_cut.add(1);
  size_t before = 0, after = 0;
  for (auto& piece : pieces) {
    piece.fill_peer_manager_hdr(p_.my_peer_id, v.dst, PacketType::Data);
    (*piece.mut_peer_manager_header()).set_flags(all_flags);
    before += piece.size();
    if (auto r = seal(piece, v); !r) {
      drops_.add(HubDrop::CipherFailed);
      co_return r;
    }
    after += piece.size();
  }
  tx_.tx_before.add(before);
  tx_.tx_after.add(after);
  // To a neighbour the run goes to its connection's queue in one call,
  // and the statistics count it once.
  const bool to_neighbour = v.is(Verdict::Kind::Send) && v.path == Path::Neighbour && v.via != p_.my_peer_id;
  if (const auto conn = to_neighbour ? preferred_conn_of(*p_.peer_map, v.via) : nullptr) {
    auto r = conn->send_run(pieces);
    if (!r) co_return core_error(CoreError::tunnel(r.error().to_string()));
    const size_t sent = pieces.size() - r->packets;
    const size_t sent_bytes = after - r->bytes;
    for (size_t i = 0; i < r->packets; ++i) drops_.add(HubDrop::NextHopFull);
    tx_.self_tx_bytes.add(sent_bytes);
    tx_.self_tx_packets.add(sent);
    if (sent > 0 && p_.metrics) co_await p_.metrics->record_tx(v.dst, sent_bytes, uint8_t(PacketType::Data), sent);
    if (r->packets > 0) co_return core_error(next_hop_full());
    co_return CoreResult<void>{};
  }
  bool sent_all = true;
  for (auto& piece : pieces) {
    const size_t len = piece.size();
    if (auto r = co_await carry(std::move(piece), v, true); !r) {
      // A full queue drops this piece (counted); the next may find room.
      if (r.error() == next_hop_full()) {
        sent_all = false;
        continue;
      }
      co_return r;
    }
    tx_.self_tx_bytes.add(len);
    tx_.self_tx_packets.add(1);
  }
  if (!sent_all) co_return core_error(next_hop_full());
  co_return CoreResult<void>{};
}

asio::awaitable<void> PacketHub::forward_cut(ZCPacket packet, const Verdict& cut) {
  const auto orig = *packet.try_peer_manager_header();
  const uint32_t from = orig.from_peer_id();
  const uint8_t flags = orig.flags();
  const uint8_t hops = orig.forward_counter();
  const bool opened = co_await open(packet, cut);
  if (!opened) {
    drops_.add(HubDrop::DecryptFailed);
    co_return;
  }
  if (auto r = decompress_packet(packet); !r) {
    drops_.add(HubDrop::DecompressFailed);
    co_return;
  }
  auto pieces = cut_super_packet(packet.payload());
  if (pieces.empty()) {
    drops_.add(HubDrop::WholeRefused);
    co_return;
  }
  packet = ZCPacket{};
  // Each piece goes where the cut verdict points.
  Verdict v = cut;
  v.kind = Verdict::Kind::Send;
  constexpr uint8_t kKept = tunnel::PeerFlags::kLatencyFirst | tunnel::PeerFlags::kExitNode |
                            tunnel::PeerFlags::kNoProxy | tunnel::PeerFlags::kNotToNic;
  for (auto& piece : pieces) {
    piece.fill_peer_manager_hdr(from, v.dst, PacketType::Data);
    {
      auto h = *piece.mut_peer_manager_header();
      h.set_flags(flags & kKept);
      h.set_forward_counter(hops);
    }
    if (auto r = seal(piece, v); !r) {
      drops_.add(HubDrop::CipherFailed);
      co_return;
    }
    if (auto r = co_await carry(std::move(piece), v, false); !r) {
      if (r.error() == next_hop_full()) continue;  // counted; the next may find room
      logger().debug("forward of a cut super-packet failed to_peer_id={} e={}", v.dst, r.error());
      co_return;
    }
  }
}

}  // namespace tessarin::peers
