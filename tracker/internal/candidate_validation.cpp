// Candidate validation and template capture, the second half of the motion stage.
#include "tracker/internal/candidate_validation.h"

#include <algorithm>
#include <cstdlib>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#include "tracker/internal/motion_workspace.h"
#include "tracker/internal/outline_tracing.h"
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

// The outlines of parts traced apart, as tracing the whole mask gives them. Each part's come in
// the reverse of the order in which the row-by-row scan meets them, each starting at the pixel
// where it was met; merging the parts' lists by that first point, last met first, gives the
// whole list, whatever the order of the parts (they share no pixel).
Outlines mergedInScanOrder(std::vector<Outlines>& found) {
  if (found.size() == 1) return std::move(found.front());
  Outlines outlines;
  std::vector<size_t> next(found.size(), 0);
  auto metLater = [](const cv::Point& a, const cv::Point& b) {
    return a.y != b.y ? a.y > b.y : a.x > b.x;
  };
  for (;;) {
    int pick = -1;
    for (size_t i = 0; i < found.size(); ++i)
      if (next[i] < found[i].size() &&
          (pick < 0 || metLater(found[i][next[i]].front(), found[pick][next[pick]].front())))
        pick = static_cast<int>(i);
    if (pick < 0) break;
    outlines.push_back(std::move(found[pick][next[pick]++]));
  }
  return outlines;
}

bool hasPlausibleShape(const cv::Rect& candidate) {
  double ratio = static_cast<double>(candidate.height) / candidate.width;
  return ratio >= kLowestAspect && ratio <= kHighestAspect;
}

}  // namespace

Outlines outlinesOfParts(const BitPlane& mask, const std::vector<cv::Rect>& parts) {
  std::vector<Outlines> found;
  for (const cv::Rect& part : parts) found.push_back(traceOuterOutlines(mask, part));
  return mergedInScanOrder(found);
}

OutlineSearch::OutlineSearch(const BitPlane& mask, const BitPlane::RowSummary& summary,
                             int maxParts)
    : mask_(mask), summary_(summary), maxParts_(maxParts) {}

int OutlineSearch::plan() {
  // Cutting the parts is quick, tracing them is not: they are handed out largest first, so that
  // none starts last.
  parts_ = mask_.separateParts(maxParts_, summary_);
  std::stable_sort(parts_.begin(), parts_.end(),
                   [](const cv::Rect& a, const cv::Rect& b) { return a.area() > b.area(); });
  found_.assign(parts_.size(), Outlines());
  return static_cast<int>(parts_.size());
}

void OutlineSearch::tracePart(int k) {
  found_[k] = traceOuterOutlines(mask_, parts_[k]);
}

Outlines OutlineSearch::outlines() {
  return mergedInScanOrder(found_);
}

Outlines outlinesOfMask(const BitPlane& mask, const BitPlane::RowSummary& summary, int maxParts) {
  OutlineSearch search(mask, summary, maxParts);
  cv::parallel_for_(cv::Range(0, search.plan()), [&](const cv::Range& range) {
    for (int k = range.start; k < range.end; ++k) search.tracePart(k);
  });
  return search.outlines();
}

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
