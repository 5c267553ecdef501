// The motion stage: frame differencing into a cleaned mask of moving regions.
#include <opencv2/imgproc.hpp>

#include "tracker/candidate_validation.h"
#include "tracker/target_tracker.h"

namespace {

constexpr double kDifferenceThreshold = 30;  // gray-level change that still counts as still
constexpr double kDensityThreshold = 10;     // at least 11 of 25 neighbours must have moved
constexpr int kDilations = 20;               // bridges gaps of up to 40 pixels
constexpr int kErosions = 10;                // shrinks back, leaving blobs 10 pixels larger

}  // namespace

void TargetTracker::detectMotion() {
  if (!(stages & STAGE_MOTION) || prevFrame.data == nullptr) return;
  // A source that changes its frame size or format mid-run: no previous frame to compare with.
  if (frame.size() != prevFrame.size() || frame.type() != prevFrame.type() ||
      frame.type() != CV_8UC3)
    return;

  cv::Mat imageTem_gray1, imageTem_gray2;
  cv::cvtColor(frame, imageTem_gray1, cv::COLOR_BGR2GRAY, 0);
  cv::cvtColor(prevFrame, imageTem_gray2, cv::COLOR_BGR2GRAY, 0);
  cv::absdiff(imageTem_gray1, imageTem_gray2, motionMask);
  cv::threshold(motionMask, motionMask, kDifferenceThreshold, 255, cv::THRESH_BINARY);

  computeDensity(motionMask);
  cv::threshold(density, motionMask, kDensityThreshold, 255, cv::THRESH_BINARY);

  // An empty element is the 3x3 rectangle; the default border value never sets or clears
  // pixels from outside the image.
  cv::dilate(motionMask, motionMask, cv::Mat(), cv::Point(-1, -1), kDilations,
             cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
  cv::erode(motionMask, motionMask, cv::Mat(), cv::Point(-1, -1), kErosions, cv::BORDER_CONSTANT,
            cv::morphologyDefaultBorderValue());

  validateCandidate(*this);
}
