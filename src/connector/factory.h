// Turns a peer URL text into a ready-to-dial tunnel connector: the kind by
// scheme, and for tcp/udp/quic one resolved address that does not carry the
// underlay over this node's own virtual network, plus the bind addresses.
// Opens nothing; the caller calls connect().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/url.h"
#include "connector/env.h"
#include "peers/core/core_error.h"
#include "tunnel/tunnel.h"

namespace tessarin::connector {

using ConnectorPtr = std::unique_ptr<tunnel::TunnelConnector>;
using peers::CoreError;
using peers::CoreErrorKind;
using peers::CoreResult;

// The schemes whose URLs name a socket address: tcp, udp, quic.
bool is_ip_scheme(std::string_view scheme);
std::optional<tunnel::TunnelScheme> scheme_kind(std::string_view scheme);
// "Ip(Tcp)", "Http", "Txt", ...
std::string scheme_kind_debug(tunnel::TunnelScheme kind);

// A non-special URL whose host is a name gets the ASCII form of that name
// (percent-decoded, UTF-8, IDNA to-ASCII); every other URL is unchanged.
Result<Url> normalize_url_host(Url url);

// The port for a URL that has none.
using DefaultPortRule = std::function<std::optional<uint16_t>(const Url&)>;
// tcp/udp 11010, quic 11012, nothing for other schemes.
std::optional<uint16_t> tunnel_default_port(const Url& url);

// The addresses of the URL's host and port, in the resolver's order: an IP
// host directly, a name through the OS resolver, then the node's.
boost::asio::awaitable<Result<std::vector<tunnel::SocketAddr>>> dns_socket_addrs(
    const Url& url, const DefaultPortRule& default_port, const tunnel::ResolverSet& resolvers);

boost::asio::awaitable<CoreResult<ConnectorPtr>> create_connector_by_url(std::string_view url_text,
                                                                          const ConnectorEnv& env,
                                                                          tunnel::IpVersion ip_version);

// One of the node's own virtual or managed addresses.
bool is_own_virtual_ip(const node::GlobalCtx& ctx, const boost::asio::ip::address& ip);

}  // namespace tessarin::connector
