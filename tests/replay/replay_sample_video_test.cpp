// The replay tool over the whole sample video gives, row for row, the CSV of the plain-call
// cycle, with the motion stage alone and with the template stage as well.
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/videoio.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "replay_fixtures.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "tracker/target_tracker.h"

namespace {

struct StageCase {
  const char* stages;
  int32_t bits;
};

void PrintTo(const StageCase& c, std::ostream* os) {
  *os << "--stages " << c.stages;
}

class ReplaySampleVideoTest : public testing::TestWithParam<StageCase> {};

TEST_P(ReplaySampleVideoTest, CsvEqualsThePlainCallCycle) {
  ScratchDir dir;
  ToolRun run;
  run.args = {TARGET_TRACKER_SAMPLE_VIDEO, "--stages", GetParam().stages, "--csv",
              dir / "rows.csv"};
  const ToolResult result = runTool(REPLAY_TOOL, run);
  ASSERT_EQ(result.exitCode, 0) << result.err;

  const std::string expected = oracleCsv(TARGET_TRACKER_SAMPLE_VIDEO, GetParam().bits);
  // Both outcomes of each stage occur, so that the comparison covers them.
  std::map<int32_t, int64_t> counts = statusCounts(expected);
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[TargetTracker::STATUS_DETECTED], 0);
  if (GetParam().bits & TargetTracker::STAGE_MATCH) {
    EXPECT_GT(counts[TargetTracker::STATUS_MATCHED], 0);
  }
  EXPECT_EQ(readFile(dir / "rows.csv"), expected);
}

INSTANTIATE_TEST_SUITE_P(Stages, ReplaySampleVideoTest,
                         testing::Values(StageCase{"motion", TargetTracker::STAGE_MOTION},
                                         StageCase{"motion,match", TargetTracker::STAGE_MOTION |
                                                                       TargetTracker::STAGE_MATCH}),
                         [](const testing::TestParamInfo<StageCase>& info) {
                           return info.param.bits == TargetTracker::STAGE_MOTION ? "Motion"
                                                                                 : "MotionAndMatch";
                         });

}  // namespace

namespace {

// The cycle's threads share out its work, never its decisions, and the read side's threads
// (the reader, the scalers of --resize) hand on every frame in order: the rows are those of the
// plain-call cycle, and the annotated video the same file, at one thread, two and OpenCV's
// choice, for each stage setting and scaling down, to the same size and up.
TEST(ReplaySampleVideo, RowsAreTheSameAtAnyNumberOfThreads) {
  ScratchDir dir;
  const int32_t both = TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH;
  const struct {
    const char* stages;
    int32_t bits;
    const char* resize;  // or nullptr
    cv::Size size;
    int maxFrames;  // -1: all
  } cases[] = {
      {"motion", TargetTracker::STAGE_MOTION, nullptr, {}, -1},
      {"motion,match", both, nullptr, {}, -1},
      {"motion", TargetTracker::STAGE_MOTION, "320x240", {320, 240}, 300},
      {"motion,match", both, "640x480", {640, 480}, 300},
      {"motion,match", both, "768x576", {768, 576}, 150},
      {"motion", TargetTracker::STAGE_MOTION, "1280x960", {1280, 960}, 150},
  };
  for (const auto& c : cases) {
    const std::string expected =
        oracleCsv(TARGET_TRACKER_SAMPLE_VIDEO, c.bits, c.maxFrames, c.size);
    std::string firstVideo;
    for (const char* threads : {"1", "2", "0"}) {
      SCOPED_TRACE(std::string("--stages ") + c.stages + " --resize " +
                   (c.resize ? c.resize : "none") + " --threads " + threads);
      ToolRun run;
      run.args = {TARGET_TRACKER_SAMPLE_VIDEO,
                  "--stages",
                  c.stages,
                  "--threads",
                  threads,
                  "--csv",
                  dir / "rows.csv",
                  "--annotate",
                  dir / "marked.avi"};
      if (c.resize != nullptr) run.args.insert(run.args.end(), {"--resize", c.resize});
      if (c.maxFrames > 0) {
        run.args.insert(run.args.end(), {"--max-frames", std::to_string(c.maxFrames)});
      }
      const ToolResult result = runTool(REPLAY_TOOL, run);
      ASSERT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(readFile(dir / "rows.csv"), expected);
      const std::string video = readFile(dir / "marked.avi");
      if (firstVideo.empty()) {
        firstVideo = video;
      } else {
        EXPECT_TRUE(video == firstVideo) << "the annotated video differs from that at 1 thread";
      }
    }
  }
}

// The sample plays at 10 fps: row i is at i x 100 ms.
TEST(ReplaySampleVideo, TimeColumnIsTheFramesTimeInTheSource) {
  ToolRun run;
  run.args = {TARGET_TRACKER_SAMPLE_VIDEO, "--csv", "-", "--max-frames", "120"};
  const ToolResult result = runTool(REPLAY_TOOL, run);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 121u);
  EXPECT_EQ(lines[0], "frame,status,x,y,width,height,match_level,time_ms");
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    EXPECT_EQ(line.rfind(std::to_string(i - 1) + ",", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.rfind(',') + 1), std::to_string((i - 1) * 100)) << line;
  }
}

// The cycle runs on the scaled frames, as the plain cycle does on frames scaled the same way;
// the annotated video is in their size too.
TEST(ReplaySampleVideo, ResizeRunsTheCycleOnFramesScaledWithInterArea) {
  ScratchDir dir;
  const struct {
    const char* arg;
    cv::Size size;
  } cases[] = {{"320x240", {320, 240}}, {"1280x960", {1280, 960}}, {"640x360", {640, 360}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    ToolRun run;
    run.args = {TARGET_TRACKER_SAMPLE_VIDEO,
                "--stages",
                "motion,match",
                "--max-frames",
                "80",
                "--resize",
                c.arg,
                "--csv",
                "-",
                "--annotate",
                dir / "marked.avi"};
    const ToolResult result = runTool(REPLAY_TOOL, run);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string expected =
        oracleCsv(TARGET_TRACKER_SAMPLE_VIDEO,
                  TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH, 80, c.size);
    EXPECT_GT(statusCounts(expected)[TargetTracker::STATUS_DETECTED], 0);
    EXPECT_EQ(result.out, expected);
    cv::VideoCapture video(dir / "marked.avi", cv::CAP_FFMPEG);
    cv::Mat frame;
    ASSERT_TRUE(video.read(frame));
    EXPECT_EQ(frame.size(), c.size);
  }
}

// The tool opens files through FFmpeg alone; the rows come out as with OpenCV's own choice of
// backend, on each of the sample videos that scripts/fetch-sample-video.sh puts in the cache.
TEST(ReplaySampleVideo, ForcingTheFfmpegBackendChangesNoRow) {
  const std::string folder = std::filesystem::path(TARGET_TRACKER_SAMPLE_VIDEO).parent_path();
  int compared = 0;
  for (const char* name : {"vtest.avi", "Megamind.avi", "Megamind_bugy.avi", "tree.avi"}) {
    const std::string video = folder + "/" + name;
    if (!std::filesystem::exists(video)) continue;
    SCOPED_TRACE(video);
    ToolRun run;
    run.args = {video, "--stages", "motion,match", "--max-frames", "150", "--csv", "-"};
    const ToolResult result = runTool(REPLAY_TOOL, run);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              oracleCsv(video, TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH, 150));
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

}  // namespace
