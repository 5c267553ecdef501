/*
 * Draws the test videos frame by frame through a shared MJPG writer; the moving one adds a
 * checkerboard square, placed by squareLeft(), to the flat background.
 */
#include "test_videos.h"

#include <cstdlib>
#include <functional>

#include "tests/support/test_video.h"

namespace {

// With a side of 100 the square reaches x = 620 at most, inside the 640-pixel frame.
constexpr int kLeftmost = 220;
constexpr int kRightmost = 520;

void drawSquare(cv::Mat& frame, int left) {
  for (int y = 0; y < kSquareSide; ++y)
    for (int x = 0; x < kSquareSide; ++x) {
      const bool white = ((x / kSquareStep) + (y / kSquareStep)) % 2 == 0;
      frame.at<cv::Vec3b>(kSquareTop + y, left + x) =
          white ? cv::Vec3b(255, 255, 255) : cv::Vec3b(0, 0, 0);
    }
}

bool writeVideo(const std::string& path, int frames,
                const std::function<void(cv::Mat&, int)>& draw) {
  return test_support::writeMjpgVideo(path, 25, cv::Size(kVideoWidth, kVideoHeight), frames,
                                      kVideoBackground, draw);
}

}  // namespace

// A triangle wave of 150 frames (span 75): frame 75 gives 520, frame 76 gives 516, frame 150 is
// back at 220. The index must not be negative.
int squareLeft(int index) {
  const int span = (kRightmost - kLeftmost) / kSquareStep;
  const int phase = index % (2 * span);
  return kLeftmost + kSquareStep * (phase <= span ? phase : 2 * span - phase);
}

bool writeStillVideo(const std::string& path, int frames) {
  return writeVideo(path, frames, [](cv::Mat&, int) {});
}

bool writeMovingVideo(const std::string& path, int frames) {
  return writeVideo(path, frames, [](cv::Mat& frame, int i) { drawSquare(frame, squareLeft(i)); });
}
