// The annotated frames of a replay, as an MJPG AVI.
#ifndef TARGET_TRACKER_TOOLS_ANNOTATED_VIDEO_H_
#define TARGET_TRACKER_TOOLS_ANNOTATED_VIDEO_H_

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>

#include "tools/pending_file.h"

// The frame rate to write at: the source's own, or 25 when it reports none (0, negative, not
// a number).
double annotatedFrameRate(double sourceFps);

// Each operation returns false and sets *error to one line naming the output when it fails;
// after a failure the object must only be destroyed, which drops the unfinished file.
class AnnotatedVideo {
 public:
  // Reserves the output beside `path`, so that an unwritable path shows before any work.
  bool create(const std::string& path, double fps, std::string* error);
  // Appends a frame (8UC3); the first one fixes the video's size, and a frame of another size
  // fails.
  bool write(const cv::Mat& frame, std::string* error);
  // Closes the video.
  void finish();
  // Gives the closed video its name.
  bool commit(std::string* error);

 private:
  PendingFile file_;
  double fps_ = 0;
  cv::Size size_;
  cv::VideoWriter writer_;
};

#endif  // TARGET_TRACKER_TOOLS_ANNOTATED_VIDEO_H_
