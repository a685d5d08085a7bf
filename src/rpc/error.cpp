#include "rpc/error.h"

#include <fmt/format.h>

namespace tessarin::rpc {

namespace {

// The message, then its causes the way a report of a chained error reads.
std::string detailed_text(const Error& e) {
  auto chain = e.chain();  // outermost first
  if (chain.empty()) return {};
  std::string out = chain.front();
  if (chain.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain.size() == 2) {
    out += "\n    " + chain[1];
  } else {
    for (size_t i = 1; i < chain.size(); ++i) out += fmt::format("\n    {}: {}", i - 1, chain[i]);
  }
  return out;
}

constexpr std::string_view kElapsedDebug = "Elapsed(())";

}  // namespace

std::string RpcError::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ExecutionError>) {
          // The cause chain goes to the peer (to_error_pb); the display text
          // is the handler error's own text.
          return "Execution error: " + v.error.text();
        } else if constexpr (std::is_same_v<T, DecodeError>) {
          return "Decode error: " + v.error.text();
        } else if constexpr (std::is_same_v<T, EncodeError>) {
          return "Encode error: " + v.error.text();
        } else if constexpr (std::is_same_v<T, InvalidMethodIndex>) {
          return fmt::format("Invalid method index: {}, service: {}", v.index, v.service_name);
        } else if constexpr (std::is_same_v<T, InvalidServiceKey>) {
          return fmt::format("Invalid service name: {}, proto name: {}", v.service_name, v.proto_name);
        } else if constexpr (std::is_same_v<T, MalformatRpcPacket>) {
          return "Invalid packet: " + v.text;
        } else if constexpr (std::is_same_v<T, Timeout>) {
          return "Timeout: deadline has elapsed";
        } else if constexpr (std::is_same_v<T, TunnelError>) {
          return "Tunnel error: " + v.error.to_string();
        } else {
          return "Shutdown";
        }
      },
      value_);
}

std::string RpcError::debug_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ExecutionError>) {
          return fmt::format("ExecutionError({:?})", v.error.full_text());
        } else if constexpr (std::is_same_v<T, DecodeError>) {
          return "DecodeError(" + v.error.debug_text() + ")";
        } else if constexpr (std::is_same_v<T, EncodeError>) {
          return fmt::format("EncodeError(EncodeError {{ required: {}, remaining: {} }})", v.error.required,
                             v.error.remaining);
        } else if constexpr (std::is_same_v<T, InvalidMethodIndex>) {
          return fmt::format("InvalidMethodIndex({}, {:?})", v.index, v.service_name);
        } else if constexpr (std::is_same_v<T, InvalidServiceKey>) {
          return fmt::format("InvalidServiceKey({:?}, {:?})", v.service_name, v.proto_name);
        } else if constexpr (std::is_same_v<T, MalformatRpcPacket>) {
          return fmt::format("MalformatRpcPacket({:?})", v.text);
        } else if constexpr (std::is_same_v<T, Timeout>) {
          return "Timeout(Elapsed(()))";
        } else if constexpr (std::is_same_v<T, TunnelError>) {
          return "TunnelError(" + v.error.debug_string() + ")";
        } else {
          return "Shutdown";
        }
      },
      value_);
}

pb::error::Error RpcError::to_error_pb() const {
  using E = pb::error::Error;
  E out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ExecutionError>) {
          out.error_kind.emplace<E::kExecuteError>().error_message = detailed_text(v.error);
        } else if constexpr (std::is_same_v<T, DecodeError>) {
          out.error_kind.emplace<E::kProstDecodeError>();
        } else if constexpr (std::is_same_v<T, EncodeError>) {
          out.error_kind.emplace<E::kProstEncodeError>();
        } else if constexpr (std::is_same_v<T, InvalidMethodIndex>) {
          auto& k = out.error_kind.emplace<E::kInvalidMethodIndex>();
          // Names and packet texts travel in their quoted Debug form.
          k.service_name = fmt::format("{:?}", v.service_name);
          k.method_index = v.index;
        } else if constexpr (std::is_same_v<T, InvalidServiceKey>) {
          out.error_kind.emplace<E::kInvalidService>().service_name = fmt::format("{:?}", v.service_name);
        } else if constexpr (std::is_same_v<T, MalformatRpcPacket>) {
          out.error_kind.emplace<E::kMalformatRpcPacket>().error_message = fmt::format("{:?}", v.text);
        } else if constexpr (std::is_same_v<T, Timeout>) {
          out.error_kind.emplace<E::kTimeout>().error_message = std::string(kElapsedDebug);
        } else {
          out.error_kind.emplace<E::kOtherError>().error_message = debug_string();
        }
      },
      value_);
  return out;
}

RpcError RpcError::from_error_pb(const pb::error::Error& e) {
  using E = pb::error::Error;
  switch (e.error_kind.index()) {
    case E::kOtherError: return execution(std::get<E::kOtherError>(e.error_kind).error_message);
    case E::kInvalidMethodIndex: {
      const auto& k = std::get<E::kInvalidMethodIndex>(e.error_kind);
      return InvalidMethodIndex{static_cast<std::uint8_t>(k.method_index & 0xff), k.service_name};
    }
    case E::kInvalidService:
      return InvalidServiceKey{std::get<E::kInvalidService>(e.error_kind).service_name, {}};
    case E::kProstDecodeError: return DecodeError{proto::WireDecodeError("decode error")};
    case E::kProstEncodeError: return DecodeError{proto::WireDecodeError("encode error")};
    case E::kExecuteError: return execution(std::get<E::kExecuteError>(e.error_kind).error_message);
    case E::kMalformatRpcPacket:
      return malformed(std::get<E::kMalformatRpcPacket>(e.error_kind).error_message);
    case E::kTimeout: return execution(std::get<E::kTimeout>(e.error_kind).error_message);
    default: return execution("unknown error " + e.debug_text());
  }
}

void BaseController::set_raw_input(Bytes b) {
  std::lock_guard lock(raw_->mu);
  raw_->raw_input = std::move(b);
}
std::optional<Bytes> BaseController::take_raw_input() {
  std::lock_guard lock(raw_->mu);
  return std::exchange(raw_->raw_input, std::nullopt);
}
std::optional<Bytes> BaseController::raw_input() const {
  std::lock_guard lock(raw_->mu);
  return raw_->raw_input;
}
void BaseController::set_raw_output(Bytes b) {
  std::lock_guard lock(raw_->mu);
  raw_->raw_output = std::move(b);
}
std::optional<Bytes> BaseController::take_raw_output() {
  std::lock_guard lock(raw_->mu);
  return std::exchange(raw_->raw_output, std::nullopt);
}
std::optional<Bytes> BaseController::raw_output() const {
  std::lock_guard lock(raw_->mu);
  return raw_->raw_output;
}

}  // namespace tessarin::rpc
