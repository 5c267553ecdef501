// MJPG writing and the sample video's frames for the tests.
#include "tests/support/test_video.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace test_support {

namespace {

// Asks for frame(0) to frame(count - 1) in order, and only once the writer has opened; the
// writer's destructor closes the file on return.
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
  return writeEach(path, fps, frames.front().size(), static_cast<int>(frames.size()),
                   [&](int i) { return frames[i]; });
}

bool writeMjpgVideo(const std::string& path, double fps, cv::Size size, int count,
                    const cv::Scalar& background, const std::function<void(cv::Mat&, int)>& draw) {
  // Each call starts from a fresh background, so nothing drawn for frame i - 1 remains in frame i.
  return writeEach(path, fps, size, count, [&](int i) {
    cv::Mat image(size, CV_8UC3, background);
    draw(image, i);
    return image;
  });
}

// Counts by decoding to the end, not by asking the container for its frame count.
int framesIn(const std::string& video) {
  cv::VideoCapture capture(video, cv::CAP_FFMPEG);
  cv::Mat frame;
  int frames = 0;
  while (capture.read(frame)) ++frames;
  return frames;
}

std::vector<cv::Mat> sampleFrames(const cv::Size& size, int limit) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture(TARGET_TRACKER_SAMPLE_VIDEO);
  cv::Mat image;
  // The limit is tested first, so no frame beyond it is decoded; a limit of 0 gives an empty
  // vector.
  while (static_cast<int>(frames.size()) < limit && capture.read(image)) {
    // Declared inside the loop: resize reuses a destination of fitting size, so one shared Mat
    // would leave the stored frames all showing the last picture.
    cv::Mat scaled;
    if (size.empty() || size == image.size()) {
      scaled = image.clone();
    } else {
      cv::resize(image, scaled, size, 0, 0, cv::INTER_LINEAR);
    }
    frames.push_back(scaled);
  }
  return frames;
}

}  // namespace test_support
