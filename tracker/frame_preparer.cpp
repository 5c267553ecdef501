// Preparing frames ahead of their cycles: the copies, and the first half of the motion stage.
#include "tracker/frame_preparer.h"

#include <atomic>
#include <utility>

#include "tracker/internal/gray_copy.h"
#include "tracker/internal/motion_stage.h"
#include "tracker/internal/motion_workspace.h"
#include "tracker/internal/prepared_frame_state.h"
#include "tracker/internal/recycling_allocator.h"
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

// Waits for the template stage's frame side, made on a thread of its own meanwhile, on every
// way out: it reads the frame and writes the prepared frame.
struct TemplateWaiter {
  TemplateFrameThread* thread = nullptr;
  ~TemplateWaiter() {
    if (thread == nullptr) return;
    try {
      thread->finish();
    } catch (...) {  // the error that is already leaving counts
    }
  }
  void finish() {
    if (thread != nullptr) std::exchange(thread, nullptr)->finish();
  }
};

// An empty image whose buffer will come from frameAllocator().
void fromFrameAllocator(cv::Mat& image) {
  image.release();
  image.allocator = frameBufferAllocator();
}

}  // namespace

cv::MatAllocator* frameAllocator() {
  return frameBufferAllocator();
}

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

PreparedFrame FramePreparer::prepareAlone(cv::Mat image, int32_t stages) {
  CV_Assert(image.dims == 2 && image.type() == CV_8UC3 && image.data != nullptr);
  auto state = std::make_unique<PreparedFrameState>();
  state->stages = stages;
  const bool adopt = canAdopt(image);
  fromFrameAllocator(state->copy);
  if (!adopt) fromFrameAllocator(state->frame);
  if (stages & TargetTracker::STAGE_MOTION) {
    fromFrameAllocator(state->gray);
    if (adopt)
      copyWithGray(image, state->copy, state->gray);
    else
      copyTwiceWithGray(image, state->copy, state->frame, state->gray);
  } else {
    image.copyTo(state->copy);
    if (!adopt) image.copyTo(state->frame);
  }
  // The template stage's frame side: its reduction here, its transforms when the frame is
  // paired, so that neither thread's share reaches a frame's decoding.
  if (stages & TargetTracker::STAGE_MATCH) state->templateFrame.reduce(image);
  if (adopt) state->frame = std::move(image);
  PreparedFrame prepared;
  prepared.state_ = std::move(state);
  return prepared;
}

void FramePreparer::pair(PreparedFrame& prepared) {
  PreparedFrameState* state = prepared.state_.get();
  if (state == nullptr) return;
  state->preparer = id_;
  state->serial = ++serial_;
  const bool pairs = last_.usable && last_.gray.size() == state->gray.size();
  beforeLast_ = std::move(last_);
  last_ = Paired();  // until this frame's gray image is kept
  TemplateWaiter waiter;
  if (stages_ & TargetTracker::STAGE_MATCH) {
    if (state->templateFrame.holdsFrame())
      state->templateFrame.transform(/*onThisThread=*/true);
    else
      waiter.thread = startTemplateFrame(state->frame, state->templateFrame);
  }
  if (!(stages_ & TargetTracker::STAGE_MOTION) || state->gray.empty()) {
    waiter.finish();
    return;
  }
  if (pairs) {
    // The pass reads both gray images as they are, and makes the mask into fresh buffers that
    // the prepared frame takes away; the mask's cleaning and outline buffers stay here.
    MotionWorkspace& ws = scratch_.motionWorkspace.workspace();
    ws.forget();
    ws.gray = state->gray;
    ws.prevGray = beforeLast_.gray;
    scratch_.frame = state->copy;  // for its size; only read
    fromFrameAllocator(scratch_.motionMask);
    fromFrameAllocator(scratch_.density);
    MotionSource source;
    source.outlinesOnly = &state->outlines;
    runScratchPass(source);
    state->motionMask = std::move(scratch_.motionMask);
    state->density = std::move(scratch_.density);
    state->pairedWith = beforeLast_.serial;
    state->hasMotion = true;
    releaseScratch();
  }
  last_ = {std::move(state->gray), state->serial, true};
  waiter.finish();
}

TemplateFrameThread* FramePreparer::startTemplateFrame(const cv::Mat& frame, TemplateFrame& out) {
  if (!templateThread_) templateThread_ = std::make_unique<TemplateFrameThread>();
  templateThread_->start(frame, out);
  return templateThread_.get();
}

void FramePreparer::unpair(const PreparedFrame& prepared) {
  if (prepared.state_ == nullptr || prepared.state_->preparer != id_ ||
      prepared.state_->serial != last_.serial || !last_.usable)
    return;
  last_ = std::move(beforeLast_);
  beforeLast_ = Paired();
}

PreparedFrame FramePreparer::prepare(cv::Mat image) {
  CV_Assert(image.dims == 2 && image.type() == CV_8UC3 && image.data != nullptr);
  const bool motion = (stages_ & TargetTracker::STAGE_MOTION) != 0;
  if (!motion || !last_.usable || last_.gray.size() != image.size()) {
    PreparedFrame prepared = prepareAlone(std::move(image), stages_);
    pair(prepared);
    return prepared;
  }
  // Both steps in one pass over the image: each strip is copied, converted and compared while
  // it is in cache.
  auto state = std::make_unique<PreparedFrameState>();
  state->stages = stages_;
  state->preparer = id_;
  state->serial = ++serial_;
  beforeLast_ = std::move(last_);
  last_ = Paired();
  const bool adopt = canAdopt(image);
  TemplateWaiter waiter;
  if (stages_ & TargetTracker::STAGE_MATCH)
    waiter.thread = startTemplateFrame(image, state->templateFrame);
  MotionWorkspace& ws = scratch_.motionWorkspace.workspace();
  ws.forget();
  fromFrameAllocator(scratch_.frame);
  fromFrameAllocator(scratch_.prevFrame);
  fromFrameAllocator(ws.gray);
  ws.prevGray = beforeLast_.gray;
  fromFrameAllocator(scratch_.motionMask);
  fromFrameAllocator(scratch_.density);
  MotionSource source;
  source.image = &image;
  source.imageIntoPrevFrameToo = !adopt;
  source.outlinesOnly = &state->outlines;
  runScratchPass(source);
  waiter.finish();
  state->copy = std::move(scratch_.frame);
  state->frame = adopt ? std::move(image) : std::move(scratch_.prevFrame);
  state->motionMask = std::move(scratch_.motionMask);
  state->density = std::move(scratch_.density);
  state->pairedWith = beforeLast_.serial;
  state->hasMotion = true;
  last_ = {ws.gray, state->serial, true};
  releaseScratch();
  PreparedFrame prepared;
  prepared.state_ = std::move(state);
  return prepared;
}

void FramePreparer::runScratchPass(const MotionSource& source) {
  try {
    runMotionPass(scratch_, source);
  } catch (...) {
    // The next frame starts a new pair, with none of this one's buffers held.
    releaseScratch();
    throw;
  }
}

void FramePreparer::releaseScratch() {
  MotionWorkspace& ws = scratch_.motionWorkspace.workspace();
  ws.forget();
  ws.gray.release();
  ws.prevGray.release();
  scratch_.frame.release();
  scratch_.prevFrame.release();
  scratch_.motionMask.release();
  scratch_.density.release();
}

}  // namespace target_tracker
