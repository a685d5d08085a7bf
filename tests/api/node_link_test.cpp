// A management call waits on the caller's runtime for the node's: a node
// that does not answer gives a time-out on the caller's clock, and a node
// runtime that goes away ends the wait with the not-available text. The
// caller's runtime is never blocked.
#include <gtest/gtest.h>

#include "api/stats_service.h"
#include "async/clock.h"
#include "node/ctx_fixture.h"
#include "support/co_run.h"

namespace tessarin::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct NodeLinkTest : node::testing::CtxFixture {
  // The node's runtime; a test runs it or not.
  std::unique_ptr<asio::io_context> node_io = std::make_unique<asio::io_context>();
  std::shared_ptr<async::TaskSet> calls = std::make_shared<async::TaskSet>(node_io->get_executor());
  std::shared_ptr<node::GlobalCtx> ctx;

  void SetUp() override { ctx = node::GlobalCtx::create(io.get_executor(), config::TomlConfigLoader(), services()); }
  void TearDown() override {
    if (calls) calls->stop();
    ctx->stop();
    // The context's cancelled tasks end here, not with the runtime.
    for (int idle = 0; idle < 3;) idle = (io.restart(), io.poll()) == 0 ? idle + 1 : 0;
  }

  StatsApiService service() { return StatsApiService(NodeLink{calls, clock}, ctx); }

  // Starts get_stats on the caller's runtime; the slot fills on its answer.
  std::shared_ptr<std::optional<RpcResult<pbi::GetStatsResponse>>> start_call(StatsApiService& s,
                                                                              BaseController ctrl = {}) {
    auto slot = std::make_shared<std::optional<RpcResult<pbi::GetStatsResponse>>>();
    asio::co_spawn(io, s.get_stats(std::move(ctrl), {}), [slot](std::exception_ptr e, RpcResult<pbi::GetStatsResponse> r) {
      if (e) std::rethrow_exception(e);
      slot->emplace(std::move(r));
    });
    test::drain(io);
    return slot;
  }
};

TEST_F(NodeLinkTest, AnsweringNodeAnswers) {
  auto s = service();
  auto slot = start_call(s);
  node_io->poll();
  test::drain(io);
  ASSERT_TRUE(*slot);
  EXPECT_TRUE(**slot);
}

TEST_F(NodeLinkTest, SilentNodeTimesOutOnTheCallersClock) {
  auto s = service();
  BaseController ctrl;
  ctrl.timeout_ms = 5000;
  auto slot = start_call(s, ctrl);
  clock->advance(4999ms);
  test::drain(io);
  EXPECT_FALSE(*slot);
  clock->advance(1ms);
  test::drain(io);
  ASSERT_TRUE(*slot);
  ASSERT_FALSE(**slot);
  EXPECT_EQ((*slot)->error().to_string(), "Timeout: deadline has elapsed");
}

TEST_F(NodeLinkTest, GoneRuntimeEndsTheWait) {
  struct Case {
    const char* name;
    std::function<void(NodeLinkTest&)> end;
  };
  const std::vector<Case> cases = {
      {"call set stopped", [](NodeLinkTest& t) { t.calls->stop(); }},
      // As the launcher ends a node: the set goes, then the runtime with
      // whatever it never ran.
      {"runtime destroyed", [](NodeLinkTest& t) {
         t.calls.reset();
         t.node_io.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!node_io) node_io = std::make_unique<asio::io_context>();
    calls = std::make_shared<async::TaskSet>(node_io->get_executor());
    auto s = service();
    BaseController ctrl;
    ctrl.timeout_ms = -1;  // no deadline: only the runtime's end can answer
    auto pending = start_call(s, ctrl);
    EXPECT_FALSE(*pending);
    c.end(*this);
    if (node_io) node_io->poll();
    test::drain(io);
    ASSERT_TRUE(*pending);
    ASSERT_FALSE(**pending);
    EXPECT_EQ((*pending)->error().to_string(),
              "Execution error: tessarin::common::global_ctx::GlobalCtx not available");
    // A later call fails at once.
    auto later = start_call(s, ctrl);
    ASSERT_TRUE(*later);
    EXPECT_FALSE(**later);
  }
}

}  // namespace
}  // namespace tessarin::api
