#include "gateway/udp_proxy.h"

#include <boost/container/small_vector.hpp>

#include "async/periodic.h"
#include "async/timeout.h"
#include "base/byte_order.h"
#include "base/ip_packet.h"
#include "base/log.h"
#include "gateway/ipv4.h"
#include "gateway/target.h"

TESSARIN_LOGGER("tessarin::gateway::udp_proxy")

namespace tessarin::gateway {

namespace asio = boost::asio;

namespace {

constexpr size_t kRoom = 28;  // IPv4 and UDP headers in front of a reply

int64_t ticks(async::TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

UdpNatEntry::UdpNatEntry(UdpNatKey k, uint32_t my_id, ip::udp::socket s, FlowLimiter::Slot slot,
                         async::TimePoint now)
    : key(k), my_peer_id(my_id), socket(std::move(s)), last_active(ticks(now)), slot_(std::move(slot)) {}

UdpNatEntry::AddResult UdpNatEntry::add_destination(const Endpoint4& real, ip::address_v4 addressed) {
  std::lock_guard lock(mu_);
  for (const auto& [r, a] : dests_) {
    if (r == real) return AddResult::Known;
  }
  if (dests_.size() >= kMaxDestinations) return AddResult::Full;
  dests_.emplace_back(real, addressed);
  return AddResult::Added;
}

std::optional<ip::address_v4> UdpNatEntry::addressed_for(const Endpoint4& real) const {
  std::lock_guard lock(mu_);
  for (const auto& [r, a] : dests_) {
    if (r == real) return a;
  }
  return std::nullopt;
}

UdpProxy::UdpProxy(asio::any_io_executor ex, std::shared_ptr<GatewayHost> host, std::shared_ptr<CidrSet> cidrs,
                   GatewayOptions options)
    : ex_(ex), host_(std::move(host)), cidrs_(std::move(cidrs)), options_(std::move(options)),
      limiter_(options_.udp_caps), reassembler_(std::chrono::seconds(10), options_.reassembly),
      tasks_(ex) {}

UdpProxy::~UdpProxy() { stop(); }

void UdpProxy::report_drops(node::StatsManager* stats, const std::string& network) {
  drops_.report_packets(stats, "udp", network);
  reassembler_.report_refusals(stats, {{"network_name", network}, {"transport", "udp"}});
}

void UdpProxy::start() {
  auto step = async::while_alive(weak_from_this(), [](UdpProxy& self) {
    self.reassembler_.remove_expired(self.host_->clock()->now());
    if (++self.sweeps_ % 15 == 0) self.sweep_idle();
  });
  async::spawn_periodic(tasks_, host_->clock(), std::chrono::seconds(1), std::move(step), "udp proxy sweep",
                        {.first = async::FirstStep::AfterInterval});
}

// The sockets are not closed here: a receive task's cancellation runs on its
// own strand and touches the socket's reactor state, so a close from this
// thread could race it. Each socket closes with its entry's last holder: here
// when no task waits on it, else when the cancelled task ends.
void UdpProxy::stop() {
  tasks_.stop();
  std::unordered_map<UdpNatKey, std::shared_ptr<UdpNatEntry>, UdpNatKeyHash> gone;
  std::lock_guard lock(mu_);
  gone.swap(table_);
}

size_t UdpProxy::entries() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

std::shared_ptr<UdpNatEntry> UdpProxy::entry(const UdpNatKey& key) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : it->second;
}

// In order: for the proxy at all (gate, header, UDP, target); source of the
// sender; reassembly (a fragment addressed here is never handed on); the
// destination admitted once per entry and destination; the client's entry
// (the peer's cap); the receive task (again, when an earlier one ended);
// then the datagram leaves from the entry's socket.
asio::awaitable<std::optional<tunnel::ZCPacket>> UdpProxy::try_process_packet_from_peer(tunnel::ZCPacket packet) {
  if (!proxies_active(*cidrs_, *host_)) co_return packet;
  const auto hdr = packet.try_peer_manager_header();
  if (!hdr) co_return packet;
  const auto ipv4 = IpPacketView::parse(packet.payload());
  if (!ipv4 || !ipv4->is_v4() || ipv4->protocol() != kIpProtoUdp) co_return packet;
  const auto src = ipv4->src_v4();
  const auto target = classify(*cidrs_, *host_, *hdr, ipv4->dst_v4());
  if (!target) co_return packet;
  const uint32_t from = hdr->from_peer_id();
  if (!host_->source_belongs(from, src)) {
    drops_.add(GatewayDrop::ForeignSource);
    co_return std::nullopt;
  }

  std::vector<uint8_t> whole;
  const auto udp = datagram_of(from, *ipv4, whole);
  if (!udp) co_return std::nullopt;
  const uint16_t dport = load_u16_be(udp->data() + 2);
  const UdpNatKey key{from, Endpoint4{src.to_uint(), load_u16_be(udp->data())}};
  const Endpoint4 real{(target->own_address ? ip::address_v4::loopback() : target->real).to_uint(), dport};

  auto e = entry(key);
  if (!e || !e->addressed_for(real)) {
    if (auto why = check_admission(target->request(dport, Transport::Udp), *host_, options_.own_ports)) {
      drops_.refused(*why);
      logger().debug("dst socket is in running listeners, ignore it dst_port={} reason={}", dport, to_string(*why));
      co_return std::nullopt;
    }
  }
  if (!e) e = open_entry(key, hdr->to_peer_id());
  if (!e) co_return std::nullopt;
  if (e->add_destination(real, target->addressed) == UdpNatEntry::AddResult::Full) {
    drops_.add(GatewayDrop::OverCap);
    co_return std::nullopt;
  }
  if (!e->receiving.exchange(true)) tasks_.spawn(recv_loop(weak_from_this(), host_, e), "udp nat recv");
  e->last_active.store(ticks(host_->clock()->now()));
  co_await send_from(*e, real, udp->subspan(8));
  co_return std::nullopt;
}

std::optional<std::span<const uint8_t>> UdpProxy::datagram_of(uint32_t from, const IpPacketView& ipv4,
                                                              std::vector<uint8_t>& whole) {
  std::span<const uint8_t> udp;
  if (ipv4.is_fragment()) {
    if (!reassembler_.complete(from, ipv4.bytes(), host_->clock()->now(), whole)) {
      drops_.add(GatewayDrop::Fragment);
      return std::nullopt;
    }
    udp = whole;
  } else {
    const auto body = ipv4.whole_payload();
    if (!body) {
      drops_.add(GatewayDrop::Malformed);
      return std::nullopt;
    }
    udp = *body;
  }
  if (udp.size() < 8) {
    drops_.add(GatewayDrop::Malformed);
    return std::nullopt;
  }
  return udp;
}

std::shared_ptr<UdpNatEntry> UdpProxy::open_entry(const UdpNatKey& key, uint32_t my_peer_id) {
  std::lock_guard lock(mu_);
  auto& cell = table_[key];
  if (cell) return cell;
  auto slot = limiter_.acquire(key.peer);
  ip::udp::socket s(ex_);
  boost::system::error_code ec;
  if (slot) s.open(ip::udp::v4(), ec);
  if (slot && !ec) s.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
  if (!slot || ec) {
    table_.erase(key);
    drops_.add(slot ? GatewayDrop::SendFailed : GatewayDrop::OverCap);
    if (ec) logger().warn("udp nat socket failed error={}", ec.message());
    return nullptr;
  }
  cell = std::make_shared<UdpNatEntry>(key, my_peer_id, std::move(s), std::move(*slot), host_->clock()->now());
  logger().info("udp nat table entry created peer={} src={}:{}", key.peer, key.src.address().to_string(),
                key.src.port);
  return cell;
}

asio::awaitable<void> UdpProxy::send_from(UdpNatEntry& e, Endpoint4 real, std::span<const uint8_t> data) {
  boost::system::error_code ec;
  const ip::udp::endpoint to_ep(real.address(), real.port);
  co_await e.socket.async_send_to(asio::buffer(data.data(), data.size()), to_ep,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    drops_.add(GatewayDrop::SendFailed);
    logger().error("udp nat send failed send_err={} dst={}:{}", ec.message(), real.address().to_string(), real.port);
  }
}

namespace {

// The reply's UDP header and IPv4 pieces, written around the `n` bytes that
// `buf` holds after its kRoom of head room.
boost::container::small_vector<tunnel::ZCPacket, 4> reply_pieces(const UdpNatEntry& e, std::vector<uint8_t>& buf,
                                                                  size_t n, uint16_t from_port,
                                                                  const ip::address_v4& addressed, uint16_t ident,
                                                                  bool latency_first) {
  const auto client = e.key.src.address();
  uint8_t* u = buf.data() + 20;
  store_u16_be(u, from_port);
  store_u16_be(u + 2, e.key.src.port);
  store_u16_be(u + 4, uint16_t(n + 8));
  store_u16_be(u + 6, 0);
  const uint16_t sum = transport_checksum(addressed, client, kProtoUdp, std::span<const uint8_t>(u, n + 8));
  store_u16_be(u + 6, sum == 0 ? 0xFFFF : sum);
  boost::container::small_vector<tunnel::ZCPacket, 4> pieces;
  compose_ipv4_packet(addressed, client, kProtoUdp, ident, UdpProxy::kPiece, std::span<uint8_t>(buf.data(), kRoom + n),
                      [&](std::span<const uint8_t> piece) {
                        auto pkt = tunnel::ZCPacket::new_with_payload(piece);
                        pkt.fill_peer_manager_hdr(e.my_peer_id, e.key.peer, tunnel::PacketType::Data);
                        auto h = pkt.mut_peer_manager_header();
                        h->set_no_proxy(true);
                        h->set_latency_first(latency_first);
                        pieces.push_back(std::move(pkt));
                        return true;
                      });
  return pieces;
}

}  // namespace

asio::awaitable<void> UdpProxy::recv_loop(std::weak_ptr<UdpProxy> weak, std::shared_ptr<GatewayHost> host,
                                          std::shared_ptr<UdpNatEntry> e) {
  struct Clear {
    UdpNatEntry& e;
    ~Clear() { e.receiving.store(false); }
  } clear{*e};
  auto clock = host->clock();
  std::vector<uint8_t> buf(kRoom + 65536);
  uint16_t ident = 1;
  for (;;) {
    ip::udp::endpoint peer_ep;
    auto recv = [&]() -> asio::awaitable<std::pair<boost::system::error_code, size_t>> {
      boost::system::error_code ec;
      const size_t n = co_await e->socket.async_receive_from(asio::buffer(buf.data() + kRoom, buf.size() - kRoom),
                                                             peer_ep, asio::redirect_error(asio::use_awaitable, ec));
      co_return std::pair{ec, n};
    };
    auto r = co_await async::with_timeout(*clock, recv(), kRecvTimeout);
    if (!r) {
      logger().error("udp nat recv timeout err=no reply for {}s", kRecvTimeout.count());
      co_return;
    }
    if (r->first) {
      if (r->first != asio::error::operation_aborted) logger().error("udp nat recv failed err={}", r->first.message());
      co_return;
    }
    auto self = weak.lock();
    if (!self) co_return;
    const size_t n = r->second;
    if (!peer_ep.address().is_v4()) continue;
    const Endpoint4 from{peer_ep.address().to_v4().to_uint(), peer_ep.port()};
    const auto addressed = e->addressed_for(from);
    if (!addressed) {
      self->drops_.add(GatewayDrop::UnsolicitedReply);
      continue;
    }
    self.reset();
    e->last_active.store(ticks(clock->now()));
    for (auto& pkt : reply_pieces(*e, buf, n, from.port, *addressed, ident++, host->latency_first())) {
      const bool sent = co_await host->send_to_peer(std::move(pkt), e->key.peer);
      if (!sent) break;
    }
  }
}

size_t UdpProxy::sweep_idle() {
  const auto now = ticks(host_->clock()->now());
  const auto idle = std::chrono::duration_cast<async::Duration>(kIdle).count();
  std::vector<std::shared_ptr<UdpNatEntry>> gone;
  {
    std::lock_guard lock(mu_);
    std::erase_if(table_, [&](auto& kv) {
      if (now - kv.second->last_active.load() < idle) return false;
      gone.push_back(std::move(kv.second));
      return true;
    });
  }
  for (auto& e : gone) {
    logger().info("udp nat table entry removed peer={} src={}:{}", e->key.peer, e->key.src.address().to_string(),
                  e->key.src.port);
  }
  // Each socket closes with its entry's last holder (see stop()).
  return gone.size();
}

}  // namespace tessarin::gateway
