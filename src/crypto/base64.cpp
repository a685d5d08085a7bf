#include "crypto/base64.h"

#include <sodium.h>

namespace tessarin::crypto {

std::string base64_encode(ByteSpan data) {
  if (sodium_init() < 0) tessarin::fatal("libsodium failed to initialise");
  const size_t len = sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // the terminating zero
  return out;
}

Result<SecureBytes> base64_decode(std::string_view text) {
  if (sodium_init() < 0) tessarin::fatal("libsodium failed to initialise");
  SecureBytes out(text.size() / 4 * 3 + 3);
  size_t n = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return make_error("Invalid base64 text");
  }
  out.resize(n);
  return out;
}

}  // namespace tessarin::crypto
