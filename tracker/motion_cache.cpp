// MotionCache: the tracker's owning handle on the motion stage's workspace.
#include "tracker/motion_cache.h"

#include "tracker/internal/motion_workspace.h"

namespace target_tracker {

MotionCache::MotionCache() noexcept = default;

// Sharing buffers or trusting another tracker's frames would be unsafe: a copy starts empty.
MotionCache::MotionCache(const MotionCache&) noexcept {}

MotionCache& MotionCache::operator=(const MotionCache&) noexcept {
  forget();
  return *this;
}

MotionCache::~MotionCache() = default;

void MotionCache::forget() noexcept {
  if (workspace_) workspace_->forget();
}

MotionWorkspace& MotionCache::workspace() {
  if (!workspace_) workspace_ = std::make_unique<MotionWorkspace>();
  return *workspace_;
}

}  // namespace target_tracker
