// FramePreparer: the part of a tracking cycle that depends on the frames alone, done ahead of
// the cycle, perhaps on another thread; and PreparedFrame, what it hands the cycle.
//
// For each frame it makes the copy that becomes the record's `prevFrame`, with the motion
// stage the frame's gray image and, against the gray image of the frame prepared before it,
// the motion stage's cleaned mask, its 5x5 count and the mask's outlines, and with the template
// stage the frame's side of its search (whether or not the motion stage then finds the target,
// as the preparer cannot know). The cycle
// (runTrackingCycle(TargetTracker&, PreparedFrame&&) in tracker/tracking_cycle.h) adopts the
// buffers instead of copying, and judges the candidate and runs the template stage, which
// depend on what the tracker holds. The record ends exactly as the plain cycle with the same
// image leaves it; where the mask does not fit the tracker (its first frame, another
// preparer's frames, a frame left out, a size change, prevFrame written since), the cycle
// computes the motion stage itself.
//
// Memory: a prepared frame holds two frames' pixels and, with the motion stage, two images of
// a byte a pixel (the gray image until it is paired; then the mask and the count) and the
// outlines, and with the template stage about 2 MB whatever the frame's size. A preparer keeps the
// gray image of the frame it paired last and the motion stage's working buffers (a few bits a
// pixel); frameAllocator() below keeps up to 16 released buffers.
//
// Thread safety: a FramePreparer is used by one thread at a time, which need not be the
// thread of the cycles; it shares nothing with any tracker. prepareAlone may run on any
// threads at once. A PreparedFrame may be moved to and used on another thread; the preparer's
// passes run on OpenCV's thread pool, as the cycle's do. With the template stage, its frame side
// (the frame reduced and transformed) is made half by prepareAlone and half by pair, each on
// its caller's thread, or, in prepare(), on a thread of the preparer's own while the motion
// stage's part runs.
#ifndef TARGET_TRACKER_TRACKER_FRAME_PREPARER_H_
#define TARGET_TRACKER_TRACKER_FRAME_PREPARER_H_

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>

#include "tracker/target_tracker.h"

namespace target_tracker {

struct PreparedFrameState;  // tracker/internal/prepared_frame_state.h; not installed
class TemplateFrame;        // tracker/internal/template_frame.h; not installed
class TemplateFrameThread;  // tracker/internal/template_frame_thread.h; not installed
struct MotionSource;        // tracker/internal/motion_stage.h; not installed

class PreparedFrame {
 public:
  PreparedFrame() noexcept;  // empty: no cycle takes it
  PreparedFrame(PreparedFrame&&) noexcept;
  PreparedFrame& operator=(PreparedFrame&&) noexcept;
  ~PreparedFrame();

  bool empty() const noexcept;
  // The frame's pixels, which the cycle's `frame` adopts: read them, never write them, and
  // release any header made from this one before the cycle, or the record's copy would not
  // be its own. Empty when empty().
  const cv::Mat& image() const noexcept;

 private:
  friend class FramePreparer;
  friend void runTrackingCycle(TargetTracker& tracker, PreparedFrame&& prepared);
  friend bool TEST_usesPreparedMask(TargetTracker& tracker, const PreparedFrame& prepared);
  std::unique_ptr<PreparedFrameState> state_;
};

class FramePreparer {
 public:
  // `stages`: those of the tracker the frames are for (TargetTracker::STAGE_*); without the
  // motion stage only the copy is made.
  explicit FramePreparer(int32_t stages = TargetTracker::STAGE_MOTION);
  ~FramePreparer();
  FramePreparer(const FramePreparer&) = delete;
  FramePreparer& operator=(const FramePreparer&) = delete;

  // The next frame of the sequence, 2-D 8UC3 with pixels: prepareAlone and pair in one pass
  // over the image. Its buffer is taken over when `image` is its only holder and continuous
  // (move the image in: std::move(frame)), and copied otherwise, so that the record's frame is
  // always its own. Each frame's mask is made against the frame prepared before it; prepare
  // the frames in the order the cycles take them. Errors of OpenCV's (out of memory) come out
  // here; the next frame then starts a new pair.
  PreparedFrame prepare(cv::Mat image);

  // The same in two steps, for a pipeline: prepareAlone does what needs no other frame (the
  // buffers as above, the gray image for the motion stage and the template stage's reduction
  // of the frame), on any thread, for several frames at once; pair then makes the mask against
  // the frame paired before it, frame after frame in the cycles' order, and the template
  // stage's transforms of the reduction (or its whole frame side, on a thread of the preparer's
  // own meanwhile, if prepareAlone was given no STAGE_MATCH but this preparer was). A frame
  // never paired still runs its cycle, with the stages doing that work there. `stages` as for
  // the constructor.
  static PreparedFrame prepareAlone(cv::Mat image, int32_t stages);
  void pair(PreparedFrame& prepared);
  // `prepared`, the frame paired last, will reach no cycle (a camera's frame dropped for a
  // newer one): the next frame pairs with the one paired before it. Does nothing for any
  // other frame.
  void unpair(const PreparedFrame& prepared);

 private:
  // runMotionPass on scratch_ with `source`; on an error, releases the scratch buffers and
  // rethrows.
  void runScratchPass(const MotionSource& source);
  void releaseScratch();
  // Starts the template stage's frame side of `frame` into `out` on templateThread_.
  TemplateFrameThread* startTemplateFrame(const cv::Mat& frame, TemplateFrame& out);

  const int32_t stages_;
  const uint64_t id_;  // this preparer among all of the process
  struct Paired {
    cv::Mat gray;  // its gray image
    uint64_t serial = 0;
    bool usable = false;
  };
  uint64_t serial_ = 0;       // frames paired, the last one's number
  Paired last_, beforeLast_;  // the frames paired last and before it
  TargetTracker scratch_;     // its workspace and mask buffers; its state is never judged
  // With STAGE_MATCH, made at the first frame: the template stage's frame-only work runs on it
  // while the motion stage's runs on the caller's thread.
  std::unique_ptr<TemplateFrameThread> templateThread_;
};

// Where the prepared frames' buffers come from: a process-wide allocator, never destroyed, that
// keeps up to 16 released buffers of 256 KiB or more for the next ones of the same size (the
// record drops a frame's worth every cycle, on another thread than the one preparing). A caller
// that reads its frames into images whose `allocator` is this one (set before the read) has
// their buffers reused the same way. Safe to use from any thread.
cv::MatAllocator* frameAllocator();

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_FRAME_PREPARER_H_
