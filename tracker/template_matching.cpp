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
#include "tracker/internal/template_stage.h"
#include "tracker/target_tracker.h"

namespace {

using target_tracker::kAcceptBelow;
using target_tracker::kRefreshAbove;

const cv::Size kLittleSize(target_tracker::kLittleCols, target_tracker::kLittleRows);
constexpr int kScale = 2;  // from little-image pixels back to frame pixels
constexpr int kRejectedLevel = 999;

}  // namespace

void TargetTracker::trackByTemplate() {
  target_tracker::runTemplateStage(*this, nullptr);
}

namespace target_tracker {

void runTemplateStage(TargetTracker& t, const TemplateFrame* prepared) {
  if (!(t.stages & TargetTracker::STAGE_MATCH) || t.templ.data == nullptr) return;

  const int w = t.templSize.width / kScale;
  const int h = t.templSize.height / kScale;
  // Outside these limits the library calls below would fail: count it as a search that missed.
  if (w < 1 || h < 1 || w > kLittleSize.width || h > kLittleSize.height ||
      t.frame.data == nullptr || t.frame.type() != t.templ.type()) {
    t.status &= ~TargetTracker::STATUS_MATCHED;
    t.matchLevel = kRejectedLevel;
    return;
  }

  MotionWorkspace& ws = t.motionWorkspace.workspace();
  if (prepared == nullptr || !prepared->complete() ||
      !prepared->preparedFrom(t.frame.size(), t.frame.type())) {
    ws.templateFrame.prepare(t.frame);
    prepared = &ws.templateFrame;
    ++templateSearchStats().frameSidesMade;
  }
  TemplateSearch& search = ws.templateSearch;
  const cv::Mat& image_little = prepared->littleImage();
  cv::Mat& temPlate_little = search.littleTempl;
  cv::resize(t.templ, temPlate_little, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);

  SearchDecision decision;
  if (!prepared->transformed() || (!search.search(*prepared, temPlate_little, decision) &&
                                   !search.settleOnOneBlock(temPlate_little, decision))) {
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
    t.matchLevel = decision.matchLevel;
    t.targetRect = cv::Rect(matchLocation, matchLocation + cv::Point(w, h));
    t.targetRect = cv::Rect(t.targetRect.x * kScale, t.targetRect.y * kScale,
                            t.targetRect.width * kScale, t.targetRect.height * kScale);
    t.status |= TargetTracker::STATUS_MATCHED;
    if (decision.refresh) {
      // Frames smaller than 640x480 can put the doubled rectangle past the frame's edge.
      const cv::Rect inside = t.targetRect & cv::Rect(0, 0, t.frame.cols, t.frame.rows);
      if (!inside.empty()) t.frame(inside).copyTo(t.templ);
    }
  } else {
    t.status &= ~TargetTracker::STATUS_MATCHED;
    t.matchLevel = kRejectedLevel;
  }
}

}  // namespace target_tracker
