// The error texts the STUN and port-mapping code reports with, one place for
// each kind so that every caller words them alike.
#pragma once

#include <string>
#include <system_error>

#include "base/error.h"

namespace tessarin::nat {

inline Error io_error(const std::error_code& ec) { return Error(ec.message()).context("io error"); }
inline Error timeout_error(const std::string& what) { return Error("Timeout error: " + what); }
inline Error message_decode_error(const std::string& what) { return Error("message decode error: " + what); }
inline Error not_found_error() { return Error("Not found"); }
inline Error unknown_error() { return Error("unknown data store error"); }

}  // namespace tessarin::nat
