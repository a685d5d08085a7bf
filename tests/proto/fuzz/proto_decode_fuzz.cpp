// Feeds arbitrary bytes to the wire decoder and the structured reader of a few
// messages that cover every field shape; whatever decodes must re-encode,
// print and round-trip without trouble.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pb/common.pb.h"
#include "pb/error.pb.h"
#include "pb/tessarin_test.pb.h"

namespace {

template <class T>
void wire(const std::uint8_t* data, std::size_t size) {
  auto m = T::decode(std::span<const std::uint8_t>(data, size));
  if (!m) {
    (void)m.error().text();
    return;
  }
  // Compare bytes, not messages: a NaN double never equals itself.
  auto bytes = m->encode_to_vec();
  auto again = T::decode(bytes);
  if (!again || again->encode_to_vec() != bytes) __builtin_trap();
  (void)m->debug_text();
  auto back = T::from_structured(m->to_structured());
  (void)back;
}

template <class T>
void structured(std::string_view text) {
  auto m = T::from_structured(text);
  if (!m) return;
  (void)m->encode_to_vec();
  (void)m->debug_text();
  (void)m->to_structured();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool registered = [] {
    tessarin::pb::register_tessarin_test();
    return true;
  }();
  (void)registered;
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  ++data;
  --size;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  switch (selector % 6) {
    case 0: wire<tessarin::pb::tessarin_test::Kitchen>(data, size); break;
    case 1: wire<tessarin::pb::common::RpcPacket>(data, size); break;
    case 2: wire<tessarin::pb::error::Error>(data, size); break;
    case 3: structured<tessarin::pb::tessarin_test::Kitchen>(text); break;
    case 4: structured<tessarin::pb::common::PortForwardConfigPb>(text); break;
    default: wire<tessarin::pb::tessarin_test::Nest>(data, size); break;
  }
  return 0;
}
