// write-test-video PATH FRAMES: writes a short MJPG video of a white square crossing a grey
// background (320 x 240), the input of the live program's leak check.
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PATH FRAMES\n", argv[0]);
    return 2;
  }
  const int frames = std::atoi(argv[2]);
  const cv::Size size(320, 240);
  cv::VideoWriter writer(argv[1], cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, size);
  if (!writer.isOpened() || frames < 1) {
    std::fprintf(stderr, "cannot write %d frames to %s\n", frames, argv[1]);
    return 1;
  }
  for (int i = 0; i < frames; ++i) {
    cv::Mat image(size, CV_8UC3, cv::Scalar(128, 128, 128));
    cv::rectangle(image, cv::Rect(20 + 8 * i, 60, 80, 80), cv::Scalar(250, 250, 250), cv::FILLED);
    writer.write(image);
  }
  return 0;
}
