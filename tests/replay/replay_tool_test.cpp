// target-tracker-replay as a process, on a short clip of the sample video: what goes to
// standard output and standard error, exit statuses, failures that leave no output behind,
// runs without a display, and the annotated video.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <vector>

#include "replay_fixtures.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "tracker/target_tracker.h"
#include "tracker/version.h"

namespace {

using Names = std::vector<std::string>;

// Runs the replay tool as a separate process and judges it by what a caller can see: its exit
// status, its two output streams and the files in a scratch folder. Expected CSV text comes from
// oracleCsv and is compared whole, so no rows are written out by hand here. Inputs are made first,
// by makeClip, by ffmpeg or by cutting files short; then the tool runs, and the folder is often
// listed afterwards to show that no temporary or half-written file stays. Tests that need a
// terminal, an environment or another standard output fill a ToolRun themselves, and the others go
// through replay.
constexpr int kClipFrames = 60;
constexpr double kClipFps = 12.5;  // not the sample's 10, so that a copied rate shows
constexpr int32_t kBothStages = TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH;

// Sets nothing but the arguments and leaves the rest of ToolRun at its defaults.
ToolResult replay(const std::vector<std::string>& args) {
  ToolRun run;
  run.args = args;
  return runTool(REPLAY_TOOL, run);
}

// Gives each test its own folder with a freshly cut clip, so tests may write beside the clip and
// compare the folder's whole listing.
class ReplayToolTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test's body, so no test runs on a missing
    // clip.
    ASSERT_TRUE(makeClip(TARGET_TRACKER_SAMPLE_VIDEO, clip, kClipFrames, kClipFps))
        << "cannot cut a clip out of " << TARGET_TRACKER_SAMPLE_VIDEO;
  }

  // Must stay declared before clip, whose initializer uses it: members are initialized in the
  // order of their declaration.
  ScratchDir dir;
  const std::string clip = dir / "clip.avi";
};

TEST_F(ReplayToolTest, CsvOnStandardOutputIsThePlainCallCycleRowForRowAndNothingElse) {
  // The first case passes no --stages and expects the motion stage alone, which pins the default.
  const struct {
    std::vector<std::string> stagesArgs;
    int32_t stages;
  } cases[] = {{{}, TargetTracker::STAGE_MOTION},
               {{"--stages", "motion"}, TargetTracker::STAGE_MOTION},
               {{"--stages", "motion,match"}, kBothStages}};
  for (const auto& c : cases) {
    std::vector<std::string> args{clip, "--csv", "-"};
    args.insert(args.end(), c.stagesArgs.begin(), c.stagesArgs.end());
    const ToolResult result = replay(args);
    SCOPED_TRACE(testing::PrintToString(args));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The whole stream is compared, so a stray message on standard output fails the test just as a
    // wrong row does.
    EXPECT_EQ(result.out, oracleCsv(clip, c.stages));
  }
}

TEST_F(ReplayToolTest, StandardOutputStaysEmptyUnlessTheCsvGoesThere) {
  const std::vector<std::string> cases[] = {
      {clip},
      {clip, "--csv", dir / "rows.csv"},
      {clip, "--annotate", dir / "marked.avi", "--stages", "motion,match"},
  };
  for (const auto& args : cases) {
    const ToolResult result = replay(args);
    EXPECT_EQ(result.exitCode, 0) << testing::PrintToString(args) << result.err;
    EXPECT_EQ(result.out, "") << testing::PrintToString(args);
  }
  // The file comes from the second case. The third writes only a video, so the rows are still
  // there after the loop.
  EXPECT_EQ(readFile(dir / "rows.csv"), oracleCsv(clip, TargetTracker::STAGE_MOTION));
}

TEST_F(ReplayToolTest, SummaryCountsTheCyclesOfEachStatusAndTheTrackerTime) {
  const ToolResult result = replay({clip, "--stages", "motion,match"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Not const, because operator[] adds a zero for a status that the clip never shows.
  std::map<int32_t, int64_t> counts = statusCounts(oracleCsv(clip, kBothStages));
  const std::vector<std::string> lines = linesOf(result.err);
  // Exactly six lines: a complete run of a file adds no line about drops or about how it ended.
  ASSERT_EQ(lines.size(), 6u) << result.err;
  EXPECT_EQ(lines[0], "frames: " + std::to_string(kClipFrames));
  EXPECT_EQ(lines[1], "status 0 (no target): " + std::to_string(counts[0]) + " cycles");
  EXPECT_EQ(lines[2], "status 1 (detected): " + std::to_string(counts[1]) + " cycles");
  EXPECT_EQ(lines[3], "status 2 (matched): " + std::to_string(counts[2]) + " cycles");
  const std::string prefix = "mean tracker time per cycle: ";
  ASSERT_EQ(lines[4].rfind(prefix, 0), 0u) << lines[4];
  // Times differ from run to run, so only their sign is checked. std::stod reads the leading
  // number and stops at the unit.
  EXPECT_GT(std::stod(lines[4].substr(prefix.size())), 0.0) << lines[4];
  EXPECT_EQ(lines[4].substr(lines[4].size() - 3), " ms");
  const std::string ratePrefix = "mean frame rate: ";
  ASSERT_EQ(lines[5].rfind(ratePrefix, 0), 0u) << lines[5];
  EXPECT_GT(std::stod(lines[5].substr(ratePrefix.size())), 0.0) << lines[5];
  const std::string cpuSuffix = " ms CPU per frame)";
  // The text sought is six characters long, so fps + 6 is where the CPU figure starts: in "30.0
  // fps (0.507 ms CPU per frame)" that is the 0 of 0.507.
  const size_t fps = lines[5].find(" fps (");
  ASSERT_NE(fps, std::string::npos) << lines[5];
  EXPECT_GT(std::stod(lines[5].substr(fps + 6)), 0.0) << lines[5];
  EXPECT_EQ(lines[5].substr(lines[5].size() - cpuSuffix.size()), cpuSuffix);
}

TEST_F(ReplayToolTest, DrawsTheProgressBarOnlyOnATerminal) {
  int master, slave;
  // Only a probe for whether this machine has pseudo terminals. Both ends are closed again, and
  // the run asks for its terminal through stderrIsTerminal.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "no pseudo terminals here";
  }
  close(master);
  close(slave);

  ToolRun run;
  run.args = {clip};
  run.stderrIsTerminal = true;
  const ToolResult onTerminal = runTool(REPLAY_TOOL, run);
  ASSERT_EQ(onTerminal.exitCode, 0) << onTerminal.err;
  const std::string total = std::to_string(kClipFrames);
  // The carriage return is what redraws the bar in place, and the full bar with equal counts shows
  // that the last update was drawn.
  EXPECT_NE(
      onTerminal.err.find("\r[########################] " + total + "/" + total + " frames, "),
      std::string::npos)
      << onTerminal.err;
  EXPECT_NE(onTerminal.err.find("frames: " + total), std::string::npos) << "and the summary";

  const ToolResult onPipe = replay({clip});
  ASSERT_EQ(onPipe.exitCode, 0) << onPipe.err;
  EXPECT_EQ(onPipe.err.find('\r'), std::string::npos) << onPipe.err;
  // The summary writes " fps (" and the bar " fps, ", so the comma tells them apart.
  EXPECT_EQ(onPipe.err.find(" fps, "), std::string::npos) << onPipe.err;  // the bar's
}

TEST_F(ReplayToolTest, RunsTheSameWithoutADisplay) {
  const std::string expected = oracleCsv(clip, TargetTracker::STAGE_MOTION);
  // No display, a display number that is not expected to be served, and a host that cannot be
  // resolved, since .invalid is a reserved domain.
  const std::optional<std::string> displays[] = {std::nullopt, std::string(":97"),
                                                 std::string("no-such-host.invalid:0")};
  for (const auto& display : displays) {
    ToolRun run;
    run.args = {clip, "--csv", "-", "--annotate", dir / "marked.avi"};
    // Wayland is unset in every case, so that it cannot stand in for the X display under test.
    run.env = {{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}};
    const ToolResult result = runTool(REPLAY_TOOL, run);
    SCOPED_TRACE("DISPLAY=" + display.value_or("(unset)"));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, expected);
    EXPECT_TRUE(cv::VideoCapture(dir / "marked.avi").isOpened());
    // Without this, the next case could find the video of the case before and pass without writing
    // one.
    std::filesystem::remove(dir / "marked.avi");
  }
}

TEST_F(ReplayToolTest, HelpGoesToStandardOutputAndExitsZero) {
  const ToolResult result = replay({"--help"});
  EXPECT_EQ(result.exitCode, 0);
  // rfind with position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(result.out.rfind("usage: target-tracker-replay VIDEO", 0), 0u) << result.out;
  EXPECT_EQ(result.err, "");
}

TEST_F(ReplayToolTest, VersionIsOneLineOnStandardOutputAndExitsZero) {
  const ToolResult result = replay({"--version"});
  EXPECT_EQ(result.exitCode, 0);
  // The literals are joined at compile time, so TARGET_TRACKER_VERSION has to be a string literal.
  EXPECT_EQ(result.out, "target-tracker-replay " TARGET_TRACKER_VERSION "\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(ReplayToolTest, BadArgumentsPrintTheUsageAndExitTwo) {
  // In order: no video, the match stage without motion, an option without its value, an unknown
  // option, two videos and a negative thread count.
  const std::vector<std::string> cases[] = {
      {},           {clip, "--stages", "match"}, {clip, "--csv"}, {clip, "--fast"},
      {clip, clip}, {clip, "--threads", "-1"},
  };
  for (const auto& args : cases) {
    const ToolResult result = replay(args);
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("target-tracker-replay: ", 0), 0u) << result.err;
    // The leading newline requires the usage to start on a line of its own, after the message.
    EXPECT_NE(result.err.find("\nusage: target-tracker-replay VIDEO"), std::string::npos);
  }
  EXPECT_EQ(dir.names(), Names{"clip.avi"});
}

// Every failure: exit 1, one line on standard error naming the file, nothing new in the
// folder, and the outputs of an earlier run untouched.
TEST_F(ReplayToolTest, FailuresSayWhichFileInOneLineAndLeaveNoOutput) {
  // A regular file where a path needs a folder: opening plain/out.avi below it fails even for a
  // user whom permissions would not stop.
  writeFile(dir / "plain", "a file, not a folder");
  writeFile(dir / "notes.avi", "these are notes, not a video\n");
  writeFile(dir / "empty.avi", "");
  ASSERT_TRUE(makeClip(clip, dir / "noframes.avi", 0, kClipFps));  // opens, but has no frame
  std::filesystem::create_directory(dir / "folder");
  writeFile(dir / "out.csv", "rows of an earlier run\n");
  writeFile(dir / "out.avi", "video of an earlier run");
  // Taken once all the inputs exist, so any difference after a run was made by the tool.
  const Names before = dir.names();

  // Both hold content from an earlier run. Most cases pair one of them with the path that fails,
  // so a good output must be left alone when the other output or the input is at fault.
  const std::string csv = dir / "out.csv", avi = dir / "out.avi";
  const struct {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {{dir / "missing.avi", "--csv", csv, "--annotate", avi}, dir / "missing.avi"},
      {{dir / "notes.avi", "--csv", csv, "--annotate", avi}, dir / "notes.avi"},
      {{dir / "empty.avi", "--csv", csv}, dir / "empty.avi"},
      {{dir / "noframes.avi", "--csv", csv, "--annotate", avi}, dir / "noframes.avi"},
      {{dir / "folder", "--annotate", avi}, dir / "folder"},
      {{clip, "--csv", csv, "--annotate", dir / "plain/out.avi"}, dir / "plain/out.avi"},
      {{clip, "--csv", csv, "--annotate", dir / "no/such/out.avi"}, dir / "no/such/out.avi"},
      {{clip, "--csv", csv, "--annotate", dir / "folder"}, dir / "folder"},
      {{clip, "--csv", dir / "plain/out.csv", "--annotate", avi}, dir / "plain/out.csv"},
      {{clip, "--csv", dir / "folder", "--annotate", avi}, dir / "folder"},
      {{clip, "--csv", "-", "--annotate", dir / "plain/out.avi"}, dir / "plain/out.avi"},
  };
  for (const auto& c : cases) {
    const ToolResult result = replay(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(result.exitCode, 1);
    // Matters most for the case with --csv -: the video's path must be found bad before even the
    // CSV header is written.
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> lines = linesOf(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_NE(lines[0].find("'" + c.named + "'"), std::string::npos) << lines[0];
    // The listing also shows temporary files, which must be gone after a failure.
    EXPECT_EQ(dir.names(), before);
    EXPECT_EQ(readFile(csv), "rows of an earlier run\n");
    EXPECT_EQ(readFile(avi), "video of an earlier run");
    // The listing names the folder but not what is in it, so a file left inside needs this check.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
  }
}

TEST_F(ReplayToolTest, AFullStandardOutputIsAFailure) {
  // Linux's /dev/full can be opened, but each write to it fails with ENOSPC, which gives the
  // message expected below.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  ToolRun run;
  run.args = {clip, "--csv", "-"};
  run.stdoutPath = "/dev/full";
  const ToolResult result = runTool(REPLAY_TOOL, run);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(linesOf(result.err), Names{"target-tracker-replay: cannot write standard output: "
                                       "No space left on device"});
}

struct CsvRow {
  int32_t status;
  cv::Rect rect;
};

// Skips the header and reads the first seven columns; the time may be empty and is not read. A
// line that does not give seven numbers is dropped without a word, so the caller has to check the
// number of rows.
std::vector<CsvRow> parseRows(const std::string& csv) {
  std::vector<CsvRow> rows;
  std::vector<std::string> lines = linesOf(csv);
  for (size_t i = 1; i < lines.size(); ++i) {
    int frame, status, x, y, w, h, level;
    if (std::sscanf(lines[i].c_str(), "%d,%d,%d,%d,%d,%d,%d", &frame, &status, &x, &y, &w, &h,
                    &level) == 7) {
      rows.push_back({status, cv::Rect(x, y, w, h)});
    }
  }
  return rows;
}

// Pixels inside `area` of the colour of a mark, after MJPG has softened it.
int markPixels(const cv::Mat& frame, cv::Rect area, bool red) {
  // Callers pass strips that start one pixel outside a rectangle, so x or y can be -1. Mat::at
  // does no range check in release builds, and the clipping keeps the loops inside the frame.
  area &= cv::Rect(0, 0, frame.cols, frame.rows);
  int n = 0;
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) {
      const cv::Vec3b p = frame.at<cv::Vec3b>(y, x);
      // OpenCV stores pixels as blue, green, red. For red the strong channel is 2 and the others
      // are 0 and 1; for green it is 1 and the others are 0 and 2.
      const int strong = p[red ? 2 : 1], other1 = p[0], other2 = p[red ? 1 : 2];
      // The margins are wide because compression moves the colours: a pure green (0, 255, 0) may
      // come back duller and still count, while white and grey fail on the other two channels.
      if (strong > 160 && other1 < 110 && other2 < 110) ++n;
    }
  }
  return n;
}

TEST_F(ReplayToolTest, AnnotatedVideoIsAnMjpgAviOfEveryFrameWithTheProgramsMarks) {
  const std::string marked = dir / "marked.avi";
  const ToolResult result =
      replay({clip, "--stages", "motion,match", "--csv", dir / "rows.csv", "--annotate", marked});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::vector<CsvRow> rows = parseRows(readFile(dir / "rows.csv"));
  // The loop below indexes rows by frame number, so there must be one row for each frame.
  ASSERT_EQ(rows.size(), static_cast<size_t>(kClipFrames));

  cv::VideoCapture video(marked, cv::CAP_FFMPEG);
  ASSERT_TRUE(video.isOpened());
  EXPECT_EQ(static_cast<int>(video.get(cv::CAP_PROP_FOURCC)),
            cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
  // The clip's rate differs from the sample's, so a rate fixed at 10 or at the fallback of 25
  // would show here.
  EXPECT_DOUBLE_EQ(video.get(cv::CAP_PROP_FPS), kClipFps);
  cv::VideoCapture source(clip);
  const cv::Size size(static_cast<int>(source.get(cv::CAP_PROP_FRAME_WIDTH)),
                      static_cast<int>(source.get(cv::CAP_PROP_FRAME_HEIGHT)));

  // "Target Lost" (large, red) at (140, 200); "Match Cfdlevl:N" (small, green) at (10, 30).
  const cv::Rect lostArea(140, 150, 460, 55), levelArea(10, 18, 150, 14);
  // Counts the frames of each status, so that the test cannot pass on a clip that never reaches
  // one of the branches below.
  int framesOfStatus[3] = {0, 0, 0};
  cv::Mat frame;
  int index = 0;
  for (; video.read(frame); ++index) {
    // Stops a video that is too long before rows[index] runs past the end. One that is too short
    // is caught by the count after the loop.
    ASSERT_LT(index, kClipFrames) << "more frames than the source";
    ASSERT_EQ(frame.size(), size);
    const CsvRow& row = rows[index];
    // The status is used as an index into framesOfStatus, so its range is asserted first.
    ASSERT_GE(row.status, 0);
    ASSERT_LE(row.status, 2);
    ++framesOfStatus[row.status];
    SCOPED_TRACE("frame " + std::to_string(index) + ", status " + std::to_string(row.status));
    // The two limits lie far apart, over 1000 red pixels with the text and under 100 without it,
    // so that compression noise and red in the scene do not decide the result.
    if (row.status == 0) {
      EXPECT_GT(markPixels(frame, lostArea, true), 1000);
    } else {
      EXPECT_LT(markPixels(frame, lostArea, true), 100);
    }
    if (row.status == TargetTracker::STATUS_MATCHED) {
      EXPECT_GT(markPixels(frame, levelArea, false), 100);
    } else {
      EXPECT_LT(markPixels(frame, levelArea, false), 20);
    }
    if (row.status != 0) {
      // The middle half of the rectangle's top and left sides, 2 pixels thick.
      const cv::Rect& r = row.rect;
      EXPECT_GE(markPixels(frame, cv::Rect(r.x + r.width / 4, r.y - 1, r.width / 2, 3), false),
                r.width / 2);
      EXPECT_GE(markPixels(frame, cv::Rect(r.x - 1, r.y + r.height / 4, 3, r.height / 2), false),
                r.height / 2);
    }
  }
  EXPECT_EQ(index, kClipFrames);
  for (int status = 0; status < 3; ++status) {
    EXPECT_GT(framesOfStatus[status], 0) << "the clip shows no frame of status " << status;
  }
}

}  // namespace

namespace {

// `| head -3` closes standard output early: the run fails like any other whose output cannot
// be written (exit 1, one line), and the annotated video is dropped, not left half-written;
// with --resize too, whose scalers are busy at the time.
TEST(ReplayClosedPipe, AReaderThatGoesAwayFailsTheRunAndLeavesNothingBehind) {
  for (const char* resize : {"", "--resize 320x240"}) {
    SCOPED_TRACE(resize);
    ScratchDir dir;
    ToolRun run;
    // After -c and the script, bash takes the next argument as $0: the tool is $0, the video $1,
    // the annotated file $2, the error file $3 and the resize option $4. $4 is left unquoted on
    // purpose: "--resize 320x240" must split into two arguments, and the empty string must become
    // none.
    run.args = {"-c",
                "\"$0\" \"$1\" --csv - --annotate \"$2\" $4 2>\"$3\" | head -3 >/dev/null; "
                "echo \"${PIPESTATUS[0]}\"",
                REPLAY_TOOL,
                TARGET_TRACKER_SAMPLE_VIDEO,
                dir / "marked.avi",
                dir / "stderr.txt",
                resize};
    const ToolResult shell = runTool("/bin/bash", run);
    // The shell's own status is that of the closing echo. The tool's status comes from
    // PIPESTATUS[0], read straight after the pipeline because the next command replaces it.
    ASSERT_EQ(shell.exitCode, 0) << shell.err;
    EXPECT_EQ(shell.out, "1\n") << "the tool's exit status";
    EXPECT_EQ(readFile(dir / "stderr.txt"),
              "target-tracker-replay: cannot write standard output: Broken pipe\n");
    // The error file is the only one expected: neither the video nor a temporary file may stay.
    EXPECT_EQ(dir.names(), Names{"stderr.txt"});
  }
}

TEST(ReplayOutputNames, NamesUpToTheFileSystemsLimitAndSymbolicLinksOfBothKindsWork) {
  ScratchDir dir;
  const std::string clip = dir / "clip.avi";
  ASSERT_TRUE(makeClip(TARGET_TRACKER_SAMPLE_VIDEO, clip, 10, 10));
  const std::string expected = oracleCsv(clip, TargetTracker::STAGE_MOTION);
  // The limit is asked of the file system that holds the folder. With a limit of 255, the CSV's
  // name is 251 letters and ".csv", exactly 255, and the video's is 251. A temporary name made by
  // adding a longer suffix to either would not fit.
  const long nameMax = pathconf(dir.path().c_str(), _PC_NAME_MAX);
  const std::string longCsv = std::string(nameMax - 4, 'c') + ".csv";
  const std::string longAvi = std::string(nameMax - 8, 'a') + ".avi";
  std::filesystem::create_directory(dir / "real");
  writeFile(dir / "real/old.csv", "rows of an earlier run\n");
  // Link targets are relative to the link's own folder, so this one leads to the old rows in real,
  // which must be replaced there.
  std::filesystem::create_symlink("real/old.csv", dir / "existing.csv");
  // Its target does not exist yet: the run has to create real/new.avi and not fail on the link or
  // put a file in its place.
  std::filesystem::create_symlink("real/new.avi", dir / "dangling.avi");

  const struct {
    std::string csv, avi;          // as given
    std::string csvFile, aviFile;  // where they must end up
  } cases[] = {
      {dir / longCsv, dir / longAvi, dir / longCsv, dir / longAvi},
      {dir / "existing.csv", dir / "dangling.avi", dir / "real/old.csv", dir / "real/new.avi"},
  };
  for (const auto& c : cases) {
    const ToolResult result = replay({clip, "--csv", c.csv, "--annotate", c.avi});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readFile(c.csvFile), expected);
    EXPECT_TRUE(cv::VideoCapture(c.aviFile, cv::CAP_FFMPEG).isOpened());
  }
  // is_symlink looks at the link itself. A rename onto the given path would have left a regular
  // file here, even though the contents read through it were right.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "existing.csv"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.avi"));
  // The long names come first in the sorted listing, and any temporary file in the folder would
  // show up as an extra entry.
  EXPECT_EQ(dir.names(),
            (Names{longAvi, longCsv, "clip.avi", "dangling.avi", "existing.csv", "real"}));
}

}  // namespace

namespace {

// An MPEG-TS of the sample for which OpenCV reports its 90 kHz clock as the frame rate: the
// annotated video is written at 25 frames a second instead, the progress shows no total made
// of that rate, and the CSV is whole.
TEST(ReplayImplausibleFrameRate, IsTakenAsNoneForTheVideoAndTheProgress) {
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "no pseudo terminals here";
  }
  close(master);
  close(slave);
  ScratchDir dir;
  const std::string ts = dir / "s.ts";
  // Re-encodes the first 300 frames as MPEG-4, and the .ts suffix makes ffmpeg choose the
  // transport stream container.
  const std::string make = "ffmpeg -nostdin -loglevel error -y -i '" +
                           std::string(TARGET_TRACKER_SAMPLE_VIDEO) +
                           "' -frames:v 300 -c:v mpeg4 -q:v 4 '" + ts + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  // Checks the premise of the test: with a plausible rate reported, the checks below would say
  // nothing about the fallback.
  ASSERT_GT(cv::VideoCapture(ts, cv::CAP_FFMPEG).get(cv::CAP_PROP_FPS), 1000)
      << "this FFmpeg reports the TS's rate: the case does not arise";

  ToolRun run;
  run.args = {ts,           "--csv", dir / "a.csv", "--annotate", dir / "a.avi", "--summary-image",
              dir / "a.png"};
  // The progress line is drawn only on a terminal, and the checks at the end look for it.
  run.stderrIsTerminal = true;
  const ToolResult result = runTool(REPLAY_TOOL, run);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(readFile(dir / "a.csv"), oracleCsv(ts, TargetTracker::STAGE_MOTION));
  cv::VideoCapture video(dir / "a.avi", cv::CAP_FFMPEG);
  EXPECT_DOUBLE_EQ(video.get(cv::CAP_PROP_FPS), 25);
  // The fallback changes the rate only: all 300 frames must still be in the video.
  EXPECT_EQ(video.get(cv::CAP_PROP_FRAME_COUNT), 300);
  EXPECT_TRUE(std::filesystem::exists(dir / "a.png"));
  // The count straight after the carriage return is the form without a bar, used when no total is
  // known.
  EXPECT_NE(result.err.find("\r300 frames, "), std::string::npos) << result.err;
  // The total that the false rate would give: 300 frames at 10 fps last 30 s, and 30 s times 90000
  // is 2700000.
  EXPECT_EQ(result.err.find("/2700000"), std::string::npos) << result.err;
}

// A file ends early when its decoder stops before the frame count that the file gives, and the
// frames it gave end more than a second before the length that count makes. A count that is an
// estimate, or one that counts the empty frames of an AVI (tree.avi declares 444 frames and
// holds 68 over the same 29.6 s), is met.
TEST(ReplayFileEndingEarly, IsToldFromAFileThatEndsWhereItSays) {
  ScratchDir dir;
  const std::string sample = TARGET_TRACKER_SAMPLE_VIDEO;
  const std::string folder = std::filesystem::path(sample).parent_path();
  const std::string mkv = dir / "whole.mkv", ts = dir / "whole.ts";
  // The Matroska file copies the whole stream, while the transport stream is encoded anew from the
  // first 200 frames.
  for (const std::string& command :
       {"ffmpeg -nostdin -loglevel error -y -i '" + sample + "' -c copy '" + mkv + "'",
        "ffmpeg -nostdin -loglevel error -y -i '" + sample + "' -frames:v 200 -c:v mpeg4 -q:v 4 '" +
            ts + "'"}) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // Cutting bytes off the end leaves the start of the file as it was, with the count of 795 frames
  // it declares. Only 287 can still be decoded: at 10 fps they end near 28.7 s of 79.5 s, far
  // beyond the one second allowed.
  writeFile(dir / "cut.avi", readFile(sample).substr(0, 3000000));
  writeFile(dir / "cut.mkv", readFile(mkv).substr(0, 1000000));
  // A TS holds no count of its own: FFmpeg's estimate comes from what is there.
  writeFile(dir / "cut.ts", readFile(ts).substr(0, 1000000));
  const struct {
    std::string video;
    std::string why;  // empty: a whole file
  } cases[] = {
      {sample, ""},
      {folder + "/Megamind.avi", ""},
      {folder + "/Megamind_bugy.avi", ""},
      {folder + "/tree.avi", ""},
      {mkv, ""},
      {ts, ""},
      {dir / "cut.ts", ""},
      {dir / "cut.avi", "the decoder stopped after 287 of its 795 frames (cut short or damaged)"},
      {dir / "cut.mkv", "the decoder stopped after 91 of its 795 frames (cut short or damaged)"},
  };
  for (const auto& c : cases) {
    // A case whose file is not there is passed over without a failure or a skip message.
    if (!std::filesystem::exists(c.video)) continue;  // the sample's companions are optional
    // With --resize too: the frames' times reach the verdict through the scalers.
    for (const cv::Size resize : {cv::Size(), cv::Size(320, 240)}) {
      SCOPED_TRACE(c.video + (resize.empty() ? "" : ", --resize 320x240"));
      std::vector<std::string> args = {c.video, "--csv", dir / "rows.csv"};
      // An empty size means that the option is left out, and the same size goes to oracleCsv, so
      // that both sides scale alike.
      if (!resize.empty()) args.insert(args.end(), {"--resize", "320x240"});
      const ToolResult result = replay(args);
      // Checked for cut files too: a source that ends early exits with 1, yet its CSV is kept with
      // a row for every frame that was decoded, unlike a run that fails on its outputs.
      EXPECT_EQ(readFile(dir / "rows.csv"),
                oracleCsv(c.video, TargetTracker::STAGE_MOTION, -1, resize));
      const std::vector<std::string> lines = linesOf(result.err);
      ASSERT_FALSE(lines.empty());
      if (c.why.empty()) {
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // A search of the whole text, so neither the summary nor an error line may mention an
        // early end.
        EXPECT_EQ(result.err.find("early"), std::string::npos) << result.err;
      } else {
        EXPECT_EQ(result.exitCode, 1) << result.err;
        // Only the last line is compared, because other lines may come before the verdict.
        EXPECT_EQ(lines.back(), "target-tracker-replay: '" + c.video + "' ended early: " + c.why);
      }
    }
  }
}

// A device takes any number of writers: all outputs may go to /dev/null.
TEST(ReplayOutputNames, EveryOutputMayGoToTheSameDevice) {
  ScratchDir dir;
  const std::string clip = dir / "clip.avi";
  ASSERT_TRUE(makeClip(TARGET_TRACKER_SAMPLE_VIDEO, clip, 5, 10));
  const ToolResult result = replay(
      {clip, "--csv", "/dev/null", "--annotate", "/dev/null", "--summary-image", "/dev/null"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(linesOf(result.err)[0], "frames: 5");
  // Writing to the device must not leave a temporary file in the folder of the clip.
  EXPECT_EQ(dir.names(), (Names{"clip.avi"}));
}

// A device that refuses the writes cannot be read back, so the muxer's own word tells: the run
// fails with one line that names it, and writes nothing to the device to learn why.
TEST(ReplayOutputNames, AnAnnotatedVideoOnAFullDeviceFails) {
  // Without the device there is no simple way to have the writes refused, so the test is skipped.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  ScratchDir dir;
  const std::string clip = dir / "clip.avi";
  ASSERT_TRUE(makeClip(TARGET_TRACKER_SAMPLE_VIDEO, clip, 5, 10));
  // The second round adds --events, which must change neither the exit status nor the message.
  for (const std::vector<std::string>& more :
       {std::vector<std::string>{}, std::vector<std::string>{"--events", dir / "ev"}}) {
    // The rows go to /dev/null, which takes everything, so the video is the one of these two
    // outputs that can fail.
    std::vector<std::string> args = {clip, "--csv", "/dev/null", "--annotate", "/dev/full"};
    args.insert(args.end(), more.begin(), more.end());
    const ToolResult result = replay(args);
    SCOPED_TRACE(more.empty() ? "--annotate alone" : "with --events");
    EXPECT_EQ(result.exitCode, 1) << result.err;
    // Compares the whole of standard error, so a second message or a closing summary would fail
    // the test as well.
    EXPECT_EQ(result.err,
              "target-tracker-replay: cannot write '/dev/full': No space left on device\n");
  }
}

}  // namespace
