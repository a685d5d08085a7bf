// The program's own files: where they go, the start-up log's lines, the
// crash records, the last account (account only, 0600, trimmed on reading),
// and the error box naming the folder the logs are really in.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/core/crash_handler.h"
#include "app/core/program_files.h"
#include "platform/private_files.h"

namespace tessarin::app {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Dirs : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("tessarin-app-files-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path data = root / "data";
  fs::path temp = root / "tmp";
  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(temp);
  }
  void TearDown() override { fs::remove_all(root); }
};

// Every run appends (a second window keeps the first one's lines), in
// local time; a log past its cap moves aside when a run begins.
TEST_F(Dirs, StartupLogAppendsEveryRunInLocalTime) {
  ProgramFiles files(data, temp);
  files.write_startup_log("a line of an earlier run");
  for (const char* m : {"enter main", "startup_init: enter", "startup_init: admin ok", "startup_init: dll ok",
                        "startup_init: logger ok", "runtime built", "ui created", "enter ui run", "exit ok"}) {
    files.write_startup_log(m);
  }
  const auto text = slurp(data / "Quorvane" / "startup.log");
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} pid=(\d+)\] (.*))");
  std::istringstream in(text);
  std::vector<std::string> messages;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(m[1], std::to_string(::getpid()));
    messages.push_back(m[2]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"a line of an earlier run", "enter main", "startup_init: enter",
                                                 "startup_init: admin ok", "startup_init: dll ok",
                                                 "startup_init: logger ok", "runtime built", "ui created",
                                                 "enter ui run", "exit ok"}));

  std::ofstream(data / "Quorvane" / "startup.log", std::ios::app) << std::string(kStartupLogCap, 'x');
  files.write_startup_log("startup_init: enter");
  EXPECT_FALSE(fs::exists(data / "Quorvane" / "startup.log.1"));
  files.write_startup_log("enter main");
  EXPECT_GT(fs::file_size(data / "Quorvane" / "startup.log.1"), kStartupLogCap);
  EXPECT_TRUE(slurp(data / "Quorvane" / "startup.log").ends_with("] enter main\n"));
}

TEST(LocalTime, ReadableInTheLocalZone) {
  const char* before = std::getenv("TZ");
  const std::string saved = before ? before : "";
  ::setenv("TZ", "UTC-8", 1);
  ::tzset();
  EXPECT_EQ(local_time_text(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))),
            "2023-11-15 06:13:20 +0800");
  if (before) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Never a fixed name in the shared temporary directory: without a data
// directory the logs go to the private runtime folder.
TEST_F(Dirs, WithoutDataDirLogsGoToThePrivateRuntimeFolderAndNoLastUser) {
  auto runtime = platform::make_private_temp_dir(temp, "quorvane-b-");
  ASSERT_TRUE(runtime);
  ProgramFiles files(std::nullopt, temp, *runtime);
  files.write_startup_log("enter main");
  EXPECT_TRUE(fs::exists(*runtime / "startup.log"));
  EXPECT_FALSE(fs::exists(temp / "startup.log"));
  EXPECT_FALSE(files.last_user_file_path());
  files.save_last_user("alice");
  EXPECT_FALSE(files.read_last_user());
  // The box names where the logs really are.
  EXPECT_NE(files.fatal_error_text("x").find("日志位置: " + (*runtime / "crash.log").string() + " / startup.log"),
            std::string::npos);
}

// The libraries and the node folder live in the private runtime folder,
// made fresh (0700) so that no one else can have made it first; without it
// they are refused, never put in the shared directory.
TEST_F(Dirs, LibrariesAndNodeFolderOnlyInThePrivateRuntimeFolder) {
  // Someone else's folder of the old fixed name changes nothing.
  fs::create_directories(temp / "quorvane-b-dlls");
  auto runtime = platform::make_private_temp_dir(temp, "quorvane-b-");
  ASSERT_TRUE(runtime);
  struct stat st{};
  ASSERT_EQ(::stat(runtime->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(*platform::make_private_temp_dir(temp, "quorvane-b-"), *runtime);
  ProgramFiles files(data, temp, *runtime);
  EXPECT_EQ(files.library_dir(), *runtime / "quorvane-b-dlls");
  auto node = files.node_dir();
  ASSERT_TRUE(node);
  EXPECT_EQ(*node, *runtime / "quorvane-b-tessarin");
  ASSERT_EQ(::stat(node->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ProgramFiles without(data, temp, make_error("cannot create /x: Permission denied"));
  EXPECT_EQ(without.library_dir().error().text(), "cannot create /x: Permission denied");
  EXPECT_FALSE(without.node_dir());
}

TEST_F(Dirs, ErrorBoxNamesTheProgramFolder) {
  ProgramFiles files(data, temp);
  EXPECT_EQ(files.fatal_error_text("界面运行失败: boom"),
            "界面运行失败: boom\n\n日志位置: " + (data / "Quorvane" / "crash.log").string() + " / startup.log");
}

TEST_F(Dirs, LastUserHoldsOnlyTheAccountPrivately) {
  ProgramFiles files(data, temp);
  files.save_last_user("alice");
  const auto path = *files.last_user_file_path();
  EXPECT_EQ(slurp(path), "alice");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Dirs, LastUserTrimmedOnReadingAndNonUtf8Ignored) {
  ProgramFiles files(data, temp);
  fs::create_directories(data / "Quorvane");
  std::ofstream(data / "Quorvane" / "b_last_user.txt") << "  bob \r\n";
  EXPECT_EQ(files.read_last_user(), "bob");
  std::ofstream(data / "Quorvane" / "b_last_user.txt") << "\xff\xfe";
  EXPECT_FALSE(files.read_last_user());
}

TEST_F(Dirs, ProgramFolderOfAnotherShapeFallsBackToTheRuntimeFolder) {
  // A file where the folder should be: the logs still go somewhere private.
  fs::create_directories(data);
  std::ofstream(data / "Quorvane") << "not a folder";
  auto runtime = platform::make_private_temp_dir(temp, "quorvane-b-");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(ProgramFiles(data, temp, *runtime).app_data_dir(), *runtime);
}

TEST(CrashRecords, Forms) {
  EXPECT_EQ(panic_record("unix-5s", "boom", "a.cpp:3:7", {"#0 f", "#1 g"}),
            "\n=== unix-5s PANIC ===\nboom\n@ a.cpp:3:7\n#0 f\n#1 g\n\n");
  EXPECT_EQ(error_record("unix-5s", "界面运行失败: x"), "\n=== unix-5s ERROR ===\n界面运行失败: x\n\n");
  EXPECT_EQ(unix_time_text(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))),
            "unix-1700000000s");
  EXPECT_EQ(unix_time_text(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), "unix-0s");
}

TEST(CrashRecords, PanicMessages) {
  EXPECT_EQ(panic_message(std::make_exception_ptr(std::runtime_error("bad state"))), "bad state");
  EXPECT_EQ(panic_message(std::make_exception_ptr(42)), "unknown panic");
  EXPECT_EQ(panic_message(nullptr), "unknown panic");
}

TEST_F(Dirs, EscapedExceptionLeavesPanicRecordAndMessage) {
  const fs::path folder = data / "Quorvane";
  EXPECT_DEATH(
      {
        auto files = std::make_shared<const ProgramFiles>(data, temp);
        install_crash_handler(files, [](std::string_view text) {
          std::fprintf(stderr, "BOX[%.*s]", static_cast<int>(text.size()), text.data());
        });
        std::thread([] { throw std::runtime_error("worker failed"); }).join();
      },
      "Panic\\): worker failed");
  const auto log = slurp(folder / "crash.log");
  EXPECT_TRUE(std::regex_search(log, std::regex("^\n=== unix-\\d+s PANIC ===\nworker failed\n@ \\?\n")));
  // The program's own frames by their functions' names, not bare offsets.
  EXPECT_NE(log.find("tessarin::app::report_panic("), std::string::npos) << log;
}

TEST_F(Dirs, FatalSignalRecordNamesTheFrames) {
  const fs::path folder = data / "Quorvane";
  EXPECT_DEATH(
      {
        auto files = std::make_shared<const ProgramFiles>(data, temp);
        install_crash_handler(files, {});
        ::raise(SIGSEGV);
      },
      "");
  const auto log = slurp(folder / "crash.log");
  EXPECT_NE(log.find("\n=== PANIC (signal) ===\nSIGSEGV\n"), std::string::npos) << log;
  EXPECT_NE(log.find("on_fatal_signal"), std::string::npos) << log;
  EXPECT_NE(log.find("FatalSignalRecordNamesTheFrames"), std::string::npos) << log;
}

}  // namespace
}  // namespace tessarin::app
