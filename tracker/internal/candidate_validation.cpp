// Candidate validation and template capture, the second half of the motion stage.
#include "tracker/internal/candidate_validation.h"

#include <algorithm>
#include <cstdlib>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#include "tracker/internal/motion_workspace.h"
#include "tracker/internal/thread_bands.h"

namespace target_tracker {

namespace {

constexpr size_t kShortestContour = 300;  // points, inclusive
constexpr size_t kLongestContour = 2000;  // points, inclusive
constexpr int kSizeTolerance = 30;        // pixels of width and of height against lastRect
constexpr int kPositionTolerance = 50;    // pixels of x and of y against lastRect
constexpr double kLowestAspect = 0.67;    // height / width
constexpr double kHighestAspect = 1.5;
constexpr int kMostDiscarded = 2;  // more discarded contours than this mean a cluttered scene

// While a target is held, a new candidate must stay close to the last motion acceptance.
bool isSteady(const cv::Rect& last, const cv::Rect& candidate) {
  return std::abs(last.height - candidate.height) <= kSizeTolerance &&
         std::abs(last.width - candidate.width) <= kSizeTolerance &&
         std::abs(last.x - candidate.x) <= kPositionTolerance &&
         std::abs(last.y - candidate.y) <= kPositionTolerance;
}

// src.copyTo(dst), large templates in bands of rows on OpenCV's threads: the frame was written
// past the caches, and one thread alone waits on memory for most of the copy.
void copyTemplate(const cv::Mat& src, cv::Mat& dst) {
  constexpr int64_t kMinBandBytes = 1 << 15;
  const int64_t bytes = int64_t{src.rows} * src.cols * static_cast<int64_t>(src.elemSize());
  const int bands = bandCount(src.rows, bytes, kMinBandBytes);
  dst.create(src.size(), src.type());
  if (bands <= 1 || MotionWorkspace::sharesStorage(src, dst)) {
    src.copyTo(dst);
    return;
  }
  inBands(src.rows, bands, [&](const cv::Range& rows) {
    cv::Mat band = dst.rowRange(rows);
    src.rowRange(rows).copyTo(band);
  });
}

bool hasPlausibleShape(const cv::Rect& candidate) {
  double ratio = static_cast<double>(candidate.height) / candidate.width;
  return ratio >= kLowestAspect && ratio <= kHighestAspect;
}

}  // namespace

void validateCandidate(TargetTracker& t, Outlines contours) {
  int discarded = 0;
  for (auto itc = contours.begin(); itc != contours.end();) {
    if (itc->size() < kShortestContour || itc->size() > kLongestContour) {
      itc = contours.erase(itc);
      ++discarded;
    } else {
      ++itc;
    }
  }

  bool accepted = false;
  if (!contours.empty()) {
    t.targetRect = cv::boundingRect(contours.front());
    const bool held = (t.status & (TargetTracker::STATUS_DETECTED | TargetTracker::STATUS_MATCHED));
    accepted = (!held || isSteady(t.lastRect, t.targetRect)) && hasPlausibleShape(t.targetRect) &&
               discarded <= kMostDiscarded;
  }

  if (accepted) {
    copyTemplate(t.frame(t.targetRect), t.templ);
    t.templSize = t.targetRect.size();
    t.lastRect = t.targetRect;
    t.status |= TargetTracker::STATUS_DETECTED;
    t.status &= ~TargetTracker::STATUS_MATCHED;
  } else {
    t.targetRect = cv::Rect(t.lastRect.x, t.lastRect.y, 0, 0);
    t.status &= ~TargetTracker::STATUS_DETECTED;
  }
}

}  // namespace target_tracker
