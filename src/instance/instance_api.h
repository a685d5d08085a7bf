// The configuration patch of one instance as the management services apply
// it: one patch at a time per instance. Holds the instance weakly: once it
// is gone a patch fails with the node context's not-available text.
//
// Thread-safety: call on the node's runtime.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "pb/api_config.pb.h"

namespace tessarin::instance {

class Instance;

inline constexpr std::string_view kVersionText = "2.6.4";

class InstanceApi {
 public:
  explicit InstanceApi(std::weak_ptr<Instance> inst) : inst_(std::move(inst)) {}

  // A request without patch changes nothing.
  boost::asio::awaitable<Result<pb::api::config::PatchConfigResponse>> patch_config(
      pb::api::config::PatchConfigRequest request);

 private:
  std::weak_ptr<Instance> inst_;
};

}  // namespace tessarin::instance
