// How long (wall time of the work, and fake time) and how many sync requests
// a line or a star of N nodes needs until every node reaches every other,
// against computing the converged route table alone. Counters: converge_ms
// (fake clock, in steps of 50 ms; the in-process links carry no delay),
// sync_msgs (requests sent by all nodes), per_node_msgs.
#include <benchmark/benchmark.h>

#include "route/route_net.h"

namespace {

using namespace std::chrono_literals;
using tessarin::route::RoutePeerId;

enum Shape : int { kLine = 0, kStar = 1 };

// The tests' network driven outside a test run.
class BenchNet final : public tessarin::route::test::RouteNet {
 public:
  void TestBody() override {}
  ~BenchNet() override { TearDown(); }

  struct Result {
    double converge_ms = -1;
    double sync_msgs = 0;
  };
  void setup(int n, Shape shape) {
    for (int i = 1; i <= n; ++i) add_node(static_cast<RoutePeerId>(i));
    for (int i = 2; i <= n; ++i) link(shape == kStar ? 1 : static_cast<RoutePeerId>(i - 1), static_cast<RoutePeerId>(i));
  }
  Result converge() {
    Result r;
    if (auto t = run_until_converged(600s)) r.converge_ms = static_cast<double>(t->count());
    for (auto& [id, node] : nodes) r.sync_msgs += static_cast<double>(node.route->sync_requests_sent());
    return r;
  }
};

void BM_Convergence(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto shape = static_cast<Shape>(state.range(1));
  BenchNet::Result last;
  for (auto _ : state) {
    // Only the convergence is timed: building and tearing down the nodes is not.
    state.PauseTiming();
    auto net = std::make_unique<BenchNet>();
    net->setup(n, shape);
    state.ResumeTiming();
    last = net->converge();
    state.PauseTiming();
    net.reset();
    state.ResumeTiming();
  }
  state.counters["converge_ms"] = last.converge_ms;
  state.counters["sync_msgs"] = last.sync_msgs;
  state.counters["per_node_msgs"] = last.sync_msgs / n;
  state.SetLabel(shape == kLine ? "line" : "star");
}

// Baseline: one table build over the converged lists of the same shape.
void BM_TableOnly(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto shape = static_cast<Shape>(state.range(1));
  tessarin::route::ConnLists conns;
  for (int i = 2; i <= n; ++i) {
    const RoutePeerId a = shape == kStar ? 1 : static_cast<RoutePeerId>(i - 1), b = static_cast<RoutePeerId>(i);
    conns[a].insert(b);
    conns[b].insert(a);
  }
  tessarin::route::UnitCostCalculator unit;
  for (auto _ : state) benchmark::DoNotOptimize(tessarin::route::build_route_table(1, conns, {}, unit));
  state.SetLabel(shape == kLine ? "line" : "star");
}

void shapes(benchmark::internal::Benchmark* b) {
  for (int n : {8, 16, 32})
    for (int s : {kLine, kStar}) b->Args({n, s});
}

BENCHMARK(BM_TableOnly)->Apply(shapes);
BENCHMARK(BM_Convergence)->Apply(shapes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
