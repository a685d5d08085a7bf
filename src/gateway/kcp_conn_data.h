// The connection data a KCP proxy connection opens with (the payload of its
// SYN): which client the proxied TCP connection comes from and where it goes.
#pragma once

#include <span>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "pb/peer_rpc.pb.h"
#include "tunnel/packet/bytes.h"

namespace tessarin::gateway {

tunnel::Bytes encode_kcp_conn_data(const boost::asio::ip::tcp::endpoint& src,
                                   const boost::asio::ip::tcp::endpoint& dst);

struct KcpConnEnds {
  pb::peer_rpc::KcpConnData data;
  boost::asio::ip::tcp::endpoint src, dst;  // src unspecified (0.0.0.0:0) when the data names none
};

// Fails with "failed to decode kcp conn data: ..." or, for a destination
// without an address (never read as 0.0.0.0), "failed to get dst socket
// from kcp conn data: ...".
Result<KcpConnEnds> decode_kcp_conn_data(std::span<const uint8_t> bytes);

}  // namespace tessarin::gateway
