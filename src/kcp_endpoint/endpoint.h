// A KCP endpoint: reliable connections multiplexed over one unreliable
// packet channel. It never touches a socket: its owner pushes every packet
// from a peer into input_sender() and delivers every packet it takes from
// output_receiver(). On top runs a three-way handshake (SYN, SYN|ACK,
// ACK|DATA), the demultiplexer that hands data to each connection's engine,
// liveness probes every 10 s and a sweep of dead entries every 10 s.
//
//   auto ep = std::make_shared<KcpEndpoint>(ex, clock);
//   ep->run();
//   auto id = co_await ep->connect(5s, my_id, peer_id, conn_data);  // or accept()
//   auto stream = KcpStream::create(*ep, *id);
//
// Lifetime: the owner keeps the endpoint while it calls connect/accept and
// stops it (or drops it) to end its tasks; its connections go with it.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/clock.h"
#include "async/mutex.h"
#include "async/task_set.h"
#include "kcp_endpoint/channel_ends.h"
#include "kcp_endpoint/endpoint_data.h"
#include "kcp_endpoint/packet_def.h"
#include "kcp_endpoint/state.h"
#include "tunnel/packet/bytes.h"

namespace tessarin::kcp_endpoint {

namespace asio = boost::asio;

inline constexpr size_t kPacketChannelCapacity = 1024;
inline constexpr size_t kNewConnQueueCapacity = 4;
inline constexpr auto kPingInterval = std::chrono::seconds(10);
inline constexpr auto kPingSpacing = std::chrono::milliseconds(5);

// What the input path makes of one packet: the answers to send, in order.
struct InputAnswers {
  std::optional<KcpPacket> pong;    // answer to a PING
  std::optional<KcpPacket> answer;  // answer of the state machine
};

class KcpEndpoint {
 public:
  explicit KcpEndpoint(asio::any_io_executor ex, std::shared_ptr<async::Clock> clock = async::system_clock(),
                       KcpEndpointLimits limits = {});
  KcpEndpoint(const KcpEndpoint&) = delete;
  KcpEndpoint& operator=(const KcpEndpoint&) = delete;
  ~KcpEndpoint();

  // Starts the input demultiplexer, the sweep and the ping task; once.
  void run();
  // Ends the tasks and the connections; accept returns Shutdown.
  void stop();

  ChannelSender<KcpPacket> input_sender() const { return input_tx_; }
  // The receiving end of the output channel; present once.
  std::optional<ChannelReceiver<KcpPacket>> output_receiver();

  // Opens a connection: sends SYN with `conn_data` and waits up to
  // `timeout` for the handshake. The SYN is sent once; retrying is the
  // caller's business.
  asio::awaitable<Result<ConnId, KcpEndpointError>> connect(async::Duration timeout, uint32_t src_session_id,
                                                           uint32_t dst_session_id, tunnel::Bytes conn_data);
  // The next connection a peer opened that reached Established.
  asio::awaitable<Result<ConnId, KcpEndpointError>> accept();

  // The input path for one packet, without its sends (recv_task sends the
  // answers). Exposed for tests of the demultiplexer.
  InputAnswers handle_input(KcpPacket packet);
  // The probes (and repeated closing or handshake packets) one ping pass
  // sends, grouped per connection.
  std::vector<std::vector<KcpPacket>> ping_probes() const;

  const std::shared_ptr<KcpEndpointData>& data() const { return data_; }
  uint64_t id() const { return id_; }

 private:
  asio::awaitable<Result<ConnId, KcpEndpointError>> connect_inner(async::Duration timeout, ConnId id,
                                                                 tunnel::Bytes conn_data);

  asio::any_io_executor ex_;
  std::shared_ptr<KcpEndpointData> data_;
  uint64_t id_;
  ChannelSender<KcpPacket> input_tx_;
  std::optional<ChannelReceiver<KcpPacket>> input_rx_;
  ChannelSender<KcpPacket> output_tx_;
  std::optional<ChannelReceiver<KcpPacket>> output_rx_;
  std::mutex output_rx_mu_;
  ChannelSender<ConnId> new_conn_tx_;
  std::shared_ptr<async::Channel<ConnId>> new_conn_ch_;
  std::shared_ptr<ChannelReceiver<ConnId>> new_conn_rx_;
  std::shared_ptr<async::AsyncMutex> new_conn_mu_;
  async::TaskSet tasks_;     // recv_task, sweep, ping
  async::TaskSet watchers_;  // the connections' close watchers
  std::atomic<bool> started_{false};
};

// "KcpEndpoint { id: 1234 }"
std::string to_string(const KcpEndpoint& ep);

}  // namespace tessarin::kcp_endpoint
