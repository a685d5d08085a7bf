#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "pb/common.pb.h"
#include "pb/error.pb.h"
#include "pb/google/protobuf/any.pb.h"
#include "pb/tessarin_test.pb.h"

namespace tessarin::proto::test {

using B = std::vector<std::uint8_t>;

inline void register_everything() {
  pb::register_common();
  pb::register_error();
  pb::register_tessarin_test();
}

}  // namespace tessarin::proto::test
