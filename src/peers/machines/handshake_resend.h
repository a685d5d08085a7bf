// Handshake messages over a tunnel that may lose them (UDP): the side that
// waits for an answer sends its last message again after 200, 400, 800 ms
// and so on while none comes, and the side that answered a message answers
// a repeat of it with the same bytes, up to kMaxHandshakeReanswers times.
// Without this a lost handshake datagram costs the dial its whole time-out.
// Pure: the connection's handshake and receive loop do the I/O.
//
// Thread-safety: none; the connection's stream lock guards it during the
// handshake, and the receive loop owns it afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/time_source.h"
#include "tunnel/packet/packet.h"

namespace tessarin::peers {

inline constexpr std::chrono::milliseconds kHandshakeFirstResend{200};
// Twice the resends a peer makes within its handshake wait, for a path that
// also duplicates: a repeat costs the answering side one send, so whoever
// can replay one message on the tunnel gets a few answers, not a flood.
inline constexpr size_t kMaxHandshakeReanswers = 8;

class HandshakeResend {
 public:
  // Off: a reliable tunnel; every call then does nothing.
  explicit HandshakeResend(bool on = false) : on_(on) {}

  // `sent` just went out. `answers`: the received message it answers (a
  // repeat of that gets `sent` again). `awaits`: it wants an answer and is
  // sent again from `now` + kHandshakeFirstResend until one comes.
  void on_sent(const tunnel::ZCPacket& sent, const tunnel::ZCPacket* answers, bool awaits, SteadyTime now);
  // The awaited answer came: the peer has our message, so nothing is resent
  // and its repeats of what we answered before are stale.
  void on_answered();
  // The peer finished its handshake (it sends other traffic): nothing of it
  // needs an answer again.
  void on_peer_done() { *this = HandshakeResend(on_); }

  // When the awaited message is due to be sent again; none when nothing is
  // awaited.
  std::optional<SteadyTime> resend_at() const;
  // At or after resend_at(): the message to send again; the wait for the
  // next one doubles.
  std::optional<tunnel::ZCPacket> take_resend(SteadyTime now);
  // For a received packet: the answer to send again when it repeats the
  // message answered last, within the cap. An answer that is also awaited
  // counts as its resend.
  std::optional<tunnel::ZCPacket> reanswer(const tunnel::ZCPacket& received, SteadyTime now);

  // Whether any repeat could still be answered or anything is resent.
  bool active() const { return awaited_.has_value() || answer_.has_value(); }
  size_t reanswers() const { return reanswers_; }

 private:
  // What identifies a repeat: the same header ids and type, and the same
  // payload bytes.
  struct Sig {
    uint8_t type = 0;
    uint32_t from = 0, to = 0;
    std::vector<uint8_t> payload;
    static std::optional<Sig> of(const tunnel::ZCPacket& p);
    bool operator==(const Sig&) const = default;
  };

  bool on_ = false;
  std::optional<tunnel::ZCPacket> awaited_;  // ours, waiting for its answer
  SteadyTime resend_at_{};
  std::chrono::milliseconds interval_{kHandshakeFirstResend};
  std::optional<Sig> answered_;              // theirs, that we answered
  std::optional<tunnel::ZCPacket> answer_;   // ours, to it
  bool answer_awaited_ = false;              // answer_ is also awaited_
  size_t reanswers_ = 0;
};

}  // namespace tessarin::peers
