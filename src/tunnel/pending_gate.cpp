#include "tunnel/pending_gate.h"

namespace tessarin::tunnel {

namespace {

using boost::asio::ip::address;

// What the per-source share is keyed by.
address source_of(const address& a) {
  if (a.is_v4()) return a;
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

}  // namespace

std::string_view to_string(PendingDrop d) {
  switch (d) {
    case PendingDrop::OverCap: return "too many pending handshakes";
    case PendingDrop::OverSourceShare: return "too many pending handshakes from one source";
    case PendingDrop::Deadline: return "handshake deadline has elapsed";
    case PendingDrop::kCount: break;
  }
  return "unknown";
}

std::string_view metric_name(PendingDrop d) {
  switch (d) {
    case PendingDrop::OverCap: return "pending_over_cap";
    case PendingDrop::OverSourceShare: return "pending_over_source_share";
    case PendingDrop::Deadline: return "pending_deadline";
    case PendingDrop::kCount: break;
  }
  return "pending_unknown";
}

std::optional<PendingGate::Slot> PendingGate::admit(const std::optional<address>& addr) {
  std::optional<address> source;
  if (addr) source = source_of(*addr);
  auto slot = budget_.take(source);
  if (!slot) {
    drops_.add(slot.error() == BudgetRefusal::Total ? PendingDrop::OverCap : PendingDrop::OverSourceShare);
    return std::nullopt;
  }
  return std::move(*slot);
}

}  // namespace tessarin::tunnel
