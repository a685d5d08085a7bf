#include "peers/foreign/hosting_refusal.h"

#include "base/error.h"
#include "node/drop_stats.h"

namespace tessarin::peers {

std::string_view to_string(HostingRefusal reason) {
  switch (reason) {
    case HostingRefusal::NotWhitelisted: return "network not in whitelist";
    case HostingRefusal::NotEstablished: return "network not established";
    case HostingRefusal::Networks: return "too many networks";
    case HostingRefusal::NetworksPerAddress: return "too many networks from one address";
    case HostingRefusal::NetworksPerPrefix: return "too many networks from one /64";
    case HostingRefusal::Peers: return "too many peers";
    case HostingRefusal::PeersPerNetwork: return "too many peers in one network";
    case HostingRefusal::PeersPerSource: return "too many peers from one source";
    case HostingRefusal::NetworkMemory: return "network over its memory cap";
    case HostingRefusal::ConnsPerPeer: return "too many connections of one peer";
    case HostingRefusal::Identity: return "identity not trusted";
    case HostingRefusal::Evicted: return "network without members evicted";
    case HostingRefusal::NetworkShare: return "networks over a source's fair share";
    case HostingRefusal::PeerShare: return "peers over a source's fair share";
    case HostingRefusal::Other: return "other";
  }
  tessarin::fatal("unknown hosting refusal");
}

void report_hosting_refusals(HostingRefusals& refusals, node::StatsManager* stats) {
  node::report_drops(refusals, stats, {.metric = "foreign_network_refusals"}, to_string);
}

}  // namespace tessarin::peers
