// The process helper: exit statuses, output read by lines, the bound on a
// wait, and no child left behind by a handle that goes.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/process.h"

namespace tessarin::test {
namespace {

TEST(Process, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    int status;
  };
  for (const auto& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -9 $$", 128 + SIGKILL},
                        Case{"kill -TERM $$", 128 + SIGTERM}}) {
    SCOPED_TRACE(c.script);
    Process p({.argv = {"sh", "-c", c.script}});
    ASSERT_TRUE(p.spawned());
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_FALSE(p.running());
    EXPECT_EQ(p.wait(), c.status);  // asked again, the same answer
  }
}

TEST(Process, AProgramThatIsNotThereIsNotAnExitCode) {
  Process p({.argv = {"/nonexistent/program"}});
  EXPECT_NE(p.wait(), 0);
}

TEST(Process, ReadsLinesWrittenToItsPipes) {
  Process p({.argv = {"sh", "-c", "read x; echo got $x; echo >&3 side; printf last"},
             .in = Stream::pipe(),
             .out = Stream::pipe(),
             .report_fd = 3});
  ASSERT_TRUE(p.write("hello\n"));
  p.close_in();
  EXPECT_EQ(p.read_line(std::chrono::seconds(30), p.report()), "side");
  EXPECT_EQ(p.read_line(std::chrono::seconds(30)), "got hello");
  EXPECT_EQ(p.read_line(std::chrono::seconds(30)), "last");  // no newline at the end
  EXPECT_EQ(p.read_line(std::chrono::seconds(30)), std::nullopt);
  EXPECT_EQ(p.wait(), 0);
}

TEST(Process, EnvironmentAndOutputFileAreTheGivenOnes) {
  const auto file = std::filesystem::temp_directory_path() / ("tessarin-process-" + std::to_string(::getpid()));
  ::setenv("TESSARIN_PROCESS_DROPPED", "1", 1);
  Process p({.argv = {"sh", "-c", "echo ${TESSARIN_PROCESS_DROPPED:-none} $ADDED"},
             .out = Stream::file(file.string()),
             .env = environment_with({"TESSARIN_PROCESS_DROPPED="}, {"ADDED=yes"})});
  EXPECT_EQ(p.wait(), 0);
  ::unsetenv("TESSARIN_PROCESS_DROPPED");
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "none yes");
  std::filesystem::remove(file);
}

TEST(Process, ForkedFunctionWritesToTheParent) {
  auto p = Process::fork([](int out) { return ::write(out, "from child", 10) == 10 ? 7 : 1; });
  ASSERT_TRUE(p.spawned());
  EXPECT_EQ(p.read_all(), "from child");
  EXPECT_EQ(p.wait(Process::kNoBound), 7);
}

TEST(Process, AHangIsKilledAtTheBoundAndAGoneHandleLeavesNoChild) {
  Process hung({.argv = {"sleep", "600"}});
  EXPECT_EQ(hung.wait(std::chrono::milliseconds(50)), Process::kNoExit);
  EXPECT_FALSE(hung.running());

  pid_t pid = -1;
  {
    Process p({.argv = {"sleep", "600"}, .stop_signal = SIGTERM});
    ASSERT_TRUE(p.spawned());
    pid = p.pid();
  }
  // Reaped, not only signalled: no zombie remains under this pid.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace tessarin::test
