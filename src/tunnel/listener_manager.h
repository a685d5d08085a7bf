// Runs every tunnel listener of a node: the in-process ring listener on the
// node's id plus one per configured URL (with an IPv6 twin where asked). Each
// listener lives in a task that listens, accepts in a loop and rebuilds the
// listener after failures; accepted tunnels go to the peer side, each in a
// task of its own. Steps are reported as node events.
//
// The node context and the peer side sit above this module; they plug in
// through the narrow interfaces below.
// A hand-over lasts until the server handshake has finished; hand-overs are
// capped in total and per source, and each has a deadline (pending_gate.h).
// Lifetime: the manager owns its listener tasks and the hand-over tasks of
// accepted tunnels (stopped by stop() or when it is destroyed); it holds the
// tunnel consumer only weakly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "async/clock.h"
#include "async/task_set.h"
#include "tunnel/pending_gate.h"
#include "tunnel/ring.h"
#include "tunnel/tunnel.h"

namespace tessarin::tunnel {

struct UdpListenerDrops;

struct ListenerAdded { Url url; };
struct ListenerAddFailed { Url url; std::string text; };
struct ListenerAcceptFailed { Url url; std::string text; };
struct ConnectionAccepted { std::string local_addr; std::string remote_addr; };
struct ConnectionError { std::string local_addr; std::string remote_addr; std::string error; };
using ListenerEvent =
    std::variant<ListenerAdded, ListenerAddFailed, ListenerAcceptFailed, ConnectionAccepted, ConnectionError>;

// What a listener kind may need from the node context.
struct ListenerParams {
  bool multi_thread = true;  // the node flag: QUIC sizes its endpoint pools by it
  size_t workers = 1;        // the runtime's threads: a UDP listener receives on as many sockets
  // Where every UDP listener of the node counts its drops, for the
  // statistics; each listener counts on its own when null.
  std::shared_ptr<UdpListenerDrops> udp_drops{};
  // Where the pending gate reports its drops as well (the statistics).
  std::shared_ptr<ReasonSink> pending_drops{};
};

// What the manager reads from and reports to the node context.
class ListenerHost {
 public:
  virtual ~ListenerHost() = default;
  virtual ListenerParams listener_params() const { return {}; }
  virtual RingId instance_id() const = 0;
  // Configured listener URLs, in configuration order.
  virtual std::vector<Url> listener_uris() const = 0;
  virtual bool enable_ipv6() const = 0;
  // Appends unless a URL with the same text is there.
  virtual void add_running_listener(const Url& url) = 0;
  virtual void issue_event(ListenerEvent event) = 0;
};

// The peer side that runs the server handshake over an accepted tunnel.
class TunnelConsumer {
 public:
  virtual ~TunnelConsumer() = default;
  virtual asio::awaitable<Result<void>> add_tunnel_as_server(TunnelPtr tunnel, bool is_directly_connected) = 0;
};

using ListenerCreator = std::function<Result<std::unique_ptr<TunnelListener>>()>;
// Builds a listener of one scheme from its URL.
using ListenerKindFactory =
    std::function<std::unique_ptr<TunnelListener>(asio::any_io_executor, const Url&, const ListenerParams&)>;

// Listener kinds by scheme; "tcp" and "udp" are built in, other kinds (QUIC,
// a library above this one) register themselves. Process-wide, thread-safe.
void register_listener_kind(std::string scheme, ListenerKindFactory factory);
// The schemes a listener can be built for here, sorted.
std::vector<std::string> listener_schemes();
Result<std::unique_ptr<TunnelListener>> get_listener_by_url(asio::any_io_executor ex, const Url& url,
                                                            const ListenerParams& params = {});

inline constexpr size_t kMaxListenFailures = 5;

class ListenerManager {
 public:
  struct Options {
    std::shared_ptr<async::Clock> clock = async::system_clock();
    std::chrono::milliseconds retry_pause{1000};
    PendingLimits pending{};
  };
  ListenerManager(asio::any_io_executor ex, std::shared_ptr<ListenerHost> host,
                  std::weak_ptr<TunnelConsumer> consumer, Options options);
  ListenerManager(asio::any_io_executor ex, std::shared_ptr<ListenerHost> host,
                  std::weak_ptr<TunnelConsumer> consumer)
      : ListenerManager(std::move(ex), std::move(host), std::move(consumer), Options{}) {}
  ~ListenerManager();
  // Ends every listener task and every hand-over of an accepted tunnel.
  void stop();

  void add_listener(ListenerCreator creator, bool must_succ);
  asio::awaitable<Result<void>> prepare_listeners();
  // Fails when a must-succeed listener cannot listen once.
  asio::awaitable<Result<void>> run();

  struct Entry {
    ListenerCreator creator;
    bool must_succ;
  };
  const std::vector<Entry>& listeners() const { return listeners_; }

  // Accepted connections whose handshake is still running.
  size_t pending() const { return gate_->pending(); }
  // Connections closed before their handshake finished, by reason.
  const PendingDrops& pending_drops() const { return gate_->drops(); }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<ListenerHost> host_;
  std::weak_ptr<TunnelConsumer> consumer_;
  Options options_;
  std::vector<Entry> listeners_;
  std::shared_ptr<async::TaskSet> tasks_;  // listener tasks and tunnel hand-overs
  std::shared_ptr<PendingGate> gate_;      // shared with those tasks
};

}  // namespace tessarin::tunnel
