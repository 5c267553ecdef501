// The summary picture of a run: the first frame, without marks, with the target's path in
// the colour of the stage that held it, and a timeline strip of the statuses under it.
#include <gtest/gtest.h>

#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "replay_fixtures.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "tracker/target_tracker.h"

namespace {

constexpr int kFrames = 60;
constexpr int kTimeline = 10;  // rows of the strip
const cv::Vec3b kMotion(0, 255, 0), kMatch(255, 0, 255), kLost(0, 0, 255);

struct Row {
  int status;
  cv::Point centre;
};

std::vector<Row> parseRows(const std::string& csv) {
  std::vector<Row> rows;
  const std::vector<std::string> lines = linesOf(csv);
  for (size_t i = 1; i < lines.size(); ++i) {
    int frame, status, x, y, w, h;
    if (std::sscanf(lines[i].c_str(), "%d,%d,%d,%d,%d,%d", &frame, &status, &x, &y, &w, &h) == 6)
      rows.push_back({status, cv::Point(x + w / 2, y + h / 2)});
  }
  return rows;
}

cv::Vec3b colourOf(int status) {
  return status == TargetTracker::STATUS_DETECTED  ? kMotion
         : status == TargetTracker::STATUS_MATCHED ? kMatch
                                                   : kLost;
}

TEST(ReplaySummaryImage, ShowsThePathOverTheFirstFrameAndTheStatusOfEachFrame) {
  ScratchDir dir;
  const std::string clip = dir / "clip.avi";
  ASSERT_TRUE(makeClip(TARGET_TRACKER_SAMPLE_VIDEO, clip, kFrames, 10));
  cv::Mat first;
  ASSERT_TRUE(cv::VideoCapture(clip, cv::CAP_FFMPEG).read(first));

  const struct {
    std::vector<std::string> resize;
    cv::Size frame;
  } cases[] = {{{}, first.size()}, {{"--resize", "384x288"}, {384, 288}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.resize));
    ToolRun run;
    run.args = {clip, "--stages",        "motion,match",     "--csv",
                "-",  "--summary-image", dir / "summary.png"};
    run.args.insert(run.args.end(), c.resize.begin(), c.resize.end());
    const ToolResult result = runTool(REPLAY_TOOL, run);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<Row> rows = parseRows(result.out);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kFrames));

    const cv::Mat picture = cv::imread(dir / "summary.png", cv::IMREAD_COLOR);
    ASSERT_EQ(picture.size(), cv::Size(c.frame.width, c.frame.height + kTimeline));

    // Every centre lies on the path; inside a stretch of one stage, in that stage's colour.
    int held[3] = {0, 0, 0}, inColour = 0, inside = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const int s = rows[i].status;
      ++held[s];
      // The template stage reports rectangles of a 640x480 frame, whatever the frame's size.
      if (s == 0 || !cv::Rect(cv::Point(), c.frame).contains(rows[i].centre)) continue;
      const cv::Vec3b pixel = picture.at<cv::Vec3b>(rows[i].centre);
      EXPECT_TRUE(pixel == kMotion || pixel == kMatch) << "frame " << i << ": " << pixel;
      if (i > 0 && i + 1 < rows.size() && rows[i - 1].status == s && rows[i + 1].status == s) {
        ++inside;
        inColour += pixel == colourOf(s);
      }
    }
    EXPECT_GT(held[0], 0);
    EXPECT_GT(held[TargetTracker::STATUS_DETECTED], 0);
    EXPECT_GT(held[TargetTracker::STATUS_MATCHED], 0);
    if (c.resize.empty()) {
      // (Scaled down, the template stage's rectangles fall off the frame, and their lines
      // cross the rest of the path.)
      EXPECT_GT(inside, 0);
      EXPECT_GE(inColour * 10, inside * 8) << inColour << " of " << inside;
    }

    // The timeline: one run of columns per frame, in the colour of its status.
    for (int i = 0; i < kFrames; ++i) {
      const int x = (2 * i + 1) * c.frame.width / (2 * kFrames);
      for (int y = c.frame.height; y < picture.rows; ++y) {
        ASSERT_EQ(picture.at<cv::Vec3b>(y, x), colourOf(rows[i].status)) << "frame " << i;
      }
    }

    // The scene is the first frame without the program's marks: away from the path, the
    // picture's pixels are its pixels (PNG keeps them exactly).
    cv::Mat scene = first;
    if (!c.resize.empty()) cv::resize(first, scene, c.frame, 0, 0, cv::INTER_AREA);
    int differ = 0;
    for (int y = 0; y < c.frame.height; ++y) {
      for (int x = 0; x < c.frame.width; ++x) {
        const cv::Vec3b p = picture.at<cv::Vec3b>(y, x);
        if (p != kMotion && p != kMatch && p != scene.at<cv::Vec3b>(y, x)) ++differ;
      }
    }
    EXPECT_EQ(differ, 0);
  }
}

}  // namespace
