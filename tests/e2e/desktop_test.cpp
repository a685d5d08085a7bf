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

#include <poll.h>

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

// Reads one line from `fd` within `seconds`; false on time-out or end.
bool read_line(int fd, std::string& buffer, std::string& line, int seconds) {
  for (;;) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, seconds * 1000) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    buffer.append(buf, static_cast<size_t>(n));
  }
}

// An X server of its own; it picks a free display number and reports it.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string buffer, line;
    if (pid_ > 0 && read_line(fds[0], buffer, line, 60)) display_ = ":" + line;
    ::close(fds[0]);
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The desktop program with its test hook on two pipes.
class Desktop {
 public:
  Desktop(const std::string& ns, const std::string& display, const fs::path& work) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    stderr_ = work / "desktop.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("XDG_DATA_HOME=") ||
          v.starts_with("TMPDIR=") || v.starts_with("QT_QPA_PLATFORM=")) {
        continue;
      }
      env.emplace_back(v);
    }
    env.push_back("DISPLAY=" + display);
    env.push_back("XDG_DATA_HOME=" + (work / "data").string());
    env.push_back("TMPDIR=" + (work / "tmp").string());
    env.push_back("TESSARIN_APP_TEST_HOOK=stdio");
    env.push_back("QT_QUICK_BACKEND=software");
    std::vector<std::string> args = {"ip", "netns", "exec", ns, TESSARIN_DESKTOP_BIN};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "ip", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Desktop() {
    (void)close_window();
    ::close(from_);
  }

  // Closes the window and waits (at most a minute) for the program to end;
  // its exit status, or -1 when it had to be killed.
  int close_window() {
    if (pid_ <= 0) return status_;
    (void)command("close");
    ::close(to_);
    to_ = -1;
    for (int i = 0; i < 600; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return status_;
  }

  // One command and its answer; empty when the program did not answer.
  std::string command(const std::string& line) {
    const std::string out = line + "\n";
    if (::write(to_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return {};
    std::string answer;
    if (!read_line(from_, buffer_, answer, 60)) return {};
    return answer;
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
  pid_t pid_ = -1;
  int status_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  fs::path stderr_;
};

struct DesktopE2E : ::testing::Test {
  std::string tag = std::to_string(::getpid());
  TestNetns relay_ns{"tsd-r-" + tag}, vehicle_ns{"tsd-v-" + tag}, desk_ns{"tsd-d-" + tag};
  fs::path work = kWorkDir / ("desktop-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  Xvfb x;
  std::unique_ptr<NodeProcess> relay, vehicle;
  std::unique_ptr<Desktop> desk;

  void SetUp() override {
    ASSERT_TRUE(relay_ns.ok() && vehicle_ns.ok() && desk_ns.ok());
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    fs::remove_all(work);
    fs::create_directories(work / "data" / "Quorvane");
    fs::create_directories(work / "tmp");
    // The program's relay is the relay namespace's address; no public STUN.
    std::ofstream(work / "data" / "Quorvane" / "relay.toml")
        << "address = \"10.83.2.1\"\nhost = \"10.83.2.1\"\nstun_servers = []\n";
    join_veth(relay_ns, vehicle_ns, "10.83.1.", "to-vehicle", "to-relay");
    join_veth(relay_ns, desk_ns, "10.83.2.", "to-desk", "to-relay");
  }
  void TearDown() override {
    desk.reset();
    vehicle.reset();
    relay.reset();
    fs::remove_all(work);
  }

  void start_relay() {
    relay = std::make_unique<NodeProcess>(
        "desk-relay", relay_ns.name(),
        fleet_node_toml("relay", "10.144.9.254/24",
                        "listeners = [\"tcp://0.0.0.0:11010\", \"udp://0.0.0.0:11010\", \"quic://0.0.0.0:11012\"]"));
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
  void start_desktop() {
    desk = std::make_unique<Desktop>(desk_ns.name(), x.display(), work);
    ASSERT_FALSE(desk->state().is_null()) << desk->stderr_text();
  }
  void log_in(const std::string& account, const std::string& password) {
    ASSERT_EQ(desk->command("set account " + account), "ok");
    ASSERT_EQ(desk->command("set password " + password), "ok");
    ASSERT_EQ(desk->command("click"), "ok");
  }
  void screenshot(const std::string& name) {
    fs::create_directories(TESSARIN_SCREENSHOT_DIR);
    const auto path = fs::path(TESSARIN_SCREENSHOT_DIR) / (name + ".png");
    ASSERT_EQ(desk->command("screenshot " + path.string()), "ok");
    std::cout << "screenshot: " << path.string() << std::endl;
  }
  bool desk_has_adapter() { return !desk_ns.capture("ip -o link show dev quorvane-b-tun").starts_with("Device"); }
};

bool measured_latency(const nlohmann::json& s) {
  static const std::regex form("延迟 [0-9]+ms");
  return std::regex_match(s["latency_text"].get<std::string>(), form);
}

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

TEST_F(DesktopE2E, RelayDownShowsConnecting) {
  start_vehicle("[]");
  start_desktop();
  log_in("fleet", "fleet-secret");
  auto s = desk->wait_for([](const nlohmann::json& s) { return s["running"].get<bool>(); });
  ASSERT_FALSE(s.is_null()) << desk->stderr_text();
  // Several polls later it is still looking for its server.
  for (int i = 0; i < 3; ++i) {
    s = desk->wait_for([](const nlohmann::json& s) { return s["link_text"] == "连接服务器中..."; });
    ASSERT_FALSE(s.is_null());
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  EXPECT_EQ(s["link_badge_text"], "… 连接中");
  EXPECT_EQ(s["latency_text"], "延迟 —");
  screenshot("desktop-relay-down");

  // Closing the window stops the node (its adapter goes) and ends the
  // program normally; the start-up log holds every step in order.
  EXPECT_EQ(desk->close_window(), 0) << desk->stderr_text();
  EXPECT_FALSE(desk_has_adapter());
  std::istringstream log(read_file(work / "data" / "Quorvane" / "startup.log"));
  std::vector<std::string> steps;
  const std::regex line(R"(\[unix-\d+s pid=\d+\] (.*))");
  for (std::string l; std::getline(log, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) steps.push_back(m[1]);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"enter main", "startup_init: enter", "startup_init: admin ok",
                                              "startup_init: dll ok", "startup_init: logger ok", "runtime built",
                                              "ui created", "enter ui run", "exit ok"}));
}

// Without any window system the program says so in its logs and on standard
// error (naming the folder its logs are in) and ends normally.
TEST(DesktopWithoutDisplay, ReportsTheFailureAndExitsNormally) {
  const fs::path work = kWorkDir / "desktop-no-display";
  fs::remove_all(work);
  fs::create_directories(work / "tmp");
  // Its standard error is what is read here.
  const std::string cmd = "{ env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_DATA_HOME=" +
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
  // The carried libraries were put in their private folder.
  EXPECT_TRUE(fs::exists(work / "tmp" / "quorvane-b-dlls" / "libquorvane-b-adapter.so"));
  fs::remove_all(work);
}

}  // namespace
}  // namespace tessarin::e2e

#endif  // TESSARIN_DESKTOP_BIN
