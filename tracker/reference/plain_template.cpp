/*
 * Searches the current frame for the stored target picture at reduced size. The lowest value of a
 * normalised difference map gives the best position, and that score decides whether the target
 * counts as matched. A match is scaled back up, and a weak one, above 0.18, also renews the
 * picture for later searches.
 */
#include "tracker/reference/plain_template.h"

#include <opencv2/imgproc.hpp>

namespace target_tracker {

void plainTrackByTemplate(TargetTracker& t) {
  if (!(t.stages & TargetTracker::STAGE_MATCH) || t.templ.data == nullptr) return;

  const int w = t.templSize.width / 2;
  const int h = t.templSize.height / 2;
  // matchTemplate needs a template no larger than the 320x240 image, and resize needs a size above
  // zero.
  if (w < 1 || h < 1 || w > 320 || h > 240 || t.frame.data == nullptr ||
      t.frame.type() != t.templ.type()) {
    t.status &= ~TargetTracker::STATUS_MATCHED;
    t.matchLevel = 999;
    return;
  }

  cv::Mat image_little, temPlate_little, reasult;
  cv::resize(t.frame, image_little, cv::Size(320, 240), 0, 0, cv::INTER_LINEAR);
  cv::resize(t.templ, temPlate_little, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  cv::matchTemplate(image_little, temPlate_little, reasult, cv::TM_SQDIFF_NORMED);

  double minValue = 0;
  cv::Point minLocation;
  cv::minMaxLoc(reasult, &minValue, nullptr, &minLocation, nullptr);
  const cv::Point matchLocation = minLocation;

  if (minValue < 0.22) {
    t.matchLevel = static_cast<int32_t>(minValue * 1000);
    t.targetRect = cv::Rect(matchLocation, matchLocation + cv::Point(w, h));
    // A match at (40, 30) with w 50 and h 60 becomes a 100x120 rectangle at (80, 60).
    t.targetRect = cv::Rect(t.targetRect.x * 2, t.targetRect.y * 2, t.targetRect.width * 2,
                            t.targetRect.height * 2);
    t.status |= TargetTracker::STATUS_MATCHED;
    if (minValue > 0.18) {
      const cv::Rect inside = t.targetRect & cv::Rect(0, 0, t.frame.cols, t.frame.rows);
      if (!inside.empty()) t.frame(inside).copyTo(t.templ);
    }
  } else {
    t.status &= ~TargetTracker::STATUS_MATCHED;
    t.matchLevel = 999;
  }
}

}  // namespace target_tracker
