// Each refusal of an incoming packet by the peer layer: the text its error
// carries and the counter it lands in.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "peers/core/drop_reason.h"
#include "peers/core/packet_cipher.h"
#include "peers/session/secure_codec.h"
#include "peers/conn/session_store.h"

namespace tessarin::peers {
namespace {

using tunnel::PacketType;
using tunnel::ZCPacket;

constexpr uint32_t kFrom = 1, kTo = 2;
const std::vector<uint8_t> kKey128(16, 0x42), kKey256(32, 0x24);

ZCPacket make_packet(size_t n = 64) {
  auto p = ZCPacket::new_with_payload(std::vector<uint8_t>(n, 0x5a));
  p.fill_peer_manager_hdr(kFrom, kTo, PacketType::Data);
  return p;
}

TEST(DropReason, EveryReasonHasItsText) {
  const std::pair<DropReason, std::string_view> cases[] = {
      {DropReason::MissingHeader, "packet without peer manager header"},
      {DropReason::PacketTooShort, "packet too short"},
      {DropReason::NoKeyForEpoch, "no key for epoch"},
      {DropReason::Replayed, "replayed packet"},
      {DropReason::DecryptionFailed, "decryption failed"},
      {DropReason::PunchNoTarget, "connector_addr is required"},
      {DropReason::PunchTargetRefused, "is not a unicast, non-loopback address"},
      {DropReason::PunchPortNotListener, "is not a running udp listener"},
      {DropReason::Unsealed, "unsealed packet on a secured connection"},
      {DropReason::PunchTargetNotPublic, "is not a public address"},
      {DropReason::PunchRateLimited, "hole punch requests over the rate limit"},
      {DropReason::SpoofedSender, "sender id is not the connection's peer"},
      {DropReason::CarrierRefused, "foreign network packet from a peer not hosting its network"},
      {DropReason::OffPathSender, "relayed sender has no path through the connection's peer"},
  };
  static_assert(std::size(cases) == kDropReasonCount);
  for (const auto& [reason, text] : cases) EXPECT_EQ(to_string(reason), text);
}

// A sending and a receiving session that share a key.
struct Sessions {
  std::shared_ptr<PeerSessionStore> a = std::make_shared<PeerSessionStore>();
  std::shared_ptr<PeerSessionStore> b = std::make_shared<PeerSessionStore>();
  std::shared_ptr<PeerSession> tx, rx;
  PeerSession fresh{async::system_clock()};  // nothing installed
  Sessions() {
    auto r = upsert_responder_session(*b, {kFrom, "n"}, std::nullopt, "aes-gcm", "aes-gcm", {});
    tx = a->get_or_create({kTo, "n"});
    (void)tx->commit({}, PeerSession::Install{r->generation, *r->root_key, r->initial_epoch}, {});
    rx = r->session;
  }
  ZCPacket sealed() {
    auto p = make_packet();
    EXPECT_TRUE(secure_encrypt(tx->dg(), kFrom, kTo, p));
    return p;
  }
};

TEST(DropReason, SessionRefusalsAreCountedByReason) {
  struct Case {
    std::string name;
    // The refused open, and the counters of the session that refused it.
    std::function<std::pair<Result<void>, const DropCounters*>(Sessions&)> run;
    DropReason want;
  } cases[] = {
      {"no peer header",
       [](Sessions& s) {
         auto p = ZCPacket::new_nic_packet();
         return std::pair(secure_decrypt(s.rx->dg(), kFrom, kTo, p), &s.rx->dg().drops());
       },
       DropReason::MissingHeader},
      {"no room for the tail",
       [](Sessions& s) {
         auto p = make_packet(10);
         p.mut_peer_manager_header()->set_encrypted(true);
         return std::pair(secure_decrypt(s.rx->dg(), kFrom, kTo, p), &s.rx->dg().drops());
       },
       DropReason::PacketTooShort},
      {"nothing installed",
       [](Sessions& s) {
         auto p = s.sealed();
         return std::pair(secure_decrypt(s.fresh.dg(), kFrom, kTo, p), &s.fresh.dg().drops());
       },
       DropReason::NoKeyForEpoch},
      {"seen before",
       [](Sessions& s) {
         auto p = s.sealed();
         auto copy = p.clone();
         EXPECT_TRUE(secure_decrypt(s.rx->dg(), kFrom, kTo, p));
         return std::pair(secure_decrypt(s.rx->dg(), kFrom, kTo, copy), &s.rx->dg().drops());
       },
       DropReason::Replayed},
      {"tampered",
       [](Sessions& s) {
         auto p = s.sealed();
         p.mut_payload()[0] ^= 1;
         return std::pair(secure_decrypt(s.rx->dg(), kFrom, kTo, p), &s.rx->dg().drops());
       },
       DropReason::DecryptionFailed},
  };
  for (const auto& c : cases) {
    Sessions s;
    auto [r, counters] = c.run(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), to_string(c.want)) << c.name;
    EXPECT_EQ(counters->get(c.want), 1u) << c.name;
    EXPECT_EQ(counters->total(), 1u) << c.name;
  }
}

TEST(DropReason, CipherRefusalsAreCountedByReason) {
  struct Case {
    std::string name;
    std::shared_ptr<PacketCipher> cipher;
    std::function<ZCPacket()> packet;
    DropReason want;
  } cases[] = {
      {"aes-gcm, no peer header", create_encryptor("aes-gcm", kKey128, kKey256),
       [] { return ZCPacket::new_nic_packet(); }, DropReason::MissingHeader},
      {"aes-gcm, no room for the tail", create_encryptor("aes-gcm", kKey128, kKey256),
       [] {
         auto p = make_packet(10);
         p.mut_peer_manager_header()->set_encrypted(true);
         return p;
       },
       DropReason::PacketTooShort},
      {"aes-256-gcm, tampered", create_encryptor("aes-256-gcm", kKey128, kKey256),
       [] {
         auto p = make_packet();
         EXPECT_TRUE(create_encryptor("aes-256-gcm", kKey128, kKey256)->encrypt(p));
         p.mut_payload()[3] ^= 1;
         return p;
       },
       DropReason::DecryptionFailed},
      {"encryption off, sealed packet", create_null_cipher(),
       [] {
         auto p = make_packet();
         p.mut_peer_manager_header()->set_encrypted(true);
         return p;
       },
       DropReason::DecryptionFailed},
  };
  for (const auto& c : cases) {
    auto p = c.packet();
    auto r = c.cipher->decrypt(p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), to_string(c.want)) << c.name;
    EXPECT_EQ(c.cipher->drops().get(c.want), 1u) << c.name;
    EXPECT_EQ(c.cipher->drops().total(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace tessarin::peers
