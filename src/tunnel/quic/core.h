// Internal state of an endpoint and its connections. Every field below is
// guarded by EndpointCore::mu unless it says otherwise; `*_locked` functions
// expect that lock held.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "async/clock.h"
#include "async/notifier.h"
#include "async/task_set.h"
#include "base/time_source.h"
#include "tunnel/quic/buffers.h"
#include "tunnel/quic/endpoint.h"

namespace tessarin::tunnel::quic::detail {

inline constexpr size_t kCidLen = 16;
inline constexpr size_t kMaxDatagram = 65536;

struct CidKey {
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> data{};
  uint8_t len = 0;
  static CidKey of(const uint8_t* p, size_t n);
  static CidKey of(const ngtcp2_cid& c) { return of(c.data, c.datalen); }
  bool operator==(const CidKey& o) const { return len == o.len && data == o.data; }
};
struct CidHash {
  size_t operator()(const CidKey& k) const;
};

struct StreamState {
  explicit StreamState(int64_t i) : id(i) {}
  int64_t id;
  // Receive side.
  ByteQueue rx;
  bool rx_fin = false;
  std::optional<uint64_t> rx_reset;  // peer's reset code
  bool rx_dropped = false;           // the read half is gone
  async::Notifier rx_ready;
  // Send side.
  SendBuffer tx;
  bool fin_requested = false;
  bool fin_sent = false;
  bool tx_stopped = false;  // peer sent STOP_SENDING or the stream closed
  async::Notifier tx_ready;
  uint64_t blocked_round = 0;
  bool closed = false;
};

struct EndpointCore;

struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(EndpointCore* e) : ep(e) {}
  ~Conn();

  EndpointCore* ep;  // outlives the connection's use: every user holds the core
  ngtcp2_conn* conn = nullptr;
  bool server = false;
  SocketAddr remote;
  ngtcp2_path_storage ps{};
  enum class State { Handshaking, Established, Closed } state = State::Handshaking;
  std::optional<Error> error;
  std::optional<CloseInfo> close_info;
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<int64_t> incoming_bidi;
  async::Notifier established_ready;
  async::Notifier bi_ready;
  // The timer is a task of the endpoint that sleeps on its clock until
  // `armed`; `rearm` wakes it for an earlier deadline or the close.
  std::shared_ptr<async::Notifier> rearm = std::make_shared<async::Notifier>();  // not guarded: thread-safe
  bool timer_started = false;
  ngtcp2_tstamp armed = UINT64_MAX;
  // The timer task is asleep until `waiting_for` (or a notify, when that is
  // UINT64_MAX); only an earlier deadline has to wake it.
  bool timer_waiting = false;
  ngtcp2_tstamp waiting_for = UINT64_MAX;
  std::vector<CidKey> cids;
  uint64_t write_round = 0;

  // Sends what ngtcp2 has to send and re-arms the timer.
  void write_locked();
  // One round of writing, up to a send quantum; false once closed.
  bool write_round_locked();
  // The first stream with something to send that this round has not found blocked.
  StreamState* stream_to_write_locked();
  // Runs ngtcp2's due timers; false when that closed the connection.
  bool handle_expiry_locked(ngtcp2_tstamp now);
  void arm_timer_locked();
  void on_timer(ngtcp2_tstamp armed_at);
  // Handles a datagram routed here.
  void read_locked(std::span<const uint8_t> data, const SocketAddr& from);
  // Sends CONNECTION_CLOSE with `ccerr` and ends the connection.
  void close_locked(const ngtcp2_connection_close_error& ccerr, std::string why);
  // Ends the connection without sending anything.
  void terminate_locked(Error why);
  std::shared_ptr<StreamState> stream_locked(int64_t id);
  BiStream make_bi_locked(std::shared_ptr<StreamState> s, std::shared_ptr<ConnRef> ref);
  void wake_all_locked();
};

// A user's handle on a connection; the last one closes it (code 0, no
// reason) unless it is already closed.
struct ConnRef {
  ConnRef(std::shared_ptr<EndpointCore> c, std::shared_ptr<Conn> n) : core(std::move(c)), conn(std::move(n)) {}
  ~ConnRef();
  std::shared_ptr<EndpointCore> core;
  std::shared_ptr<Conn> conn;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(std::shared_ptr<DatagramTransport> t, TransportConfig c, std::shared_ptr<async::Clock> clk);
  ~EndpointCore();

  std::shared_ptr<DatagramTransport> transport;  // immutable
  TransportConfig config;                        // immutable
  SocketAddr local;                              // immutable
  std::shared_ptr<async::Clock> clock;           // immutable; ngtcp2's time base
  async::TaskSet tasks;                          // the receive loop; not guarded: thread-safe

  mutable std::mutex mu;
  bool closed = false;
  bool server_enabled = false;
  std::unordered_map<CidKey, std::shared_ptr<Conn>, CidHash> by_cid;
  std::vector<std::shared_ptr<Conn>> conns;
  std::deque<std::shared_ptr<Conn>> incoming;
  async::Notifier incoming_ready;  // not guarded: thread-safe
  std::vector<uint8_t> tx_buf;     // packets being written
  uint64_t foreign_datagrams = 0;

  void handle_datagram_locked(std::span<uint8_t> data, const SocketAddr& from,
                              std::vector<std::shared_ptr<Conn>>& touched);
  std::shared_ptr<Conn> accept_new_locked(std::span<const uint8_t> data, const SocketAddr& from);
  Result<std::shared_ptr<Conn>, ConnectError> connect_locked(const SocketAddr& remote);
  void register_cid_locked(const CidKey& k, const std::shared_ptr<Conn>& c);
  void detach_locked(Conn& c);
  void close_locked();
  void close_transport();
  void send_locked(const SocketAddr& to, std::span<const uint8_t> data, size_t segment);
};

// ngtcp2's timestamp: nanoseconds on `clock`.
ngtcp2_tstamp now_ts(const TimeSource& clock);
void random_bytes(uint8_t* p, size_t n);
void to_ngtcp2_addr(const SocketAddr& a, ngtcp2_sockaddr_union& out, ngtcp2_socklen& len);
SocketAddr from_ngtcp2_addr(const ngtcp2_addr& a);
void set_path(ngtcp2_path_storage& ps, const SocketAddr& local, const SocketAddr& remote);
const ngtcp2_callbacks& client_callbacks();
const ngtcp2_callbacks& server_callbacks();
void fill_settings(const TransportConfig& c, ngtcp2_settings& s, ngtcp2_tstamp now);
void fill_params(const TransportConfig& c, ngtcp2_transport_params& p);

}  // namespace tessarin::tunnel::quic::detail
