// Each refusal of the Noise engine: the reason it records and the text its
// error carries.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crypto/noise.h"

namespace tessarin::crypto {
namespace {

struct Pair {
  NoiseHandshake init;
  NoiseHandshake resp;
};

Pair make_pair(NoisePattern p) {
  Key32 rpub{};
  auto rs = x25519_generate(rpub);
  Key32 ipub{};
  auto is = x25519_generate(ipub);
  return {*NoiseHandshake::initiator(p, {}, is, rpub), *NoiseHandshake::responder(p, {}, rs)};
}

NoiseHandshake xx_responder() { return *NoiseHandshake::responder(NoisePattern::XX, {}, SecretKey32::random()); }

TEST(NoiseError, EveryReasonHasItsText) {
  const std::pair<NoiseError, std::string_view> cases[] = {
      {NoiseError::MissingResponderStatic, "noise IK initiator needs the responder static key"},
      {NoiseError::NotOurTurnToWrite, "noise: not our turn to write"},
      {NoiseError::NotOurTurnToRead, "noise: not our turn to read"},
      {NoiseError::AlreadyFailed, "noise: handshake already failed"},
      {NoiseError::MessageTooShort, "noise: message too short"},
      {NoiseError::MessageTooLong, "noise: message too long"},
      {NoiseError::DecryptionFailed, "noise: decryption failed"},
      {NoiseError::MissingRemoteKey, "noise: missing remote key"},
      {NoiseError::ZeroSharedSecret, "x25519 produced an all-zero shared secret"},
  };
  static_assert(std::size(cases) == kNoiseErrorCount);
  for (const auto& [error, text] : cases) EXPECT_EQ(to_string(error), text);
}

struct Refusal {
  Result<void> result;
  std::optional<NoiseError> recorded;
};

// Runs `step` on `h` and keeps what the handshake recorded.
template <class Step>
Refusal run(NoiseHandshake h, Step step) {
  auto r = step(h);
  return {r ? Result<void>{} : std::unexpected(r.error()), h.last_error()};
}

TEST(NoiseError, RefusedStepsRecordTheirReason) {
  const auto xx_init = [] { return make_pair(NoisePattern::XX).init; };
  struct Case {
    std::string name;
    std::function<Refusal()> run;
    NoiseError want;
  } cases[] = {
      {"write out of turn", [] { return run(xx_responder(), [](auto& h) { return h.write_message({}); }); },
       NoiseError::NotOurTurnToWrite},
      {"read out of turn",
       [&] { return run(xx_init(), [](auto& h) { return h.read_message(std::vector<uint8_t>(48)); }); },
       NoiseError::NotOurTurnToRead},
      {"ephemeral cut short",
       [] { return run(xx_responder(), [](auto& h) { return h.read_message(std::vector<uint8_t>(31)); }); },
       NoiseError::MessageTooShort},
      {"message over the limit",
       [] {
         return run(xx_responder(),
                    [](auto& h) { return h.read_message(std::vector<uint8_t>(kNoiseMaxMessageLen + 1)); });
       },
       NoiseError::MessageTooLong},
      {"payload over the limit",
       [&] {
         return run(xx_init(), [](auto& h) { return h.write_message(std::vector<uint8_t>(kNoiseMaxMessageLen)); });
       },
       NoiseError::MessageTooLong},
      {"low-order ephemeral",
       [] {
         return run(xx_responder(), [](auto& h) {
           EXPECT_TRUE(h.read_message(std::vector<uint8_t>(32, 0)));
           return h.write_message({});
         });
       },
       NoiseError::ZeroSharedSecret},
      {"tampered message",
       [] {
         auto [init, resp] = make_pair(NoisePattern::IK);
         auto m1 = init.write_message(std::vector<uint8_t>{1, 2, 3});
         EXPECT_TRUE(m1);
         (*m1)[40] ^= 1;
         return run(std::move(resp), [&](auto& h) { return h.read_message(*m1); });
       },
       NoiseError::DecryptionFailed},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.result) << c.name;
    EXPECT_EQ(r.result.error().text(), to_string(c.want)) << c.name;
    EXPECT_EQ(r.recorded, c.want) << c.name;
  }
}

TEST(NoiseError, AStepAfterAFailureIsRefusedAsSuch) {
  auto h = xx_responder();
  ASSERT_FALSE(h.read_message(std::vector<uint8_t>(5)));
  auto r = h.read_message(std::vector<uint8_t>(32));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "noise: handshake already failed");
  EXPECT_EQ(h.last_error(), NoiseError::AlreadyFailed);
}

TEST(NoiseError, IkInitiatorWithoutTheResponderKey) {
  auto r = NoiseHandshake::initiator(NoisePattern::IK, {}, SecretKey32::random());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), to_string(NoiseError::MissingResponderStatic));
}

}  // namespace
}  // namespace tessarin::crypto
