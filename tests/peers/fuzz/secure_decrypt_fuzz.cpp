// secure_decrypt on hostile received packets with a live session: no crash,
// and no sealed packet is ever opened, since only the session's own seal
// could make one that verifies.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz_session.h"
#include "peers/session/secure_codec.h"

using namespace tessarin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static peers::SecureDatagramSession& session = *[] {
    auto* s = new peers::SecureDatagramSession(std::make_shared<fuzz::StillClock>());
    s->install(1, fuzz::fuzz_root_key(), 0);
    return s;
  }();
  // A received packet: peer header first, as a tunnel hands it on.
  auto pkt = tunnel::ZCPacket::new_from_buf(tunnel::BytesMut::copy_from({data, size}),
                                            tunnel::ZCPacketType::DummyTunnel);
  const auto hdr = pkt.try_peer_manager_header();
  const bool sealed = hdr && hdr->is_encrypted();
  auto r = peers::secure_decrypt(session, 1, 2, pkt);
  if (r && sealed) std::abort();
  return 0;
}
