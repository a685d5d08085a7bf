// NAT-type detection: the probes of one detection over UDP (three requests
// per server from one shared socket, some asking for an answer from another
// address) or TCP (one request per server, all from one local port), and the
// extra bind test that tells predictable symmetric NATs apart.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "async/clock.h"
#include "nat/nat_type.h"
#include "nat/server_queue.h"
#include "nat/stun_client.h"

namespace tessarin::nat {

// Host names through the operating system, TXT records through the node's
// resolver.
StunLookups system_stun_lookups();

// Never fails for want of answers: no answer gives an empty result. Fails
// only when the socket cannot tell its local address.
boost::asio::awaitable<Result<StunNatTypeDetectResult>> detect_nat_type_with_socket(
    const NatDetector& d, UdpSocketPtr udp, const StunLookups& lookups, async::Clock& clock);

// "Not found" when no server answered.
boost::asio::awaitable<Result<StunNatTypeDetectResult>> detect_nat_type_tcp(const NatDetector& d,
                                                                            uint16_t source_port,
                                                                            const StunLookups& lookups,
                                                                            async::Clock& clock);

// Asks each server of the result from a fresh socket until one answers.
boost::asio::awaitable<void> run_extra_bind_test(StunNatTypeDetectResult& result, async::Clock& clock);

// One plain exchange from a fresh socket bound to `bind`.
boost::asio::awaitable<Result<BindRequestResponse>> bind_from_fresh_socket(Endpoint bind, Endpoint server,
                                                                           async::Clock& clock);

}  // namespace tessarin::nat
