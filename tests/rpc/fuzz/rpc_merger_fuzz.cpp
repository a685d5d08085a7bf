// Feeds arbitrary pieces from a few peers into the server's bounded merger
// map; every request that completes is opened, looked up in a registry and
// answered, and the answer's pieces must merge back into the same response.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rpc/frame.h"
#include "rpc/merger_map.h"
#include "rpc/registry.h"

namespace {

using namespace tessarin;
using namespace tessarin::rpc;

class NullHandler final : public ServiceHandler {
 public:
  asio::awaitable<RpcResult<Bytes>> call_method(BaseController, std::uint8_t, Bytes) override {
    fatal("not called by the fuzzer");
  }
  RpcResult<std::string> get_method_name(std::uint8_t index) const override {
    if (index == 1) return std::string("first");
    return rpc_error(RpcError::InvalidMethodIndex{index, "Svc"});
  }
  std::string_view service_name() const override { return "Svc"; }
  std::string_view proto_name() const override { return "Svc"; }
};

void answer(const ServiceRegistry& registry, const RpcPacket& merged) {
  if (!merged.descriptor) return;  // a lone packet without one is dropped
  const auto& d = *merged.descriptor;
  pb::common::RpcResponse response;
  auto request = open_request_frame(merged);
  auto handler = registry.lookup(ServiceKey::from_descriptor(d));
  if (!request) {
    response.error = request.error().to_error_pb();
  } else if (!handler) {
    response.error = RpcError(RpcError::InvalidServiceKey{d.service_name, d.proto_name}).to_error_pb();
  } else if (auto name = handler->get_method_name(static_cast<std::uint8_t>(d.method_index)); !name) {
    response.error = name.error().to_error_pb();
  } else {
    response.response = request->request;
  }
  auto pieces = build_response_pieces(merged, response);
  if (!pieces) return;
  PacketMerger back(TimePoint{});
  std::optional<RpcPacket> got;
  for (auto& p : *pieces) {
    auto piece = RpcPacket::decode(p.payload());
    if (!piece) std::abort();
    auto r = back.feed(std::move(*piece), TimePoint{});
    if (!r) std::abort();
    if (*r) got = std::move(**r);
  }
  if (!got) std::abort();
  Bytes plain = got->body;
  if (got->compression_info) {
    auto d2 = decompress_rpc_body(got->body, got->compression_info->algo);
    if (!d2) std::abort();
    plain = std::move(*d2);
  }
  if (plain != response.encode_to_vec()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ServiceRegistry& registry = *[] {
    auto* r = new ServiceRegistry;
    r->register_service(std::make_shared<NullHandler>(), "net");
    return r;
  }();
  MergerLimits limits;
  limits.max_bytes_per_peer = 4096;
  limits.max_bytes_total = 8192;
  limits.max_mergers_per_peer = 4;
  ServerMergers mergers(limits);
  TimePoint now{};
  // Records: [peer byte][length byte][length bytes of RpcPacket].
  while (size >= 2) {
    const std::uint32_t peer = data[0] % 4;
    const std::size_t len = std::min<std::size_t>(data[1], size - 2);
    auto piece = RpcPacket::decode(std::span<const std::uint8_t>(data + 2, len));
    data += 2 + len;
    size -= 2 + len;
    now += std::chrono::seconds(1);
    if (!piece) continue;
    piece->from_peer = peer;  // the receive loop only passes authenticated ones
    auto r = mergers.feed(std::move(*piece), now);
    if (r && *r) answer(registry, **r);
    if (mergers.total_bytes() > limits.max_bytes_total) std::abort();
    if (peer % 2 == 0) mergers.sweep(now);
  }
  return 0;
}

// tunnel.cpp holds coroutine code the fuzz compiler cannot build; the RPC core
// only names these two for its texts, which the fuzzer never produces.
std::string tessarin::tunnel::TunnelError::to_string() const { return "tunnel error"; }
std::string tessarin::tunnel::TunnelError::debug_string() const { return "TunnelError"; }
