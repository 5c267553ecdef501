// One tracking cycle: the template stage only backs up a motion stage that found nothing.
#include "tracker/tracking_cycle.h"

#include <memory>
#include <opencv2/core/utility.hpp>
#include <utility>

#include "tracker/internal/candidate_validation.h"
#include "tracker/internal/gray_copy.h"
#include "tracker/internal/motion_stage.h"
#include "tracker/internal/motion_workspace.h"
#include "tracker/internal/prepared_frame_state.h"
#include "tracker/internal/template_stage.h"

namespace target_tracker {

namespace {

// Both stages, as every cycle runs them; the motion stage from `source`.
void runStages(TargetTracker& tracker, const MotionSource* source = nullptr) {
  if (source)
    runMotionPass(tracker, *source);
  else
    tracker.detectMotion();
  if (!(tracker.status & TargetTracker::STATUS_DETECTED)) tracker.trackByTemplate();
}

}  // namespace

void runTrackingCycle(TargetTracker& tracker, const cv::Mat& image) {
  MotionWorkspace& ws = tracker.motionWorkspace.workspace();
  if (!(tracker.stages & TargetTracker::STAGE_MOTION) ||
      !ws.canFillHistoryFirst(image, tracker.frame, tracker.prevFrame)) {
    tracker.setFrame(image);
    runStages(tracker);
    tracker.advanceHistory();
    return;
  }
  // What setFrame and advanceHistory copy, and the motion stage, from one read of the image:
  // prevFrame already holds this frame while the stages run, and the motion stage compares with
  // the previous frame's kept gray image, which the workspace still trusts for prevFrame's
  // buffer. On one thread there is no wake-up of other threads to save, and the one pass would
  // convert the rows below each strip twice: the copy comes first, on its own.
  const bool onePass = cv::getNumThreads() > 1;
  if (!onePass) {
    ws.graySource.release();
    copyTwiceWithGray(image, tracker.frame, tracker.prevFrame, ws.gray);
    ws.graySource = tracker.frame;
  }
  MotionSource fillBothFrames;
  fillBothFrames.image = &image;
  try {
    runStages(tracker, onePass ? &fillBothFrames : nullptr);
  } catch (...) {
    // prevFrame no longer matches the kept gray image: trust neither.
    ws.forget();
    throw;
  }
  ws.frameBecamePrevious(tracker.frame, tracker.prevFrame);
}

namespace {

// Whether the prepared mask was made against the pixels tracker.prevFrame holds.
bool maskFits(TargetTracker& tracker, const PreparedFrameState& state) {
  return (tracker.stages & TargetTracker::STAGE_MOTION) && state.hasMotion &&
         tracker.motionWorkspace.workspace().holdsPreparedFrame(tracker.prevFrame, state.preparer,
                                                                state.pairedWith);
}

}  // namespace

bool TEST_usesPreparedMask(TargetTracker& tracker, const PreparedFrame& prepared) {
  return prepared.state_ != nullptr && maskFits(tracker, *prepared.state_);
}

void runTrackingCycle(TargetTracker& tracker, PreparedFrame&& prepared) {
  CV_Assert(!prepared.empty());
  const std::unique_ptr<PreparedFrameState> state = std::move(prepared.state_);
  MotionWorkspace& ws = tracker.motionWorkspace.workspace();
  const bool motion = (tracker.stages & TargetTracker::STAGE_MOTION) != 0;
  const bool usesMask = maskFits(tracker, *state);
  try {
    // setFrame's copy, adopted: the buffer frame held may be another's gray image's source.
    ws.pixelsWillChange(tracker.frame);
    tracker.frame = std::move(state->frame);
    if (usesMask) {
      // The motion stage's run condition holds: prevFrame is the previous prepared frame, of
      // this one's size and type.
      tracker.motionMask = std::move(state->motionMask);
      tracker.density = std::move(state->density);
      validateCandidate(tracker, std::move(state->outlines));
    } else {
      tracker.detectMotion();
    }
    // frame holds the pixels the template stage's frame side was prepared from.
    if (!(tracker.status & TargetTracker::STATUS_DETECTED)) {
      state->templateFrame.transform();  // a frame never paired has its transforms to make
      runTemplateStage(tracker, &state->templateFrame);
    }
    // advanceHistory's copy, made ahead.
    tracker.prevFrame = std::move(state->copy);
  } catch (...) {
    ws.forget();
    throw;
  }
  ws.frameBecamePrevious(tracker.frame, tracker.prevFrame);
  if (motion) {
    ws.preparedPrevSource = tracker.prevFrame;
    ws.preparedBy = state->preparer;
    ws.preparedSerial = state->serial;
  }
}

}  // namespace target_tracker
