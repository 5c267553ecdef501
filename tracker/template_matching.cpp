// The template stage: find the target's picture in a reduced frame when motion did not find it.
//
// The decisions are those of cv::matchTemplate (TM_SQDIFF_NORMED) and cv::minMaxLoc on the
// reduced images; the search computes them exactly and much faster, and asks those calls
// themselves whenever their float result could decide otherwise (tracker/internal/
// template_search.h).
#include <opencv2/imgproc.hpp>

#include "tracker/internal/motion_workspace.h"
#include "tracker/internal/template_limits.h"
#include "tracker/internal/template_search.h"
#include "tracker/target_tracker.h"

namespace {

using target_tracker::kAcceptBelow;
using target_tracker::kRefreshAbove;

const cv::Size kLittleSize(target_tracker::kLittleCols, target_tracker::kLittleRows);
constexpr int kScale = 2;  // from little-image pixels back to frame pixels
constexpr int kRejectedLevel = 999;

}  // namespace

void TargetTracker::trackByTemplate() {
  if (!(stages & STAGE_MATCH) || templ.data == nullptr) return;

  const int w = templSize.width / kScale;
  const int h = templSize.height / kScale;
  // Outside these limits the library calls below would fail: count it as a search that missed.
  if (w < 1 || h < 1 || w > kLittleSize.width || h > kLittleSize.height || frame.data == nullptr ||
      frame.type() != templ.type()) {
    status &= ~STATUS_MATCHED;
    matchLevel = kRejectedLevel;
    return;
  }

  target_tracker::TemplateSearch& search = motionWorkspace.workspace().templateSearch;
  cv::Mat& image_little = search.littleImage;
  cv::Mat& temPlate_little = search.littleTempl;
  motionWorkspace.workspace().frameReduction.reduce(frame, image_little, kLittleSize);
  cv::resize(templ, temPlate_little, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);

  target_tracker::SearchDecision decision;
  if (image_little.type() != CV_8UC3 || !search.search(image_little, temPlate_little, decision)) {
    cv::Mat reasult;
    cv::matchTemplate(image_little, temPlate_little, reasult, cv::TM_SQDIFF_NORMED);
    double minValue = 0;
    cv::Point minLocation;
    cv::minMaxLoc(reasult, &minValue, nullptr, &minLocation, nullptr);
    decision.accepted = minValue < kAcceptBelow;
    decision.refresh = minValue > kRefreshAbove;
    decision.matchLevel = static_cast<int32_t>(minValue * 1000);
    decision.location = minLocation;
  }
  const cv::Point matchLocation = decision.location;

  if (decision.accepted) {
    matchLevel = decision.matchLevel;
    targetRect = cv::Rect(matchLocation, matchLocation + cv::Point(w, h));
    targetRect = cv::Rect(targetRect.x * kScale, targetRect.y * kScale, targetRect.width * kScale,
                          targetRect.height * kScale);
    status |= STATUS_MATCHED;
    if (decision.refresh) {
      // Frames smaller than 640x480 can put the doubled rectangle past the frame's edge.
      const cv::Rect inside = targetRect & cv::Rect(0, 0, frame.cols, frame.rows);
      if (!inside.empty()) frame(inside).copyTo(templ);
    }
  } else {
    status &= ~STATUS_MATCHED;
    matchLevel = kRejectedLevel;
  }
}
