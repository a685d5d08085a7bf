// Everything generated message code needs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/codec.h"
#include "proto/errors.h"
#include "proto/info.h"
#include "proto/registry.h"
#include "proto/service.h"
