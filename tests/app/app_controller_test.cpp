// The application state machine as the window sees it: refused inputs, the
// start and its outcome, a click while starting, stop at once, the status
// tick only while running, and the last account saved trimmed.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "app/core/app_controller.h"
#include "app/core/failure_text.h"
#include "async/task_failure.h"
#include "fakes.h"

namespace tessarin::app {
namespace {

using test::FakeJobs;
using test::FakeNode;
namespace asio = boost::asio;

struct FakeView final : WindowView {
  std::string account_text, password_text;
  std::string button = "启  动";
  bool running = false, polling = false;
  StatusDisplay shown;
  int redraws = 0;

  std::string account() const override { return account_text; }
  std::string password() const override { return password_text; }
  void set_button_text(const std::string& t) override { button = t; }
  void set_running(bool r) override { running = r; }
  void set_polling(bool p) override { polling = p; }
  void show_status(const StatusDisplay& d) override {
    shown = d;
    ++redraws;
  }
};

struct Controller : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
  std::shared_ptr<FakeNode> node = std::make_shared<FakeNode>();
  std::shared_ptr<FakeJobs> jobs = std::make_shared<FakeJobs>();
  std::deque<std::function<void()>> ui;
  std::vector<std::string> saved;
  std::vector<std::string> recorded;
  std::shared_ptr<FakeView> view = std::make_shared<FakeView>();
  std::shared_ptr<AppController> app;
  std::vector<std::string> failed_tasks;

  void SetUp() override {
    auto mesh = std::make_shared<MeshManager>(node, jobs, io.get_executor(), clock);
    AppState initial{{"tcp://10.0.0.1:11010"}, "169.254.5.20", "quorvane-b-tun", "未启动", {}, false, false};
    app = std::make_shared<AppController>(
        mesh, io.get_executor(), [this](std::function<void()> f) { ui.push_back(std::move(f)); }, initial,
        [this](const std::string& a) { saved.push_back(a); },
        [this](const std::string& failure) { recorded.push_back(failure); });
    app->attach(view);
    async::set_task_failure_hook([this](const std::string& task, std::exception_ptr) { failed_tasks.push_back(task); });
    app->refresh();
  }
  void TearDown() override {
    app.reset();
    io.poll();
    async::set_task_failure_hook({});
  }

  // Runs the runtime and the window thread's queue until both are idle.
  void settle() {
    for (int i = 0; i < 1000; ++i) {
      io.restart();
      const size_t ran = io.poll();
      if (ui.empty() && ran == 0) return;
      while (!ui.empty()) {
        auto f = std::move(ui.front());
        ui.pop_front();
        f();
      }
    }
    FAIL() << "never settled";
  }
};

TEST_F(Controller, IdleShowsNotStarted) {
  EXPECT_EQ(view->shown.state, (TextColor{"○ 未启动", kGrey}));
  EXPECT_EQ(view->shown.link_badge, (TextColor{"— 未连接", kGrey}));
}

TEST_F(Controller, EmptyInputsAreRefused) {
  const std::pair<const char*, const char*> cases[] = {{"", "pw"}, {"alice", ""}, {"   ", "pw"}, {"alice", " \t "}};
  for (const auto& [account, password] : cases) {
    view->account_text = account;
    view->password_text = password;
    app->on_start_clicked();
    settle();
    EXPECT_EQ(view->shown.state, (TextColor{"○ 请先填写账号和密码", kGrey}));
    EXPECT_FALSE(app->state().starting);
  }
  EXPECT_TRUE(node->started.empty());
}

TEST_F(Controller, StartStopCycle) {
  view->account_text = "  alice ";
  view->password_text = " pw ";
  app->on_start_clicked();
  EXPECT_EQ(view->button, "启动中 ...");
  EXPECT_EQ(view->shown.state.text, "○ 启动中 — 正在创建虚拟网卡, 请稍候 ...");
  // A second click while starting is ignored.
  app->on_start_clicked();
  settle();
  ASSERT_EQ(node->started.size(), 1u);
  EXPECT_EQ(node->started[0].get_network_identity().network_name, "alice");
  EXPECT_EQ(node->started[0].get_network_identity().network_secret, "pw");
  EXPECT_TRUE(view->running);
  EXPECT_TRUE(view->polling);
  EXPECT_EQ(view->button, "停  止");
  EXPECT_EQ(saved, std::vector<std::string>{"alice"});
  EXPECT_EQ(view->shown.link, (TextColor{"连接服务器中...", kGrey}));

  // A tick polls the node; the vehicle side shows up relayed.
  NodeStatus status;
  status.peers.emplace_back();
  status.peers.back().peer_id = 2;
  status.peers.back().conns.emplace_back();
  status.peers.back().conns.back().tunnel.emplace();
  status.peers.back().conns.back().tunnel->remote_addr.emplace();
  status.peers.back().conns.back().tunnel->remote_addr->url = "tcp://10.0.0.1:11010";
  status.routes.emplace_back();
  status.routes.back().peer_id = 3;
  status.routes.back().proxy_cidrs = {"192.168.1.0/24"};
  status.routes.back().path_latency = 42;
  node->answer = status;
  app->on_status_tick();
  settle();
  EXPECT_EQ(view->shown.link, (TextColor{"中继模式", kAmber}));
  EXPECT_EQ(view->shown.latency, (TextColor{"延迟 42ms", kGreen}));

  // Stop: the window shows it before the node has ended.
  app->on_stop_clicked();
  EXPECT_EQ(view->shown.state, (TextColor{"○ 已停止", kGrey}));
  EXPECT_FALSE(view->running);
  EXPECT_FALSE(view->polling);
  EXPECT_EQ(view->button, "启  动");
  app->on_stop_clicked();
  settle();
  EXPECT_EQ(node->stops, 1);
  EXPECT_FALSE(node->running);

  // No poll while stopped.
  const int redraws = view->redraws;
  app->on_status_tick();
  settle();
  EXPECT_EQ(view->redraws, redraws);
}

TEST_F(Controller, StartClickWhileRunningStops) {
  view->account_text = "alice";
  view->password_text = "pw";
  app->on_start_clicked();
  settle();
  ASSERT_TRUE(app->state().running);
  app->on_start_clicked();
  settle();
  EXPECT_FALSE(app->state().running);
  EXPECT_EQ(node->stops, 1);
}

TEST_F(Controller, StartErrorShownAndButtonBack) {
  jobs->adapter = false;
  view->account_text = "alice";
  view->password_text = "pw";
  app->on_start_clicked();
  for (int i = 0; i < 300 && app->state().starting; ++i) {
    settle();
    clock->advance(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(view->shown.state, (TextColor{"○ TUN 接口 quorvane-b-tun 15s 内未 ready", kRed}));
  EXPECT_EQ(view->button, "启  动");
  EXPECT_FALSE(view->running);
  EXPECT_TRUE(saved.empty());
  EXPECT_FALSE(node->running);
  EXPECT_EQ(recorded, std::vector<std::string>{"TUN 接口 quorvane-b-tun 15s 内未 ready"});
}

// Every failure the window shows goes to the record once, when it first
// shows, with what the node said; none after the stop.
TEST_F(Controller, EachFailureShownIsRecordedOnce) {
  view->account_text = "alice";
  view->password_text = "pw";
  app->on_start_clicked();
  settle();
  ASSERT_TRUE(app->state().running);
  node->told.record({"tcp://10.0.0.1:11010", "Connection refused"});
  for (int i = 0; i < 2; ++i) {
    app->on_status_tick();
    settle();
  }
  EXPECT_EQ(view->shown.link, (TextColor{std::string(kRelayRefusesText), kRed}));
  // Running but not well: no green badge beside the red one.
  EXPECT_EQ(view->shown.run_badge.color, kAmber);
  node->told.record({"tcp://10.0.0.1:11010", "secret key error: network identity not match"});
  app->on_status_tick();
  settle();
  EXPECT_EQ(recorded, (std::vector<std::string>{
                          std::string(kRelayRefusesText) + " (tcp://10.0.0.1:11010: Connection refused)",
                          std::string(kWrongPasswordText) +
                              " (tcp://10.0.0.1:11010: secret key error: network identity not match)"}));
  app->on_stop_clicked();
  settle();
  EXPECT_EQ(recorded.size(), 2u);
}

// A start task that throws is reported (crash record and box through the
// process's hook), says so in the window, and the next click starts normally.
TEST_F(Controller, StartTaskThatThrowsLeavesTheWindowUsable) {
  view->account_text = "alice";
  view->password_text = "pw";
  app->fail_next_start();
  app->on_start_clicked();
  settle();
  EXPECT_EQ(failed_tasks, std::vector<std::string>{"start"});
  EXPECT_FALSE(app->state().starting);
  EXPECT_EQ(view->shown.state.text, "○ " + std::string(kStartCrashedPrefix) + "start task made to throw");
  EXPECT_EQ(view->button, "启  动");
  EXPECT_TRUE(node->started.empty());

  app->on_start_clicked();
  settle();
  EXPECT_TRUE(app->state().running);
  EXPECT_EQ(node->started.size(), 1u);
  EXPECT_EQ(failed_tasks.size(), 1u);
}

TEST_F(Controller, ResultsAfterTheWindowIsGoneAreDropped) {
  view->account_text = "alice";
  view->password_text = "pw";
  app->on_start_clicked();
  view.reset();
  settle();
  EXPECT_TRUE(saved.empty());
}

}  // namespace
}  // namespace tessarin::app
