// secure_decrypt on hostile received packets with a live session: no crash,
// and no sealed packet is ever opened, since only the session's own seal
// could make one that verifies.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "peers/secure_codec.h"

using namespace tessarin;

namespace {

// Time stands still; nothing here sleeps.
class StillClock final : public async::Clock {
 public:
  async::TimePoint now() const override { return async::TimePoint{} + std::chrono::hours(1); }
  boost::asio::awaitable<void> sleep_until(async::TimePoint) override { std::abort(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static peers::SecureDatagramSession& session = *[] {
    auto* s = new peers::SecureDatagramSession(std::make_shared<StillClock>());
    crypto::Key32 root;
    root.fill(0x42);
    s->install(1, crypto::SecretKey32(root), 0);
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
