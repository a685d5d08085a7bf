#include "peers/conn/peer_conn.h"

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/uuid.h"
#include "peers/conn/conn_filter.h"
#include "peers/core/packet_kinds.h"
#include "tunnel/framed.h"

namespace tessarin::peers {

TESSARIN_LOGGER("tessarin::peers::peer_conn")

namespace {

ConnId new_conn_id() { return random_uuid(); }

// Splits the tunnel once and puts the session filter between it and the
// connection; the original tunnel rides along for what it ties to its life.
tunnel::TunnelPtr filtered_tunnel(tunnel::TunnelPtr tunnel, const std::shared_ptr<ConnFilterState>& state) {
  auto info = tunnel->info();
  auto [stream, sink] = tunnel->split();
  auto [fstream, fsink] = make_session_filter(std::move(stream), std::move(sink), state);
  std::shared_ptr<tunnel::Tunnel> keep(std::move(tunnel));
  return std::make_unique<tunnel::TunnelWrapper>(std::move(fstream), std::move(fsink), std::move(info),
                                                 std::move(keep));
}

// A UDP tunnel's queue holds packets cut from super-packets, dozens per
// read from the adapter, where a TCP tunnel's holds the super-packets whole:
// it takes as many bytes in flight only with more slots.
constexpr size_t kCutRunQueueCapacity = 1024;

tunnel::MpscTunnel::Options mpsc_options(std::shared_ptr<async::Clock> clock, bool cut_runs) {
  tunnel::MpscTunnel::Options o;
  o.clock = std::move(clock);
  if (cut_runs) o.capacity = kCutRunQueueCapacity;
  return o;
}

// Its drops reported before the filter sees a packet.
std::shared_ptr<ConnFilterState> filter_state(std::shared_ptr<std::atomic<uint32_t>> my_peer_id,
                                              std::shared_ptr<Throughput> throughput, const node::GlobalCtx& ctx) {
  auto state = std::make_shared<ConnFilterState>(std::move(my_peer_id), std::move(throughput));
  report_filter_drops(*state, ctx);
  return state;
}

}  // namespace

std::shared_ptr<PeerConn> PeerConn::create(uint32_t my_peer_id, PeerConnDeps deps, tunnel::TunnelPtr tunnel,
                                           std::optional<uint32_t> expected_peer_id,
                                           PacketRecvChan packet_recv_chan) {
  return std::make_shared<PeerConn>(Private{}, my_peer_id, std::move(deps), std::move(tunnel), expected_peer_id,
                                    std::move(packet_recv_chan));
}

PeerConn::PeerConn(Private, uint32_t my_peer_id, PeerConnDeps deps, tunnel::TunnelPtr tunnel,
                   std::optional<uint32_t> expected_peer_id, PacketRecvChan packet_recv_chan)
    : conn_id_(new_conn_id()),
      deps_(std::move(deps)),
      expected_peer_id_(expected_peer_id),
      tunnel_info_(tunnel->info()),
      transport_(tunnel->control()),
      classic_frame_limit_(tunnel_info_ && tunnel_info_->tunnel_type == "tcp"),
      cut_runs_(tunnel_info_ && tunnel_info_->tunnel_type == "udp"),
      packet_recv_chan_(std::move(packet_recv_chan)),
      my_peer_id_(std::make_shared<std::atomic<uint32_t>>(my_peer_id)),
      throughput_(std::make_shared<Throughput>()),
      filter_(filter_state(my_peer_id_, throughput_, *deps_.ctx)),
      secure_mode_(deps_.ctx->config().get_secure_mode()),
      my_encrypt_algo_(deps_.ctx->get_flags().encryption_algorithm),
      stream_mu_(std::make_shared<async::AsyncMutex>()),
      mpsc_(std::make_unique<tunnel::MpscTunnel>(deps_.ex, filtered_tunnel(std::move(tunnel), filter_),
                                                 mpsc_options(deps_.ctx->clock(), cut_runs_))),
      sink_(mpsc_->new_sender()),
      latency_(std::make_shared<SampleWindow>(kLatencyWindowCapacity)),
      loss_rate_(std::make_shared<std::atomic<uint32_t>>(0)),
      close_notifier_(std::make_shared<CloseNotifier>(conn_id_)),
      resend_(tunnel_info_ && tunnel_info_->tunnel_type == "udp"),
      tasks_(deps_.ex) {
  stream_ = mpsc_->take_stream();
}

PeerConn::~PeerConn() {
  signal_closed();
  tasks_.stop();
  mpsc_->stop();
}

uint32_t PeerConn::get_my_peer_id() const { return my_peer_id_->load(); }

void PeerConn::set_carrier_gate(std::function<bool(uint32_t, const tunnel::ZCPacket&)> gate) {
  filter_->set_carrier_gate(std::move(gate));
}

void PeerConn::set_relayed_gate(std::function<bool(uint32_t, uint32_t)> gate) {
  filter_->set_relayed_gate(std::move(gate));
}

bool PeerConn::has_relayed_gate() const { return filter_->relayed_gate() != nullptr; }

uint32_t PeerConn::get_peer_id() const {
  std::lock_guard lock(mu_);
  return info_ ? info_->my_peer_id : 0;
}

config::NetworkIdentity PeerConn::get_network_identity() const {
  std::lock_guard lock(mu_);
  config::NetworkIdentity id;
  if (!info_) return id;
  id.network_name = info_->network_name;
  if (info_->network_secret_digest.size() == std::tuple_size_v<config::SecretDigest>) {
    config::SecretDigest d{};
    std::copy(info_->network_secret_digest.begin(), info_->network_secret_digest.end(), d.begin());
    id.network_secret_digest = d;
  }
  return id;
}

std::optional<pb::peer_rpc::HandshakeRequest> PeerConn::info() const {
  std::lock_guard lock(mu_);
  return info_;
}

std::optional<NoiseHandshakeResult> PeerConn::noise_result() const {
  std::lock_guard lock(mu_);
  return noise_;
}

pb::peer_rpc::PeerIdentityType PeerConn::identity_type() const {
  std::lock_guard lock(mu_);
  return noise_ ? noise_->peer_identity_type : pb::peer_rpc::PeerIdentityType::Admin;
}

std::vector<uint8_t> PeerConn::local_static_pubkey() const {
  std::lock_guard lock(mu_);
  return noise_ ? noise_->local_static_pubkey : std::vector<uint8_t>{};
}

std::vector<uint8_t> PeerConn::remote_static_pubkey() const {
  std::lock_guard lock(mu_);
  return noise_ ? noise_->remote_static_pubkey : std::vector<uint8_t>{};
}

std::shared_ptr<PeerSession> PeerConn::session() const { return filter_->session(); }

PeerConnStats PeerConn::get_stats() const {
  const auto t = throughput_->values();
  return {.rx_bytes = t.rx_bytes, .tx_bytes = t.tx_bytes, .rx_packets = t.rx_packets, .tx_packets = t.tx_packets,
          .latency_us = latency_->mean_u32()};
}

float PeerConn::get_loss_rate() const { return float(double(loss_rate_->load()) / 100.0); }

PeerConnInfo PeerConn::get_conn_info() const {
  PeerConnInfo out;
  out.conn_id = boost::uuids::to_string(conn_id_);
  out.my_peer_id = get_my_peer_id();
  out.tunnel = tunnel_info_;
  out.stats = get_stats();
  out.loss_rate = get_loss_rate();
  out.is_client = is_client();
  out.is_closed = is_closed();
  std::lock_guard lock(mu_);
  if (info_) {
    out.peer_id = info_->my_peer_id;
    out.features = info_->features;
    out.network_name = info_->network_name;
  }
  if (noise_) {
    out.noise_local_static_pubkey = noise_->local_static_pubkey;
    out.noise_remote_static_pubkey = noise_->remote_static_pubkey;
    out.secure_auth_level = int32_t(noise_->secure_auth_level);
    out.peer_identity_type = int32_t(noise_->peer_identity_type);
  }
  return out;
}

boost::asio::awaitable<tunnel::TunnelResult<void>> PeerConn::send_msg(tunnel::ZCPacket packet) {
  if (!carries_super_packets()) {
    const auto h = packet.try_peer_manager_header();
    const size_t body = packet.size() >= packet.offsets().peer_manager_header_offset
                            ? packet.size() - packet.offsets().peer_manager_header_offset
                            : 0;
    if ((h && h->packet_type() == uint8_t(tunnel::PacketType::DataGso)) ||
        (classic_frame_limit_ && body > tunnel::kTcpMaxFrameBody)) {
      co_return std::unexpected(tunnel::TunnelError::ExceedMaxPacketSize{tunnel::kTcpMaxFrameBody, body});
    }
  }
  const auto h = packet.try_peer_manager_header();
  if (h && is_data_or_foreign_type(h->packet_type())) co_return sink_.try_send(std::move(packet), tunnel::Lane::Data);
  if (h && h->from_peer_id() != get_my_peer_id()) co_return sink_.try_send(std::move(packet), tunnel::Lane::Control);
  co_return co_await sink_.send(std::move(packet));
}

void PeerConn::say_goodbye() {
  const uint32_t peer = get_peer_id();
  if (peer == 0 || is_closed()) return;
  (void)sink_.try_send(goodbye_packet(get_my_peer_id(), peer), tunnel::Lane::Control);
}

bool PeerConn::goodbye_sent() const { return filter_->goodbye_flushed.load(); }

PingerHandles PeerConn::pinger_handles() const {
  std::string network;
  {
    std::lock_guard lock(mu_);
    if (info_) network = info_->network_name;
  }
  return PingerHandles{.sink = sink_,
                       .ctrl_resp_sender = ctrl_resp_sender_,
                       .latency = latency_,
                       .loss_rate = loss_rate_,
                       .throughput = throughput_,
                       .evidence = filter_->evidence,
                       .session = filter_->session(),
                       .close_notifier = close_notifier_,
                       .stale = stale_,
                       .tunnel_type = tunnel_info_ ? tunnel_info_->tunnel_type : std::string(),
                       .my_peer_id = get_my_peer_id(),
                       .peer_id = get_peer_id(),
                       .network_name = std::move(network)};
}

bool PeerConn::spawn_task(boost::asio::awaitable<void> task, std::string name) {
  return tasks_.spawn(std::move(task), std::move(name));
}

std::string PeerConn::debug_string() const {
  const auto info = get_conn_info();
  return fmt::format("PeerConn {{ conn_id: {}, my_peer_id: {}, peer_id: {}, is_client: {}, network_name: {:?} }}",
                     info.conn_id, info.my_peer_id, info.peer_id, info.is_client, info.network_name);
}

}  // namespace tessarin::peers
