// The annotated frames of a replay, as an MJPG AVI.
#ifndef TARGET_TRACKER_TOOLS_ANNOTATED_VIDEO_H_
#define TARGET_TRACKER_TOOLS_ANNOTATED_VIDEO_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>

#include "tools/pending_file.h"

// The frame rate to write at: the source's own, or 25 when it reports none (0, negative, not
// a number).
double annotatedFrameRate(double sourceFps);

// The size the video is written at for frames of `frame` size. FFmpeg's MJPG writer takes
// only frames of even width and height, at least 8 wide and 2 high: it refuses a height of 1,
// shrinks odd sizes, and writes past its buffers for widths under 8. Other frames are padded
// on the right and at the bottom, by repeating their last column and row, to the next size it
// takes.
cv::Size annotatedVideoSize(cv::Size frame);

// Whether `path` holds a whole AVI: RIFF chunks (the first of form "AVI ") whose sizes add up
// to the file's length, as the FFmpeg writer leaves them only once every write has succeeded.
bool aviIsComplete(const std::string& path);

// Each operation returns false and sets *error to one line naming the output when it fails;
// after a failure the object must only be destroyed, which drops the unfinished file.
class AnnotatedVideo {
 public:
  // Reserves the output beside `path`, so that an unwritable path shows before any work.
  bool create(const std::string& path, double fps, std::string* error);
  // Appends a frame (8UC3); the first one fixes the video's size, and a frame of another size
  // fails.
  bool write(const cv::Mat& frame, std::string* error);
  // Closes the video and checks that it reached the disk whole: OpenCV's writer reports no
  // write error, so a full disk, a quota or an I/O error shows only in the file it leaves.
  bool finish(std::string* error);
  // Gives the finished video its name.
  bool commit(std::string* error);

 private:
  bool incomplete(std::string* error);

  PendingFile file_;
  double fps_ = 0;
  cv::Size size_;
  int64_t framesWritten_ = 0;
  cv::Mat padded_;
  cv::VideoWriter writer_;
};

#endif  // TARGET_TRACKER_TOOLS_ANNOTATED_VIDEO_H_
