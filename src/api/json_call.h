// The call by method name that every service offers: a table of its methods
// (snake_case name, PascalCase name, typed operation), the request read from
// structured parameters and the response written as JSON text.
//
// Parameters are read as a JSON value: an object by its keys (unknown keys
// skipped, a missing plain field refused), an array by position (exactly
// one element per field), anything else refused; every failure is
// MalformatRpcPacket "json error: " and the reader's text. A name that no
// method has gives InvalidMethodIndex with index 0 and the name.
#pragma once

#include <span>
#include <string>
#include <string_view>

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

template <class Service>
struct JsonMethod {
  std::string_view snake;
  std::string_view pascal;
  Call<std::string> (*call)(Service&, BaseController, const SValue&);
};

// Reads the request, runs the typed operation `M` and writes its response.
template <class Service, class Req, class Resp, Call<Resp> (Service::*M)(BaseController, Req),
          bool kWithSecrets = false>
Call<std::string> json_method(Service& s, BaseController ctrl, const SValue& params) {
  auto req = read_request<Req>(params);
  if (!req) co_return rpc::rpc_error(std::move(req.error()));
  auto resp = co_await (s.*M)(std::move(ctrl), std::move(*req));
  if (!resp) co_return rpc::rpc_error(std::move(resp.error()));
  co_return write_response(*resp, kWithSecrets);
}

template <class Service>
const JsonMethod<Service>* find_method(std::span<const JsonMethod<Service>> table, std::string_view method) {
  for (const auto& m : table) {
    if (method == m.snake || method == m.pascal) return &m;
  }
  return nullptr;
}

// The common json_call: the first method whose name matches, in table order.
// `method` is borrowed: the caller keeps the text alive until the call ends.
template <class Service>
Call<std::string> json_dispatch(Service& s, std::span<const JsonMethod<Service>> table, BaseController ctrl,
                                std::string_view method, SValue params) {
  const auto* m = find_method(table, method);
  if (!m) co_return no_such_method(method);
  co_return co_await m->call(s, std::move(ctrl), params);
}

}  // namespace tessarin::api
