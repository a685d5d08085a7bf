#include "gateway/icmp_proxy.h"

#include <boost/container/small_vector.hpp>

#include "async/periodic.h"
#include "base/byte_order.h"
#include "base/ip_packet.h"
#include "base/log.h"
#include "base/random.h"
#include "gateway/ipv4.h"
#include "gateway/target.h"

TESSARIN_LOGGER("tessarin::gateway::icmp_proxy")

namespace tessarin::gateway {

namespace asio = boost::asio;

namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;

void set_id_and_checksum(std::span<uint8_t> icmp, uint16_t id) {
  store_u16_be(icmp.data() + 4, id);
  store_u16_be(icmp.data() + 2, 0);
  store_u16_be(icmp.data() + 2, internet_checksum(icmp));
}

}  // namespace

IcmpProxy::IcmpProxy(asio::any_io_executor ex, std::shared_ptr<GatewayHost> host, std::shared_ptr<CidrSet> cidrs,
                     GatewayOptions options)
    : ex_(ex), host_(std::move(host)), cidrs_(std::move(cidrs)), options_(std::move(options)),
      limiter_(options_.icmp_caps), reassembler_(std::chrono::seconds(10), options_.reassembly),
      tasks_(ex) {}

IcmpProxy::~IcmpProxy() { stop(); }

void IcmpProxy::report_drops(node::StatsManager* stats, const std::string& network) {
  drops_.report_packets(stats, "icmp", network);
  reassembler_.report_refusals(stats, {{"network_name", network}, {"transport", "icmp"}});
}

Result<void> IcmpProxy::start() {
  auto s = std::make_shared<ip::icmp::socket>(ex_);
  boost::system::error_code ec;
  s->open(ip::icmp::v4(), ec);
  if (!ec) s->bind(ip::icmp::endpoint(ip::address_v4::any(), 0), ec);
  if (ec) {
    logger().warn("create icmp socket failed: {}", ec.message());
    if (!host_->no_tun()) return make_error("create icmp socket failed: " + ec.message());
  } else {
    socket_ = s;
    tasks_.spawn(recv_loop(weak_from_this(), host_, std::move(s)), "icmp proxy recv");
  }
  async::spawn_periodic(tasks_, host_->clock(), std::chrono::seconds(1),
                        async::while_alive(weak_from_this(), [](IcmpProxy& self) { self.sweep_expired(); }),
                        "icmp proxy nat table cleaner", {.first = async::FirstStep::AfterInterval});
  return {};
}

// The socket is not closed here: the receive task's cancellation runs on its
// own strand and touches the socket's reactor state, which a close from this
// thread would race. It closes with its last holder.
void IcmpProxy::stop() { tasks_.stop(); }

size_t IcmpProxy::entries() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

asio::awaitable<std::optional<tunnel::ZCPacket>> IcmpProxy::try_process_packet_from_peer(tunnel::ZCPacket packet) {
  if (!proxies_active(*cidrs_, *host_)) co_return packet;
  const auto hdr = packet.try_peer_manager_header();
  if (!hdr) co_return packet;
  const auto p = packet.payload();
  const auto ipv4 = IpPacketView::parse(p);
  if (!ipv4 || !ipv4->is_v4() || ipv4->protocol() != kIpProtoIcmp) co_return packet;
  const auto dst = ipv4->dst_v4();
  const auto src = ipv4->src_v4();
  const auto target = classify(*cidrs_, *host_, *hdr, dst);
  if (!target) co_return packet;
  const uint32_t from = hdr->from_peer_id();
  const uint32_t to = hdr->to_peer_id();

  std::vector<uint8_t> whole;
  std::span<const uint8_t> icmp;
  const bool fragment = ipv4->is_fragment();
  if (fragment) {
    if (!host_->source_belongs(from, src)) {
      drops_.add(GatewayDrop::ForeignSource);
      co_return std::nullopt;
    }
    if (!reassembler_.complete(from, p, host_->clock()->now(), whole)) {
      drops_.add(GatewayDrop::Fragment);
      co_return std::nullopt;
    }
    icmp = whole;
  } else {
    const auto body = ipv4->whole_payload();
    if (!body) co_return packet;
    icmp = *body;
  }
  if (icmp.size() < 8 || icmp[0] != kEchoRequest) {
    if (fragment) co_return std::nullopt;
    logger().trace("unsupported icmp type: {}", icmp.size() < 8 ? -1 : int(icmp[0]));
    co_return packet;
  }
  if (!fragment && !host_->source_belongs(from, src)) {
    drops_.add(GatewayDrop::ForeignSource);
    co_return std::nullopt;
  }
  if (target->own_address) {
    co_await answer_locally(dst, src, from, to, icmp);
    co_return std::nullopt;
  }
  Entry requester{.peer = from, .my_peer_id = to, .src = src, .mapped_dst = dst, .orig_id = 0, .start = {}, .slot = {}};
  co_await forward(*target, std::move(requester), icmp);
  co_return std::nullopt;
}

asio::awaitable<void> IcmpProxy::forward(const Target& target, Entry entry, std::span<const uint8_t> icmp) {
  if (auto why = check_admission(target.request(std::nullopt, Transport::Icmp), *host_, options_.own_ports)) {
    drops_.refused(*why);
    co_return;
  }
  if (!socket_) {
    logger().error("send icmp packet failed: icmp socket not created");
    co_return;
  }
  auto slot = limiter_.acquire(entry.peer);
  if (!slot) {
    drops_.add(GatewayDrop::OverCap);
    co_return;
  }
  entry.orig_id = load_u16_be(icmp.data() + 4);
  entry.start = host_->clock()->now();
  entry.slot = std::move(*slot);
  const uint16_t seq = load_u16_be(icmp.data() + 6);
  const uint16_t id = next_id_.fetch_add(1);
  {
    std::optional<Entry> replaced;  // released outside the lock
    std::lock_guard lock(mu_);
    auto [it, fresh] = table_.try_emplace(Key{target.real.to_uint(), id, seq});
    if (!fresh) replaced = std::move(it->second);
    it->second = std::move(entry);
  }
  std::vector<uint8_t> out(icmp.begin(), icmp.end());
  set_id_and_checksum(out, id);
  boost::system::error_code ec;
  co_await socket_->async_send_to(asio::buffer(out), ip::icmp::endpoint(target.real, 0),
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) logger().error("send icmp packet failed: {}", ec.message());
}

asio::awaitable<void> IcmpProxy::answer_locally(ip::address_v4 own, ip::address_v4 requester, uint32_t from,
                                                uint32_t to, std::span<const uint8_t> icmp) {
  std::vector<uint8_t> buf(20 + icmp.size());
  std::copy(icmp.begin(), icmp.end(), buf.begin() + 20);
  auto reply = std::span<uint8_t>(buf).subspan(20);
  reply[0] = kEchoReply;
  reply[1] = 0;
  set_id_and_checksum(reply, load_u16_be(reply.data() + 4));
  boost::container::small_vector<tunnel::ZCPacket, 4> pieces;
  compose_ipv4_packet(own, requester, kProtoIcmp, uint16_t(thread_rng()()), kPiece, buf, [&](std::span<const uint8_t> piece) {
    auto pkt = tunnel::ZCPacket::new_with_payload(piece);
    pkt.fill_peer_manager_hdr(to, from, tunnel::PacketType::Data);
    pkt.mut_peer_manager_header()->set_no_proxy(true);
    pieces.push_back(std::move(pkt));
    return true;
  });
  for (auto& pkt : pieces) {
    if (!co_await host_->send_to_peer(std::move(pkt), from)) break;
  }
}

asio::awaitable<void> IcmpProxy::recv_loop(std::weak_ptr<IcmpProxy> weak, std::shared_ptr<GatewayHost> host,
                                           std::shared_ptr<ip::icmp::socket> socket) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ip::icmp::endpoint sender;
    boost::system::error_code ec;
    const size_t n = co_await socket->async_receive_from(asio::buffer(buf), sender,
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !socket->is_open()) co_return;
      logger().error("recv icmp packet failed: {}", ec.message());
      continue;
    }
    auto self = weak.lock();
    if (!self) co_return;
    // A raw IPv4 socket delivers the IP header with the message; the kernel
    // has checked its lengths, so what it holds is taken as it is.
    const auto reply = IpPacketView::parse(std::span<const uint8_t>(buf.data(), n));
    if (!reply || !reply->is_v4()) continue;
    const auto body = reply->payload();
    if (!body || body->size() < 8) continue;
    const size_t ihl = reply->header_length();
    auto icmp = std::span<uint8_t>(buf.data() + ihl, body->size());
    if (icmp[0] != kEchoReply) continue;
    const auto from_ip = reply->src_v4();
    const uint16_t ip_id = reply->identification();
    std::optional<Entry> e;
    {
      std::lock_guard lock(self->mu_);
      auto& table = self->table_;
      auto it = table.find(Key{from_ip.to_uint(), load_u16_be(icmp.data() + 4), load_u16_be(icmp.data() + 6)});
      if (it == table.end()) continue;
      e = std::move(it->second);
      table.erase(it);
    }
    self.reset();
    set_id_and_checksum(icmp, e->orig_id);
    const bool latency_first = host->latency_first();
    boost::container::small_vector<tunnel::ZCPacket, 4> pieces;
    // The composer writes each header into the 20 bytes in front of the
    // message.
    compose_ipv4_packet(e->mapped_dst, e->src, kProtoIcmp, ip_id, kPiece,
                        std::span<uint8_t>(buf.data() + ihl - 20, 20 + icmp.size()),
                        [&](std::span<const uint8_t> piece) {
                          auto pkt = tunnel::ZCPacket::new_with_payload(piece);
                          pkt.fill_peer_manager_hdr(e->my_peer_id, e->peer, tunnel::PacketType::Data);
                          auto h = pkt.mut_peer_manager_header();
                          h->set_no_proxy(true);
                          h->set_latency_first(latency_first);
                          pieces.push_back(std::move(pkt));
                          return true;
                        });
    for (auto& pkt : pieces) {
      if (!co_await host->send_to_peer(std::move(pkt), e->peer)) break;
    }
  }
}

void IcmpProxy::sweep_expired() {
  const auto now = host_->clock()->now();
  reassembler_.remove_expired(now);
  std::vector<Entry> gone;  // released outside the lock
  std::lock_guard lock(mu_);
  for (auto it = table_.begin(); it != table_.end();) {
    if (now - it->second.start < kEntryLife) {
      ++it;
      continue;
    }
    gone.push_back(std::move(it->second));
    it = table_.erase(it);
  }
}

}  // namespace tessarin::gateway
