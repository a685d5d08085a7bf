// Peak memory of wire decodes, measured by a counting allocator: whatever an
// input makes the decoder create stays inside the decode's budget, hostile
// shapes are refused, and large honest messages still decode.
#include <gtest/gtest.h>

#include <string>

#include "pb/peer_rpc.pb.h"
#include "pb/tessarin_test.pb.h"
#include "support/counting_alloc.h"

namespace tessarin::proto {
namespace {

using B = std::vector<std::uint8_t>;
namespace pr = pb::peer_rpc;
namespace tt = pb::tessarin_test;

constexpr std::size_t kInput = 4 << 20;
// Inputs past 4 MiB get no more memory than a 4 MiB one.
constexpr std::size_t kLargestBudgetedInput = 4 << 20;
constexpr std::size_t kFrame = 16 << 20;  // the largest RPC frame

B varint(std::uint64_t v) {
  B out;
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `unit` over and over, to at least `bytes`.
B repeat(const B& unit, std::size_t bytes = kInput) {
  B out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// A length-delimited field: key, length, body.
B field(std::uint32_t number, const B& body) { return cat({varint(number << 3 | 2), varint(body.size()), body}); }

// `count` map entries of Kitchen.ids with distinct three-letter keys.
B distinct_id_entries(std::size_t count) {
  B out;
  for (std::size_t i = 0; i < count; ++i) {
    B key = {0x0a, 3, static_cast<std::uint8_t>('a' + i % 26), static_cast<std::uint8_t>('a' + i / 26 % 26),
             static_cast<std::uint8_t>('a' + i / 676 % 26)};
    auto entry = field(8, key);
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

B nested(std::size_t depth) {
  B inner;
  for (std::size_t i = 0; i < depth; ++i) inner = field(1, inner);
  return inner;
}

struct Outcome {
  std::size_t peak = 0;  // bytes the decode held at most
  std::string error;     // empty: decoded
};

template <class M>
Outcome decode_peak(const B& in) {
  Outcome out;
  const std::size_t base = test::live_bytes();
  test::reset_peak_bytes();
  auto r = M::decode(in);
  out.peak = test::peak_bytes() - base;
  if (!r) out.error = r.error().text();
  return out;
}

struct Case {
  const char* name;
  Outcome (*decode)(const B&);
  B input;
  std::string error;  // empty: decodes; else the end of the error text
};

pr::RoutePeerInfos records(std::size_t count, bool full) {
  pr::RoutePeerInfo r;
  r.peer_id = 7;
  r.inst_id = pb::common::UUID{1, 2, 3, 4};
  r.version = 1;
  if (full) {
    r.proxy_cidrs = {"192.168.100.0/24", "10.1.0.0/16"};
    r.hostname = "a-host-name-past-the-inline-buffer";
    r.tessarin_version = "2.4.0-0123456789abcdef";
    r.last_update = pb::google::protobuf::Timestamp{1700000000, 5};
    r.feature_flag = pb::common::PeerFeatureFlag{};
    r.groups = {pr::PeerGroupInfo{"operations-group", B(32, 9)}};
    r.noise_static_pubkey = B(32, 1);
  }
  pr::RoutePeerInfos many;
  many.items.assign(count, r);
  return many;
}

const std::string kP = "failed to decode Protobuf message: ";

TEST(DecodeMemory, PeakStaysWithinTheBudget) {
  const B packed_body(kInput, 0x01);
  const Case cases[] = {
      // Hostile: each input byte asks for far more memory than the budget allows.
      {"empty records", decode_peak<pr::RoutePeerInfos>, repeat({0x0a, 0x00}),
       kP + "RoutePeerInfos.items: allocation limit reached"},
      {"records of one empty group each", decode_peak<pr::RoutePeerInfos>,
       repeat({0x0a, 0x03, 0x82, 0x01, 0x00}), kP + "RoutePeerInfos.items: allocation limit reached"},
      {"empty records after a few honest ones", decode_peak<pr::RoutePeerInfos>,
       cat({records(64, true).encode_to_vec(), repeat({0x0a, 0x00})}),
       kP + "RoutePeerInfos.items: allocation limit reached"},
      {"records that fit, of contents that do not", decode_peak<pr::RoutePeerInfos>,
       repeat(field(1, repeat({0x2a, 0x00}, 12))), kP + "RoutePeerInfo.proxy_cidrs: RoutePeerInfos.items: allocation limit reached"},
      {"empty map entries", decode_peak<tt::Kitchen>, repeat({0x3a, 0x00}),
       kP + "Kitchen.by_id: allocation limit reached"},
      {"too deep", decode_peak<tt::Nest>, nested(200), "Nest.child: recursion limit reached"},
      {"string of a huge declared length", decode_peak<tt::Kitchen>, cat({{0x32}, varint(1ull << 40)}),
       kP + "Kitchen.names: buffer underflow"},
      {"packed numbers of a huge declared length", decode_peak<tt::Kitchen>,
       cat({{0x2a}, varint(1ull << 30), B(64, 1)}), kP + "Kitchen.nums: buffer underflow"},
      {"bytes one past the input", decode_peak<tt::Kitchen>, cat({{0x62}, varint(kInput), B(kInput - 1, 1)}),
       kP + "Kitchen.secret_key: buffer underflow"},
      // Dense but honest shapes fit their budget and decode.
      {"packed one-byte numbers", decode_peak<tt::Kitchen>, cat({{0x2a}, varint(kInput), packed_body}), ""},
      {"packed flags", decode_peak<tt::Kitchen>, cat({{0x52}, varint(kInput), packed_body}), ""},
      {"packed numbers in many runs", decode_peak<tt::Kitchen>, repeat({0x2a, 0x02, 0x01, 0x01}), ""},
      {"empty strings", decode_peak<tt::Kitchen>, repeat({0x32, 0x00}), ""},
      {"strings just past the inline buffer", decode_peak<tt::Kitchen>, repeat(field(6, B(16, 'a'))), ""},
      {"distinct map entries", decode_peak<tt::Kitchen>, distinct_id_entries(26 * 26 * 26), ""},
      {"deep but allowed", decode_peak<tt::Nest>, nested(99), ""},
      {"one large bytes field", decode_peak<tt::Kitchen>, cat({{0x62}, varint(kInput), B(kInput, 1)}), ""},
      {"a frame of records whose contents do not fit", decode_peak<pr::RoutePeerInfos>,
       repeat(field(1, repeat({0x2a, 0x00}, 12)), kFrame), "RoutePeerInfos.items: allocation limit reached"},
      {"a frame's worth of bytes", decode_peak<tt::Kitchen>, cat({{0x62}, varint(kFrame), B(kFrame, 1)}), ""},
      {"20000 sparse records", decode_peak<pr::RoutePeerInfos>, records(20000, false).encode_to_vec(), ""},
      {"20000 full records", decode_peak<pr::RoutePeerInfos>, records(20000, true).encode_to_vec(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = c.decode(c.input);
    if (c.error.empty()) {
      EXPECT_EQ(o.error, "");
    } else {
      ASSERT_GE(o.error.size(), c.error.size()) << o.error;
      EXPECT_EQ(o.error.substr(o.error.size() - c.error.size()), c.error);
      EXPECT_EQ(o.error.rfind(kP, 0), 0u) << o.error;
    }
    EXPECT_LE(o.peak, decode_memory_budget(std::min(c.input.size(), kLargestBudgetedInput)))
        << o.peak / c.input.size() << " bytes per input byte, input " << c.input.size();
  }
}

}  // namespace
}  // namespace tessarin::proto
