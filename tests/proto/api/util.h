#pragma once

#include "pb/api_config.pb.h"
#include "pb/api_instance.pb.h"
#include "pb/api_logger.pb.h"
#include "proto/peer_rpc/util.h"

namespace tessarin::proto::api_test {

using peer_rpc_test::B;
using peer_rpc_test::cat;
using peer_rpc_test::decode_error;
using peer_rpc_test::expect_structured_round_trip;
using peer_rpc_test::expect_wire;
using peer_rpc_test::hx;
using peer_rpc_test::read_error;
namespace cfg = pb::api::config;
namespace ins = pb::api::instance;
namespace lg = pb::api::logger;
namespace cm = pb::common;

inline const std::string kP = "failed to decode Protobuf message: ";

inline void register_api() {
  pb::register_api_config();
  pb::register_api_logger();
}

}  // namespace tessarin::proto::api_test
