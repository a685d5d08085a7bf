#include "gateway/cidr_set.h"

#include "node/global_ctx.h"

namespace tessarin::gateway {

namespace {

bool contains(const ip::network_v4& n, ip::address_v4 a) {
  const unsigned p = n.prefix_length();
  if (p == 0) return true;
  const uint32_t mask = p >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> p);
  return (a.to_uint() & mask) == (n.address().to_uint() & mask);
}

}  // namespace

void CidrSet::apply(const std::vector<config::ProxyNetworkConfig>& list) {
  if (snap_.load()->source == list) return;
  auto next = std::make_shared<Snapshot>();
  next->source = list;
  for (const auto& p : list) {
    next->entries.push_back({p.mapped_cidr.value_or(p.cidr), p.cidr});
  }
  snap_.store(std::move(next));
}

std::optional<CidrSet::Match> CidrSet::match(ip::address_v4 dst) const {
  const auto snap = snap_.load();
  for (const auto& e : snap->entries) {
    if (!contains(e.addressed, dst)) continue;
    const unsigned p = e.addressed.prefix_length();
    const uint32_t host = p >= 32 ? 0 : (0xFFFFFFFFu >> p);
    // A mapped network has the prefix length of its real one.
    const uint32_t real = (e.real.network().to_uint() & ~host) | (dst.to_uint() & host);
    return Match{ip::address_v4(real), ip::network_v4(e.real.network(), e.real.prefix_length())};
  }
  return std::nullopt;
}

bool CidrSet::is_empty() const { return snap_.load()->entries.empty(); }

boost::asio::awaitable<void> CidrSet::run_refresh(std::weak_ptr<CidrSet> weak, std::weak_ptr<node::GlobalCtx> wctx,
                                                  std::shared_ptr<async::Clock> clock) {
  for (;;) {
    {
      auto set = weak.lock();
      auto ctx = wctx.lock();
      if (!set || !ctx) co_return;
      set->apply(ctx->config().get_proxy_cidrs());
    }
    co_await clock->sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace tessarin::gateway
