// MotionCache: what the motion stage keeps between cycles for speed, held by TargetTracker.
//
// It holds reused buffers and the gray images of `frame` and `prevFrame`, and never changes what
// a stage computes: a gray image is used only for the very buffer it was made from, while
// nothing but the tracker's field and the cache holds that buffer. Assigning `frame` or
// `prevFrame`, or going through setFrame and advanceHistory, is always safe. A caller that
// writes new pixels into either field in place by other means (a copyTo of the same size, say)
// calls forget() afterwards. A copied tracker starts with an empty cache. Like the tracker that
// holds it, a cache is used by one thread at a time.
#ifndef TARGET_TRACKER_TRACKER_MOTION_CACHE_H_
#define TARGET_TRACKER_TRACKER_MOTION_CACHE_H_

#include <memory>

namespace target_tracker {

struct MotionWorkspace;  // tracker/internal/motion_workspace.h; not installed

class MotionCache {
 public:
  MotionCache() noexcept;
  MotionCache(const MotionCache&) noexcept;
  MotionCache& operator=(const MotionCache&) noexcept;
  ~MotionCache();

  // Trusts no gray image any more; the buffers are kept.
  void forget() noexcept;

  // The stages' own access; created on first use.
  MotionWorkspace& workspace();

 private:
  std::unique_ptr<MotionWorkspace> workspace_;
};

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_MOTION_CACHE_H_
