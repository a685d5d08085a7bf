#include "api/acl_service.h"

#include <fmt/format.h>

#include "acl/filter.h"
#include "api/texts.h"
#include "base/escape.h"
#include "base/log.h"
#include "node/global_ctx.h"

// The text of this log target is the system's.
TESSARIN_LOGGER("tessarin::peers::rpc_service")

namespace tessarin::api {
namespace {

RpcResult<std::shared_ptr<node::GlobalCtx>> lock(const std::weak_ptr<peers::PeerManager>& pm,
                                                 const std::weak_ptr<node::GlobalCtx>& ctx) {
  auto c = ctx.lock();
  if (pm.expired() || !c) return execution_error(kPeerManagerGone);
  return c;
}

// ["53", "5000-6000"]
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, items[i], EscapeStyle::Debug);
  }
  return out + "]";
}

}  // namespace

Call<pbi::GetAclStatsResponse> AclApiService::get_acl_stats(BaseController ctrl, pbi::GetAclStatsRequest) {
  auto work = [](std::shared_ptr<node::GlobalCtx> ctx) -> Call<pbi::GetAclStatsResponse> {
    pbi::GetAclStatsResponse out;
    auto filter = std::dynamic_pointer_cast<acl::AclFilter>(ctx->get_acl_filter());
    out.acl_stats = filter ? filter->stats() : pb::acl::AclStats{};
    co_return out;
  };
  return run_locked<pbi::GetAclStatsResponse>(link_, std::move(ctrl), kPeerManagerGone,
                                              [pm = pm_, ctx = ctx_] { return lock(pm, ctx); }, work);
}

Call<pbi::GetWhitelistResponse> AclApiService::get_whitelist(BaseController ctrl, pbi::GetWhitelistRequest) {
  auto work = [](std::shared_ptr<node::GlobalCtx> ctx) -> Call<pbi::GetWhitelistResponse> {
    pbi::GetWhitelistResponse out;
    out.tcp_ports = ctx->config().get_tcp_whitelist();
    out.udp_ports = ctx->config().get_udp_whitelist();
    logger().info("Getting whitelist - TCP: {}, UDP: {}", debug_list(out.tcp_ports), debug_list(out.udp_ports));
    co_return out;
  };
  return run_locked<pbi::GetWhitelistResponse>(link_, std::move(ctrl), kPeerManagerGone,
                                               [pm = pm_, ctx = ctx_] { return lock(pm, ctx); }, work);
}

}  // namespace tessarin::api
