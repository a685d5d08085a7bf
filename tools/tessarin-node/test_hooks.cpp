#include "test_hooks.h"

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "base/log.h"
#include "crypto/primitives.h"
#include "peers/map/peer.h"
#include "peers/manager/peer_manager.h"

TESSARIN_LOGGER("tessarin::node_program::test_hooks")

namespace tessarin::node_program {
namespace {

// Moves every usable session of the node's directly connected peers to a
// fresh key; how many it moved.
size_t break_sessions(instance::Instance& inst) {
  std::set<peers::PeerSession*> done;
  auto& map = inst.peer_manager()->peer_map();
  for (const uint32_t id : map.list_peers()) {
    auto peer = map.get_peer_by_id(id);
    auto conn = peer ? peer->preferred_conn() : nullptr;
    auto session = conn ? conn->session() : nullptr;
    if (!session || !session->dg().usable() || !done.insert(session.get()).second) continue;
    auto& dg = session->dg();
    dg.install(dg.generation(), crypto::SecretKey32::random(), dg.max_epoch() + 1);
  }
  return done.size();
}

boost::asio::awaitable<void> break_sessions_later(std::weak_ptr<instance::Instance> weak, std::chrono::seconds after) {
  std::shared_ptr<async::Clock> clock;
  if (auto inst = weak.lock()) clock = inst->global_ctx()->clock();
  if (!clock) co_return;
  co_await clock->sleep_for(after);
  for (;;) {
    if (auto inst = weak.lock(); !inst) {
      co_return;
    } else if (const size_t n = break_sessions(*inst); n > 0) {
      logger().warn("test hook: moved {} peer sessions to a key their peers never got", n);
      co_return;
    }
    co_await clock->sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

std::set<uint16_t> own_tcp_ports_from_env() {
  const char* v = std::getenv(kOwnTcpPortsEnv);
  std::set<uint16_t> out;
  if (!v) return out;
  for (const char* p = v; *p;) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p || n <= 0 || n > 65535 || (*end != ',' && *end != '\0')) return {};
    out.insert(uint16_t(n));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

std::optional<std::chrono::seconds> break_session_after_from_env() {
  const char* v = std::getenv(kBreakSessionAfterEnv);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 0) return std::nullopt;
  return std::chrono::seconds(n);
}

launcher::LauncherOptions with_session_break(launcher::LauncherOptions options, std::chrono::seconds after) {
  options.make_services = [inner = std::move(options.make_services), after](const launcher::StartedNode& node) {
    if (auto calls = node.calls.lock()) {
      calls->spawn(break_sessions_later(node.instance, after), "test hook: break sessions");
    }
    return inner ? inner(node) : nullptr;
  };
  return options;
}

}  // namespace tessarin::node_program
