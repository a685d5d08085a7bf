// Typed client stubs and server skeletons over the descriptors the generator
// emits for every service (`S::Methods`, `M::kIndex`, `M::Request`, ...), and
// calls by method name with structured (JSON) parameters.
//
//   ServiceClient<pb::peer_rpc::DirectConnectorRpc> c(manager.stub(peer, net));
//   auto r = co_await c.call<pb::peer_rpc::DirectConnectorRpc::GetIpList>(ctrl, req);
//
//   // Impl: awaitable<RpcResult<M::Response>> handle(M, BaseController, M::Request) per method
//   registry.register_service(make_service_server<S>(impl), network_name);
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio.hpp>

#include "proto/codec.h"
#include "rpc/client.h"
#include "rpc/registry.h"

namespace tessarin::rpc {

namespace detail {

template <class T>
asio::awaitable<RpcResult<T>> ready_error(RpcError e) {
  co_return rpc_error(std::move(e));
}

template <class S, class M>
asio::awaitable<RpcResult<typename M::Response>> typed_call(RpcClientStub stub, BaseController ctrl,
                                                            typename M::Request request) {
  auto bytes = co_await rpc_client_call(std::move(stub), std::move(ctrl), static_cast<std::uint8_t>(M::kIndex),
                                        S::kName, M::kRpcName, request.encode_to_vec());
  if (!bytes) co_return rpc_error(std::move(bytes.error()));
  auto response = M::Response::decode(*bytes);
  if (!response) co_return rpc_error(RpcError::DecodeError{std::move(response.error())});
  co_return std::move(*response);
}

template <class S, class M>
asio::awaitable<RpcResult<std::string>> json_one(RpcClientStub stub, BaseController ctrl, std::string params) {
  auto request = proto::from_structured<typename M::Request>(params);
  if (!request) co_return rpc_error(RpcError::malformed("json error: " + request.error().text()));
  auto response = co_await typed_call<S, M>(std::move(stub), std::move(ctrl), std::move(*request));
  if (!response) co_return rpc_error(std::move(response.error()));
  co_return proto::to_structured(*response);
}

template <class S, class M, class Impl>
asio::awaitable<RpcResult<Bytes>> serve_one(std::shared_ptr<Impl> impl, BaseController ctrl, Bytes body) {
  auto request = M::Request::decode(body);
  if (!request) co_return rpc_error(RpcError::DecodeError{std::move(request.error())});
  RpcResult<typename M::Response> response = co_await impl->handle(M{}, std::move(ctrl), std::move(*request));
  if (!response) co_return rpc_error(std::move(response.error()));
  co_return response->encode_to_vec();
}

}  // namespace detail

// The typed client of service S on one peer. Each operation copies the stub,
// so the ServiceClient may go away while its calls run.
template <class S>
class ServiceClient {
 public:
  explicit ServiceClient(RpcClientStub stub) : stub_(std::move(stub)) {}

  template <class M>
  asio::awaitable<RpcResult<typename M::Response>> call(BaseController ctrl, typename M::Request request) const {
    return detail::typed_call<S, M>(stub_, std::move(ctrl), std::move(request));
  }

  // Runs the method named `method` (snake_case or as declared) with `params`
  // (JSON: the request's map or sequence form); yields the response as JSON.
  asio::awaitable<RpcResult<std::string>> json_call(BaseController ctrl, std::string_view method,
                                                    std::string params) const {
    return S::with_method(
        S::find_method(method),
        [&]<class M>(M) { return detail::json_one<S, M>(stub_, std::move(ctrl), std::move(params)); },
        [&] { return detail::ready_error<std::string>(RpcError::InvalidMethodIndex{0, std::string(method)}); });
  }

  const RpcClientStub& stub() const { return stub_; }

 private:
  RpcClientStub stub_;
};

// The server side of service S over an implementation that has, for every
// method M, `awaitable<RpcResult<M::Response>> handle(M, BaseController, M::Request)`.
template <class S, class Impl>
class ServiceServer final : public ServiceHandler {
 public:
  explicit ServiceServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  asio::awaitable<RpcResult<Bytes>> call_method(BaseController ctrl, std::uint8_t index, Bytes request) override {
    return S::with_method(
        index, [&]<class M>(M) { return detail::serve_one<S, M, Impl>(impl_, std::move(ctrl), std::move(request)); },
        [&] { return detail::ready_error<Bytes>(RpcError::InvalidMethodIndex{index, std::string(S::kName)}); });
  }
  RpcResult<std::string> get_method_name(std::uint8_t index) const override {
    auto name = S::rpc_name(index);
    if (name.empty()) return rpc_error(RpcError::InvalidMethodIndex{index, std::string(S::kName)});
    return std::string(name);
  }
  std::string_view service_name() const override { return S::kName; }
  std::string_view proto_name() const override { return S::kName; }

 private:
  std::shared_ptr<Impl> impl_;
};

template <class S, class Impl>
std::shared_ptr<ServiceHandler> make_service_server(std::shared_ptr<Impl> impl) {
  return std::make_shared<ServiceServer<S, Impl>>(std::move(impl));
}

}  // namespace tessarin::rpc
