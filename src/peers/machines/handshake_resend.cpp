#include "peers/machines/handshake_resend.h"

#include <algorithm>

namespace tessarin::peers {

std::optional<HandshakeResend::Sig> HandshakeResend::Sig::of(const tunnel::ZCPacket& p) {
  auto h = p.try_peer_manager_header();
  if (!h) return std::nullopt;
  const auto body = p.payload();
  return Sig{h->packet_type(), h->from_peer_id(), h->to_peer_id(), {body.begin(), body.end()}};
}

void HandshakeResend::on_sent(const tunnel::ZCPacket& sent, const tunnel::ZCPacket* answers, bool awaits,
                              SteadyTime now) {
  if (!on_) return;
  if (answers) {
    answered_ = Sig::of(*answers);
    answer_ = answered_ ? std::optional<tunnel::ZCPacket>(sent.clone()) : std::nullopt;
    answer_awaited_ = awaits;
    reanswers_ = 0;
  }
  if (awaits) {
    awaited_ = sent.clone();
    interval_ = kHandshakeFirstResend;
    resend_at_ = now + interval_;
  }
}

void HandshakeResend::on_answered() {
  awaited_.reset();
  answered_.reset();
  answer_.reset();
  answer_awaited_ = false;
}

std::optional<SteadyTime> HandshakeResend::resend_at() const {
  if (!awaited_) return std::nullopt;
  return resend_at_;
}

std::optional<tunnel::ZCPacket> HandshakeResend::take_resend(SteadyTime now) {
  if (!awaited_ || now < resend_at_) return std::nullopt;
  interval_ *= 2;
  resend_at_ = now + interval_;
  return awaited_->clone();
}

std::optional<tunnel::ZCPacket> HandshakeResend::reanswer(const tunnel::ZCPacket& received, SteadyTime now) {
  if (!answer_ || reanswers_ >= kMaxHandshakeReanswers) return std::nullopt;
  auto h = received.try_peer_manager_header();
  // Cheap checks first: this runs on every packet while a repeat is possible.
  if (!h || h->packet_type() != answered_->type || h->from_peer_id() != answered_->from ||
      h->to_peer_id() != answered_->to || !std::ranges::equal(received.payload(), answered_->payload)) {
    return std::nullopt;
  }
  ++reanswers_;
  if (answer_awaited_ && awaited_) {
    // The repeat says our answer was lost: this send is the resend.
    interval_ *= 2;
    resend_at_ = now + interval_;
  }
  return answer_->clone();
}

}  // namespace tessarin::peers
