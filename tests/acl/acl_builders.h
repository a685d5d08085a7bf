// Building ACL configurations and judged packets in a few words.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acl/packet_info.h"
#include "pb/acl.pb.h"

namespace tessarin::acl::testing {

inline pb::acl::Rule make_rule(std::string name, uint32_t priority, Action action, Protocol proto = Protocol::Any) {
  pb::acl::Rule r;
  r.name = std::move(name);
  r.priority = priority;
  r.enabled = true;
  r.protocol = static_cast<int32_t>(proto);
  r.action = static_cast<int32_t>(action);
  return r;
}

inline pb::acl::Chain make_chain(ChainType type, Action default_action, std::vector<pb::acl::Rule> rules,
                                 bool enabled = true) {
  pb::acl::Chain c;
  c.name = "chain";
  c.chain_type = static_cast<int32_t>(type);
  c.enabled = enabled;
  c.rules = std::move(rules);
  c.default_action = static_cast<int32_t>(default_action);
  return c;
}

inline pb::acl::Acl make_acl(std::vector<pb::acl::Chain> chains) {
  pb::acl::Acl acl;
  acl.acl_v1.emplace();
  acl.acl_v1->chains = std::move(chains);
  return acl;
}

inline AclPacketInfo make_info(Protocol proto, std::string src, std::string dst, std::optional<uint16_t> sport,
                               std::optional<uint16_t> dport, uint32_t size = 100) {
  AclPacketInfo info;
  info.protocol = proto;
  info.src_ip = boost::asio::ip::make_address(src);
  info.dst_ip = boost::asio::ip::make_address(dst);
  info.src_port = sport;
  info.dst_port = dport;
  info.packet_size = size;
  return info;
}

inline AclPacketInfo tcp_info(uint16_t dport, uint16_t sport = 40000, uint32_t size = 100) {
  return make_info(Protocol::Tcp, "10.0.0.1", "10.0.0.2", sport, dport, size);
}

}  // namespace tessarin::acl::testing
