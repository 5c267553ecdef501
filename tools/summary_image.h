// One picture of a whole replay: the target's path over a frame of the scene, and a timeline.
#ifndef TARGET_TRACKER_TOOLS_SUMMARY_IMAGE_H_
#define TARGET_TRACKER_TOOLS_SUMMARY_IMAGE_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "tools/pending_file.h"
#include "tracker/target_tracker.h"

// Colours (blue, green, red) of the path and of the timeline's columns.
const cv::Scalar kSummaryMotionColour(0, 255, 0);     // status STATUS_DETECTED
const cv::Scalar kSummaryMatchColour(255, 0, 255);    // status STATUS_MATCHED
const cv::Scalar kSummaryLostColour(0, 0, 255);       // status 0, in the timeline only
const cv::Scalar kSummaryOtherColour(128, 128, 128);  // any other status
// Height of the timeline strip under the scene, in pixels.
constexpr int kSummaryTimelineHeight = 10;

// The colour of a status, as the path and the timeline show it.
cv::Scalar summaryColour(int32_t status);

// The first frame of the run with the centres of the target's rectangles joined in the order
// of the frames, each line and dot in the colour of the stage that held the target at its
// frame, stretches without a target left out; under it a strip of kSummaryTimelineHeight rows
// with one column per frame in the colour of its status (when there are more frames than
// columns, each column shows the status most of its frames had). PNG, as wide as the frames.
// Each operation returns false and sets *error to one line naming the output when it fails.
class SummaryImage {
 public:
  // Reserves the output, so that an unwritable path shows before any work.
  bool create(const std::string& path, std::string* error);
  // After the cycle of each frame: `frame` is the frame the cycle saw, before any marks.
  void addFrame(const cv::Mat& frame, const TargetTracker& tracker);
  // Draws the timeline and writes the picture.
  bool finish(std::string* error);
  // Gives the written picture its name.
  bool commit(std::string* error);

  // The picture as finish() writes it.
  cv::Mat picture() const;

 private:
  PendingFile file_;
  cv::Mat scene_;
  std::vector<uint8_t> statuses_;
  bool havePrevious_ = false;
  cv::Point previous_;
};

#endif  // TARGET_TRACKER_TOOLS_SUMMARY_IMAGE_H_
