#include "tools/annotated_video.h"

#include <cmath>

namespace {

constexpr double kFallbackFps = 25;

}  // namespace

double annotatedFrameRate(double sourceFps) {
  return std::isfinite(sourceFps) && sourceFps > 0 ? sourceFps : kFallbackFps;
}

bool AnnotatedVideo::create(const std::string& path, double fps, std::string* error) {
  fps_ = fps;
  // The FFmpeg writer picks the container by the extension, so the temporary name ends in
  // ".avi" whatever the final name is.
  return file_.create(path, ".avi", error);
}

bool AnnotatedVideo::write(const cv::Mat& frame, std::string* error) {
  if (!writer_.isOpened()) {
    // FFmpeg rather than OpenCV's own MJPG writer, which rounds the frame rate to an integer.
    writer_.open(file_.tempPath(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                 fps_, frame.size(), true);
    if (!writer_.isOpened()) {
      *error = cannotWrite(file_.target(), "the MJPG writer did not open");
      return false;
    }
    size_ = frame.size();
  } else if (frame.size() != size_) {
    // The writer would drop such a frame without a word.
    *error = cannotWrite(file_.target(), "the frame size changed within the video");
    return false;
  }
  writer_.write(frame);
  return true;
}

void AnnotatedVideo::finish() {
  writer_.release();
}

bool AnnotatedVideo::commit(std::string* error) {
  return file_.commit(error);
}
