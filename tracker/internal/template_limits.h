// Template stage. Its size and its limits, shared by the stage (tracker/template_matching.cpp)
// and its search (tracker/internal/template_search.h).
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_LIMITS_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_LIMITS_H_

namespace target_tracker {

// The search runs on a reduction of the frame to this size, whatever the frame's.
constexpr int kLittleCols = 320;
constexpr int kLittleRows = 240;
// A search accepts its least score below kAcceptBelow; an accepted score above kRefreshAbove is
// a loose match, which takes a fresh template.
constexpr double kAcceptBelow = 0.22;
constexpr double kRefreshAbove = 0.18;

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_LIMITS_H_
