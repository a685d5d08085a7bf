#include "gateway/user_stack/stack_net.h"

#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "async/channel.h"
#include "async/notifier.h"
#include "base/ip_packet.h"
#include "base/log.h"
#include "gateway/ipv4.h"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
}

TESSARIN_LOGGER("tessarin::gateway::user_stack")

namespace tessarin::gateway::user_stack {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {
struct Net;
}

namespace {

constexpr uint16_t kMinMtu = 1280;

// The stack's core lock, re-entrant per thread: the stack's own callbacks
// run under it (taken by whichever thread drives the stack), and what they or
// a locked section release may take it again.
thread_local int core_depth = 0;

// The stack's thread sleeps until its next timer as it knew it when it went
// to sleep; a timer armed from another thread (a retransmission, a delayed
// ACK) must wake it to be seen. One wake-up in flight at a time.
std::atomic<bool> wake_posted{false};

void wake_stack() {
  if (wake_posted.exchange(true)) return;
  if (tcpip_try_callback([](void*) { wake_posted.store(false); }, nullptr) != ERR_OK) wake_posted.store(false);
}

struct CoreLock {
  CoreLock() {
    if (core_depth++ == 0) LOCK_TCPIP_CORE();
  }
  ~CoreLock() {
    if (--core_depth == 0) {
      UNLOCK_TCPIP_CORE();
      wake_stack();
    }
  }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// Marks a callback of the stack: the lock is held by the stack's caller.
struct InCallback {
  InCallback() { ++core_depth; }
  ~InCallback() { --core_depth; }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
};

// Each interface's address inside the stack, unique in the process. The
// range is the retired relay anycast network, never a peer's address.
class InnerAddresses {
 public:
  std::optional<ip::address_v4> take() {
    std::lock_guard lock(mu_);
    // Round robin: a new interface does not meet connections that the stack
    // still winds down for the last one of the address.
    for (uint32_t k = 0; k < 253; ++k) {
      last_ = last_ % 253 + 1;
      if (used_.insert(last_).second) return ip::address_v4((192u << 24) | (88u << 16) | (99u << 8) | last_);
    }
    return std::nullopt;
  }
  void give_back(ip::address_v4 a) {
    std::lock_guard lock(mu_);
    used_.erase(a.to_uint() & 0xFF);
  }

 private:
  std::mutex mu_;
  std::unordered_set<uint32_t> used_;
  uint32_t last_ = 0;
};

InnerAddresses& inner_addresses() {
  static InnerAddresses pool;
  return pool;
}

// The networks by their address inside the stack; guarded by the core lock.
std::unordered_map<uint32_t, detail::Net*>& networks() {
  static std::unordered_map<uint32_t, detail::Net*> by_inner;
  return by_inner;
}

ip4_addr_t to_lwip(ip::address_v4 a) {
  ip4_addr_t r;
  r.addr = lwip_htonl(a.to_uint());
  return r;
}

// Rewrites the source or destination address of a whole IPv4/TCP packet.
bool translate(std::span<uint8_t> p, std::optional<ip::address_v4> src, std::optional<ip::address_v4> dst) {
  const auto seg = parse_tcp(p);
  if (!seg) return false;
  rewrite_tcp(p, *seg, TcpRewrite{.src = src, .dst = dst, .sport = {}, .dport = {}});
  return true;
}

}  // namespace

namespace detail {

// One interface of the stack. Fields below `netif` are guarded by the core
// lock; the channel and counters are their own.
struct Net {
  explicit Net(StackNetConfig c, ip::address_v4 in) : config(c), inner(in), out(c.output_capacity) {}
  ~Net() { inner_addresses().give_back(inner); }

  const StackNetConfig config;
  const ip::address_v4 inner;
  async::Channel<Packet> out;
  std::array<std::atomic<uint64_t>, kStackDropCount> drops{};

  netif nif{};
  bool up = false;
  std::unordered_set<Conn*> conns;
  std::unordered_set<Lst*> listeners;

  void drop(StackDrop d) { drops[size_t(d)].fetch_add(1, std::memory_order_relaxed); }
  void stop_locked();
};

// One TCP connection. `pcb` is the stack's, cleared when the stack frees it
// (reset, abort) or when the stream lets go of it.
struct Conn {
  explicit Conn(std::shared_ptr<Net> n) : net(std::move(n)) {}
  ~Conn() {
    CoreLock lock;
    release_locked(false);
  }

  std::shared_ptr<Net> net;
  tcp_pcb* pcb = nullptr;
  std::vector<uint8_t> rx;  // received, not yet read; bounded by the window
  size_t rx_off = 0;
  bool fin = false;
  bool reset = false;
  bool send_shut = false;
  ip::tcp::endpoint remote;
  async::Notifier readable, writable;

  // Lets go of the pcb: a close (the stack finishes it alone), or an abort
  // when asked or when the close fails.
  void release_locked(bool abort) {
    if (!pcb) return;
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    if (abort || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    pcb = nullptr;
    net->conns.erase(this);
    readable.notify_one();
    writable.notify_one();
  }
};

// One listening socket and its backlog of established connections.
struct Lst {
  explicit Lst(std::shared_ptr<Net> n) : net(std::move(n)) {}
  ~Lst() {
    CoreLock lock;
    close_locked();
  }

  std::shared_ptr<Net> net;
  tcp_pcb* pcb = nullptr;
  std::deque<std::shared_ptr<Conn>> backlog;
  bool closed = false;
  async::Notifier acceptable;

  void close_locked() {
    if (pcb) {
      tcp_arg(pcb, nullptr);
      tcp_accept(pcb, nullptr);
      if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
      pcb = nullptr;
    }
    for (auto& c : backlog) c->release_locked(true);
    backlog.clear();
    closed = true;
    net->listeners.erase(this);
    acceptable.notify_one();
  }
};

void Net::stop_locked() {
  if (!up) return;
  up = false;
  for (auto* l : std::vector<Lst*>(listeners.begin(), listeners.end())) l->close_locked();
  for (auto* c : std::vector<Conn*>(conns.begin(), conns.end())) c->release_locked(true);
  netif_remove(&nif);
  networks().erase(inner.to_uint());
  out.close();
}

}  // namespace detail

namespace {

using detail::Conn;
using detail::Lst;
using detail::Net;

const char* err_text(err_t e) {
  switch (e) {
    case ERR_MEM: return "out of memory";
    case ERR_BUF: return "buffer error";
    case ERR_RTE: return "no route";
    case ERR_USE: return "address in use";
    case ERR_ISCONN: return "already connected";
    case ERR_CONN: return "not connected";
    case ERR_VAL: return "illegal value";
    case ERR_ABRT: return "connection aborted";
    case ERR_RST: return "connection reset";
    case ERR_CLSD: return "connection closed";
    default: return "stack error";
  }
}

err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
  InCallback in;
  auto* c = static_cast<Conn*>(arg);
  if (!c) {
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (!p) {
    c->fin = true;
  } else if (err == ERR_OK) {
    const size_t old = c->rx.size();
    c->rx.resize(old + p->tot_len);
    pbuf_copy_partial(p, c->rx.data() + old, p->tot_len, 0);
    pbuf_free(p);
  } else {
    pbuf_free(p);
  }
  c->readable.notify_one();
  return ERR_OK;
}

err_t on_sent(void* arg, tcp_pcb*, u16_t) {
  InCallback in;
  if (auto* c = static_cast<Conn*>(arg)) c->writable.notify_one();
  return ERR_OK;
}

// The stack has freed the pcb already.
void on_err(void* arg, err_t err) {
  InCallback in;
  auto* c = static_cast<Conn*>(arg);
  if (!c) return;
  c->pcb = nullptr;
  c->reset = err != ERR_CLSD;
  c->net->conns.erase(c);
  c->readable.notify_one();
  c->writable.notify_one();
}

err_t on_accept(void* arg, tcp_pcb* npcb, err_t err) {
  InCallback in;
  auto* l = static_cast<Lst*>(arg);
  if (!l || !npcb || err != ERR_OK) return ERR_VAL;
  Net& net = *l->net;
  if (l->backlog.size() >= net.config.accept_backlog || net.conns.size() >= net.config.max_connections) {
    net.drop(StackDrop::OverCap);
    tcp_abort(npcb);
    return ERR_ABRT;
  }
  auto c = std::make_shared<Conn>(l->net);
  c->pcb = npcb;
  c->remote = ip::tcp::endpoint(ip::address_v4(lwip_ntohl(ip_2_ip4(&npcb->remote_ip)->addr)), npcb->remote_port);
  tcp_arg(npcb, c.get());
  tcp_recv(npcb, on_recv);
  tcp_sent(npcb, on_sent);
  tcp_err(npcb, on_err);
  tcp_bind_netif(npcb, &net.nif);
  // The stack sized the segments it sends by its default route, not by this
  // interface: a larger one would leave in fragments, which no one takes.
  npcb->mss = std::min<u16_t>(npcb->mss, u16_t(net.config.mtu - 40));
  net.conns.insert(c.get());
  l->backlog.push_back(std::move(c));
  l->acceptable.notify_one();
  return ERR_OK;
}

// What the stack sends: back to the network's own address, then queued.
void emit(Net* net, pbuf* p) {
  Packet pkt(p->tot_len);
  pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
  // Only TCP leaves this stack; anything else has no one to go to.
  if (!translate(pkt, net->config.address, std::nullopt)) {
    net->drop(StackDrop::Malformed);
    return;
  }
  if (!net->out.try_send(std::move(pkt))) net->drop(StackDrop::OutputFull);
}

err_t on_output(netif* nif, pbuf* p, const ip4_addr_t*) {
  InCallback in;
  emit(static_cast<Net*>(nif->state), p);
  return ERR_OK;
}

err_t on_output_ip6(netif*, pbuf*, const ip6_addr_t*) { return ERR_OK; }

err_t on_netif_init(netif* nif) {
  auto* net = static_cast<Net*>(nif->state);
  nif->name[0] = 't';
  nif->name[1] = 's';
  nif->mtu = net->config.mtu;
  nif->output = on_output;
  nif->output_ip6 = on_output_ip6;
  nif->flags = 0;
  return ERR_OK;
}

// The stack's default interface. What the stack sends without a connection
// of its own (a reset for a segment no connection takes) is routed here and
// handed to the network whose address it comes from.
netif router{};

err_t on_router_output(netif*, pbuf* p, const ip4_addr_t*) {
  InCallback in;
  std::array<uint8_t, 20> h{};
  if (p->tot_len < h.size() || pbuf_copy_partial(p, h.data(), u16_t(h.size()), 0) != h.size()) return ERR_OK;
  const auto ipv4 = IpPacketView::parse(h);
  if (!ipv4 || !ipv4->is_v4()) return ERR_OK;
  const auto it = networks().find(ipv4->src_v4().to_uint());
  if (it != networks().end()) emit(it->second, p);
  return ERR_OK;
}

err_t on_router_init(netif* nif) {
  nif->name[0] = 't';
  nif->name[1] = 'r';
  nif->mtu = kMinMtu;
  nif->output = on_router_output;
  nif->output_ip6 = on_output_ip6;
  nif->flags = 0;
  return ERR_OK;
}

// The stack is one per process: started once, its thread runs its timers
// for the rest of the process and holds nothing of a stopped network.
void start_stack_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> up;
    auto done = up.get_future();
    tcpip_init([](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &up);
    done.wait();
    CoreLock lock;
    // The stack routes through a default interface only when it has an
    // address: one of the range of the networks' own, taken by none.
    const ip4_addr_t own = to_lwip(ip::make_address_v4("192.88.99.0")),
                     host = to_lwip(ip::address_v4::broadcast()), any = to_lwip(ip::address_v4::any());
    if (!netif_add(&router, &own, &host, &any, nullptr, on_router_init, ip_input)) {
      fatal("user-space stack: default interface refused");
    }
    netif_set_default(&router);
    netif_set_up(&router);
    netif_set_link_up(&router);
  });
}

}  // namespace

// --- StackNet

Result<std::shared_ptr<StackNet>> StackNet::create(StackNetConfig config) {
  if (config.mtu < kMinMtu) return make_error("user-space stack: mtu below 1280");
  start_stack_once();
  const auto inner = inner_addresses().take();
  if (!inner) return make_error("user-space stack: no interface left");
  auto net = std::make_shared<Net>(config, *inner);
  {
    CoreLock lock;
    const ip4_addr_t a = to_lwip(*inner), mask = to_lwip(ip::address_v4::broadcast()),
                     gw = to_lwip(ip::address_v4::any());
    if (!netif_add(&net->nif, &a, &mask, &gw, net.get(), on_netif_init, ip_input)) {
      return make_error("user-space stack: interface refused");
    }
    netif_set_up(&net->nif);
    netif_set_link_up(&net->nif);
    net->up = true;
    networks()[lwip_htonl(a.addr)] = net.get();
  }
  logger().debug("user-space network {} up", config.address.to_string());
  return std::make_shared<StackNet>(std::move(net));
}

StackNet::StackNet(std::shared_ptr<Net> net) : net_(std::move(net)) {}

StackNet::~StackNet() { stop(); }

void StackNet::stop() {
  CoreLock lock;
  net_->stop_locked();
}

bool StackNet::input(std::span<const uint8_t> packet) {
  const auto seg = parse_tcp(packet);
  if (!seg || seg->total > packet.size()) {
    net_->drop(StackDrop::Malformed);
    return false;
  }
  if (seg->dst != net_->config.address) {
    net_->drop(StackDrop::NotForUs);
    return false;
  }
  pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(seg->total), PBUF_RAM);
  if (!p) {
    net_->drop(StackDrop::OverCap);
    return false;
  }
  auto* bytes = static_cast<uint8_t*>(p->payload);
  std::copy_n(packet.data(), seg->total, bytes);
  rewrite_tcp(std::span<uint8_t>(bytes, seg->total), *seg,
              TcpRewrite{.src = {}, .dst = net_->inner, .sport = {}, .dport = {}});
  CoreLock lock;
  if (!net_->up) {
    pbuf_free(p);
    net_->drop(StackDrop::Stopped);
    return false;
  }
  if (net_->nif.input(p, &net_->nif) != ERR_OK) pbuf_free(p);
  return true;
}

asio::awaitable<async::AsyncResult<Packet>> StackNet::output() {
  auto net = net_;  // the wait may outlive this handle
  co_return co_await net->out.recv();
}

Result<std::shared_ptr<StackTcpListener>> StackNet::tcp_bind(ip::tcp::endpoint local) {
  if (!local.address().is_v4()) return make_error("user-space stack: not an ipv4 address");
  const auto addr = local.address().to_v4();
  if (!addr.is_unspecified() && addr != net_->config.address) {
    return make_error("user-space stack: not the network's address");
  }
  uint16_t port = local.port();
  if (port == 0) {
    // 10001 ... 60001, then 10000 onward again.
    uint32_t p = next_port_.load();
    while (!next_port_.compare_exchange_weak(p, p <= 60000 ? p + 1 : 10000)) {
    }
    port = uint16_t(p);
  }
  CoreLock lock;
  if (!net_->up) return make_error("user-space stack: network stopped");
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (!pcb) return make_error("user-space stack: out of memory");
  ip_set_option(pcb, SOF_REUSEADDR);
  ip_addr_t a;
  ip_addr_copy_from_ip4(a, to_lwip(net_->inner));
  if (const err_t e = ::tcp_bind(pcb, &a, port); e != ERR_OK) {
    tcp_abort(pcb);
    return make_error(std::string("user-space stack: bind failed: ") + err_text(e));
  }
  tcp_bind_netif(pcb, &net_->nif);
  err_t e = ERR_OK;
  tcp_pcb* lp = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &e);
  if (!lp) {
    tcp_abort(pcb);
    return make_error(std::string("user-space stack: listen failed: ") + err_text(e));
  }
  auto l = std::make_shared<Lst>(net_);
  l->pcb = lp;
  tcp_arg(lp, l.get());
  tcp_accept(lp, on_accept);
  net_->listeners.insert(l.get());
  return std::make_shared<StackTcpListener>(std::move(l));
}

ip::address_v4 StackNet::address() const { return net_->config.address; }

size_t StackNet::connections() const {
  CoreLock lock;
  return net_->conns.size();
}

uint64_t StackNet::dropped(StackDrop d) const { return net_->drops[size_t(d)].load(std::memory_order_relaxed); }

// --- StackTcpListener

StackTcpListener::StackTcpListener(std::shared_ptr<Lst> l) : l_(std::move(l)) {
  CoreLock lock;
  local_ = ip::tcp::endpoint(l_->net->config.address, l_->pcb ? l_->pcb->local_port : 0);
}

StackTcpListener::~StackTcpListener() { close(); }

void StackTcpListener::close() {
  CoreLock lock;
  l_->close_locked();
}

asio::awaitable<Result<std::pair<StackTcpStream, ip::tcp::endpoint>>> StackTcpListener::accept() {
  auto l = l_;  // the wait may outlive this handle
  for (;;) {
    std::shared_ptr<Conn> c;
    bool closed = false;
    {
      CoreLock lock;
      // A connection reset before it was taken is passed over.
      while (!l->backlog.empty() && !c) {
        c = std::move(l->backlog.front());
        l->backlog.pop_front();
        if (!c->pcb) c.reset();
      }
      closed = !c && l->closed;
    }
    if (c) {
      const auto remote = c->remote;
      co_return std::pair{StackTcpStream(std::move(c)), remote};
    }
    if (closed) co_return make_error("user-space stack: listener closed");
    co_await l->acceptable.notified();
  }
}

// --- StackTcpStream

StackTcpStream::StackTcpStream(std::shared_ptr<Conn> c) : c_(std::move(c)) {}

StackTcpStream& StackTcpStream::operator=(StackTcpStream&& o) noexcept {
  if (this != &o) {
    close();
    c_ = std::move(o.c_);
  }
  return *this;
}

StackTcpStream::~StackTcpStream() { close(); }

void StackTcpStream::close() {
  if (!c_) return;
  CoreLock lock;
  c_->release_locked(false);
}

bool StackTcpStream::is_open() const {
  if (!c_) return false;
  CoreLock lock;
  return c_->pcb != nullptr;
}

void StackTcpStream::shutdown_send() {
  if (!c_) return;
  CoreLock lock;
  Conn& c = *c_;
  if (!c.pcb || c.send_shut) return;
  c.send_shut = true;
  // After the peer's FIN nothing more comes in: a whole close, which leaves
  // the rest of the closing to the stack.
  if (c.fin) {
    c.release_locked(false);
  } else if (tcp_shutdown(c.pcb, 0, 1) != ERR_OK) {
    c.release_locked(true);
  }
}

asio::awaitable<std::pair<error_code, size_t>> StackTcpStream::read_some(std::span<uint8_t> buf) {
  if (!c_) co_return std::pair{error_code(asio::error::bad_descriptor), size_t(0)};
  if (buf.empty()) co_return std::pair{error_code(), size_t(0)};
  for (;;) {
    std::optional<std::pair<error_code, size_t>> r;
    {
      CoreLock lock;
      Conn& c = *c_;
      const size_t avail = c.rx.size() - c.rx_off;
      if (avail > 0) {
        const size_t n = std::min(avail, buf.size());
        std::copy_n(c.rx.data() + c.rx_off, n, buf.data());
        c.rx_off += n;
        if (c.rx_off == c.rx.size()) {
          c.rx.clear();
          c.rx_off = 0;
        }
        // The window opens only as the reader takes data.
        if (c.pcb) {
          for (size_t left = n; left > 0;) {
            const auto step = u16_t(std::min<size_t>(left, 0xFFFF));
            tcp_recved(c.pcb, step);
            left -= step;
          }
        }
        r.emplace(error_code(), n);
      } else if (c.reset) {
        r.emplace(asio::error::connection_reset, 0);
      } else if (c.fin || !c.pcb) {
        if (c.send_shut) c.release_locked(false);
        r.emplace(asio::error::eof, 0);
      }
    }
    if (r) co_return *r;
    co_await c_->readable.notified();
  }
}

asio::awaitable<error_code> StackTcpStream::write_all(std::span<const uint8_t> data) {
  if (!c_) co_return error_code(asio::error::bad_descriptor);
  size_t done = 0;
  while (done < data.size()) {
    bool wait = false;
    {
      CoreLock lock;
      Conn& c = *c_;
      if (!c.pcb || c.send_shut || (c.pcb->state != ESTABLISHED && c.pcb->state != CLOSE_WAIT)) {
        co_return error_code(asio::error::broken_pipe);
      }
      const size_t room = std::min<size_t>(tcp_sndbuf(c.pcb), 0xFFFF);
      const size_t n = std::min(room, data.size() - done);
      if (n == 0) {
        wait = true;
      } else if (const err_t e = tcp_write(c.pcb, data.data() + done, u16_t(n), TCP_WRITE_FLAG_COPY); e == ERR_OK) {
        done += n;
        tcp_output(c.pcb);
      } else if (e == ERR_MEM) {
        wait = true;
      } else {
        co_return error_code(asio::error::broken_pipe);
      }
    }
    if (wait) co_await c_->writable.notified();
  }
  co_return error_code();
}

}  // namespace tessarin::gateway::user_stack
