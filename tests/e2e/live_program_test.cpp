// The live program as a person meets it: a real process in its own X display, answered on its
// standard input, watched through screenshots and stopped with real key presses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "test_videos.h"
#include "tests/support/child_process.h"
#include "virtual_display.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::ChildProcess;
using test_support::ChildResult;

// The prompt's bytes, spelled out here rather than taken from the program.
const std::string kPromptGbk =
    "\xc7\xeb\xd1\xa1\xd4\xf1\xca\xd3\xc6\xb5\xca\xe4\xc8\xeb\xd4\xb4\xa3\xba\n"
    "  1\xa3\xba\xc4\xac\xc8\xcf\xc9\xe3\xcf\xf1\xcd\xb7\n"
    "  2:\xb5\xb1\xc7\xb0\xce\xc4\xbc\xfe\xcf\xc2\xb5\xc4Test.avi\n";
const std::string kPromptUtf8 =
    "\xe8\xaf\xb7\xe9\x80\x89\xe6\x8b\xa9\xe8\xa7\x86\xe9\xa2\x91\xe8\xbe\x93\xe5\x85\xa5\xe6\xba"
    "\x90\xef\xbc\x9a\n"
    "  1\xef\xbc\x9a\xe9\xbb\x98\xe8\xae\xa4\xe6\x91\x84\xe5\x83\x8f\xe5\xa4\xb4\n"
    "  2:\xe5\xbd\x93\xe5\x89\x8d\xe6\x96\x87\xe4\xbb\xb6\xe4\xb8\x8b\xe7\x9a\x84Test.avi\n";

// Colour ranges in a screenshot (BGR, inclusive).
struct ColourRange {
  cv::Scalar low, high;
};
const ColourRange kMarkRed{{0, 0, 200}, {70, 70, 255}};
const ColourRange kMarkGreen{{0, 200, 0}, {70, 255, 70}};
const ColourRange kBackground{kVideoBackground - cv::Scalar(12, 12, 12),
                              kVideoBackground + cv::Scalar(12, 12, 12)};

cv::Rect boxOf(const cv::Mat& image, const ColourRange& range, int* count = nullptr) {
  cv::Mat mask;
  cv::inRange(image, range.low, range.high, mask);
  if (count) *count = cv::countNonZero(mask);
  std::vector<cv::Point> points;
  cv::findNonZero(mask, points);
  return points.empty() ? cv::Rect() : cv::boundingRect(points);
}

// Where the shown frame lies on the screen: the extent of the video's background colour inside
// the window. The window's own toolbar has green icons, so marks are looked for only in here.
cv::Rect frameOnScreen(const cv::Mat& shot, cv::Rect window) {
  window &= cv::Rect(0, 0, shot.cols, shot.rows);
  if (window.empty()) return cv::Rect();
  return boxOf(shot(window), kBackground) + window.tl();
}

class LiveProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "live-program-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    xdg_ = dir_ + "/xdg";
    ASSERT_EQ(mkdir(xdg_.c_str(), 0700), 0);
    work_ = dir_ + "/work";
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
    display_ = std::make_unique<VirtualDisplay>();
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
  }

  void TearDown() override {
    display_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string videoPath() const { return work_ + "/Test.avi"; }

  // Starts the program in the working folder, answers the prompt with `input`, and closes its
  // standard input unless told otherwise.
  std::unique_ptr<ChildProcess> start(const std::string& input, const std::string& locale = "C",
                                      bool closeInput = true) {
    test_support::ChildOptions options;
    options.argv = {TARGET_TRACKER_BINARY};
    options.dir = work_;
    options.env = {{"DISPLAY", display_->name()},
                   {"XDG_RUNTIME_DIR", xdg_},
                   {"LC_ALL", locale},
                   {"HOME", dir_}};
    options.inputPipe = true;
    options.stderrPath = dir_ + "/stderr.txt";
    auto p = std::make_unique<ChildProcess>(options);
    p->write(input);
    if (closeInput) p->closeInput();
    return p;
  }

  // Waits for a viewable window titled `title` while the program runs; its id, or "" if none
  // came.
  std::string waitForWindow(ChildProcess& p, const std::string& title,
                            seconds timeout = seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until && p.running()) {
      const std::vector<std::string> ids = display_->windowsNamed(title);
      if (!ids.empty()) return ids.front();
      std::this_thread::sleep_for(milliseconds(100));
    }
    return "";
  }

  std::string stderrText() const {
    std::ifstream in(dir_ + "/stderr.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The program's ending, failing the test when it does not end in time.
  ChildResult finish(ChildProcess& p, seconds timeout = seconds(60)) {
    std::optional<ChildResult> e = p.waitFor(timeout);
    if (!e) {
      ADD_FAILURE() << "the program did not end within " << timeout.count() << " s";
      return ChildResult{};
    }
    EXPECT_EQ(e->signal, 0) << "killed by signal " << e->signal << "\n" << stderrText();
    return *e;
  }

  std::string dir_, xdg_, work_;
  std::unique_ptr<VirtualDisplay> display_;
};

// --- The answer to the prompt ---------------------------------------------------------------

struct AnswerCase {
  const char* name;
  std::string input;
  std::string locale;
  bool closeInput;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

const AnswerCase kAnswersThatOpenNothing[] = {
    {"zero", "0\n", "C", true},
    {"three", "3\n", "C", true},
    {"minus_one", "-1\n", "C", true},
    {"eleven_nines", "99999999999\n", "C", true},
    {"wraps_to_two_in_32_bits", "4294967298\n", "C", true},
    {"word", "video\n", "C", true},
    {"empty_line", "\n", "C", true},
    {"closed_input", "", "C", true},
    {"zero_input_left_open", "0\n", "C", false},
    {"zero_in_utf8_locale", "0\n", "C.UTF-8", true},
};

class AnswerThatOpensNothing : public LiveProgram,
                               public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerThatOpensNothing, EndsWithOneAfterTheWaitPrintingOnlyThePrompt) {
  const AnswerCase& a = GetParam();
  // A playable Test.avi is there, so an answer misread as 2 would start tracking instead.
  ASSERT_TRUE(writeMovingVideo(videoPath(), 30));
  const auto started = std::chrono::steady_clock::now();
  auto p = start(a.input, a.locale, a.closeInput);
  const ChildResult e = finish(*p, seconds(30));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(e.exitCode, 1);
  EXPECT_EQ(p->output(), a.locale == "C.UTF-8" ? kPromptUtf8 : kPromptGbk);
  // The start-up key wait is sat out even though no window exists.
  EXPECT_GE(took, milliseconds(1000));
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerThatOpensNothing,
                         ::testing::ValuesIn(kAnswersThatOpenNothing),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveProgram, FileAnswerWithoutTestAviEndsWithOne) {
  auto p = start("2\n");
  EXPECT_EQ(finish(*p, seconds(30)).exitCode, 1);
  EXPECT_EQ(p->output(), kPromptGbk);
}

TEST_F(LiveProgram, ShortVideoIsPlayedToItsEndAndEndsWithZero) {
  ASSERT_TRUE(writeMovingVideo(videoPath(), 40));
  auto p = start("2\n");
  EXPECT_NE(waitForWindow(*p, "image"), "") << "no frame was shown";
  EXPECT_EQ(finish(*p).exitCode, 0);
  EXPECT_EQ(p->output(), kPromptGbk);
}

// --- A Test.avi that is not a good video ----------------------------------------------------

struct BrokenFile {
  const char* name;
  int expectedCode;  // 1: cannot be opened; 0: its readable frames were played
  bool showsFrames;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const BrokenFile& c, std::ostream* os) {
  *os << c.name;
}

const BrokenFile kBrokenFiles[] = {
    {"random_bytes", 1, false},
    {"empty", 1, false},
    {"cut_off_halfway", 0, true},
};

class BrokenVideoFile : public LiveProgram, public ::testing::WithParamInterface<BrokenFile> {
 protected:
  void writeBrokenFile(const std::string& kind) {
    if (kind == "random_bytes") {
      std::mt19937 random(12345);
      std::ofstream out(videoPath(), std::ios::binary);
      for (int i = 0; i < 200000; ++i) out.put(static_cast<char>(random() & 0xff));
    } else if (kind == "empty") {
      std::ofstream out(videoPath(), std::ios::binary);
    } else {
      ASSERT_TRUE(writeMovingVideo(videoPath(), 60));
      const auto size = std::filesystem::file_size(videoPath());
      std::filesystem::resize_file(videoPath(), size / 2);
    }
  }
};

TEST_P(BrokenVideoFile, EndsCleanlyWithoutACrash) {
  const BrokenFile& b = GetParam();
  writeBrokenFile(b.name);
  auto p = start("2\n");
  const bool shown = !waitForWindow(*p, "image").empty();
  const ChildResult e = finish(*p);
  EXPECT_EQ(e.exitCode, b.expectedCode) << stderrText();
  EXPECT_EQ(shown, b.showsFrames);
  EXPECT_EQ(p->output(), kPromptGbk);
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenVideoFile, ::testing::ValuesIn(kBrokenFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Keys in the "image" window ---------------------------------------------------------------

TEST_F(LiveProgram, EscapeEndsTheRunWithTen) {
  ASSERT_TRUE(writeStillVideo(videoPath(), 600));
  auto p = start("2\n");
  const std::string window = waitForWindow(*p, "image");
  ASSERT_NE(window, "");
  ASSERT_TRUE(display_->pressKeys(window, {"Escape"}));
  EXPECT_EQ(finish(*p, seconds(20)).exitCode, 10);
  EXPECT_EQ(p->output(), kPromptGbk);
}

TEST_F(LiveProgram, BackspaceKeepsTheRunGoingToTheEndOfTheVideo) {
  ASSERT_TRUE(writeMovingVideo(videoPath(), 250));
  auto p = start("2\n");
  const std::string window = waitForWindow(*p, "imageROI");
  ASSERT_NE(window, "") << "the target was never taken";
  ASSERT_TRUE(display_->pressKeys(display_->windowsNamed("image").at(0), {"BackSpace"}));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(p->running());
  EXPECT_EQ(finish(*p).exitCode, 0);
}

TEST_F(LiveProgram, RapidBackspacesNeverEndTheRunAndRapidEscapesEndItWithTen) {
  ASSERT_TRUE(writeMovingVideo(videoPath(), 600));
  auto p = start("2\n");
  ASSERT_NE(waitForWindow(*p, "imageROI"), "");
  const std::string window = display_->windowsNamed("image").at(0);
  ASSERT_TRUE(display_->pressKeys(window, std::vector<std::string>(60, "BackSpace"), 5));
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_TRUE(p->running()) << stderrText();
  ASSERT_TRUE(display_->pressKeys(window, std::vector<std::string>(20, "Escape"), 5));
  EXPECT_EQ(finish(*p, seconds(20)).exitCode, 10);
}

// --- What the shown frame carries -------------------------------------------------------------

TEST_F(LiveProgram, StillSceneShowsTheRedWarningAndNoTarget) {
  ASSERT_TRUE(writeStillVideo(videoPath(), 600));
  auto p = start("2\n");
  const std::string window = waitForWindow(*p, "image");
  ASSERT_NE(window, "");

  // Where "Target Lost" must appear in a frame, drawn here on a blank frame.
  cv::Mat reference(kVideoHeight, kVideoWidth, CV_8UC3, kVideoBackground);
  cv::putText(reference, "Target Lost", cv::Point(140, 200), cv::FONT_HERSHEY_SIMPLEX, 2.0,
              cv::Scalar(0, 0, 255), 3, cv::LINE_8);
  const cv::Rect expected = boxOf(reference, kMarkRed);

  bool seen = false;
  for (int shot = 0; shot < 30 && !seen; ++shot) {
    const cv::Mat screen = display_->screenshot(dir_);
    ASSERT_FALSE(screen.empty()) << "import failed";
    const cv::Rect frame = frameOnScreen(screen, display_->windowArea(window));
    if (frame.width != kVideoWidth || frame.height != kVideoHeight) continue;  // still painting
    const cv::Mat shown = screen(frame);
    int green = 0;
    boxOf(shown, kMarkGreen, &green);
    EXPECT_EQ(green, 0) << "a rectangle on a scene where nothing moves";
    const cv::Rect red = boxOf(shown, kMarkRed);
    EXPECT_LE(std::abs(red.x - expected.x), 2);
    EXPECT_LE(std::abs(red.y - expected.y), 2);
    EXPECT_LE(std::abs(red.width - expected.width), 3);
    EXPECT_LE(std::abs(red.height - expected.height), 3);
    seen = true;
  }
  EXPECT_TRUE(seen) << "the frame never showed on the screen";
  // Nothing moved, so no template was taken and its window never opened.
  EXPECT_TRUE(display_->windowsNamed("imageROI", /*viewableOnly=*/false).empty());
  ASSERT_TRUE(display_->pressKeys(window, {"Escape"}));
  EXPECT_EQ(finish(*p, seconds(20)).exitCode, 10);
}

TEST_F(LiveProgram, MovingTargetShowsTheGreenRectangleAndOpensItsPicture) {
  ASSERT_TRUE(writeMovingVideo(videoPath(), 600));
  auto p = start("2\n");
  const std::string image = waitForWindow(*p, "image");
  ASSERT_NE(image, "");
  ASSERT_NE(waitForWindow(*p, "imageROI"), "") << "no template window once the target moved";
  // The program puts the template's window below the frame's, out of these screenshots' way.

  bool seen = false;
  cv::Rect lastGreen;
  for (int shot = 0; shot < 40 && !seen; ++shot) {
    const cv::Mat screen = display_->screenshot(dir_);
    ASSERT_FALSE(screen.empty()) << "import failed";
    const cv::Rect frame = frameOnScreen(screen, display_->windowArea(image));
    if (frame.width != kVideoWidth || frame.height != kVideoHeight) continue;
    const cv::Mat shown = screen(frame);
    int red = 0;
    boxOf(shown, kMarkRed, &red);
    const cv::Rect green = boxOf(shown, kMarkGreen);
    lastGreen = green;
    // Only the motion stage runs in the live program, so no confidence text ever shows.
    int confidence = 0;
    boxOf(shown(cv::Rect(0, 0, kVideoWidth, 40)), kMarkGreen, &confidence);
    EXPECT_EQ(confidence, 0);
    // The square, grown a little by the motion mask's cleaning, on its row of the frame.
    seen = red == 0 && green.width >= kSquareSide && green.width <= kSquareSide + 40 &&
           green.height >= kSquareSide && green.height <= kSquareSide + 40 &&
           std::abs(green.y - (kSquareTop - 10)) <= 15 && green.x >= 200 && green.br().x <= 640;
  }
  EXPECT_TRUE(seen) << "no shot showed the rectangle alone; last green box " << lastGreen;
  ASSERT_TRUE(display_->pressKeys(image, {"Escape"}));
  EXPECT_EQ(finish(*p, seconds(20)).exitCode, 10);
}

TEST_F(LiveProgram, TemplateWindowOpensClearOfTheFrameWindow) {
  ASSERT_TRUE(writeMovingVideo(videoPath(), 600));
  auto p = start("2\n");
  const std::string image = waitForWindow(*p, "image");
  ASSERT_NE(image, "");
  const std::string roi = waitForWindow(*p, "imageROI");
  ASSERT_NE(roi, "") << "no template window once the target moved";

  // The window may be seen for a moment where it was first mapped, before it is moved.
  cv::Rect imageArea, roiArea;
  for (int look = 0; look < 50; ++look) {
    imageArea = display_->windowArea(image);
    roiArea = display_->windowArea(roi);
    if (!imageArea.empty() && !roiArea.empty() && (imageArea & roiArea).empty()) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_FALSE(imageArea.empty());
  ASSERT_FALSE(roiArea.empty());
  EXPECT_TRUE((imageArea & roiArea).empty()) << "image " << imageArea << ", imageROI " << roiArea;
  const cv::Mat screen = display_->screenshot(dir_);
  ASSERT_FALSE(screen.empty()) << "import failed";
  EXPECT_LE(roiArea.br().y, screen.rows) << "the template's window is off the screen";
  // The whole frame is seen, the top rows with "Target Lost" included: all but the marks and
  // the square is background (the template's own picture has background too, so the extent of
  // that colour alone would not tell).
  const cv::Rect frame = frameOnScreen(screen, imageArea);
  ASSERT_EQ(frame.size(), cv::Size(kVideoWidth, kVideoHeight)) << frame;
  int background = 0;
  boxOf(screen(frame), kBackground, &background);
  EXPECT_GE(background, frame.area() * 9 / 10);
  ASSERT_TRUE(display_->pressKeys(image, {"Escape"}));
  EXPECT_EQ(finish(*p, seconds(20)).exitCode, 10);
}

TEST_F(LiveProgram, StreetSceneVideoGetsATargetPicture) {
  // The real street scene: people walking past a fixed camera.
  std::filesystem::copy_file(TARGET_TRACKER_SAMPLE_VIDEO, videoPath());
  auto p = start("2\n");
  const std::string image = waitForWindow(*p, "image");
  ASSERT_NE(image, "");
  EXPECT_NE(waitForWindow(*p, "imageROI"), "") << "no walker was ever taken as the target";
  ASSERT_TRUE(display_->pressKeys(image, {"Escape"}));
  EXPECT_EQ(finish(*p, seconds(20)).exitCode, 10);
}

}  // namespace
