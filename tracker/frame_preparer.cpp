// Preparing frames ahead of their cycles: the copies, and the first half of the motion stage.
#include "tracker/frame_preparer.h"

#include <atomic>
#include <utility>

#include "tracker/internal/gray_copy.h"
#include "tracker/internal/motion_stage.h"
#include "tracker/internal/motion_workspace.h"
#include "tracker/internal/prepared_frame_state.h"
#include "tracker/internal/template_frame_thread.h"

namespace target_tracker {

namespace {

uint64_t newPreparerId() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

// Whether `image`'s buffer may be taken over: no other header can reach it, so nobody else
// can write it. The count is read atomically, as other threads release headers so (CV_XADD).
bool canAdopt(const cv::Mat& image) {
  return image.u != nullptr && image.isContinuous() && image.data == image.datastart &&
         CV_XADD(&image.u->refcount, 0) == 1;
}

}  // namespace

PreparedFrame::PreparedFrame() noexcept = default;
PreparedFrame::PreparedFrame(PreparedFrame&&) noexcept = default;
PreparedFrame& PreparedFrame::operator=(PreparedFrame&&) noexcept = default;
PreparedFrame::~PreparedFrame() = default;

bool PreparedFrame::empty() const noexcept {
  return state_ == nullptr || state_->frame.data == nullptr;
}

const cv::Mat& PreparedFrame::image() const noexcept {
  static const cv::Mat none;
  return state_ ? state_->frame : none;
}

FramePreparer::FramePreparer(int32_t stages)
    : stages_(stages), id_(newPreparerId()), scratch_(TargetTracker::STAGE_MOTION) {}

FramePreparer::~FramePreparer() = default;

PreparedFrame FramePreparer::prepare(cv::Mat image) {
  CV_Assert(image.dims == 2 && image.type() == CV_8UC3 && image.data != nullptr);
  auto state = std::make_unique<PreparedFrameState>();
  state->preparer = id_;
  state->serial = ++serial_;
  const bool adopt = canAdopt(image);
  // The template stage's frame side on a thread of its own meanwhile; waited for on every way
  // out, as it reads `image` and writes `state`.
  struct Waiter {
    TemplateFrameThread* thread = nullptr;
    ~Waiter() {
      if (thread == nullptr) return;
      try {
        thread->finish();
      } catch (...) {  // the error that is already leaving counts
      }
    }
  } waiter;
  if (stages_ & TargetTracker::STAGE_MATCH) {
    if (!templateThread_) templateThread_ = std::make_unique<TemplateFrameThread>();
    templateThread_->start(image, state->templateFrame);
    waiter.thread = templateThread_.get();
  }
  const bool pairs = paired_;
  paired_ = false;  // until this frame's gray image is made
  MotionWorkspace& ws = scratch_.motionWorkspace.workspace();
  if (!(stages_ & TargetTracker::STAGE_MOTION)) {
    image.copyTo(state->copy);
    if (!adopt) image.copyTo(state->frame);
  } else {
    // Fresh buffers for what the prepared frame takes away; the gray images and the buffers of
    // the mask's cleaning and outlines stay here, the previous frame's gray image among them.
    scratch_.frame.release();
    scratch_.prevFrame.release();
    ws.forget();
    if (pairs && ws.prevGray.size() == image.size()) {
      scratch_.motionMask.release();
      scratch_.density.release();
      MotionSource source;
      source.image = &image;
      source.imageIntoPrevFrameToo = !adopt;
      source.outlinesOnly = &state->outlines;
      runMotionPass(scratch_, source);
      state->motionMask = std::move(scratch_.motionMask);
      state->density = std::move(scratch_.density);
      state->hasMotion = true;
    } else if (adopt) {
      copyWithGray(image, scratch_.frame, ws.gray);
    } else {
      copyTwiceWithGray(image, scratch_.frame, scratch_.prevFrame, ws.gray);
    }
    ws.forget();
    state->copy = std::move(scratch_.frame);
    if (!adopt) state->frame = std::move(scratch_.prevFrame);
    std::swap(ws.gray, ws.prevGray);  // this frame's gray image is the next one's previous
    paired_ = true;
  }
  if (waiter.thread != nullptr) std::exchange(waiter.thread, nullptr)->finish();
  if (adopt) state->frame = std::move(image);
  PreparedFrame prepared;
  prepared.state_ = std::move(state);
  return prepared;
}

}  // namespace target_tracker
