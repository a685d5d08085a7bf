#include "gateway/udp_proxy.h"

#include <boost/container/small_vector.hpp>

#include "async/timeout.h"
#include "base/byte_order.h"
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

void UdpProxy::start() { tasks_.spawn(sweep_loop(shared_from_this()), "udp proxy sweep"); }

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
  const auto p = packet.payload();
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != kProtoUdp) co_return packet;
  const auto dst = ip::address_v4(load_u32_be(p.data() + 16));
  const auto src = ip::address_v4(load_u32_be(p.data() + 12));
  const auto target = classify(*cidrs_, *host_, *hdr, dst);
  if (!target) co_return packet;
  const uint32_t from = hdr->from_peer_id();
  const uint32_t to = hdr->to_peer_id();
  if (!host_->source_belongs(from, src)) {
    drops_.add(GatewayDrop::ForeignSource);
    co_return std::nullopt;
  }

  std::vector<uint8_t> whole;
  std::span<const uint8_t> udp;
  if (IpReassembler::is_fragment(p)) {
    auto done = reassembler_.add_fragment(from, p, host_->clock()->now());
    if (done.kind != IpReassembler::Outcome::Kind::Complete) {
      drops_.add(GatewayDrop::Fragment);
      co_return std::nullopt;
    }
    whole = std::move(done.payload);
    udp = whole;
  } else {
    const size_t ihl = size_t(p[0] & 0x0F) * 4;
    const size_t total = load_u16_be(p.data() + 2);
    if (ihl < 20 || total < ihl || total > p.size()) {
      drops_.add(GatewayDrop::Malformed);
      co_return std::nullopt;
    }
    udp = p.subspan(ihl, total - ihl);
  }
  if (udp.size() < 8) {
    drops_.add(GatewayDrop::Malformed);
    co_return std::nullopt;
  }
  const uint16_t sport = load_u16_be(udp.data());
  const uint16_t dport = load_u16_be(udp.data() + 2);
  const UdpNatKey key{from, Endpoint4{src.to_uint(), sport}};
  const Endpoint4 real{(target->own_address ? ip::address_v4::loopback() : target->real).to_uint(), dport};

  auto e = entry(key);
  if (!e || !e->addressed_for(real)) {
    if (auto why = check_admission(target->request(dport, Transport::Udp), *host_, options_.own_ports)) {
      drops_.refused(*why);
      logger().debug("dst socket is in running listeners, ignore it dst_port={} reason={}", dport, to_string(*why));
      co_return std::nullopt;
    }
  }
  if (!e) {
    std::lock_guard lock(mu_);
    auto& cell = table_[key];
    if (!cell) {
      auto slot = limiter_.acquire(from);
      ip::udp::socket s(ex_);
      boost::system::error_code ec;
      if (slot) s.open(ip::udp::v4(), ec);
      if (slot && !ec) s.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
      if (!slot || ec) {
        table_.erase(key);
        drops_.add(slot ? GatewayDrop::SendFailed : GatewayDrop::OverCap);
        if (ec) logger().warn("udp nat socket failed error={}", ec.message());
        co_return std::nullopt;
      }
      cell = std::make_shared<UdpNatEntry>(key, to, std::move(s), std::move(*slot), host_->clock()->now());
      logger().info("udp nat table entry created peer={} src={}:{}", from, src.to_string(), sport);
    }
    e = cell;
  }
  if (e->add_destination(real, target->addressed) == UdpNatEntry::AddResult::Full) {
    drops_.add(GatewayDrop::OverCap);
    co_return std::nullopt;
  }
  if (!e->receiving.exchange(true)) tasks_.spawn(recv_loop(shared_from_this(), e), "udp nat recv");
  e->last_active.store(ticks(host_->clock()->now()));
  boost::system::error_code ec;
  const ip::udp::endpoint to_ep(real.address(), real.port);
  const auto data = udp.subspan(8);
  co_await e->socket.async_send_to(asio::buffer(data.data(), data.size()), to_ep,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    drops_.add(GatewayDrop::SendFailed);
    logger().error("udp nat send failed send_err={} dst={}:{}", ec.message(), real.address().to_string(), real.port);
  }
  co_return std::nullopt;
}

asio::awaitable<void> UdpProxy::recv_loop(std::shared_ptr<UdpProxy> /*self*/, std::shared_ptr<UdpNatEntry> e) {
  struct Clear {
    UdpNatEntry& e;
    ~Clear() { e.receiving.store(false); }
  } clear{*e};
  auto clock = host_->clock();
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
    const size_t n = r->second;
    if (!peer_ep.address().is_v4()) continue;
    const Endpoint4 from{peer_ep.address().to_v4().to_uint(), peer_ep.port()};
    const auto addressed = e->addressed_for(from);
    if (!addressed) {
      drops_.add(GatewayDrop::UnsolicitedReply);
      continue;
    }
    e->last_active.store(ticks(clock->now()));
    const auto client = e->key.src.address();
    uint8_t* u = buf.data() + 20;
    store_u16_be(u, from.port);
    store_u16_be(u + 2, e->key.src.port);
    store_u16_be(u + 4, uint16_t(n + 8));
    store_u16_be(u + 6, 0);
    const uint16_t sum = transport_checksum(*addressed, client, kProtoUdp, std::span<const uint8_t>(u, n + 8));
    store_u16_be(u + 6, sum == 0 ? 0xFFFF : sum);
    boost::container::small_vector<tunnel::ZCPacket, 4> pieces;
    const bool latency_first = host_->latency_first();
    compose_ipv4_packet(*addressed, client, kProtoUdp, ident++, kPiece, std::span<uint8_t>(buf.data(), kRoom + n),
                        [&](std::span<const uint8_t> piece) {
                          auto pkt = tunnel::ZCPacket::new_with_payload(piece);
                          pkt.fill_peer_manager_hdr(e->my_peer_id, e->key.peer, tunnel::PacketType::Data);
                          auto h = pkt.mut_peer_manager_header();
                          h->set_no_proxy(true);
                          h->set_latency_first(latency_first);
                          pieces.push_back(std::move(pkt));
                          return true;
                        });
    for (auto& pkt : pieces) {
      const bool sent = co_await host_->send_to_peer(std::move(pkt), e->key.peer);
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

asio::awaitable<void> UdpProxy::sweep_loop(std::shared_ptr<UdpProxy> /*self*/) {
  auto clock = host_->clock();
  for (;;) {
    co_await clock->sleep_for(std::chrono::seconds(1));
    reassembler_.remove_expired(clock->now());
    if (++sweeps_ % 15 == 0) sweep_idle();
  }
}

}  // namespace tessarin::gateway
