#include "base/uuid.h"

#include <boost/uuid/random_generator.hpp>

namespace tessarin {

boost::uuids::uuid random_uuid() {
  thread_local boost::uuids::random_generator gen;
  return gen();
}

}  // namespace tessarin
