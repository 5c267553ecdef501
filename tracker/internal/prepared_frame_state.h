// Cycle of a prepared frame. What FramePreparer (tracker/frame_preparer.h) makes of a frame and
// runTrackingCycle(TargetTracker&, PreparedFrame&&) adopts.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_PREPARED_FRAME_STATE_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_PREPARED_FRAME_STATE_H_

#include <cstdint>
#include <opencv2/core.hpp>

#include "tracker/internal/outline_tracing.h"
#include "tracker/internal/template_frame.h"

namespace target_tracker {

struct PreparedFrameState {
  cv::Mat frame;       // the frame's pixels, held by nothing else: the record's `frame`
  cv::Mat copy;        // a copy of them, held by nothing else: the record's `prevFrame`
  int32_t stages = 0;  // of the tracker it was prepared for
  cv::Mat gray;        // its gray image, with the motion stage, until the frame is paired
  // Which preparer paired it, as its how-manieth frame; 0 when none did.
  uint64_t preparer = 0, serial = 0;
  // The motion stage's first half against frame `pairedWith` of the same preparer, when
  // `hasMotion`: the record's motionMask and density, and the outlines of the mask.
  uint64_t pairedWith = 0;
  bool hasMotion = false;
  cv::Mat motionMask, density;
  Outlines outlines;
  // The template stage's frame side (its reduction and transforms) of `frame`, for a preparer
  // with STAGE_MATCH; the cycle's template stage takes it in place of making its own.
  TemplateFrame templateFrame;
};

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_PREPARED_FRAME_STATE_H_
