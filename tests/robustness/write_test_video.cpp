// write-test-video PATH FRAMES: writes a short MJPG video of a white square crossing a grey
// background (320 x 240), the input of the live program's leak check.
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgproc.hpp>

#include "tests/support/test_video.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PATH FRAMES\n", argv[0]);
    return 2;
  }
  const int frames = std::atoi(argv[2]);
  const bool written =
      test_support::writeMjpgVideo(argv[1], 25, cv::Size(320, 240), frames,
                                   cv::Scalar(128, 128, 128), [](cv::Mat& image, int i) {
                                     cv::rectangle(image, cv::Rect(20 + 8 * i, 60, 80, 80),
                                                   cv::Scalar(250, 250, 250), cv::FILLED);
                                   });
  if (!written) {
    std::fprintf(stderr, "cannot write %d frames to %s\n", frames, argv[1]);
    return 1;
  }
  return 0;
}
