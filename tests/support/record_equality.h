// A tracker's record against another's, field by field: how the fast cycle and its stages are
// held to the plain oracle.
#ifndef TARGET_TRACKER_TESTS_SUPPORT_RECORD_EQUALITY_H_
#define TARGET_TRACKER_TESTS_SUPPORT_RECORD_EQUALITY_H_

#include <gtest/gtest.h>

#include <string>

#include "tests/support/image_equality.h"
#include "tracker/target_tracker.h"

namespace test_support {

// The fields the stages write (status, targetRect, lastRect, templSize, matchLevel, motionMask,
// density, templ) that differ between `a` and `b`, each after a space; empty when none does.
inline std::string decisionsThatDiffer(const TargetTracker& a, const TargetTracker& b) {
  std::string diff;
  if (a.status != b.status) diff += " status";
  if (a.targetRect != b.targetRect) diff += " targetRect";
  if (a.lastRect != b.lastRect) diff += " lastRect";
  if (a.templSize != b.templSize) diff += " templSize";
  if (a.matchLevel != b.matchLevel)
    diff += " matchLevel " + std::to_string(a.matchLevel) + "/" + std::to_string(b.matchLevel);
  if (!sameBytes(a.motionMask, b.motionMask)) diff += " motionMask";
  if (!sameBytes(a.density, b.density)) diff += " density";
  if (!sameBytes(a.templ, b.templ)) diff += " templ";
  return diff;
}

// The stages' fields only: for records whose frames were handed in differently.
inline ::testing::AssertionResult sameDecisions(const TargetTracker& fast,
                                                const TargetTracker& plain) {
  const std::string diff = decisionsThatDiffer(fast, plain);
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "differ:" << diff;
}

// Every field, the two frames included, and that `fast` keeps frame and prevFrame in buffers of
// their own wherever `plain` does: a shared buffer would let a write into one change the other.
inline ::testing::AssertionResult sameRecord(const TargetTracker& fast,
                                             const TargetTracker& plain) {
  std::string diff = decisionsThatDiffer(fast, plain);
  if (!sameBytes(fast.frame, plain.frame)) diff += " frame";
  if (!sameBytes(fast.prevFrame, plain.prevFrame)) diff += " prevFrame";
  if (fast.frame.data != nullptr && fast.frame.data == fast.prevFrame.data &&
      plain.frame.data != plain.prevFrame.data)
    diff += " (frame and prevFrame share a buffer)";
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "differ:" << diff;
}

}  // namespace test_support

#endif  // TARGET_TRACKER_TESTS_SUPPORT_RECORD_EQUALITY_H_
