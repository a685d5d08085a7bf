// Type-erased top-level messages and the two process-wide registries keyed by
// type URL (decoder and structured reader) through which Any values turn back
// into messages. Each generated file registers its messages before main
// runs through its register_<file>(), which may also be called (idempotent).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proto/codec.h"
#include "proto/info.h"

namespace tessarin::proto {

inline constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com/";

// One owned message of any registered type.
class RegisteredMessage {
 public:
  RegisteredMessage(const MessageInfo& info, void* owned) : info_(&info), p_(owned) {}
  template <class T>
  static RegisteredMessage of(T value) {
    return RegisteredMessage(T::message_info(), new T(std::move(value)));
  }
  RegisteredMessage(const RegisteredMessage& o) : info_(o.info_), p_(o.info_->ops->clone(o.p_)) {}
  RegisteredMessage(RegisteredMessage&& o) noexcept : info_(o.info_), p_(o.p_) { o.p_ = nullptr; }
  RegisteredMessage& operator=(RegisteredMessage o) noexcept {
    std::swap(info_, o.info_);
    std::swap(p_, o.p_);
    return *this;
  }
  ~RegisteredMessage() {
    if (p_) info_->ops->destroy(p_);
  }

  // Type identity: the table of the concrete type.
  const MessageInfo& info() const { return *info_; }
  const void* get() const { return p_; }
  void* get() { return p_; }
  template <class T>
  const T* get_if() const { return info_ == &T::message_info() ? static_cast<const T*>(p_) : nullptr; }
  template <class T>
  T* get_if() { return info_ == &T::message_info() ? static_cast<T*>(p_) : nullptr; }

  std::string debug_text() const { return proto::debug_text(*info_, p_); }
  std::size_t encoded_len() const { return proto::encoded_len(*info_, p_); }
  void clear() { info_->ops->clear(p_); }
  std::string to_structured(StructuredWriteOptions o = {}) const { return proto::to_structured(*info_, p_, o); }
  std::string_view message_name() const { return info_->message_name; }
  std::string_view package_name() const { return info_->package_name; }
  std::string_view type_url() const { return info_->type_url; }
  std::string_view registry_tag() const { return info_->type_url; }
  std::vector<std::uint8_t> encode_to_bytes() const {
    std::vector<std::uint8_t> out;
    encode_append(*info_, p_, out);
    return out;
  }
  // A new message of the same type decoded from `bytes`.
  std::expected<RegisteredMessage, WireDecodeError> decode_new(std::vector<std::uint8_t> bytes) const;
  bool operator==(const RegisteredMessage& o) const {
    return info_ == o.info_ && info_->ops->equal(p_, o.p_);
  }

 private:
  const MessageInfo* info_;
  void* p_;
};

// Decodes `bytes` as a new message of the type `info` describes.
std::expected<RegisteredMessage, WireDecodeError> decode_as(const MessageInfo& info,
                                                            std::span<const std::uint8_t> bytes);
// Reads JSON text as a new message of the type `info` describes.
std::expected<RegisteredMessage, StructuredError> read_as(const MessageInfo& info, std::string_view json);

// Adds a top-level message to both registries (decoder entry first). Adding a
// type URL that is already present does nothing.
void register_message(const MessageInfo& info);

// Registers the well-known google.protobuf messages compiled into this
// library (Any, Duration, Empty, FieldMask, Timestamp). Every generated
// register_<file>() calls it, so an Any holding one of them unpacks whatever
// file was registered. Idempotent.
void register_well_known_types();

struct DecoderRegistry {
  // First entry (the last registered) whose type URL equals `type_url`.
  static const MessageInfo* find(std::string_view type_url);
  static std::size_t size();
};

struct ReaderRegistry {
  // Looked up in an ordered map built on first use (rebuilt if entries were added since).
  static const MessageInfo* find(std::string_view tag);
  static std::size_t size();
};

// Unpacks an Any's parts through the decoder registry; fails for an unregistered
// type URL or bytes that do not decode.
std::expected<RegisteredMessage, Error> unpack_any(std::string_view type_url,
                                                   std::span<const std::uint8_t> value);

}  // namespace tessarin::proto
