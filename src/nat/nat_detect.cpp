#include "nat/nat_detect.h"

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/task_set.h"
#include "base/log.h"
#include "node/dns_resolver.h"
#include "nat/errors.h"

namespace tessarin::nat {

namespace asio = boost::asio;

TESSARIN_LOGGER("tessarin::common::stun")

StunLookups system_stun_lookups() {
  StunLookups l;
  l.host = [](std::string host) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec));
    std::vector<asio::ip::address> out;
    for (const auto& r : results) out.push_back(r.endpoint().address());
    co_return out;
  };
  l.txt = [](std::string domain) -> asio::awaitable<Result<std::string>> {
    auto records = co_await node::default_resolver()->lookup_txt(domain);
    if (!records) co_return std::unexpected(records.error().context("txt_lookup failed, domain_name: " + domain));
    if (records->empty()) co_return make_error("no txt record found, domain_name: " + domain);
    logger().info("get txt record txt_data={} domain_name={}", records->front(), domain);
    co_return records->front();
  };
  return l;
}

asio::awaitable<Result<StunNatTypeDetectResult>> detect_nat_type_with_socket(const NatDetector& d, UdpSocketPtr udp,
                                                                             const StunLookups& lookups,
                                                                             async::Clock& clock) {
  std::mt19937_64 rng{stun_rng()()};  // the frame's own: it may resume on another thread
  auto servers = co_await resolve_all(d.servers, d.addrs_per_server, false, SIZE_MAX, lookups, rng);
  auto listener = StunResponseListener::start(udp);
  StunNatTypeDetectResult result;
  {
    // Every request starts before any is awaited; each appends as it ends.
    async::TaskSet probes(co_await asio::this_coro::executor);
    static constexpr std::array<std::pair<bool, bool>, 3> kFlags = {{{false, false}, {false, true}, {true, true}}};
    for (const auto& server : servers) {
      for (auto [ip, port] : kFlags) {
        probes.spawn(
            [](std::shared_ptr<StunResponseListener> l, Endpoint s, bool ip, bool port, async::Clock& clock,
               StunNatTypeDetectResult& out) -> asio::awaitable<void> {
              auto r = co_await udp_bind_request(*l, s, ip, port, clock);
              if (r) out.stun_resps.push_back(std::move(*r));
            }(listener, server, ip, port, clock, result),
            "stun probe");
    }
    }
    co_await probes.join();
  }
  boost::system::error_code ec;
  auto local = udp->local_endpoint(ec);
  if (ec) co_return std::unexpected(io_error(ec));
  result.transport = StunTransport::Udp;
  result.source_addr = Endpoint(local.address(), local.port());
  co_return result;
}

asio::awaitable<Result<StunNatTypeDetectResult>> detect_nat_type_tcp(const NatDetector& d, uint16_t source_port,
                                                                     const StunLookups& lookups, async::Clock& clock) {
  std::mt19937_64 rng{stun_rng()()};  // the frame's own: it may resume on another thread
  auto servers = co_await resolve_all(d.servers, d.addrs_per_server, false, SIZE_MAX, lookups, rng);
  StunNatTypeDetectResult result;
  result.transport = StunTransport::Tcp;
  bool have_source = false;
  for (const auto& server : servers) {
    auto r = co_await tcp_bind_request(TcpStunClient{server, std::chrono::milliseconds(1500),
                                                     std::chrono::milliseconds(3000), source_port},
                                       clock);
    if (!r) continue;
    if (source_port == 0) source_port = r->local_addr.port();
    if (!have_source) {
      result.source_addr = r->local_addr;
      have_source = true;
    }
    result.stun_resps.push_back(std::move(*r));
    if (result.stun_resps.size() >= 3) break;
  }
  if (result.stun_resps.empty()) co_return std::unexpected(not_found_error());
  co_return result;
}

asio::awaitable<Result<BindRequestResponse>> bind_from_fresh_socket(Endpoint bind, Endpoint server,
                                                                    async::Clock& clock) {
  boost::system::error_code ec;
  auto ex = co_await asio::this_coro::executor;
  auto sock = bind_udp_socket(ex, bind, ec);
  if (ec) co_return std::unexpected(io_error(ec));
  auto listener = StunResponseListener::start(sock);
  auto r = co_await udp_bind_request(*listener, server, false, false, clock);
  co_await listener->stop_and_wait();
  co_return r;
}

asio::awaitable<void> run_extra_bind_test(StunNatTypeDetectResult& result, async::Clock& clock) {
  logger().debug("start get extra bind result old_resp={}", debug_text(result));
  for (const auto& server : result.distinct_server_addrs()) {
    auto r = co_await bind_from_fresh_socket(Endpoint(asio::ip::address_v4::any(), 0), server, clock);
    if (!r) {
      logger().debug("finish udp nat type detect with another port ret={}",
                      r.error().context("get extra bind result failed"));
      continue;
    }
    logger().debug("finish udp nat type detect with another port ret={}", debug_text(*r));
    result.extra_bind_test = std::move(*r);
    co_return;
  }
}

}  // namespace tessarin::nat
