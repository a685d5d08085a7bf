// An in-memory peer-packet network for QUIC proxy tests: each node has a
// peer socket, both receivers as the peer-side pipeline walks them, and an
// endpoint; senders hand packets straight to the far node, in order.
#pragma once

#include <map>
#include <string>

#include <boost/asio/io_context.hpp>

#include "async/task_set.h"
#include "gateway/quic_socket.h"

namespace tessarin::gateway::quic_test {

namespace asio = boost::asio;
using tunnel::PacketType;
using tunnel::ZCPacket;
using tunnel::quic::Endpoint;

inline constexpr uint32_t kA = 0x0a000105, kB = 0x0a000106, kC = 0x0a000107;

// One node: its socket, both receivers (as the peer-side pipeline walks
// them) and its endpoint.
struct Node {
  uint32_t id = 0;
  std::shared_ptr<QuicPeerSocket> socket;
  std::vector<std::shared_ptr<QuicPacketReceiver>> receivers;
  Endpoint endpoint;
  size_t passed = 0;    // packets no receiver took
  size_t received = 0;  // every packet delivered here

  asio::awaitable<void> deliver(ZCPacket p) {
    ++received;
    for (auto& r : receivers) {
      auto back = co_await r->try_process_packet_from_peer(std::move(p));
      if (!back) co_return;
      p = std::move(*back);
    }
    ++passed;
  }
};

// Peer packets between nodes, delivered in order. With `mirror_as`, every
// packet of an established connection from A to B (short header) arrives
// first as if peer C had sent it, then as itself.
struct PeerLink {
  explicit PeerLink(asio::io_context& io) : tasks(io.get_executor()), ex(io.get_executor()) {}
  ~PeerLink() {
    for (auto& [_, n] : nodes) {
      if (n->endpoint) n->endpoint.close();
      n->socket->close();
    }
    tasks.stop();
  }

  Node& add(uint32_t id, bool server) {
    auto n = std::make_unique<Node>();
    n->id = id;
    n->socket = std::make_shared<QuicPeerSocket>(ex, id);
    for (auto role : {QuicProxyRole::Src, QuicProxyRole::Dst})
      n->receivers.push_back(
          std::make_shared<QuicPacketReceiver>(n->socket->incoming(), n->socket->drops_handle(), role));
    n->endpoint = Endpoint::create(n->socket, quic_proxy_transport_config());
    n->endpoint.set_server_enabled(server);
    tasks.spawn(run_quic_packet_sender(n->socket->outgoing(), n->socket->drops_handle(), id,
                                       [this, id](ZCPacket p, uint32_t to) { return send(id, std::move(p), to); }),
                "sender");
    auto& ref = *n;
    nodes[id] = std::move(n);
    return ref;
  }

  asio::awaitable<peers::CoreResult<void>> send(uint32_t from, ZCPacket p, uint32_t to) {
    auto it = nodes.find(to);
    if (it == nodes.end()) co_return peers::core_error(peers::CoreError::anyhow("no such peer"));
    std::optional<ZCPacket> copy;
    const bool short_header = !p.payload().empty() && (p.payload()[0] & 0x80) == 0;
    if (mirror_as && from == kA && to == kB && short_header) {
      copy = ZCPacket::new_with_payload(p.payload());
      copy->fill_peer_manager_hdr(*mirror_as, to, PacketType(p.try_peer_manager_header()->packet_type()));
    }
    if (copy) co_await it->second->deliver(std::move(*copy));
    co_await it->second->deliver(std::move(p));
    co_return peers::CoreResult<void>{};
  }

  async::TaskSet tasks;
  asio::any_io_executor ex;
  std::map<uint32_t, std::unique_ptr<Node>> nodes;
  std::optional<uint32_t> mirror_as;
};

inline asio::awaitable<std::string> read_all(tunnel::ByteReadHalf& r) {
  std::string got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n || *n == 0) co_return got;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

inline asio::awaitable<bool> write_all(tunnel::ByteWriteHalf& w, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const asio::const_buffer b(s.data() + off, s.size() - off);
    auto n = co_await w.write_some(std::span<const asio::const_buffer>(&b, 1));
    if (!n) co_return false;
    off += *n;
  }
  co_return w.shutdown_write().has_value();
}

}  // namespace tessarin::gateway::quic_test
