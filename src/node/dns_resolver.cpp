#include "node/dns_resolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ares.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "async/oneshot.h"
#include "base/log.h"

TESSARIN_LOGGER("tessarin::common::dns")

namespace tessarin::node {
namespace asio = boost::asio;
using asio::ip::address;

namespace {

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) fatal("c-ares library init failed");
  });
}

asio::ip::udp::endpoint parse_fixed(const char* text) {
  std::string s(text);
  auto colon = s.rfind(':');
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(s.substr(0, colon), ec);
  if (ec || colon == std::string::npos) fatal("bad built-in DNS server address");
  return {ip, static_cast<uint16_t>(std::stoi(s.substr(colon + 1)))};
}

enum class Kind { Ip, Txt, Srv };

struct Answer {
  int status = ARES_SUCCESS;
  std::vector<address> ips;
  std::vector<std::string> txts;
  std::vector<SrvRecord> srvs;
};

bool is_negative(int status) { return status == ARES_ENOTFOUND || status == ARES_ENODATA; }

}  // namespace

// One c-ares channel per run of servers that share the trust flag. All
// channel state is touched only on the resolver thread.
struct DnsResolver::Impl {
  struct Sock {
    Sock(asio::io_context& io, int fd) : desc(io, fd) {}
    asio::posix::stream_descriptor desc;
    bool want_read = false, want_write = false, reading = false, writing = false, closed = false;
  };
  struct Group {
    Impl* impl = nullptr;
    ares_channel ch = nullptr;
    bool trusted = false;
    std::map<ares_socket_t, std::shared_ptr<Sock>> socks;
    std::unique_ptr<asio::steady_timer> timer;
  };

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::unique_ptr<Group>> groups;
  std::thread thread;
  std::mutex stop_mu;
  bool stopped = false;

  static void sock_state(void* data, ares_socket_t fd, int readable, int writable) {
    auto* g = static_cast<Group*>(data);
    if (!readable && !writable) {
      auto it = g->socks.find(fd);
      if (it == g->socks.end()) return;
      auto s = it->second;
      s->closed = true;
      boost::system::error_code ec;
      s->desc.cancel(ec);
      s->desc.release();  // c-ares closes the socket itself
      g->socks.erase(it);
      return;
    }
    auto& s = g->socks[fd];
    if (!s) s = std::make_shared<Sock>(g->impl->io, fd);
    s->want_read = readable;
    s->want_write = writable;
    arm(g, fd, s);
  }

  static void arm(Group* g, ares_socket_t fd, const std::shared_ptr<Sock>& s) {
    if (s->closed) return;
    if (s->want_read && !s->reading) {
      s->reading = true;
      s->desc.async_wait(asio::posix::descriptor_base::wait_read, [g, fd, s](boost::system::error_code ec) {
        s->reading = false;
        if (ec || s->closed) return;
        ares_process_fd(g->ch, fd, ARES_SOCKET_BAD);
        rearm_timer(g);
        arm(g, fd, s);
      });
    }
    if (s->want_write && !s->writing) {
      s->writing = true;
      s->desc.async_wait(asio::posix::descriptor_base::wait_write, [g, fd, s](boost::system::error_code ec) {
        s->writing = false;
        if (ec || s->closed) return;
        ares_process_fd(g->ch, ARES_SOCKET_BAD, fd);
        rearm_timer(g);
        arm(g, fd, s);
      });
    }
  }

  static void rearm_timer(Group* g) {
    timeval buf{};
    timeval* tv = ares_timeout(g->ch, nullptr, &buf);
    g->timer->cancel();
    if (!tv) return;
    g->timer->expires_after(std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec));
    g->timer->async_wait([g](boost::system::error_code ec) {
      if (ec) return;
      ares_process_fd(g->ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      rearm_timer(g);
    });
  }

  Result<void> add_group(const std::vector<NameServer>& servers, bool trusted, const ResolverOptions& o,
                         bool hosts) {
    auto g = std::make_unique<Group>();
    g->impl = this;
    g->trusted = trusted;
    g->timer = std::make_unique<asio::steady_timer>(io);
    ares_options opts{};
    int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_SOCK_STATE_CB |
               ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
    opts.flags = ARES_FLAG_NOSEARCH;  // names are asked as given
    opts.timeout = static_cast<int>(o.timeout.count());
    opts.tries = o.attempts;
    opts.ndots = o.ndots;
    opts.sock_state_cb = &Impl::sock_state;
    opts.sock_state_cb_data = g.get();
    char lookups_files[] = "fb";
    char lookups_dns[] = "b";
    opts.lookups = hosts ? lookups_files : lookups_dns;
    opts.domains = nullptr;
    opts.ndomains = 0;
    if (int rc = ares_init_options(&g->ch, &opts, mask); rc != ARES_SUCCESS)
      return make_error(fmt::format("dns resolver init failed: {}", ares_strerror(rc)));
    // One c-ares server per address; its UDP and TCP ports from the entries.
    std::vector<ares_addr_port_node> nodes;
    for (const auto& s : servers) {
      auto it = std::find_if(nodes.begin(), nodes.end(), [&](const ares_addr_port_node& n) {
        address a = n.family == AF_INET ? address(asio::ip::address_v4(ntohl(n.addr.addr4.s_addr)))
                                        : address(asio::ip::address_v6([&] {
                                            asio::ip::address_v6::bytes_type b;
                                            std::memcpy(b.data(), &n.addr.addr6, 16);
                                            return b;
                                          }()));
        return a == s.addr.address();
      });
      if (it == nodes.end()) {
        ares_addr_port_node n{};
        if (s.addr.address().is_v4()) {
          n.family = AF_INET;
          n.addr.addr4.s_addr = htonl(s.addr.address().to_v4().to_uint());
        } else {
          n.family = AF_INET6;
          auto b = s.addr.address().to_v6().to_bytes();
          std::memcpy(&n.addr.addr6, b.data(), 16);
        }
        n.udp_port = n.tcp_port = s.addr.port();
        nodes.push_back(n);
        it = nodes.end() - 1;
      }
      if (s.transport == DnsTransport::Udp) it->udp_port = s.addr.port();
      else it->tcp_port = s.addr.port();
    }
    for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].next = &nodes[i + 1];
    if (int rc = ares_set_servers_ports(g->ch, nodes.empty() ? nullptr : nodes.data()); rc != ARES_SUCCESS) {
      ares_destroy(g->ch);
      return make_error(fmt::format("dns resolver servers refused: {}", ares_strerror(rc)));
    }
    groups.push_back(std::move(g));
    return {};
  }

  static void on_addrinfo(void* arg, int status, int, ares_addrinfo* res) {
    std::unique_ptr<async::OneShotSender<Answer>> tx(static_cast<async::OneShotSender<Answer>*>(arg));
    Answer a;
    a.status = status;
    if (status == ARES_SUCCESS && res) {
      for (auto* n = res->nodes; n; n = n->ai_next) {
        std::optional<address> ip;
        if (n->ai_family == AF_INET) {
          auto* in = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
          ip = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
        } else if (n->ai_family == AF_INET6) {
          auto* in6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &in6->sin6_addr, 16);
          ip = asio::ip::address_v6(b);
        }
        if (ip && std::find(a.ips.begin(), a.ips.end(), *ip) == a.ips.end()) a.ips.push_back(*ip);
      }
      if (a.ips.empty()) a.status = ARES_ENODATA;
    }
    if (res) ares_freeaddrinfo(res);
    tx->send(std::move(a));
  }

  static void on_query(void* arg, int status, int, unsigned char* abuf, int alen, Kind kind) {
    std::unique_ptr<async::OneShotSender<Answer>> tx(static_cast<async::OneShotSender<Answer>*>(arg));
    Answer a;
    a.status = status;
    if (status == ARES_SUCCESS && kind == Kind::Txt) {
      ares_txt_ext* txt = nullptr;
      a.status = ares_parse_txt_reply_ext(abuf, alen, &txt);
      std::string cur;
      for (auto* t = txt; t; t = t->next) {
        // Chunks of one record follow its record_start entry.
        if (t->record_start && t != txt) {
          a.txts.push_back(std::move(cur));
          cur.clear();
        }
        cur.append(reinterpret_cast<const char*>(t->txt), t->length);
      }
      if (txt) a.txts.push_back(std::move(cur));
      if (txt) ares_free_data(txt);
      if (a.status == ARES_SUCCESS && a.txts.empty()) a.status = ARES_ENODATA;
    } else if (status == ARES_SUCCESS && kind == Kind::Srv) {
      ares_srv_reply* srv = nullptr;
      a.status = ares_parse_srv_reply(abuf, alen, &srv);
      for (auto* s = srv; s; s = s->next) a.srvs.push_back({s->priority, s->weight, s->port, s->host});
      if (srv) ares_free_data(srv);
      if (a.status == ARES_SUCCESS && a.srvs.empty()) a.status = ARES_ENODATA;
    }
    tx->send(std::move(a));
  }

  // Starts one query on group `gi` from the resolver thread.
  void start(size_t gi, Kind kind, const std::string& name, async::OneShotSender<Answer> tx) {
    auto* arg = new async::OneShotSender<Answer>(std::move(tx));
    Group* g = groups[gi].get();
    switch (kind) {
      case Kind::Ip: {
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;  // A and AAAA in parallel
        ares_getaddrinfo(g->ch, name.c_str(), nullptr, &hints, &Impl::on_addrinfo, arg);
        break;
      }
      case Kind::Txt:
        ares_query(g->ch, name.c_str(), ns_c_in, ns_t_txt,
                   [](void* a, int st, int to, unsigned char* b, int l) { on_query(a, st, to, b, l, Kind::Txt); }, arg);
        break;
      case Kind::Srv:
        ares_query(g->ch, name.c_str(), ns_c_in, ns_t_srv,
                   [](void* a, int st, int to, unsigned char* b, int l) { on_query(a, st, to, b, l, Kind::Srv); }, arg);
        break;
    }
    rearm_timer(g);
  }

  asio::awaitable<Result<Answer>> lookup(Kind kind, std::string name) {
    if (groups.empty()) co_return make_error(fmt::format("dns lookup of {} failed: no name servers", name));
    Result<Answer> last = make_error("unreachable");
    for (size_t gi = 0; gi < groups.size(); ++gi) {
      auto [tx, rx] = async::make_oneshot<Answer>();
      {
        // Posted before shutdown: runs ahead of the channels' destruction
        // and is failed by it. After shutdown nothing would run it.
        std::lock_guard lock(stop_mu);
        if (stopped) co_return make_error(fmt::format("dns lookup of {} failed: resolver stopped", name));
        asio::post(io, [this, gi, kind, name, tx = std::move(tx)]() mutable { start(gi, kind, name, std::move(tx)); });
      }
      auto r = co_await rx.recv();
      if (!r) co_return make_error(fmt::format("dns lookup of {} failed: resolver stopped", name));
      if (r->status == ARES_SUCCESS) co_return std::move(*r);
      last = make_error(fmt::format("dns lookup of {} failed: {}", name, ares_strerror(r->status)));
      if (is_negative(r->status) && groups[gi]->trusted) break;
      if (r->status == ARES_EDESTRUCTION) break;
    }
    co_return last;
  }

  void shutdown() {
    {
      std::lock_guard lock(stop_mu);
      stopped = true;
      asio::post(io, [this] {
        for (auto& g : groups) {
          ares_destroy(g->ch);  // fails what is pending; closes the sockets
          g->timer->cancel();
        }
        work.reset();
      });
    }
    if (thread.joinable()) thread.join();
    for (auto& g : groups)
      for (auto& [fd, s] : g->socks) s->desc.release();
  }
};

DnsResolver::DnsResolver(ResolverConfig config) : config_(std::move(config)), impl_(std::make_shared<Impl>()) {
  library_init();
  const auto& ns = config_.name_servers;
  for (size_t i = 0; i < ns.size();) {
    size_t j = i;
    while (j < ns.size() && ns[j].trust_negative == ns[i].trust_negative) ++j;
    std::vector<NameServer> run(ns.begin() + i, ns.begin() + j);
    // The hosts file is consulted once per lookup, by the first group.
    if (auto r = impl_->add_group(run, ns[i].trust_negative, config_.options, i == 0 && config_.options.use_hosts_file);
        !r)
      logger().error("{}", r.error());
    i = j;
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

DnsResolver::~DnsResolver() { impl_->shutdown(); }

asio::awaitable<Result<std::vector<address>>> DnsResolver::lookup_ip(std::string host) {
  auto impl = impl_;
  auto r = co_await impl->lookup(Kind::Ip, std::move(host));
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->ips);
}

asio::awaitable<Result<std::vector<std::string>>> DnsResolver::lookup_txt(std::string name) {
  auto impl = impl_;
  auto r = co_await impl->lookup(Kind::Txt, std::move(name));
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->txts);
}

asio::awaitable<Result<std::vector<SrvRecord>>> DnsResolver::lookup_srv(std::string name) {
  auto impl = impl_;
  auto r = co_await impl->lookup(Kind::Srv, std::move(name));
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->srvs);
}

Result<std::vector<address>> read_system_name_servers(const std::string& resolv_conf) {
  library_init();
  ares_channel ch = nullptr;
  ares_options opts{};
  std::string path = resolv_conf;
  opts.resolvconf_path = path.data();
  if (int rc = ares_init_options(&ch, &opts, ARES_OPT_RESOLVCONF); rc != ARES_SUCCESS)
    return make_error(fmt::format("cannot read system dns configuration: {}", ares_strerror(rc)));
  ares_addr_port_node* list = nullptr;
  int rc = ares_get_servers_ports(ch, &list);
  ares_destroy(ch);
  if (rc != ARES_SUCCESS) return make_error(fmt::format("cannot read system dns servers: {}", ares_strerror(rc)));
  std::vector<address> out;
  for (auto* n = list; n; n = n->next) {
    if (n->family == AF_INET) {
      out.push_back(asio::ip::address_v4(ntohl(n->addr.addr4.s_addr)));
    } else if (n->family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &n->addr.addr6, 16);
      out.push_back(asio::ip::address_v6(b));
    }
  }
  ares_free_data(list);
  return out;
}

ResolverConfig make_resolver_config(const Result<std::vector<address>>& system_servers) {
  ResolverConfig cfg;
  // The system's servers first: they can answer for local names, and a
  // public server's "no such name" must not end such a lookup.
  if (system_servers) {
    for (const auto& ip : *system_servers) {
      cfg.name_servers.push_back({{ip, 53}, DnsTransport::Udp, false});
      cfg.name_servers.push_back({{ip, 53}, DnsTransport::Tcp, false});
    }
  }
  cfg.name_servers.push_back({parse_fixed(kFallbackDnsServer1), DnsTransport::Udp, true});
  cfg.name_servers.push_back({parse_fixed(kFallbackDnsServer2), DnsTransport::Udp, true});
  return cfg;
}

std::shared_ptr<DnsResolver> default_resolver() {
  // Built once and kept for the life of the process.
  static auto* resolver =
      new std::shared_ptr<DnsResolver>(std::make_shared<DnsResolver>(make_resolver_config(read_system_name_servers())));
  return *resolver;
}

bool system_dns_first() {
  static const bool value = true;
  return value;
}

}  // namespace tessarin::node
