// Who may speak in a network this node hosts for others: only the network's
// own members over their connections, and the other relays of this node's
// network that host it too. Members of this node's network, strangers and
// squatters get nothing in. Whole peer managers over ring tunnels on a fake
// clock.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/secret_hash.h"
#include "node/log_capture.h"
#include "peers/foreign_net.h"
#include "support/error_capture.h"

namespace tessarin::peers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::carrier;
using test::identity_toml;
using test::inject;
using test::ip_packet;
using test::small_packet;
using tunnel::PacketType;

const std::string kFleet = identity_toml("fleet", "fleet-secret") + "[flags]\nrelay_network_whitelist = \"veh*\"\n";
const std::string kVeh = identity_toml("veh", "veh-secret");

class ForeignTrustTest : public test::ForeignNet {
 protected:
  uint32_t entry_id(uint32_t relay, const std::string& network = "veh") {
    auto id = nodes.at(relay).manager->my_peer_id_in(network);
    EXPECT_TRUE(id) << network << " not hosted at " << relay;
    return id.value_or(0);
  }
  // RPC that reached the RPC endpoint of `network` at `relay`.
  uint64_t rpc_delivered(uint32_t relay, const std::string& network = "veh") {
    return hosted_counter(relay, network, "traffic_packets_rx");
  }
  void send_direct(const std::shared_ptr<PeerMap>& map, tunnel::ZCPacket packet, uint32_t to) {
    auto r = tessarin::test::run_until_done(io, map->send_msg_directly(std::move(packet), to));
    EXPECT_TRUE(r) << r.error().to_string();
  }
};

// Relays 1 and 2 of network "fleet" host "veh" (members 10 and 11); 3 is a
// plain member of "fleet" whose link to relay 1 is tapped. Secure mode
// everywhere. Each case sends one RPC toward a hosted entry and checks
// whether the entry's RPC endpoint got it.
TEST_F(ForeignTrustTest, OnlyTheEntitledSpeakInAHostedNetwork) {
  for (uint32_t id : {1u, 2u, 3u}) add_node(id, kFleet + test::secure_mode_toml());
  add_node(10, kVeh + "ipv4 = \"10.146.0.10/24\"\n" + test::secure_mode_toml());
  add_node(11, kVeh + "ipv4 = \"10.146.0.11/24\"\n" + test::secure_mode_toml());
  auto tap = std::make_shared<testing::Tap>();
  ASSERT_TRUE(link(2, 1));
  ASSERT_TRUE(link(3, 1, {.tap = tap, .remote_addr = std::nullopt}));
  ASSERT_TRUE(link(10, 1));
  ASSERT_TRUE(link(11, 2));
  // The relays carry the hosted network between them: its members see each other.
  ASSERT_TRUE(route_between(10, 11));
  const uint32_t e1 = entry_id(1), e2 = entry_id(2);
  auto member = nodes.at(3).pm->peer_map_ptr();
  auto hosted = nodes.at(10).pm->foreign_client_peer_map();

  struct Case {
    const char* name;
    uint32_t observed_relay;
    std::function<void()> send;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"member's unsealed carrier claiming a hosted peer", 1,
       [&] {
         tessarin::test::run_until_done(
             io, inject(tap, carrier("veh", e1, small_packet(11, e1, PacketType::RpcReq), 11, 1)));
       },
       false},
      {"member's carrier impersonating the other relay's entry", 1,
       [&] { send_direct(member, carrier("veh", e1, small_packet(e2, e1, PacketType::RpcReq), e2, 1), 1); }, false},
      {"member's carrier naming relay 1's own entry, for relay 2 to trust", 2,
       [&] { send_direct(member, carrier("veh", e2, small_packet(e1, e2, PacketType::RpcReq), e1, e2), 1); },
       false},
      {"hosted member's unsealed RPC claiming to be relayed for another", 1,
       [&] { send_direct(hosted, small_packet(12, e1, PacketType::RpcReq, 2), e1); }, false},
      {"hosted member's own RPC", 1, [&] { send_direct(hosted, small_packet(10, e1, PacketType::RpcReq), e1); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = rpc_delivered(c.observed_relay);
    c.send();
    run_for(300ms);
    EXPECT_EQ(rpc_delivered(c.observed_relay) > before, c.delivered);
  }
  // The hosted network still works across the relays.
  EXPECT_EQ(carry(10, "10.146.0.10", "10.146.0.11", 11), std::vector<std::string>{"across"});
}

// Private mode hosts a network only for peers that proved this node's own
// secret: a Noise proof made with it, or (legacy) its very digest.
TEST_F(ForeignTrustTest, PrivateModeHostsOnlyPeersProvingTheRelaysSecret) {
  const std::string kPrivate = "private_mode = true\n";
  const auto relay_digest = config::network_secret_digest("fleet", "fleet-secret");
  struct Case {
    const char* name;
    bool secure;
    std::string client_toml;
    std::optional<config::SecretDigest> client_digest;  // sent in place of one made from a secret
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"legacy peer with its own secret", false, kVeh, std::nullopt, false},
      {"legacy peer sending the relay's digest", false, identity_toml("veh", ""), relay_digest, true},
      {"noise peer with its own secret", true, kVeh, std::nullopt, false},
      {"noise peer proving the relay's secret", true, identity_toml("veh", "fleet-secret"), std::nullopt, true},
  };
  uint32_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t relay = id++, client = id++;
    add_node(relay, kFleet + kPrivate + (c.secure ? test::secure_mode_toml() : std::string()));
    const std::string sm = c.secure ? test::secure_mode_toml() : std::string();
    add_node(client, c.client_toml + sm, {},
             [&](config::TomlConfigLoader& cfg) {
               if (!c.client_digest) return;
               cfg.set_network_identity({.network_name = "veh", .network_secret = std::nullopt,
                                         .network_secret_digest = c.client_digest});
             });
    auto r = link(client, relay);
    EXPECT_EQ(r.has_value(), c.admitted) << (r ? std::string() : r.error().to_string());
    EXPECT_EQ(bool(nodes.at(relay).manager->get_entry("veh")), c.admitted);
    if (!c.admitted && !r) {
      EXPECT_NE(r.error().to_string().find("private mode is turned on, foreign network secret mismatch"),
                std::string::npos)
          << r.error().to_string();
    }
  }
}

// What a relay tells the members of its own network about a network it
// hosts cannot admit anyone anywhere: an outsider that read it cannot join
// that network at another relay without the secret (at most it gets a
// network of its own there).
TEST_F(ForeignTrustTest, HostedDigestNeverLeavesTheRelay) {
  add_node(1, kFleet);
  add_node(3, kFleet);
  add_node(10, kVeh);
  ASSERT_TRUE(link(3, 1));
  ASSERT_TRUE(link(10, 1));
  std::optional<std::vector<uint8_t>> seen;
  for (int i = 0; i < 600 && !seen; ++i) {
    run_for(100ms);
    for (const auto& info : nodes.at(3).route->list_foreign_network_infos().infos)
      if (info.key && info.value && info.key->network_name == "veh") seen = info.value->network_secret_digest;
  }
  ASSERT_TRUE(seen) << "member 3 never heard that relay 1 hosts veh";
  const auto digest = config::network_secret_digest("veh", "veh-secret");
  EXPECT_NE(*seen, std::vector<uint8_t>(digest.begin(), digest.end()));

  // Relay 2 (another network) hosts veh for its genuine member 11.
  add_node(2, identity_toml("depot", "depot-secret") + "[flags]\nrelay_network_whitelist = \"veh\"\n");
  add_node(11, kVeh);
  ASSERT_TRUE(link(11, 2));
  add_node(4, identity_toml("veh", ""), {}, [&](config::TomlConfigLoader& cfg) {
    config::SecretDigest d{};
    std::copy_n(seen->begin(), std::min(seen->size(), d.size()), d.begin());
    cfg.set_network_identity({.network_name = "veh", .network_secret = std::nullopt, .network_secret_digest = d});
  });
  (void)link(4, 2);
  auto genuine = nodes.at(2).manager->get_entry(config::NetworkIdentity::make("veh", "veh-secret"));
  ASSERT_TRUE(genuine);
  EXPECT_EQ(genuine->connected_peers(), std::vector<uint32_t>{11});
  run_for(5s);
  EXPECT_FALSE(nodes.at(11).route->get_next_hop_with_policy(4, NextHopPolicy::LeastHop));
  EXPECT_FALSE(nodes.at(4).route->get_next_hop_with_policy(11, NextHopPolicy::LeastHop));
}

// A peer that names a hosted network with a digest of its own gets a
// network of its own, however early it came: the genuine members get in,
// reach each other through the relay, and neither side sees the other. A
// peer without a digest creates nothing.
TEST_F(ForeignTrustTest, ASquatterGetsANetworkOfItsOwn) {
  struct Case {
    const char* name;
    bool secure;
    uint32_t base;  // node ids of the case
  };
  const std::vector<Case> cases = {{"legacy", false, 100}, {"secure mode", true, 200}};
  const auto genuine = config::network_secret_digest("veh", "veh-secret");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sm = [&] { return c.secure ? test::secure_mode_toml() : std::string(); };
    const uint32_t relay = c.base + 1, squatter = c.base + 4, none = c.base + 5, a = c.base + 10, b = c.base + 11;
    add_node(relay, kFleet + sm());
    add_node(squatter, identity_toml("veh", "made-up") + "ipv4 = \"10.146.0.4/24\"\n" + sm());
    add_node(none, identity_toml("veh2", "") + sm(), {}, [](config::TomlConfigLoader& cfg) {
      cfg.set_network_identity(
          {.network_name = "veh2", .network_secret = std::nullopt, .network_secret_digest = std::nullopt});
    });
    add_node(a, kVeh + "ipv4 = \"10.146.0.10/24\"\n" + sm());
    add_node(b, kVeh + "ipv4 = \"10.146.0.11/24\"\n" + sm());

    auto zero = link(none, relay);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().value(), "foreign network veh2 is not established by a secret-verified peer yet");
    ASSERT_TRUE(link(squatter, relay));
    for (uint32_t member : {a, b}) {
      auto r = link(member, relay);
      ASSERT_TRUE(r) << r.error().to_string();
    }
    ASSERT_TRUE(route_between(a, b));
    EXPECT_EQ(carry(a, "10.146.0.10", "10.146.0.11", b), std::vector<std::string>{"across"});

    // Long enough for every route to have synced several times.
    run_for(10s);
    for (auto [from, to] : {std::pair{squatter, a}, {squatter, b}, {a, squatter}, {b, squatter}}) {
      EXPECT_FALSE(nodes.at(from).route->get_next_hop_with_policy(to, NextHopPolicy::LeastHop)) << from << "->" << to;
    }
    (void)tessarin::test::run_until_done(io, nodes.at(squatter).pm->send_msg_by_ip(
                                                 ip_packet("10.146.0.4", "10.146.0.10", "squat"),
                                                 asio::ip::make_address("10.146.0.10"), true));
    run_for(200ms);
    EXPECT_TRUE(nodes.at(a).nic->empty());

    // The relay hosts two networks of that name, each with its own members.
    auto hosted = nodes.at(relay).manager->list_foreign_networks();
    ASSERT_EQ(hosted.size(), 2u);
    for (auto& n : hosted) {
      const bool real = n.network_secret_digest == std::vector<uint8_t>(genuine.begin(), genuine.end());
      std::sort(n.peer_ids.begin(), n.peer_ids.end());
      const std::vector<uint32_t> members = real ? std::vector<uint32_t>{a, b} : std::vector<uint32_t>{squatter};
      EXPECT_EQ(n.peer_ids, members);
      // The one this node tells its own network about, and lists.
      EXPECT_EQ(n.announced, real);
    }
  }
}

// A peer that presents a credential instead of a digest joins the hosted
// network whose members issued it, whichever came first; one that two
// networks of the name vouch for joins neither.
TEST_F(ForeignTrustTest, ACredentialJoinsTheNetworkThatVouchedForIt) {
  add_node(1, kFleet + test::secure_mode_toml());
  add_node(4, identity_toml("veh", "made-up") + test::secure_mode_toml());
  add_node(10, kVeh + test::secure_mode_toml());
  ASSERT_TRUE(link(4, 1));
  auto r = link(10, 1);
  ASSERT_TRUE(r) << r.error().to_string();
  auto credentials = [&](uint32_t id) -> CredentialManager& {
    return dynamic_cast<CredentialManager&>(*nodes.at(id).ctx->get_credential_manager());
  };
  const std::map<uint32_t, std::string> secret_of = {{4, "made-up"}, {10, "veh-secret"}};
  auto digest_of = [](const std::string& secret) {
    const auto d = config::network_secret_digest("veh", secret);
    return std::vector<uint8_t>(d.begin(), d.end());
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> issuers;  // the first issues it, the others copy it
    std::optional<std::string> joins;  // the secret of the network it joins
  };
  const std::vector<Case> cases = {
      {"issued by veh's member", {10}, "veh-secret"},
      {"issued by the squatter", {4}, "made-up"},
      {"vouched for by both", {10, 4}, std::nullopt},
  };
  uint32_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto issued = generate_credential(*nodes.at(c.issuers[0]).ctx, {.ttl_seconds = 10 * 365 * 86400});
    ASSERT_TRUE(issued) << issued.error().full_text();
    const auto cred = credentials(c.issuers[0]).get(issued->credential_id);
    ASSERT_TRUE(cred);
    for (size_t i = 1; i < c.issuers.size(); ++i) {
      ASSERT_TRUE(credentials(c.issuers[i]).load_table(credentials(c.issuers[0]).table_text()));
      nodes.at(c.issuers[i]).ctx->issue_event(node::event::CredentialChanged{});
    }
    const auto decoded = crypto::base64_decode(cred->pubkey).value();
    const std::vector<uint8_t> key(decoded.begin(), decoded.end());
    // Until every issuer's network at the relay has learnt the key.
    auto vouched = [&] {
      for (uint32_t issuer : c.issuers) {
        auto e = nodes.at(1).manager->get_entry(config::NetworkIdentity::make("veh", secret_of.at(issuer)));
        const auto table = e ? e->ctx()->trusted_keys().get("veh") : nullptr;
        if (!table || !table->contains(key)) return false;
      }
      return true;
    };
    for (int i = 0; i < 600 && !vouched(); ++i) run_for(100ms);
    ASSERT_TRUE(vouched());

    const uint32_t peer = id++;
    add_node(peer,
             identity_toml("veh", "") + "[secure_mode]\nenabled = true\nlocal_private_key = \"" + cred->secret +
                 "\"\nlocal_public_key = \"" + cred->pubkey + "\"\n",
             {}, [](config::TomlConfigLoader& cfg) {
               cfg.set_network_identity(
                   {.network_name = "veh", .network_secret = std::nullopt, .network_secret_digest = std::nullopt});
             });
    auto joined = link(peer, 1);
    EXPECT_EQ(joined.has_value(), c.joins.has_value()) << (joined ? std::string() : joined.error().to_string());
    std::vector<std::vector<uint8_t>> holding;
    for (const auto& h : nodes.at(1).manager->list_foreign_networks())
      if (std::find(h.peer_ids.begin(), h.peer_ids.end(), peer) != h.peer_ids.end())
        holding.push_back(h.network_secret_digest);
    if (c.joins) {
      EXPECT_EQ(holding, std::vector<std::vector<uint8_t>>{digest_of(*c.joins)});
    } else {
      EXPECT_TRUE(holding.empty());
    }
  }
}

// The networks that connections from one address (one IPv6 /64) create take
// only their share of the hosted-network cap: what the per-address and
// per-/64 caps allow, and no more than the cap split among the sources
// holding networks and one more. A full table refuses the newcomer. Every
// refusal is counted by its reason.
TEST_F(ForeignTrustTest, OneSourceCannotCrowdOutOtherNetworks) {
  add_node(1, kFleet, {.max_networks = 8, .max_networks_per_address = 3, .max_networks_per_prefix64 = 2});
  struct Case {
    uint32_t id;
    std::string network;
    std::string from;
    std::string error;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {20, "veh-a", "tcp://198.51.100.7:4001", ""},
      {21, "veh-b", "udp://198.51.100.7:4002", ""},
      {22, "veh-c", "tcp://198.51.100.7:4003", ""},
      {23, "veh-d", "tcp://198.51.100.7:4004", "too many foreign networks from one address, max: 3"},
      {24, "veh-e", "tcp://[2001:db8:1:2::7]:4005", ""},
      {25, "veh-f", "tcp://[2001:db8:1:2::8]:4006", ""},
      {26, "veh-g", "tcp://[2001:db8:1:2::9]:4007", "too many foreign networks from one /64, max: 2"},
      // A third source: two of the eight for each of three and one more.
      {27, "veh-h", "tcp://203.0.113.5:4008", ""},
      {28, "veh-i", "tcp://203.0.113.5:4009", ""},
      {29, "veh-j", "tcp://203.0.113.5:4010", "too many foreign networks from one source, fair share: 2"},
      {30, "veh-k", "tcp://203.0.113.6:4011", ""},
      // Full: every network has its member, so nobody gives way.
      {31, "veh-l", "tcp://203.0.113.7:4012", "too many foreign networks hosted, max: 8"},
  };
  auto& m = *nodes.at(1).manager;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    add_node(c.id, identity_toml(c.network, "s-" + c.network));
    auto r = link(c.id, 1, {.tap = nullptr, .remote_addr = c.from});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().value(), c.error);
    }
  }
  std::set<std::string> hosted;
  for (const auto& h : m.list_foreign_networks()) hosted.insert(h.name);
  EXPECT_EQ(hosted, (std::set<std::string>{"veh-a", "veh-b", "veh-c", "veh-e", "veh-f", "veh-h", "veh-i", "veh-k"}));
  const std::vector<std::pair<HostingRefusal, uint64_t>> counted = {
      {HostingRefusal::NetworksPerAddress, 1}, {HostingRefusal::NetworksPerPrefix, 1},
      {HostingRefusal::NetworkShare, 1},       {HostingRefusal::Networks, 1},
      {HostingRefusal::Evicted, 0},            {HostingRefusal::PeersPerSource, 0},
  };
  for (const auto& [reason, n] : counted) EXPECT_EQ(m.refusals().get(reason), n) << to_string(reason);
}

// A customer holding networks and sides at a relay keeps them whatever
// strangers do: a stranger's fresh addresses neither evict a live customer
// network from a full table nor, at their per-source caps, keep a customer's
// new side out of its network. The stranger's newest is refused, counted.
TEST_F(ForeignTrustTest, StrangersCannotEvictOrLockOutACustomer) {
  struct Step {
    std::string network;
    std::string address;
    std::string error;  // empty: admitted
    HostingRefusal reason = HostingRefusal::Other;
  };
  struct Case {
    const char* name;
    ForeignNetworkLimits limits;
    std::vector<Step> steps;
    std::map<std::string, size_t> customer;  // its networks and their sides at the end
    std::vector<std::pair<HostingRefusal, uint64_t>> counted;
  };
  // `n` connections from `address`, into one network or (`each_new`) into one of their own each.
  auto from = [](std::vector<Step>& steps, size_t n, const std::string& network, const std::string& address,
                 bool each_new, std::vector<std::string> errors = {}, HostingRefusal reason = HostingRefusal::Other) {
    errors.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const auto name = each_new ? fmt::format("{}{}", network, i) : network;
      steps.push_back({name, address, errors[i], errors[i].empty() ? HostingRefusal::Other : reason});
    }
  };
  std::vector<Case> cases;
  {
    Case c{"a full table evicts no live customer network", {.max_networks = 16, .max_networks_per_address = 8},
           {}, {}, {{HostingRefusal::Networks, 4}, {HostingRefusal::Evicted, 0}}};
    from(c.steps, 8, "veh-c", "198.51.100.7", true);
    from(c.steps, 4, "veh-x", "203.0.113.1", true);
    from(c.steps, 4, "veh-y", "203.0.113.2", true);
    const std::string full = "too many foreign networks hosted, max: 16";
    from(c.steps, 4, "veh-z", "203.0.113.3", true, {full, full, full, full}, HostingRefusal::Networks);
    from(c.steps, 1, "veh-c0", "192.0.2.9", false);  // a customer's second side still joins
    for (int i = 0; i < 8; ++i) c.customer[fmt::format("veh-c{}", i)] = i == 0 ? 2 : 1;
    cases.push_back(std::move(c));
  }
  {
    Case c{"sources at their peer caps leave room for a customer's side", {.max_peers = 16, .max_peers_per_source = 4},
           {}, {{"veh-c", 2}}, {{HostingRefusal::PeerShare, 4}, {HostingRefusal::Peers, 0}}};
    const auto share = [](int n) { return fmt::format("too many foreign peers from one source, fair share: {}", n); };
    from(c.steps, 1, "veh-c", "198.51.100.7", false);
    from(c.steps, 4, "veh-w", "203.0.113.1", false);
    from(c.steps, 4, "veh-x", "203.0.113.2", false);
    from(c.steps, 4, "veh-y", "203.0.113.3", false, {"", "", "", share(3)}, HostingRefusal::PeerShare);
    from(c.steps, 4, "veh-z", "203.0.113.4", false, {"", "", share(2), share(2)}, HostingRefusal::PeerShare);
    from(c.steps, 1, "veh-c", "192.0.2.9", false);
    from(c.steps, 1, "veh-z", "203.0.113.4", false, {share(2)}, HostingRefusal::PeerShare);
    cases.push_back(std::move(c));
  }
  uint32_t next_id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    add_node(1, kFleet, c.limits);
    auto& m = *nodes.at(1).manager;
    for (const auto& s : c.steps) {
      const uint32_t id = next_id++;
      SCOPED_TRACE(fmt::format("{} from {}", s.network, s.address));
      add_node(id, identity_toml(s.network, "s-" + s.network));
      auto r = link(id, 1, {.tap = nullptr, .remote_addr = fmt::format("tcp://{}:{}", s.address, id)});
      if (s.error.empty()) {
        EXPECT_TRUE(r) << r.error().to_string();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().value(), s.error);
      }
    }
    std::map<std::string, size_t> customer;
    for (const auto& h : m.list_foreign_networks())
      if (c.customer.contains(h.name)) customer[h.name] = h.peer_ids.size();
    EXPECT_EQ(customer, c.customer);
    for (const auto& [reason, n] : c.counted) EXPECT_EQ(m.refusals().get(reason), n) << to_string(reason);
  }
}

// Peers are capped per source across the hosted networks and by what one
// network is charged; a peer that leaves gives its share back.
TEST_F(ForeignTrustTest, PeersAreCappedPerSourceAndByNetworkMemory) {
  // Two peers of a network with a five-letter name.
  const size_t cap = config::kHostedNetworkCharge + 5 + 2 * config::kHostedPeerCharge;
  add_node(1, kFleet, {.max_peers_per_source = 2, .max_network_memory = cap});
  struct Case {
    uint32_t id;
    std::string network;
    std::string from;
    std::string error;  // empty: admitted
    HostingRefusal reason = HostingRefusal::Other;
  };
  const std::vector<Case> cases = {
      {10, "veh", "tcp://198.51.100.7:4001", ""},
      {11, "veh", "tcp://198.51.100.7:4002", ""},
      {12, "veh-b", "tcp://198.51.100.7:4003", "too many foreign peers from one source, max: 2",
       HostingRefusal::PeersPerSource},
      {13, "veh", "tcp://203.0.113.5:4004", fmt::format("foreign network veh over its memory cap, max: {} bytes", cap),
       HostingRefusal::NetworkMemory},
      {14, "veh-b", "tcp://203.0.113.5:4005", ""},
  };
  auto& m = *nodes.at(1).manager;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    add_node(c.id, identity_toml(c.network, "s-" + c.network));
    auto r = link(c.id, 1, {.tap = nullptr, .remote_addr = c.from});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().value(), c.error);
      EXPECT_EQ(m.refusals().get(c.reason), 1u);
    }
  }
  for (uint32_t id : nodes.at(10).client->list_peers()) nodes.at(10).client->close_peer(id);
  run_for(5s);
  add_node(15, identity_toml("veh-b", "s-veh-b"));
  auto r = link(15, 1, {.tap = nullptr, .remote_addr = "tcp://198.51.100.7:4006"});
  EXPECT_TRUE(r) << r.error().to_string();
}

// Packets for the hosted entry from senders nobody authenticated leave no
// per-sender state behind.
TEST_F(ForeignTrustTest, HostedLoopCountsOnlyAuthenticatedSenders) {
  add_node(1, kFleet + test::secure_mode_toml());
  add_node(10, kVeh + test::secure_mode_toml());
  ASSERT_TRUE(link(10, 1));
  run_for(1s);
  auto entry = nodes.at(1).manager->get_entry("veh");
  ASSERT_TRUE(entry);
  const size_t before = entry->metrics()->cached_peers();
  auto hosted = nodes.at(10).pm->foreign_client_peer_map();
  const uint32_t e1 = entry_id(1);
  for (uint32_t forged = 5000; forged < 5300; ++forged) {
    send_direct(hosted, small_packet(forged, e1, forged % 2 ? PacketType::Data : PacketType::RpcReq, 2), e1);
  }
  run_for(1s);
  EXPECT_EQ(entry->metrics()->cached_peers(), before);
}

// A client's network name counts on the control counters only once the
// client is somebody: unauthenticated handshakes count under one label.
TEST_F(ForeignTrustTest, HandshakesOfStrangersDoNotMintCounterLabels) {
  add_node(1, kFleet);
  for (uint32_t i = 0; i < 8; ++i) {
    add_node(50 + i, identity_toml("junk-" + std::to_string(i), "x"));
    EXPECT_FALSE(link(50 + i, 1));
  }
  for (const auto& c : nodes.at(1).ctx->get_stats_manager()->snapshot())
    for (const auto& [k, v] : c.key.labels) EXPECT_EQ(v.rfind("junk-", 0), std::string::npos) << c.key.name;
}

// Failed handshakes and refused admissions of strangers cost a counter
// increment by reason: no hex dump of their packets above trace, and
// refusal lines only now and then.
TEST_F(ForeignTrustTest, HostileHandshakesCostCountersNotLogLines) {
  add_node(1, kFleet + test::secure_mode_toml());
  add_node(10, kVeh + test::secure_mode_toml());
  ASSERT_TRUE(link(10, 1));
  node::testing::LogCapture conn_log("tessarin::peers::peer_conn", spdlog::level::info);
  // Only the relay hosts anything: these lines are all its own.
  tessarin::test::ErrorCapture errors({"tessarin::peers::foreign_network_manager"});

  // The server side of a tunnel whose other end writes `first` (if any) and
  // then stays silent.
  auto accept_raw = [&](std::optional<tunnel::ZCPacket> first) {
    auto [ta, tb] = tunnel::create_ring_tunnel_pair();
    auto result = std::make_shared<std::optional<CoreResult<void>>>();
    tessarin::test::start(io, [this, result, tb = std::move(tb)]() mutable -> asio::awaitable<void> {
      *result = co_await nodes.at(1).pm->add_tunnel_as_server(std::move(tb), true);
    });
    auto [stream, sink] = ta->split();
    if (first) (void)tessarin::test::run_until_done(io, sink->send(std::move(*first)));
    while (!*result) run_for(500ms);
    return std::move(**result);
  };
  uint32_t next_id = 60;
  struct Case {
    const char* name;
    std::function<CoreResult<void>()> attempt;
    AcceptFailure reason;
  };
  const std::vector<Case> cases = {
      {"hosted network's name without a secret or a vouched credential",
       [&] {
         const uint32_t id = next_id++;
         add_node(id, identity_toml("veh", "") + test::secure_mode_toml());
         return link(id, 1);
       },
       AcceptFailure::Refused},
      {"relay's own network without its secret",
       [&] {
         const uint32_t id = next_id++;
         add_node(id, identity_toml("fleet", "") + test::secure_mode_toml());
         return link(id, 1);
       },
       AcceptFailure::Unauthenticated},
      {"junk handshake",
       [&] {
         auto junk = tunnel::ZCPacket::new_with_payload(std::vector<uint8_t>(40, 0xee));
         junk.fill_peer_manager_hdr(77, 0, PacketType::NoiseHandshakeMsg1);
         return accept_raw(std::move(junk));
       },
       AcceptFailure::Malformed},
      {"silence", [&] { return accept_raw(std::nullopt); }, AcceptFailure::Timeout},
  };
  constexpr int kTries = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < kTries; ++i) EXPECT_FALSE(c.attempt());
    EXPECT_EQ(nodes.at(1).pm->accept_failures().get(c.reason), uint64_t(kTries));
  }
  EXPECT_FALSE(conn_log.contains("decode_handshake_message"));
  EXPECT_LE(errors.lines().size(), 1u) << fmt::format("{}", fmt::join(errors.lines(), "\n"));
}

}  // namespace
}  // namespace tessarin::peers
