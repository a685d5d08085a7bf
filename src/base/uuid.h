// Random (version 4) UUIDs for ids that name things: connections, rings,
// credentials, handshake exchanges.
#pragma once

#include <boost/uuid/uuid.hpp>

namespace tessarin {

// From the system's random source; a generator per thread, no lock.
boost::uuids::uuid random_uuid();

}  // namespace tessarin
