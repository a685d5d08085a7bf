// The connector for txt://domain and srv://domain: on each connect it looks
// the domain's records up, picks one tcp/udp/quic peer URL from them, dials
// it and shows the tunnel under the txt or srv URL.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "connector/env.h"
#include "connector/factory.h"

namespace tessarin::connector {

// The peer URLs of a TXT text (URLs separated by single spaces). Pieces
// that are no URL, or name anything but tcp, udp or quic, are left out: a
// bootstrap answer cannot make this node bootstrap again or dial in-process.
std::vector<Url> txt_urls(std::string_view txt);

struct SrvCandidate {
  Url url;
  uint16_t priority = 0;
  uint16_t weight = 0;
};
// RFC 2782: the lowest priority value, then at random in proportion to
// the weights (a weight-0 record only when all weights are 0, then evenly).
// None when empty.
std::optional<size_t> choose_srv(const std::vector<SrvCandidate>& candidates, std::mt19937_64& rng);

// "_tessarin._<proto>.<domain>"
std::string srv_name(std::string_view protocol, std::string_view domain);

class DnsTunnelConnector final : public tunnel::TunnelConnector {
 public:
  DnsTunnelConnector(Url addr, ConnectorEnv env, tunnel::TunnelScheme scheme)
      : addr_(std::move(addr)), env_(std::move(env)), scheme_(scheme) {}

  boost::asio::awaitable<tunnel::TunnelResult<tunnel::TunnelPtr>> connect() override;
  Url remote_url() const override { return addr_; }
  void set_bind_addrs(std::vector<tunnel::SocketAddr> addrs) override { bind_addrs_ = std::move(addrs); }
  void set_ip_version(tunnel::IpVersion v) override { ip_version_ = v; }

  boost::asio::awaitable<Result<ConnectorPtr>> handle_txt_record(std::string domain);
  boost::asio::awaitable<Result<ConnectorPtr>> handle_srv_record(std::string domain);
  std::string debug_text() const;

 private:
  boost::asio::awaitable<std::vector<SrvCandidate>> lookup_srv(std::string protocol, std::string name);
  std::shared_ptr<node::DnsResolver> dns() const;

  Url addr_;
  std::vector<tunnel::SocketAddr> bind_addrs_;
  ConnectorEnv env_;
  tunnel::IpVersion ip_version_ = tunnel::IpVersion::Both;
  tunnel::TunnelScheme scheme_;
};

}  // namespace tessarin::connector
