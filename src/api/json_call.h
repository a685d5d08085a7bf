// The call by method name that every management service offers. A service is
// an object with one handler per method of its descriptor (the generated
// struct of a `service` in proto/, named as `Descriptor`): the member named
// as the method in snake_case, Call<M::Response>(BaseController, M::Request).
// json_call binds those handlers to the descriptor: the request read from
// structured parameters, the response written as JSON text.
//
// Parameters are read as a JSON value: an object by its keys (unknown keys
// skipped, a missing plain field refused), an array by position (exactly
// one element per field), anything else refused; every failure is
// MalformatRpcPacket "json error: " and the reader's text. A name that no
// method has gives InvalidMethodIndex with index 0 and the name.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/node_link.h"
#include "proto/codec.h"
#include "proto/structured_value.h"

namespace tessarin::api {

using proto::SValue;

template <class Req>
RpcResult<Req> read_request(const SValue& params) {
  Req req{};
  auto r = proto::from_structured_value(Req::message_info(), &req, params, {.json_value = true});
  if (!r) return rpc::rpc_error(RpcError::malformed("json error: " + r.error().text()));
  return req;
}

// Secret fields come out as "<redacted>" unless `with_secrets`: only a
// credential's secret on its creation leaves the node.
template <class Resp>
std::string write_response(const Resp& resp, bool with_secrets = false) {
  return proto::to_structured(resp, {.redact_secrets = !with_secrets});
}

inline std::unexpected<RpcError> no_such_method(std::string_view method) {
  return rpc::rpc_error(RpcError::InvalidMethodIndex{0, std::string(method)});
}

template <class Impl, class M>
concept HandlesMethod = requires(Impl& impl, BaseController ctrl, typename M::Request req) {
  { M::invoke(impl, std::move(ctrl), std::move(req)) } -> std::same_as<Call<typename M::Response>>;
};

namespace detail {
template <class Impl, class Methods>
inline constexpr bool kHandlesAll = false;
template <class Impl, class... M>
inline constexpr bool kHandlesAll<Impl, std::tuple<M...>> = (HandlesMethod<Impl, M> && ...);
}  // namespace detail

// Impl has a handler for every method of the service S.
template <class Impl, class S>
concept Handles = detail::kHandlesAll<Impl, typename S::Methods>;

namespace detail {

inline Call<std::string> failed(RpcError e) { co_return rpc::rpc_error(std::move(e)); }

// Reads the request, runs the handler of `M` and writes its response; the
// method's descriptor says whether the answer keeps its secrets.
template <class M, class Impl>
Call<std::string> json_method(Impl& impl, BaseController ctrl, SValue params) {
  auto req = read_request<typename M::Request>(params);
  if (!req) co_return rpc::rpc_error(std::move(req.error()));
  auto resp = co_await M::invoke(impl, std::move(ctrl), std::move(*req));
  if (!resp) co_return rpc::rpc_error(std::move(resp.error()));
  co_return write_response(*resp, M::kAnswerWithSecrets);
}

}  // namespace detail

// The method of S named `method` (snake_case or as declared) on `impl`.
// `impl` is borrowed: the caller keeps it alive until the call ends.
template <class S, class Impl>
  requires Handles<Impl, S>
Call<std::string> json_call(Impl& impl, BaseController ctrl, std::string_view method, SValue params) {
  return S::with_method(
      S::find_method(method),
      [&]<class M>(M) { return detail::json_method<M>(impl, std::move(ctrl), std::move(params)); },
      [&] { return detail::failed(no_such_method(method).error()); });
}

// A service of a bundle: its descriptor S and the object with its handlers.
template <class S, class Impl>
  requires Handles<Impl, S>
struct Bound {
  Impl& impl;
};

// A service object names its descriptor as `Descriptor`.
template <class Impl>
Bound<typename Impl::Descriptor, Impl> bound(Impl& impl) {
  return {impl};
}

// The call by name over a bundle: the first service, in argument order,
// whose descriptor has a method of that name.
template <class... B>
Call<std::string> json_call_first(BaseController ctrl, std::string_view method, SValue params, B... services) {
  std::optional<Call<std::string>> call;
  auto try_one = [&]<class S, class Impl>(Bound<S, Impl> b) {
    if (call || S::find_method(method) == 0) return;
    call.emplace(json_call<S>(b.impl, std::move(ctrl), method, std::move(params)));
  };
  (try_one(services), ...);
  if (call) return std::move(*call);
  return detail::failed(no_such_method(method).error());
}

}  // namespace tessarin::api
