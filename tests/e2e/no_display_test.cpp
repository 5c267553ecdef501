// The live program where no window can be shown: it must say so and end with status 3 before
// it asks anything, instead of being aborted by the window library at the first frame.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/display_check.h"
#include "test_videos.h"
#include "tests/support/child_process.h"
#include "virtual_display.h"

namespace {

using std::chrono::seconds;

// No X server listens on this display number; checked before it is used.
const char kDeadDisplay[] = ":9999";

bool deadDisplayIsFree() {
  return !std::filesystem::exists("/tmp/.X11-unix/X9999");
}

struct DisplayCase {
  const char* name;
  std::optional<std::string> x, wayland;  // nothing: the variable is unset
  std::string named;                      // what the line must name
};

void PrintTo(const DisplayCase& c, std::ostream* os) {
  *os << c.name;
}

const DisplayCase kNoDisplay[] = {
    {"nothing_set", std::nullopt, std::nullopt, "DISPLAY"},
    {"both_empty", std::string(""), std::string(""), "DISPLAY"},
    {"no_server_on_the_display", std::string(kDeadDisplay), std::nullopt, kDeadDisplay},
    // The windows are Qt's on X: a Wayland session reaches them only through XWayland's DISPLAY.
    {"wayland_without_x", std::nullopt, std::string("wayland-bogus"), "WAYLAND_DISPLAY"},
    {"wayland_and_empty_x", std::string(""), std::string("wayland-0"), "WAYLAND_DISPLAY"},
    {"wayland_and_no_server_on_the_display", std::string(kDeadDisplay),
     std::string("wayland-bogus"), kDeadDisplay},
};

class WithoutADisplay : public ::testing::TestWithParam<DisplayCase> {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "no-display-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

TEST_P(WithoutADisplay, ProgramSaysSoInOneLineAndEndsWithThreeBeforeThePrompt) {
  const DisplayCase& c = GetParam();
  if (c.x == kDeadDisplay) {
    ASSERT_TRUE(deadDisplayIsFree()) << "an X server runs on " << *c.x;
  }
  // A playable Test.avi, so a program that went on would open it and reach the first window.
  ASSERT_TRUE(writeMovingVideo(dir_ + "/Test.avi", 30));

  // env(1) removes variables, which the child's environment map cannot.
  std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
  if (c.x) argv.push_back("DISPLAY=" + *c.x);
  if (c.wayland) argv.push_back("WAYLAND_DISPLAY=" + *c.wayland);
  argv.push_back(TARGET_TRACKER_BINARY);
  const std::string errPath = dir_ + "/stderr.txt";
  test_support::ChildOptions options;
  options.argv = argv;
  options.dir = dir_;
  options.env = {{"XDG_RUNTIME_DIR", dir_}};
  options.inputPipe = true;
  options.stderrPath = errPath;
  test_support::ChildProcess p(options);
  p.write("2\n");  // its standard input stays open: the program must not wait for it

  const std::optional<test_support::ChildResult> e = p.waitFor(seconds(10));
  ASSERT_TRUE(e) << "the program did not end";
  ASSERT_EQ(e->signal, 0) << "killed by signal " << e->signal;
  EXPECT_EQ(e->exitCode, 3);
  EXPECT_EQ(p.output(), "") << "no prompt when no answer can be used";

  std::ifstream in(errPath);
  const std::string err(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "not one line: " << err;
  EXPECT_EQ(err.rfind("target-tracker: ", 0), 0u) << err;
  EXPECT_NE(err.find(c.named), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Environments, WithoutADisplay, ::testing::ValuesIn(kNoDisplay),
                         [](const auto& info) { return std::string(info.param.name); });

// The check itself, on the cases that the program cannot be shown in: a live X server, with or
// without a Wayland display beside it (XWayland's DISPLAY in a Wayland session).
TEST(MissingDisplay, NamesWhatIsMissingAndPassesWhatIsThere) {
  ASSERT_TRUE(deadDisplayIsFree());
  VirtualDisplay live;
  ASSERT_FALSE(live.name().empty()) << "Xvfb did not start";

  EXPECT_EQ(missingDisplay(live.name().c_str(), nullptr), std::nullopt);
  EXPECT_EQ(missingDisplay(live.name().c_str(), ""), std::nullopt);
  EXPECT_EQ(missingDisplay(live.name().c_str(), "wayland-bogus"), std::nullopt);
  EXPECT_EQ(missingDisplay(nullptr, nullptr),
            "no display to show the windows on: neither DISPLAY nor WAYLAND_DISPLAY is set");
  EXPECT_EQ(missingDisplay("", ""), missingDisplay(nullptr, nullptr));
  EXPECT_EQ(missingDisplay(kDeadDisplay, nullptr), "cannot open the X display \":9999\" (DISPLAY)");
  // A Wayland display alone cannot show the windows; beside a dead X display, the X one is named.
  EXPECT_EQ(missingDisplay(nullptr, "wayland-0"),
            "WAYLAND_DISPLAY is set, but the windows need an X display and DISPLAY is not set (in "
            "a Wayland session, XWayland's)");
  EXPECT_EQ(missingDisplay("", "wayland-0"), missingDisplay(nullptr, "wayland-0"));
  EXPECT_EQ(missingDisplay(kDeadDisplay, "wayland-0"), missingDisplay(kDeadDisplay, nullptr));
  // Another screen of the live server is no server: a name only counts once it connects.
  const std::string wrongScreen = live.name() + ".5";
  EXPECT_NE(missingDisplay(wrongScreen.c_str(), nullptr), std::nullopt);
}

// A Wayland session with XWayland: the windows' X display is there, so the program asks for the
// source as usual (an answer that opens nothing then ends it with 1, before any window).
TEST(WaylandSession, AsksForTheSourceWhenXWaylandsDisplayAnswers) {
  VirtualDisplay xwayland;
  ASSERT_FALSE(xwayland.name().empty()) << "Xvfb did not start";
  test_support::ChildOptions options;
  options.argv = {TARGET_TRACKER_BINARY};
  options.env = {{"DISPLAY", xwayland.name()}, {"WAYLAND_DISPLAY", "wayland-bogus"}};
  options.inputPipe = true;
  test_support::ChildProcess p(options);
  p.write("3\n");

  const std::optional<test_support::ChildResult> e = p.waitFor(seconds(30));
  ASSERT_TRUE(e) << "the program did not end";
  ASSERT_EQ(e->signal, 0) << "killed by signal " << e->signal;
  EXPECT_EQ(e->exitCode, 1);
  EXPECT_NE(p.output().find("Test.avi"), std::string::npos) << "no prompt: " << p.output();
}

}  // namespace
