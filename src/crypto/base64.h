// Base64 with the standard alphabet and padding: the key texts of the
// secure-mode configuration and of credential files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/primitives.h"

namespace tessarin::crypto {

std::string base64_encode(ByteSpan data);
// Refuses anything but canonical padded base64 with "Invalid base64 text".
// The result is wiped when freed: it usually holds a private key.
Result<SecureBytes> base64_decode(std::string_view text);

}  // namespace tessarin::crypto
