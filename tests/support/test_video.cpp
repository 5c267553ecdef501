// MJPG writing for the tests.
#include "tests/support/test_video.h"

#include <opencv2/videoio.hpp>

namespace test_support {

namespace {

// Asks `frame` for the pictures 0 to count - 1 in order, so only one drawn picture need exist at a
// time. The file is finished when `writer` goes out of scope on return.
bool writeEach(const std::string& path, double fps, cv::Size size, int count,
               const std::function<cv::Mat(int)>& frame) {
  if (count < 1) return false;
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size, true);
  if (!writer.isOpened()) return false;
  for (int i = 0; i < count; ++i) writer.write(frame(i));
  return true;
}

}  // namespace

bool writeMjpgVideo(const std::string& path, double fps, const std::vector<cv::Mat>& frames) {
  if (frames.empty()) return false;
  // The lambda returns a cv::Mat header that shares its pixels with frames[i]; no picture is
  // copied.
  return writeEach(path, fps, frames.front().size(), static_cast<int>(frames.size()),
                   [&](int i) { return frames[i]; });
}

bool writeMjpgVideo(const std::string& path, double fps, cv::Size size, int count,
                    const cv::Scalar& background, const std::function<void(cv::Mat&, int)>& draw) {
  return writeEach(path, fps, size, count, [&](int i) {
    // A new image for every frame, so that what was drawn on frame i does not remain on frame i +
    // 1.
    cv::Mat image(size, CV_8UC3, background);
    draw(image, i);
    return image;
  });
}

int framesIn(const std::string& video) {
  // If the video does not open, the first read already fails and the count stays 0.
  cv::VideoCapture capture(video, cv::CAP_FFMPEG);
  cv::Mat frame;
  int frames = 0;
  while (capture.read(frame)) ++frames;
  return frames;
}

}  // namespace test_support
