#include "api/proxy_entry_service.h"

#include <array>

namespace tessarin::api {

Call<pbi::ListTcpProxyEntryResponse> ProxyEntryApiService::list_tcp_proxy_entry(BaseController,
                                                                               pbi::ListTcpProxyEntryRequest) {
  pbi::ListTcpProxyEntryResponse out;
  // The tables are concurrent maps: read where the caller is.
  if (auto table = table_.lock()) out.entries = table->entries();
  co_return out;
}

std::span<const JsonMethod<ProxyEntryApiService>> ProxyEntryApiService::methods() {
  using S = ProxyEntryApiService;
  static constexpr std::array<JsonMethod<S>, 1> kMethods = {{
      {"list_tcp_proxy_entry", "ListTcpProxyEntry",
       json_method<S, pbi::ListTcpProxyEntryRequest, pbi::ListTcpProxyEntryResponse, &S::list_tcp_proxy_entry>},
  }};
  return kMethods;
}

}  // namespace tessarin::api
