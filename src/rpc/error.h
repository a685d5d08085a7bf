// The one error type of peer RPC, its mapping onto the `error.Error` that a
// failed response carries (both directions), and the per-call controller.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "pb/error.pb.h"
#include "proto/errors.h"
#include "tunnel/tunnel.h"

namespace tessarin::rpc {

using Bytes = std::vector<std::uint8_t>;

class RpcError {
 public:
  struct ExecutionError { Error error; };  // message outermost, causes inside
  struct DecodeError { proto::WireDecodeError error; };
  struct EncodeError { proto::WireEncodeError error; };
  struct InvalidMethodIndex { std::uint8_t index; std::string service_name; };
  struct InvalidServiceKey { std::string service_name; std::string proto_name; };
  struct MalformatRpcPacket { std::string text; };
  struct Timeout {};
  struct TunnelError { tunnel::TunnelError error; };
  struct Shutdown {};

  using Value = std::variant<ExecutionError, DecodeError, EncodeError, InvalidMethodIndex,
                             InvalidServiceKey, MalformatRpcPacket, Timeout, TunnelError, Shutdown>;
  enum class Kind : std::uint8_t {
    ExecutionError, DecodeError, EncodeError, InvalidMethodIndex, InvalidServiceKey,
    MalformatRpcPacket, Timeout, TunnelError, Shutdown,
  };

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  RpcError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  static RpcError execution(std::string message) { return ExecutionError{Error(std::move(message))}; }
  static RpcError malformed(std::string text) { return MalformatRpcPacket{std::move(text)}; }

  Kind kind() const { return Kind(value_.index()); }
  const Value& value() const { return value_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value_); }

  // Display text, e.g. "Invalid packet: descriptor is missing".
  std::string to_string() const;
  // Variant name with payload: "Shutdown", "TunnelError(Shutdown)".
  std::string debug_string() const;

  // What the server puts into a failed response.
  pb::error::Error to_error_pb() const;
  // What the client reports for a response carrying an error.
  static RpcError from_error_pb(const pb::error::Error& e);

 private:
  Value value_;
};

template <class T>
using RpcResult = std::expected<T, RpcError>;

inline std::unexpected<RpcError> rpc_error(RpcError e) { return std::unexpected<RpcError>(std::move(e)); }

// The raw buffers a caller or handler may exchange with the framework.
struct BaseControllerRawData {
  std::mutex mu;
  std::optional<Bytes> raw_input;
  std::optional<Bytes> raw_output;
};

// Per-call settings. Copies share the raw buffers, so a handler that fills
// `raw_output` on its copy is seen by the server.
class BaseController {
 public:
  static constexpr std::int32_t kDefaultTimeoutMs = 5000;

  std::int32_t timeout_ms = kDefaultTimeoutMs;  // negative: never expires
  std::int32_t trace_id = 0;
  std::optional<tunnel::TunnelInfo> tunnel_info;
  // The peer that sent the request, as its packet header names it (a peer
  // RPC transport authenticates that header); set by the server, absent on
  // local calls. Services key peer-created state by it, not by ids the
  // request itself names.
  std::optional<std::uint32_t> caller_peer_id;

  void set_raw_input(Bytes b);
  std::optional<Bytes> take_raw_input();
  std::optional<Bytes> raw_input() const;
  void set_raw_output(Bytes b);
  std::optional<Bytes> take_raw_output();
  std::optional<Bytes> raw_output() const;

 private:
  std::shared_ptr<BaseControllerRawData> raw_ = std::make_shared<BaseControllerRawData>();
};

}  // namespace tessarin::rpc
