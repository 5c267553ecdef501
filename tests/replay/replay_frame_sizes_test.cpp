// target-tracker-replay on videos of tiny frames: the CSV and the annotated video both come,
// whatever the size; the video is padded to a size the MJPG writer takes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>

#include "replay_fixtures.h"
#include "run_tool.h"
#include "scratch_dir.h"
#include "tracker/target_tracker.h"

namespace {

constexpr int kFrames = 6;

// OpenCV's writers take no frame narrower than 8 or of odd size whole (and its own MJPG
// writer writes past its buffers on tiny ones), so the inputs are made losslessly by the
// ffmpeg program from raw frames.
bool writeNoiseVideo(const std::string& folder, const std::string& path, cv::Size size) {
  const std::string raw = folder + "/frames.bgr";
  {
    std::ofstream out(raw, std::ios::binary);
    cv::RNG rng(7);
    for (int i = 0; i < kFrames; ++i) {
      cv::Mat frame(size, CV_8UC3);
      rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
      out.write(reinterpret_cast<const char*>(frame.data), frame.total() * frame.elemSize());
    }
  }
  const std::string command = "ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt bgr24 -s " +
                              std::to_string(size.width) + "x" + std::to_string(size.height) +
                              " -r 10 -i '" + raw + "' -c:v ffv1 '" + path + "'";
  const bool ok = std::system(command.c_str()) == 0;
  std::remove(raw.c_str());
  return ok;
}

TEST(ReplayFrameSizes, TinyFramesGiveTheCsvAndAPaddedAnnotatedVideo) {
  const struct {
    cv::Size frame, video;
  } cases[] = {{{1, 1}, {8, 2}}, {{1, 3}, {8, 4}}, {{3, 1}, {8, 2}},  {{5, 4}, {8, 4}},
               {{2, 7}, {8, 8}}, {{7, 7}, {8, 8}}, {{9, 5}, {10, 6}}, {{63, 64}, {64, 64}}};
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame.width) + "x" + std::to_string(c.frame.height));
    const std::string input = dir / "tiny.mkv", marked = dir / "marked.avi";
    ASSERT_TRUE(writeNoiseVideo(dir.path(), input, c.frame));
    ToolRun run;
    run.args = {input, "--stages", "motion,match", "--csv", "-", "--annotate", marked};
    const ToolResult result = runTool(REPLAY_TOOL, run);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              oracleCsv(input, TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH));
    cv::VideoCapture video(marked, cv::CAP_FFMPEG);
    cv::Mat frame;
    int frames = 0;
    for (; video.read(frame); ++frames) ASSERT_EQ(frame.size(), c.video);
    EXPECT_EQ(frames, kFrames);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"marked.avi", "tiny.mkv"}));
  }
}

}  // namespace
