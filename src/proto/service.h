// Service and method descriptors emitted for every `service` of a .proto. A
// method's index is its 1-based position in the service. The RPC layer builds
// stubs and skeletons on these: each generated service struct has a nested
// struct per method (kIndex, kName, Request, Response) and a `Methods` tuple.
#pragma once

#include <cstdint>
#include <string_view>

#include "proto/info.h"

namespace tessarin::proto {

struct MethodInfo {
  std::string_view name;  // as declared ("AcquireLease")
  std::uint32_t index;    // 1-based position
  const MessageInfo* request;
  const MessageInfo* response;
};

struct ServiceInfo {
  std::string_view name;     // as declared ("PublicIpv6AddrRpc")
  std::string_view package;  // "peer_rpc"
  const MethodInfo* methods;
  std::uint32_t method_count;

  const MethodInfo* method(std::uint32_t index) const {
    return index >= 1 && index <= method_count ? &methods[index - 1] : nullptr;
  }
};

}  // namespace tessarin::proto
