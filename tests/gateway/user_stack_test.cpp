// The user-space stack's networks, driven by hand-made TCP segments of a
// client: a SYN gets a SYN-ACK from the listener's endpoint, a connection
// carries bytes both ways and closes, two networks with one address stay
// apart, caps reset what is over them, and a stopped network refuses input.
// Waits for packets are bounded (the stack's own timers send delayed ACKs);
// nothing asserts on how long a step took.
#include <gtest/gtest.h>

#include "gateway/fake_host.h"
#include "gateway/user_stack/stack_net.h"

namespace tessarin::gateway::user_stack {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
const char* const kStackAddr = "192.88.99.254";
const char* const kClient = "10.144.0.2";

std::vector<uint8_t> segment(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags,
                             uint32_t seq, uint32_t ack, std::string_view data = {}) {
  return fake::tcp_segment(src, sport, dst, dport, flags, seq, ack, data);
}

struct Seg {
  ip::address_v4 src, dst;
  uint16_t sport = 0, dport = 0;
  uint8_t flags = 0;
  uint32_t seq = 0, ack = 0;
  std::string data;
  bool checksums = false;
};

Seg parse(const Packet& p) {
  const auto s = parse_tcp(p);
  EXPECT_TRUE(s);
  if (!s) return {};
  Seg r{.src = s->src, .dst = s->dst, .sport = s->sport, .dport = s->dport, .flags = s->flags,
        .seq = load_u32_be(p.data() + s->ihl + 4), .ack = load_u32_be(p.data() + s->ihl + 8),
        .data = std::string(p.begin() + long(s->ihl + s->thl), p.begin() + long(s->total)),
        .checksums = test::ipv4_checksums_ok(p)};
  return r;
}

struct UserStackTest : ::testing::Test {
  asio::io_context io;

  // Runs `aw` on `io` for a bounded number of rounds; none when it did not
  // finish (it is cancelled then).
  template <class T>
  std::optional<T> within(asio::awaitable<T> aw, int rounds = 400) {
    std::optional<T> out;
    bool done = false;
    asio::cancellation_signal stop;
    asio::co_spawn(io, std::move(aw), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, T v) {
                     if (!e) out.emplace(std::move(v));
                     done = true;
                   }));
    for (int i = 0; i < rounds && !done; ++i) {
      io.restart();
      io.run_one_for(25ms);
    }
    if (!done) stop.emit(asio::cancellation_type::all);
    while (!done) {
      io.restart();
      io.run_one();
    }
    return out;
  }

  // The next packet the network sends that `keep` wants (others skipped).
  template <class F>
  std::optional<Seg> next(StackNet& net, F keep) {
    for (int i = 0; i < 50; ++i) {
      auto p = within(net.output(), 200);
      if (!p || !*p) return std::nullopt;
      auto s = parse(**p);
      if (keep(s)) return s;
    }
    return std::nullopt;
  }
  std::optional<Seg> next(StackNet& net) {
    return next(net, [](const Seg&) { return true; });
  }

  std::shared_ptr<StackNet> make_net(StackNetConfig c = {}) {
    c.address = ip::make_address_v4(kStackAddr);
    auto n = StackNet::create(c);
    EXPECT_TRUE(n) << n.error().full_text();
    return n ? *n : nullptr;
  }

  // The client's side of one handshake from `port`; the server's first
  // sequence number.
  std::optional<uint32_t> handshake(StackNet& net, uint16_t port, uint32_t isn) {
    if (!net.input(segment(kClient, port, kStackAddr, 8899, kSyn, isn, 0))) return std::nullopt;
    auto synack = next(net);
    if (!synack || synack->flags != (kSyn | kAck)) return std::nullopt;
    net.input(segment(kClient, port, kStackAddr, 8899, kAck, isn + 1, synack->seq + 1));
    return synack->seq;
  }
};

TEST_F(UserStackTest, ASynGetsASynAckFromTheListenersEndpoint) {
  auto net = make_net();
  auto l = net->tcp_bind(ip::tcp::endpoint(ip::address_v4::any(), 8899));
  ASSERT_TRUE(l) << l.error().full_text();
  EXPECT_EQ((*l)->local_endpoint(), ip::tcp::endpoint(ip::make_address_v4(kStackAddr), 8899));
  ASSERT_TRUE(net->input(segment(kClient, 5000, kStackAddr, 8899, kSyn, 1000, 0)));
  auto s = next(*net);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->flags, kSyn | kAck);
  EXPECT_EQ(s->src.to_string(), kStackAddr);
  EXPECT_EQ(s->sport, 8899);
  EXPECT_EQ(s->dst.to_string(), kClient);
  EXPECT_EQ(s->dport, 5000);
  EXPECT_EQ(s->ack, 1001u);
  EXPECT_TRUE(s->checksums);
  // A port nobody listens on: reset.
  ASSERT_TRUE(net->input(segment(kClient, 5001, kStackAddr, 9000, kSyn, 1, 0)));
  s = next(*net);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->flags & kRst);
}

TEST_F(UserStackTest, AConnectionCarriesBytesBothWaysAndCloses) {
  auto net = make_net();
  auto l = net->tcp_bind(ip::tcp::endpoint(ip::address_v4::any(), 8899));
  ASSERT_TRUE(l);
  const auto server_isn = handshake(*net, 5000, 1000);
  ASSERT_TRUE(server_isn);
  auto accepted = within((*l)->accept());
  ASSERT_TRUE(accepted && *accepted);
  auto& [stream, remote] = **accepted;
  EXPECT_EQ(remote, ip::tcp::endpoint(ip::make_address_v4(kClient), 5000));
  EXPECT_EQ(net->connections(), 1u);

  uint32_t my_seq = 1001;
  const uint32_t their = *server_isn + 1;
  net->input(segment(kClient, 5000, kStackAddr, 8899, kPsh | kAck, my_seq, their, "hello"));
  my_seq += 5;
  std::array<uint8_t, 64> buf{};
  auto r = within(stream.read_some(buf));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->first) << r->first.message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(r->second)), "hello");

  const std::string reply = "world";
  auto w = within(stream.write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()),
                                                            reply.size())));
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  auto data = next(*net, [](const Seg& s) { return !s.data.empty(); });
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data, "world");
  EXPECT_EQ(data->seq, their);
  EXPECT_EQ(data->ack, my_seq);
  EXPECT_TRUE(data->checksums);

  // The client closes: the reader sees the end once the data is read.
  net->input(segment(kClient, 5000, kStackAddr, 8899, kFin | kAck, my_seq, their + 5));
  r = within(stream.read_some(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, asio::error::eof);
  // The server closes its side: a FIN after the data.
  stream.shutdown_send();
  auto fin = next(*net, [](const Seg& s) { return (s.flags & kFin) != 0; });
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->seq, their + 5);
  net->input(segment(kClient, 5000, kStackAddr, 8899, kAck, my_seq + 1, their + 6));
  stream.close();
  EXPECT_EQ(net->connections(), 0u);
}

// A client as the kernel's: its SYN offers a 1460-byte segment and window
// scaling. What the stack sends still fits the interface (never fragments,
// which no one would take), and more than one window of it arrives.
TEST_F(UserStackTest, BulkToAClientThatOffersLargeSegmentsFitsTheInterface) {
  auto net = make_net();
  auto l = net->tcp_bind(ip::tcp::endpoint(ip::address_v4::any(), 8899));
  ASSERT_TRUE(l);
  std::vector<uint8_t> t(40);
  store_u16_be(t.data(), 5000);
  store_u16_be(t.data() + 2, 8899);
  store_u32_be(t.data() + 4, 1000);
  t[12] = 10 << 4;
  t[13] = kSyn;
  store_u16_be(t.data() + 14, 64240);
  // MSS 1460, SACK permitted, timestamps, NOP, window scale 7.
  const uint8_t opts[20] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
  std::copy(std::begin(opts), std::end(opts), t.begin() + 20);
  auto syn = fake::ipv4_packet(kClient, kStackAddr, kProtoTcp, t);
  store_u16_be(syn.data() + 36, transport_checksum(ip::make_address_v4(kClient), ip::make_address_v4(kStackAddr),
                                                   kProtoTcp, std::span<const uint8_t>(syn).subspan(20)));
  ASSERT_TRUE(net->input(syn));
  auto synack = next(*net);
  ASSERT_TRUE(synack && synack->flags == (kSyn | kAck));
  // Windows from here on are scaled by 128: 502 stands for 64256 bytes.
  auto ack = [&](uint32_t acked) {
    auto a = segment(kClient, 5000, kStackAddr, 8899, kAck, 1001, acked);
    store_u16_be(a.data() + 34, 502);
    store_u16_be(a.data() + 36, 0);
    store_u16_be(a.data() + 36, transport_checksum(ip::make_address_v4(kClient), ip::make_address_v4(kStackAddr),
                                                   kProtoTcp, std::span<const uint8_t>(a).subspan(20)));
    net->input(a);
  };
  uint32_t acked = synack->seq + 1;
  ack(acked);
  auto accepted = within((*l)->accept());
  ASSERT_TRUE(accepted && *accepted);
  auto& stream = (*accepted)->first;

  const std::string bulk(48 * 1024, 'b');
  bool written = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await stream.write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bulk.data()), bulk.size()));
    written = true;
  }, asio::detached);
  size_t got = 0;
  size_t largest = 0;
  while (got < bulk.size()) {
    auto p = within(net->output(), 200);
    ASSERT_TRUE(p && *p) << "stalled after " << got << " bytes";
    largest = std::max(largest, (*p)->size());
    const auto s = parse(**p);
    if (!s.data.empty() && s.seq == acked) {
      got += s.data.size();
      acked += uint32_t(s.data.size());
    }
    ack(acked);
  }
  EXPECT_EQ(got, bulk.size());
  EXPECT_LE(largest, 1280u);
  for (int i = 0; i < 100 && !written; ++i) {
    io.restart();
    io.run_one_for(25ms);
  }
  EXPECT_TRUE(written);
}

TEST_F(UserStackTest, WritingAfterTheClientResetIsABrokenPipe) {
  auto net = make_net();
  auto l = net->tcp_bind(ip::tcp::endpoint(ip::address_v4::any(), 8899));
  ASSERT_TRUE(l);
  const auto server_isn = handshake(*net, 5000, 1000);
  ASSERT_TRUE(server_isn);
  auto accepted = within((*l)->accept());
  ASSERT_TRUE(accepted && *accepted);
  auto& stream = (*accepted)->first;
  net->input(segment(kClient, 5000, kStackAddr, 8899, kRst | kAck, 1001, *server_isn + 1));
  const std::string x = "x";
  auto w = within(stream.write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(x.data()), 1)));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, asio::error::broken_pipe);
  std::array<uint8_t, 8> buf{};
  auto r = within(stream.read_some(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, asio::error::connection_reset);
  EXPECT_EQ(net->connections(), 0u);
}

TEST_F(UserStackTest, NetworksWithOneAddressStayApart) {
  auto a = make_net();
  auto b = make_net();
  auto la = a->tcp_bind(ip::tcp::endpoint(ip::address_v4::any(), 8899));
  auto lb = b->tcp_bind(ip::tcp::endpoint(ip::address_v4::any(), 8899));
  ASSERT_TRUE(la && lb);
  ASSERT_TRUE(handshake(*a, 5000, 1000));
  auto got = within((*la)->accept());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(a->connections(), 1u);
  // Nothing of a's reached b: b's listener has nothing and b sent nothing.
  EXPECT_EQ(b->connections(), 0u);
  EXPECT_FALSE(within(b->output(), 8));
  // The same client socket on b is a connection of its own.
  ASSERT_TRUE(handshake(*b, 5000, 7000));
  got = within((*lb)->accept());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(b->connections(), 1u);
}

TEST_F(UserStackTest, ConnectionsOverTheCapsAreReset) {
  StackNetConfig caps;
  caps.max_connections = 2;
  caps.accept_backlog = 1;
  auto net = make_net(caps);
  auto l = net->tcp_bind(ip::tcp::endpoint(ip::address_v4::any(), 8899));
  ASSERT_TRUE(l);
  // Backlog: one waits for accept, the second is reset.
  ASSERT_TRUE(handshake(*net, 5000, 1000));
  ASSERT_TRUE(handshake(*net, 5001, 2000));
  auto rst = next(*net, [](const Seg& s) { return (s.flags & kRst) != 0; });
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->dport, 5001);
  EXPECT_EQ(net->dropped(StackDrop::OverCap), 1u);
  auto first = within((*l)->accept());
  ASSERT_TRUE(first && *first);
  // Connections of the network: two held, the third reset.
  ASSERT_TRUE(handshake(*net, 5002, 3000));
  auto second = within((*l)->accept());
  ASSERT_TRUE(second && *second);
  ASSERT_TRUE(handshake(*net, 5003, 4000));
  rst = next(*net, [](const Seg& s) { return (s.flags & kRst) != 0; });
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->dport, 5003);
  EXPECT_EQ(net->dropped(StackDrop::OverCap), 2u);
  EXPECT_EQ(net->connections(), 2u);
}

TEST_F(UserStackTest, PortsInputAndStop) {
  auto net = make_net();
  auto l1 = net->tcp_bind(ip::tcp::endpoint(ip::address_v4::any(), 0));
  auto l2 = net->tcp_bind(ip::tcp::endpoint(ip::address_v4::any(), 0));
  ASSERT_TRUE(l1 && l2);
  EXPECT_EQ((*l1)->local_endpoint().port(), 10001);
  EXPECT_EQ((*l2)->local_endpoint().port(), 10002);
  EXPECT_FALSE(net->tcp_bind(ip::tcp::endpoint(ip::make_address_v4("10.0.0.1"), 1)));
  // Only whole TCP packets to the network's address go in.
  EXPECT_FALSE(net->input(segment(kClient, 5000, "10.0.0.9", 8899, kSyn, 1, 0)));
  EXPECT_EQ(net->dropped(StackDrop::NotForUs), 1u);
  EXPECT_FALSE(net->input(fake::udp_packet(kClient, 5000, kStackAddr, 53, {1})));
  EXPECT_EQ(net->dropped(StackDrop::Malformed), 1u);

  const auto isn = handshake(*net, 5000, 1000);
  ASSERT_FALSE(isn);  // nobody on 8899: reset
  auto accepting = (*l1)->accept();
  net->stop();
  EXPECT_FALSE(net->input(segment(kClient, 5000, kStackAddr, 10001, kSyn, 1, 0)));
  EXPECT_EQ(net->dropped(StackDrop::Stopped), 1u);
  // What was sent before stays readable; then the output ends.
  for (int i = 0; i < 10; ++i) {
    auto out = within(net->output(), 40);
    ASSERT_TRUE(out);
    if (!*out) break;
  }
  auto a = within(std::move(accepting));
  ASSERT_TRUE(a);
  EXPECT_FALSE(*a);
}

}  // namespace
}  // namespace tessarin::gateway::user_stack
