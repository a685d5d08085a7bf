// The desktop program in a namespace of its own, its window on an Xvfb
// display, against a relay and a vehicle-side node in theirs:
//
//   vehicle 10.83.1.2 <-> 10.83.1.1 relay 10.83.2.1 <-> 10.83.2.2 desktop
//   (and, for the direct path, vehicle 10.83.3.1 <-> 10.83.3.2 desktop)
//
// The window is driven through the program's test hook (one command a line
// on its standard input), never by pointer clicks; every wait is for a
// condition, with a generous bound against a hung run. Screenshots go to the
// build tree and their paths are printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>

#include "node_process.h"

#ifdef TESSARIN_DESKTOP_BIN

namespace tessarin::e2e {
namespace {

using test::TestNetns;
namespace fs = std::filesystem;

// An X server of its own; it picks a free display number and reports it.
class Xvfb {
 public:
  Xvfb()
      : proc_({.argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24"},
               .report_fd = 3,
               .stop_signal = SIGTERM}) {
    if (!proc_.spawned()) return;
    if (auto line = proc_.read_line(std::chrono::seconds(60), proc_.report())) display_ = ":" + *line;
  }
  const std::string& display() const { return display_; }

 private:
  test::Process proc_;
  std::string display_;
};

// The desktop program with its test hook on two pipes; with `as_user`, run
// as that user (no rights to configure devices).
class Desktop {
 public:
  Desktop(const std::string& ns, const std::string& display, const fs::path& work,
          std::optional<uid_t> as_user = std::nullopt, const std::string& name = "desktop") {
    stderr_ = work / (name + ".err");
    test::SpawnOptions o{.netns = ns, .in = test::Stream::pipe(), .out = test::Stream::pipe(),
                         .err = test::Stream::file(stderr_.string())};
    o.env = test::environment_with({"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_DATA_HOME=", "TMPDIR=", "QT_QPA_PLATFORM=",
                                    "XDG_RUNTIME_DIR="},
                                   {"DISPLAY=" + display, "XDG_DATA_HOME=" + (work / "data").string(),
                                    "TMPDIR=" + (work / "tmp").string(), "TESSARIN_APP_TEST_HOOK=stdio",
                                    "QT_QUICK_BACKEND=software"});
    if (as_user) {
      const std::string id = std::to_string(*as_user);
      o.argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    o.argv.push_back(TESSARIN_DESKTOP_BIN);
    proc_ = test::Process(std::move(o));
  }
  ~Desktop() { (void)close_window(); }

  // Closes the window and waits (at most a minute) for the program to end;
  // its exit status, or -1 when it had to be killed.
  int close_window() {
    if (!proc_.spawned()) return test::Process::kNoExit;
    if (proc_.running()) {
      (void)command("close");
      proc_.close_in();
    }
    const int status = proc_.wait(std::chrono::seconds(60));
    // Ended by a signal counts as not ended cleanly, as a kill does.
    return status >= 128 ? test::Process::kNoExit : status;
  }

  // One command and its answer; empty when the program did not answer.
  std::string command(const std::string& line) {
    if (!proc_.write(line + "\n")) return {};
    return proc_.read_line(std::chrono::seconds(60)).value_or("");
  }
  nlohmann::json state() {
    auto a = command("state");
    if (a.empty() || a[0] != '{') return nullptr;
    return nlohmann::json::parse(a);
  }
  // The state once `ok` holds for it; null when the bound passed first.
  nlohmann::json wait_for(const std::function<bool(const nlohmann::json&)>& ok, int seconds = 90) {
    for (int i = 0; i < seconds * 5; ++i) {
      auto s = state();
      if (s.is_null()) return nullptr;
      if (ok(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return nullptr;
  }
  std::string stderr_text() const { return read_file(stderr_); }

 private:
  test::Process proc_;
  fs::path stderr_;
};

// The link impairer between two interfaces of its namespace, until destroyed.
class Impairer {
 public:
  Impairer(const std::string& ns, const std::string& a, const std::string& b, int delay_ms, const fs::path& log)
      : log_(log),
        proc_({.argv = {TESSARIN_IMPAIR_BIN, a, b, "--delay", std::to_string(delay_ms), "--jitter", "0"},
               .netns = ns,
               .out = test::Stream::inherit(),
               .err = test::Stream::file(log.string()),
               .stop_signal = SIGTERM}) {}
  // Whether it reported itself up within a few seconds.
  bool up() const {
    for (int i = 0; i < 100; ++i) {
      if (read_file(log_).find("up") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  fs::path log_;
  test::Process proc_;
};

bool measured_latency(const nlohmann::json& s) {
  static const std::regex form("延迟 [0-9]+ms");
  return std::regex_match(s["latency_text"].get<std::string>(), form);
}

struct DesktopE2E : ::testing::Test {
  std::string tag = std::to_string(::getpid());
  TestNetns relay_ns{"tsd-r-" + tag}, vehicle_ns{"tsd-v-" + tag}, desk_ns{"tsd-d-" + tag}, mid_ns{"tsd-m-" + tag};
  fs::path work = kWorkDir / ("desktop-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  Xvfb x;
  std::unique_ptr<NodeProcess> relay, vehicle;
  std::unique_ptr<Impairer> impairer;
  std::unique_ptr<Desktop> desk;
  bool desk_linked = false;
  nlohmann::json form_y_when_idle;

  void SetUp() override {
    ASSERT_TRUE(relay_ns.ok() && vehicle_ns.ok() && desk_ns.ok() && mid_ns.ok());
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    fs::remove_all(work);
    fs::create_directories(work / "data" / "Quorvane");
    fs::create_directories(work / "tmp");
    // The program's relay is the relay namespace's address; no public STUN.
    std::ofstream(work / "data" / "Quorvane" / "relay.toml")
        << "address = \"10.83.2.1\"\nhost = \"10.83.2.1\"\nstun_servers = []\n";
    join_veth(relay_ns, vehicle_ns, "10.83.1.", "to-vehicle", "to-relay");
  }
  void TearDown() override {
    desk.reset();
    vehicle.reset();
    relay.reset();
    impairer.reset();
    fs::remove_all(work);
  }

  // The desktop's namespace to the relay's: a plain link, or one through
  // the impairer that delays every frame each way by `delay_ms`.
  void link_desk(int delay_ms = 0) {
    desk_linked = true;
    if (delay_ms == 0) {
      join_veth(relay_ns, desk_ns, "10.83.2.", "to-desk", "to-relay");
      return;
    }
    ASSERT_EQ(test::sh(relay_ns.ip() + "link add to-desk type veth peer name mr netns " + mid_ns.name()), 0);
    ASSERT_EQ(test::sh(desk_ns.ip() + "link add to-relay type veth peer name md netns " + mid_ns.name()), 0);
    ASSERT_EQ(test::sh(relay_ns.ip() + "addr add 10.83.2.1/24 dev to-desk"), 0);
    ASSERT_EQ(test::sh(desk_ns.ip() + "addr add 10.83.2.2/24 dev to-relay"), 0);
    for (auto [ns, dev] : {std::pair{&relay_ns, "to-desk"}, std::pair{&desk_ns, "to-relay"}}) {
      ASSERT_EQ(test::sh(ns->ip() + "link set " + dev + " up"), 0);
      // The impairer's frames lose their offload state: the ends segment
      // and checksum in software.
      (void)test::sh("ip netns exec " + ns->name() + " ethtool -K " + dev +
                     " tx off gso off tso off tx-udp-segmentation off gro off >/dev/null 2>&1");
    }
    ASSERT_EQ(test::sh(mid_ns.ip() + "link set mr up"), 0);
    ASSERT_EQ(test::sh(mid_ns.ip() + "link set md up"), 0);
    impairer = std::make_unique<Impairer>(mid_ns.name(), "md", "mr", delay_ms, work / "impair.log");
    ASSERT_TRUE(impairer->up()) << read_file(work / "impair.log");
  }

  void start_relay(const std::string& flags = "") {
    relay = std::make_unique<NodeProcess>(
        "desk-relay", relay_ns.name(),
        fleet_node_toml("relay", "10.144.9.254/24",
                        "listeners = [\"tcp://0.0.0.0:11010\", \"udp://0.0.0.0:11010\", \"quic://0.0.0.0:11012\"]" +
                            flags));
    ASSERT_TRUE(relay->spawned());
  }
  // The vehicle side announces the subnet behind it, which is how the window
  // recognises it.
  void start_vehicle(const std::string& listeners) {
    vehicle = std::make_unique<NodeProcess>(
        "desk-vehicle", vehicle_ns.name(),
        fleet_node_toml("vehicle", "169.254.5.1/24",
                        "listeners = " + listeners +
                            "\n[[peer]]\nuri = \"tcp://10.83.1.1:11010\"\n[[proxy_network]]\ncidr = \"192.168.77.0/24\""));
    ASSERT_TRUE(vehicle->spawned());
  }
  void start_desktop(std::optional<uid_t> as_user = std::nullopt) {
    if (!desk_linked) link_desk();
    desk = std::make_unique<Desktop>(desk_ns.name(), x.display(), work, as_user);
    // Where the form sits once the window is up and laid out.
    nlohmann::json last;
    const auto idle = desk->wait_for([&](const nlohmann::json& s) {
      const bool settled = s["exposed"] == true && last.is_object() && s["form_y"] == last["form_y"];
      last = s;
      return settled;
    });
    ASSERT_FALSE(idle.is_null()) << desk->stderr_text();
    form_y_when_idle = idle["form_y"];
  }
  // The state once `ok` holds; the bound is the few seconds within which a
  // failure the node has told of must show.
  nlohmann::json shows_within(const std::function<bool(const nlohmann::json&)>& ok, int seconds) {
    return desk->wait_for(ok, seconds);
  }
  void log_in(const std::string& account, const std::string& password) {
    ASSERT_EQ(desk->command("set account " + account), "ok");
    ASSERT_EQ(desk->command("set password " + password), "ok");
    ASSERT_EQ(desk->command("click"), "ok");
  }
  void screenshot(const std::string& name) { screenshot(name, *desk); }
  void screenshot(const std::string& name, Desktop& of) {
    // Saved where the program may write (it may run as another user), then
    // moved to the build tree.
    fs::create_directories(TESSARIN_SCREENSHOT_DIR);
    const auto taken = work / "tmp" / (name + ".png");
    const auto path = fs::path(TESSARIN_SCREENSHOT_DIR) / (name + ".png");
    ASSERT_EQ(of.command("screenshot " + taken.string()), "ok");
    fs::copy_file(taken, path, fs::copy_options::overwrite_existing);
    std::cout << "screenshot: " << path.string() << std::endl;
  }
  bool desk_has_adapter() { return !desk_ns.capture("ip -o link show dev quorvane-b-tun").starts_with("Device"); }
  std::string startup_log() { return read_file(work / "data" / "Quorvane" / "startup.log"); }
  // Replies of three pings from the desktop's namespace to the vehicle
  // side's virtual address, through the window's adapter.
  // The relay, the vehicle side and the window, shown online through the
  // relay with a measured latency.
  void online_relayed() {
    start_relay();
    start_vehicle("[]");
    start_desktop();
    log_in("fleet", "fleet-secret");
    auto s = desk->wait_for([](const nlohmann::json& s) { return s["link_text"] == "中继模式" && measured_latency(s); });
    ASSERT_FALSE(s.is_null()) << desk->stderr_text();
  }
  int pings_answered() {
    const auto out = desk_ns.capture("ping -n -c 3 -i 0.3 -W 2 169.254.5.1");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"((\d+) received)"))) return -1;
    return std::stoi(m[1]);
  }
};

TEST_F(DesktopE2E, RelayedOnlineStopRestartAndBadInputs) {
  start_relay();
  start_vehicle("[]");
  start_desktop();

  auto s = desk->state();
  EXPECT_EQ(s["title"], "Quorvane-B v1.1.9");
  EXPECT_EQ(s["state_text"], "○ 未启动");

  // Nothing in the account field.
  log_in("", "fleet-secret");
  s = desk->wait_for([](const nlohmann::json& s) { return s["state_text"] == "○ 请先填写账号和密码"; });
  ASSERT_FALSE(s.is_null());
  // A password of characters outside printable ASCII is filtered away.
  ASSERT_EQ(desk->command("set account fleet"), "ok");
  ASSERT_EQ(desk->command("set password 密码\t"), "ok");
  EXPECT_EQ(desk->state()["password_length"], 0);
  ASSERT_EQ(desk->command("click"), "ok");
  EXPECT_EQ(desk->state()["state_text"], "○ 请先填写账号和密码");
  EXPECT_FALSE(desk->state()["running"].get<bool>());

  log_in("fleet", "fleet-secret");
  s = desk->wait_for([](const nlohmann::json& s) { return s["link_text"] == "中继模式" && measured_latency(s); });
  ASSERT_FALSE(s.is_null()) << desk->stderr_text();
  EXPECT_EQ(s["state_text"], "● 运行中");
  EXPECT_EQ(s["button_text"], "停  止");
  // The field shows the password set after the filtered one.
  EXPECT_EQ(s["password_field_length"], 12);
  EXPECT_EQ(s["link_color"], "#D98C1A");
  EXPECT_TRUE(s["link_badge_text"].get<std::string>().starts_with("中继模式 "));
  EXPECT_TRUE(desk_has_adapter());
  const auto addrs = desk_ns.capture("ip -4 -o addr show dev quorvane-b-tun");
  EXPECT_NE(addrs.find("169.254.5.20/16"), std::string::npos) << addrs;
  screenshot("desktop-relayed");

  // Only the account is remembered, never the password.
  EXPECT_EQ(read_file(work / "data" / "Quorvane" / "b_last_user.txt"), "fleet");
  EXPECT_EQ(desk->stderr_text().find("fleet-secret"), std::string::npos);

  ASSERT_EQ(desk->command("click"), "ok");
  s = desk->state();
  EXPECT_EQ(s["state_text"], "○ 已停止");
  EXPECT_EQ(s["link_badge_text"], "— 未连接");
  EXPECT_EQ(s["button_text"], "启  动");
  // The node ends after the window shows the stop; its adapter goes with it.
  for (int i = 0; i < 300 && desk_has_adapter(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(desk_has_adapter());
  screenshot("desktop-stopped");

  // A second node in the same process comes up as the first did.
  ASSERT_EQ(desk->command("click"), "ok");
  s = desk->wait_for([](const nlohmann::json& s) { return s["link_text"] == "中继模式"; });
  ASSERT_FALSE(s.is_null()) << desk->stderr_text();
}

TEST_F(DesktopE2E, DirectWhenAPathExists) {
  join_veth(vehicle_ns, desk_ns, "10.83.3.", "to-desk", "to-vehicle");
  start_relay();
  start_vehicle("[\"tcp://0.0.0.0:11010\"]");
  start_desktop();
  log_in("fleet", "fleet-secret");
  auto s = desk->wait_for([](const nlohmann::json& s) { return s["link_text"] == "P2P 直连" && measured_latency(s); });
  ASSERT_FALSE(s.is_null()) << desk->stderr_text();
  EXPECT_EQ(s["link_color"], "#29A14F");
  EXPECT_TRUE(s["link_badge_text"].get<std::string>().starts_with("P2P 直连 "));
  screenshot("desktop-direct");
}

// How long the window took to show a failure, printed for the record (the
// bounds below are against a hung run, not a measurement).
struct Stopwatch {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  void print(const std::string& what) const {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::cout << what << " shown after " << ms << " ms" << std::endl;
  }
};

bool shows_timeout(const nlohmann::json& s) {
  return s["state_text"].get<std::string>().find("15s 内未") != std::string::npos;
}

// Without the right to create the adapter the start fails with what to do,
// at once and not after the adapter wait; it is logged.
TEST_F(DesktopE2E, UnprivilegedUserToldToRunWithRights) {
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(work.c_str(), kNobody, kNobody), 0);
  for (const auto& p : fs::recursive_directory_iterator(work)) ASSERT_EQ(::lchown(p.path().c_str(), kNobody, kNobody), 0);
  start_relay();
  start_desktop(kNobody);
  log_in("fleet", "fleet-secret");
  Stopwatch w;
  const std::string want = "○ 没有创建虚拟网卡的权限: 请用 sudo 或 pkexec 以 root 身份运行本程序";
  auto s = shows_within([&](const nlohmann::json& s) { return s["state_text"] == want || shows_timeout(s); }, 60);
  ASSERT_FALSE(s.is_null()) << desk->stderr_text();
  w.print("no rights");
  EXPECT_EQ(s["state_text"], want);
  EXPECT_EQ(s["state_color"], "#E84D4D");
  EXPECT_EQ(s["button_text"], "启  动");
  EXPECT_FALSE(s["running"].get<bool>());
  EXPECT_NE(desk->stderr_text().find(want.substr(4)), std::string::npos) << desk->stderr_text();
  EXPECT_NE(startup_log().find("] " + want.substr(4) + "\n"), std::string::npos) << startup_log();
  EXPECT_FALSE(desk_has_adapter());
  screenshot("desktop-no-rights");
}

struct LinkFailure {
  const char* name;
  bool relay_up;
  std::string relay_flags;
  std::string account, password;
  std::string text;
};

// Each way of not reaching the relay shows its own text on the link line
// (the texts of the README's table, exactly) while the node keeps trying,
// and the start-up log keeps it.
TEST_F(DesktopE2E, EachLinkFailureShowsItsOwnText) {
  const LinkFailure cases[] = {
      // The relay's host answers, its ports are closed.
      {"relay-down", false, "", "fleet", "fleet-secret", "中继服务器拒绝连接: 请确认中继服务在运行, 或联系管理员"},
      {"wrong-password", true, "", "fleet", "not-the-secret", "密码错误 (中继拒绝了握手), 请核对密码后重新启动"},
      {"network-refused", true, "\n[flags]\nrelay_network_whitelist = \"fleet\"", "other", "other-secret",
       "中继服务器不接受此账号的网络, 请核对账号"},
  };
  start_vehicle("[]");
  start_desktop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.reset();
    if (c.relay_up) start_relay(c.relay_flags);
    log_in(c.account, c.password);
    Stopwatch w;
    auto s = shows_within([&](const nlohmann::json& s) { return s["link_text"] == c.text; }, 60);
    ASSERT_FALSE(s.is_null()) << desk->stderr_text();
    w.print(c.name);
    EXPECT_EQ(s["link_color"], "#E84D4D");
    EXPECT_EQ(s["link_badge_text"], "× 连接失败");
    // Running, not well: no green badge beside the red one.
    EXPECT_EQ(s["state_text"], "● 运行中");
    EXPECT_EQ(s["run_badge_color"], "#D98C1A");
    EXPECT_EQ(s["form_y"], form_y_when_idle);
    EXPECT_NE(desk->stderr_text().find(c.text), std::string::npos);
    EXPECT_NE(startup_log().find("] " + c.text + " ("), std::string::npos) << startup_log();
    // One text per failure: it holds while the node keeps dialling.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      EXPECT_EQ(desk->state()["link_text"], c.text);
    }
    screenshot(std::string("desktop-") + c.name);
    ASSERT_EQ(desk->command("click"), "ok");  // stop
    ASSERT_FALSE(desk->wait_for([](const nlohmann::json& s) { return s["state_text"] == "○ 已停止"; }).is_null());
  }
}

// Latency from measurements only: across a link with a 40 ms round trip
// (20 ms each way) the window never shows a made-up figure, nor one above
// three times the real round trip.
TEST_F(DesktopE2E, LatencyIsMeasuredNeverMadeUp) {
  link_desk(20);
  start_relay();
  start_vehicle("[]");
  start_desktop();
  log_in("fleet", "fleet-secret");
  std::vector<int> seen;
  const std::regex form("延迟 ([0-9]+)ms");
  auto s = desk->wait_for([&](const nlohmann::json& s) {
    std::smatch m;
    const auto text = s["latency_text"].get<std::string>();
    if (std::regex_match(text, m, form)) seen.push_back(std::stoi(m[1]));
    return seen.size() >= 3;
  });
  ASSERT_FALSE(s.is_null()) << desk->stderr_text();
  EXPECT_EQ(s["link_text"], "中继模式");
  for (int ms : seen) {
    EXPECT_GE(ms, 40);
    EXPECT_LE(ms, 120);
  }
  std::cout << "latency shown: " << seen.front() << " ms" << std::endl;
  screenshot("desktop-latency-40ms");
}

// A start task that throws leaves a crash record and the box, and the
// window starts on the next click.
TEST_F(DesktopE2E, StartTaskThatThrowsLeavesAUsableWindow) {
  start_relay();
  start_vehicle("[]");
  start_desktop();
  ASSERT_EQ(desk->command("fail start"), "ok");
  log_in("fleet", "fleet-secret");
  auto s = desk->wait_for([](const nlohmann::json& s) { return !s["error_box"].get<std::string>().empty(); });
  ASSERT_FALSE(s.is_null()) << desk->stderr_text();
  EXPECT_NE(s["error_box"].get<std::string>().find("程序崩溃 (Panic): start task made to throw"), std::string::npos);
  s = desk->wait_for([](const nlohmann::json& s) { return s["button_text"] == "启  动"; });
  ASSERT_FALSE(s.is_null());
  EXPECT_EQ(s["state_text"], "○ 启动任务出错 (已写入 crash.log, 可重新启动): start task made to throw");
  const auto crash = read_file(work / "data" / "Quorvane" / "crash.log");
  EXPECT_TRUE(std::regex_search(crash, std::regex("=== unix-\\d+s PANIC ===\nstart task made to throw\n@ task start\n")))
      << crash;
  // Its frames by their functions' names.
  EXPECT_NE(crash.find("tessarin::app::report_panic("), std::string::npos) << crash;
  screenshot("desktop-start-crashed");

  ASSERT_EQ(desk->command("click"), "ok");
  s = desk->wait_for([](const nlohmann::json& s) { return s["link_text"] == "中继模式"; });
  ASSERT_FALSE(s.is_null()) << desk->stderr_text();

  // Closing the window ends the program normally even with the box open; the
  // start-up log holds every step in order.
  EXPECT_EQ(desk->close_window(), 0) << desk->stderr_text();
  EXPECT_FALSE(desk_has_adapter());
  std::istringstream log(read_file(work / "data" / "Quorvane" / "startup.log"));
  std::vector<std::string> steps;
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} pid=\d+\] (.*))");
  for (std::string l; std::getline(log, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) steps.push_back(m[1]);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"enter main", "startup_init: enter", "startup_init: admin ok",
                                              "startup_init: dll ok", "startup_init: logger ok", "runtime built",
                                              "ui created", "enter ui run",
                                              "启动任务出错 (已写入 crash.log, 可重新启动): start task made to throw",
                                              "exit ok"}));
}

// A second window in the same namespace refuses to start and leaves the
// first one's adapter, address and pings alone; it keeps the first one's
// start-up log lines.
TEST_F(DesktopE2E, SecondWindowRefusesAndLeavesTheFirstAlone) {
  ASSERT_NO_FATAL_FAILURE(online_relayed());
  nlohmann::json s;
  ASSERT_EQ(pings_answered(), 3);
  const auto index = desk_ns.capture("cat /sys/class/net/quorvane-b-tun/ifindex");

  Desktop second(desk_ns.name(), x.display(), work, std::nullopt, "second");
  ASSERT_FALSE(second.state().is_null()) << second.stderr_text();
  ASSERT_EQ(second.command("set account fleet"), "ok");
  ASSERT_EQ(second.command("set password fleet-secret"), "ok");
  ASSERT_EQ(second.command("click"), "ok");
  const std::string refused =
      "○ 已有一个窗口在运行 (虚拟网卡 quorvane-b-tun 已被占用): 请使用已打开的窗口, 或先关闭它再启动";
  auto s2 = second.wait_for([](const nlohmann::json& s) { return s["button_text"] == "启  动" && !s["running"]; });
  ASSERT_FALSE(s2.is_null()) << second.stderr_text();
  EXPECT_EQ(s2["state_text"], refused);
  EXPECT_EQ(s2["state_color"], "#E84D4D");
  EXPECT_EQ(s2["run_badge_text"], "○ 未启动");
  screenshot("desktop-second-window", second);

  // The first window's adapter is the one it made, with its wide address.
  EXPECT_EQ(desk_ns.capture("cat /sys/class/net/quorvane-b-tun/ifindex"), index);
  const auto addrs = desk_ns.capture("ip -4 -o addr show dev quorvane-b-tun");
  EXPECT_NE(addrs.find("169.254.5.20/16"), std::string::npos) << addrs;
  EXPECT_EQ(pings_answered(), 3);
  s = desk->state();
  EXPECT_EQ(s["link_text"], "中继模式");
  EXPECT_EQ(second.close_window(), 0);
  EXPECT_EQ(pings_answered(), 3);

  // Both runs in the one log: the first one's lines survive the second's.
  const auto log = startup_log();
  size_t runs = 0;
  for (auto at = log.find("] enter main\n"); at != std::string::npos; at = log.find("] enter main\n", at + 1)) ++runs;
  EXPECT_EQ(runs, 2u) << log;
  EXPECT_NE(log.find("] " + refused.substr(4) + "\n"), std::string::npos) << log;
}

// The desktop's uplink goes down while the vehicle side is shown online:
// the window turns to the relay being unreachable, without the old latency,
// and comes back once the uplink does.
TEST_F(DesktopE2E, CutUplinkShowsTheLinkDown) {
  ASSERT_NO_FATAL_FAILURE(online_relayed());
  nlohmann::json s;
  const std::string down = "连不上中继服务器: 请检查本机网络 (网线或 Wi-Fi) 是否通畅, 程序会自动重连";
  ASSERT_EQ(test::sh(desk_ns.ip() + "link set to-relay down"), 0);
  Stopwatch w;
  s = shows_within([&](const nlohmann::json& s) { return s["link_text"] == down; }, 60);
  ASSERT_FALSE(s.is_null()) << desk->stderr_text();
  w.print("uplink cut");
  EXPECT_EQ(s["link_color"], "#E84D4D");
  EXPECT_EQ(s["latency_text"], "延迟 —");
  EXPECT_EQ(s["link_badge_text"], "× 连接失败");
  EXPECT_EQ(s["run_badge_color"], "#D98C1A");
  screenshot("desktop-uplink-cut");
  EXPECT_NE(startup_log().find("] " + down + " ("), std::string::npos) << startup_log();

  ASSERT_EQ(test::sh(desk_ns.ip() + "link set to-relay up"), 0);
  s = desk->wait_for([](const nlohmann::json& s) { return s["link_text"] == "中继模式"; });
  ASSERT_FALSE(s.is_null()) << desk->stderr_text();
}

// A mistyped account on a relay that hosts other networks: a network of its
// own with nobody in it, which the state line says beside the waiting
// text.
TEST_F(DesktopE2E, MistypedAccountOnAHostingRelayGetsAHint) {
  start_relay();
  start_vehicle("[]");
  start_desktop();
  log_in("fleet2", "fleet-secret");
  const std::string hint = "网络中还没有其他成员: 请核对账号, 或确认车端已开机";
  Stopwatch w;
  auto s = shows_within([&](const nlohmann::json& s) { return s["state_text"] == "● 运行中 · " + hint; }, 60);
  ASSERT_FALSE(s.is_null()) << desk->stderr_text();
  w.print("empty network hint");
  EXPECT_EQ(s["link_text"], "等待 C 端上线");
  EXPECT_EQ(s["state_color"], "#D98C1A");
  EXPECT_EQ(s["run_badge_color"], "#D98C1A");
  // The wrapping hint leaves the form where it was.
  EXPECT_GT(s["state_text_lines"].get<int>(), 1);
  EXPECT_EQ(s["form_y"], form_y_when_idle);
  screenshot("desktop-empty-network");
  EXPECT_NE(startup_log().find("] " + hint + "\n"), std::string::npos) << startup_log();
}

// Without any window system the program says so in its logs and on standard
// error (naming the folder its logs are in) and ends normally.
TEST(DesktopWithoutDisplay, ReportsTheFailureAndExitsNormally) {
  const fs::path work = kWorkDir / "desktop-no-display";
  fs::remove_all(work);
  fs::create_directories(work / "tmp");
  // Its standard error is what is read here.
  const std::string cmd = "{ env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_RUNTIME_DIR XDG_DATA_HOME=" +
                          (work / "data").string() + " TMPDIR=" + (work / "tmp").string() + " " +
                          TESSARIN_DESKTOP_BIN + " 2>&1; }";
  const auto out = capture(cmd);
  EXPECT_EQ(out.status, 0);
  const fs::path folder = work / "data" / "Quorvane";
  EXPECT_NE(out.out.find("Quorvane 启动失败"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("界面运行失败: "), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("日志位置: " + (folder / "crash.log").string() + " / startup.log"), std::string::npos)
      << out.out;
  EXPECT_NE(read_file(folder / "crash.log").find(" ERROR ===\n界面运行失败: "), std::string::npos);
  const auto log = read_file(folder / "startup.log");
  EXPECT_NE(log.find("] runtime built\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] 界面运行失败: "), std::string::npos) << log;
  // The carried libraries went to a private folder of their own, never to
  // a fixed name in the shared directory.
  EXPECT_NE(log.find("] startup_init: dll ok\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(work / "tmp" / "quorvane-b-dlls"));
  fs::remove_all(work);
}

}  // namespace
}  // namespace tessarin::e2e

#endif  // TESSARIN_DESKTOP_BIN
