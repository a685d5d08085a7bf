// The connection filter's receive side on hostile packets from the peer of
// a secured connection: no crash, and nothing unsealed of a sessioned type
// between the endpoints gets through.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz_session.h"
#include "peers/conn/conn_filter.h"
#include "peers/session/secure_codec.h"

using namespace tessarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = fuzz::fuzz_root_key();
  static std::shared_ptr<peers::PeerSession> session = [] {
    auto s = std::make_shared<peers::PeerSession>(std::make_shared<fuzz::StillClock>());
    s->dg().install(1, fuzz::fuzz_root_key(), 0);
    return s;
  }();
  static peers::ConnFilterState& state = *[] {
    auto* st = new peers::ConnFilterState(std::make_shared<std::atomic<uint32_t>>(2),
                                          std::make_shared<peers::Throughput>());
    st->set_session(session);
    st->set_peer_id(1);
    return st;
  }();
  if (!session->dg().usable()) session->dg().install(1, root, 0);
  // A received packet: peer header first, as a tunnel hands it on.
  auto pkt = tunnel::ZCPacket::new_from_buf(tunnel::BytesMut::copy_from({data, size}),
                                            tunnel::ZCPacketType::DummyTunnel);
  const auto hdr = pkt.try_peer_manager_header();
  const bool covered = hdr && peers::hop_seals(*hdr, 1, 2);
  // Only the session's own seal could make a packet that opens.
  if (peers::filter_incoming(state, pkt) && covered) std::abort();
  return 0;
}
