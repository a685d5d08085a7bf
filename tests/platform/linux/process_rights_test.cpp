// Handing over to an elevated copy: what pkexec is given (the program by
// its absolute path, no env(1), the user's folders as arguments), what its
// exit codes mean, and what the copy takes back.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/process_rights.h"

namespace tessarin::platform {
namespace {

TEST(Elevation, HelperGetsTheProgramItselfWithItsArguments) {
  const auto argv = elevation_argv("/usr/bin/pkexec", "/opt/q/tessarin-desktop", 4242,
                                   {{"DISPLAY", ":0"}, {"XDG_DATA_HOME", "/home/u/.local/share"}}, {"--x", "y z"});
  EXPECT_EQ(argv, (std::vector<std::string>{"/usr/bin/pkexec", "/opt/q/tessarin-desktop", "--elevated-from=4242",
                                            "--env=DISPLAY=:0", "--env=XDG_DATA_HOME=/home/u/.local/share", "--x",
                                            "y z"}));
}

TEST(Elevation, RelativeProgramRefused) {
  EXPECT_EQ(run_elevated("tessarin-desktop", {}, {}), Elevation::Unavailable);
}

TEST(Elevation, ExitCodesAsPkexecMeansThem) {
  auto exited = [](int code) { return code << 8; };  // the wait status of a normal exit
  ASSERT_TRUE(WIFEXITED(exited(126)));
  EXPECT_EQ(elevation_of_exit(exited(126)), Elevation::Dismissed);
  EXPECT_EQ(elevation_of_exit(exited(127)), Elevation::NotAuthorized);
  EXPECT_EQ(elevation_of_exit(exited(0)), Elevation::Ended);
  EXPECT_EQ(elevation_of_exit(exited(1)), Elevation::Ended);
  EXPECT_EQ(elevation_of_exit(SIGSEGV), Elevation::Ended);  // killed by a signal
}

// The copy takes back only the variables it may be handed; the rest of its
// arguments stay in order.
TEST(Elevation, CopyTakesBackOnlyKnownVariables) {
  const auto t = parse_takeover({"--elevated-from=4242", "--env=XDG_DATA_HOME=/home/u/.local/share", "--env=LD_PRELOAD=/x.so",
                                 "--env=DISPLAY=:1", "--env=BROKEN", "-style", "fusion"});
  EXPECT_EQ(t.from, 4242);
  EXPECT_EQ(t.env, (std::vector<std::pair<std::string, std::string>>{{"XDG_DATA_HOME", "/home/u/.local/share"},
                                                                     {"DISPLAY", ":1"}}));
  EXPECT_EQ(t.rest, (std::vector<std::string>{"-style", "fusion"}));
  EXPECT_FALSE(parse_takeover({"--elevated-from=1"}).from);
  EXPECT_FALSE(parse_takeover({"--elevated-from=12x"}).from);
  EXPECT_FALSE(parse_takeover({"-style"}).from);
}

}  // namespace
}  // namespace tessarin::platform
