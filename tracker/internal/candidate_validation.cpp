// Candidate validation and template capture, the second half of the motion stage.
#include "tracker/internal/candidate_validation.h"

#include <cstdlib>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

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

bool hasPlausibleShape(const cv::Rect& candidate) {
  double ratio = static_cast<double>(candidate.height) / candidate.width;
  return ratio >= kLowestAspect && ratio <= kHighestAspect;
}

}  // namespace

void validateCandidate(TargetTracker& t, const std::vector<cv::Rect>& moving) {
  // The mask is 0 around the parts, so scanning them alone, offset back to full-frame pixels,
  // finds the same outlines with the same points. No outline spans two parts, and the library
  // lists the outlines in the reverse of the order in which its row-by-row scan meets them, so
  // the parts' lists joined bottom part first are the whole mask's list. OpenCV 4 traces a
  // bordered copy of what it is given, so motionMask leaves the call intact without a copy of
  // our own (the equality tests against the plain version check all of this).
  std::vector<std::vector<std::vector<cv::Point>>> found(moving.size());
  cv::parallel_for_(cv::Range(0, static_cast<int>(moving.size())), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      const cv::Mat imageTem_diff = t.motionMask(moving[i]);
      cv::findContours(imageTem_diff, found[i], cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE,
                       moving[i].tl());
    }
  });
  std::vector<std::vector<cv::Point>> contours;
  for (auto part = found.rbegin(); part != found.rend(); ++part)
    for (auto& contour : *part) contours.push_back(std::move(contour));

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
    t.frame(t.targetRect).copyTo(t.templ);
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
