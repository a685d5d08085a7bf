#include "kcp_endpoint/endpoint_data.h"

#include "kcp_endpoint/connection.h"

namespace tessarin::kcp_endpoint {

std::string_view to_string(KcpDropReason r) {
  switch (r) {
    case KcpDropReason::Malformed: return "malformed";
    case KcpDropReason::OverCap: return "over_cap";
    case KcpDropReason::QueueFull: return "queue_full";
    case KcpDropReason::kCount: break;
  }
  return "unknown";
}

namespace {

// Only what a peer opened is charged to it; our own connects are local
// demand and count only in the total.
std::optional<uint32_t> charged_to(const KcpConnectionState& st) {
  return st.initiator ? std::nullopt : std::optional<uint32_t>(st.peer);
}

}  // namespace

bool KcpEndpointData::Tables::insert_state(const ConnId& id, KcpConnectionState st) {
  const auto key = charged_to(st);
  auto it = state_map.find(id);
  if (it == state_map.end()) {
    auto share = budget.take(key);
    if (!share) return false;
    state_map.emplace(id, StateEntry{std::move(st), std::move(*share)});
    return true;
  }
  auto& e = it->second;
  if (const auto old = charged_to(e.st); old != key) {
    e.share = {};
    auto share = budget.take(key);
    if (!share) {
      // What the old share gave back a moment ago is still free.
      if (auto back = budget.take(old)) e.share = std::move(*back);
      return false;
    }
    e.share = std::move(*share);
  }
  e.st = std::move(st);
  return true;
}

void KcpEndpointData::Tables::erase_state(const ConnId& id) { state_map.erase(id); }

KcpConnectionState* KcpEndpointData::Tables::find_state(const ConnId& id) {
  auto it = state_map.find(id);
  return it == state_map.end() ? nullptr : &it->second.st;
}

KcpEndpointData::ConnPtr KcpEndpointData::Tables::find_conn(const ConnId& id) const {
  auto it = conn_map.find(id);
  return it == conn_map.end() ? nullptr : it->second;
}

KcpEndpointData::KcpEndpointData(std::shared_ptr<async::Clock> clock, KcpEndpointLimits limits, uint32_t first_conv)
    : next_conv(first_conv), clock_(std::move(clock)), limits_(limits), tables_(limits_) {}

KcpEndpointData::~KcpEndpointData() {
  // Records go after the lock is released: their disposal wakes tasks.
  std::unordered_map<ConnId, ConnPtr, ConnIdHash> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(tables_.conn_map);
  }
  for (auto& [id, c] : conns) c->dispose();
}

ConnId KcpEndpointData::allocate_conn_id(uint32_t src_session_id, uint32_t dst_session_id) {
  for (;;) {
    const ConnId id{next_conv.fetch_add(1), src_session_id, dst_session_id};
    const bool taken = with_tables([&](Tables& t) { return t.state_map.contains(id); });
    if (!taken) return id;
  }
}

void KcpEndpointData::sweep() {
  const async::TimePoint now = clock_->now();
  std::vector<ConnPtr> gone;
  {
    std::lock_guard lock(mu_);
    std::vector<ConnId> dead;
    for (const auto& [id, entry] : tables_.state_map) {
      const auto& st = entry.st;
      const ConnPtr conn = tables_.find_conn(id);
      async::TimePoint last = st.last_recv_time;
      if (conn) {
        last = std::max(last, async::TimePoint(async::Duration(conn->shared()->last_delivery.load())));
      }
      const bool idle = now - last > kIdleTimeout;
      // A closed connection whose reader is still taking the rest stays.
      const bool closed = st.fsm == KcpFsmState::Closed && !conn;
      if (idle || closed) dead.push_back(id);
    }
    for (const ConnId& id : dead) tables_.erase_state(id);
    for (auto it = tables_.conn_map.begin(); it != tables_.conn_map.end();) {
      if (tables_.state_map.contains(it->first)) {
        ++it;
      } else {
        gone.push_back(std::move(it->second));
        it = tables_.conn_map.erase(it);
      }
    }
    tables_.state_map.rehash(0);
    tables_.conn_map.rehash(0);
  }
  for (auto& c : gone) c->dispose();
}

void KcpEndpointData::retire(const ConnId& id, const KcpConnection* conn) {
  ConnPtr gone;
  {
    std::lock_guard lock(mu_);
    auto it = tables_.conn_map.find(id);
    if (it == tables_.conn_map.end() || it->second.get() != conn) return;
    const auto* st = tables_.find_state(id);
    if (st && st->fsm != KcpFsmState::Closed) return;
    gone = std::move(it->second);
    tables_.conn_map.erase(it);
  }
  gone->dispose();
}

}  // namespace tessarin::kcp_endpoint
