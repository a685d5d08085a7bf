// The statistics service's order and its Prometheus text, byte for byte.
#include <gtest/gtest.h>

#include "api/stats_service.h"

namespace tessarin::api {
namespace {

node::CounterSnapshot counter(std::string name, node::LabelSet labels, uint64_t value) {
  return node::CounterSnapshot{node::MetricKey{std::move(name), std::move(labels)}, value};
}

TEST(Stats, PrometheusTextOfTheExample) {
  std::vector<node::CounterSnapshot> counters = {
      counter("traffic_bytes_tx", {{"network_name", "b"}}, 20),
      counter("peer_rpc_errors", {}, 3),
      counter("traffic_bytes_tx", {{"network_name", "a"}}, 10),
  };
  sort_counters(counters);
  EXPECT_EQ(prometheus_text(counters),
            "# TYPE peer_rpc_errors counter\n"
            "peer_rpc_errors 3\n"
            "\n"
            "# TYPE traffic_bytes_tx counter\n"
            "traffic_bytes_tx{network_name=\"a\"} 10\n"
            "traffic_bytes_tx{network_name=\"b\"} 20\n");
  EXPECT_EQ(prometheus_text({}), "");
}

TEST(Stats, OrderAndEscaping) {
  struct Case {
    const char* name;
    std::vector<node::CounterSnapshot> counters;
    std::string text;
  };
  const std::vector<Case> cases = {
      // Sorted by the label text unescaped: `a"` (0x22) before `a\` (0x5C).
      {"escapes",
       {counter("m", {{"k", "a\\"}}, 2), counter("m", {{"k", "a\""}}, 1), counter("m", {{"k", "x\ny"}}, 3)},
       "# TYPE m counter\n"
       "m{k=\"a\\\"\"} 1\n"
       "m{k=\"a\\\\\"} 2\n"
       "m{k=\"x\\ny\"} 3\n"},
      // No labels sort first; a key twice is written twice.
      {"labels",
       {counter("m", {{"a", "1"}, {"a", "2"}}, 5), counter("m", {}, 4), counter("l", {{"z", "0"}}, 6)},
       "# TYPE l counter\n"
       "l{z=\"0\"} 6\n"
       "\n"
       "# TYPE m counter\n"
       "m 4\n"
       "m{a=\"1\",a=\"2\"} 5\n"},
      // Equal on name and labels: the walk's order stays.
      {"stable", {counter("m", {}, 1), counter("m", {}, 2)}, "# TYPE m counter\nm 1\nm 2\n"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    sort_counters(c.counters);
    EXPECT_EQ(prometheus_text(c.counters), c.text);
  }
}

}  // namespace
}  // namespace tessarin::api
