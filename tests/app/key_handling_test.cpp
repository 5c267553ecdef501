// What each key code from the per-frame key wait does to the run and to the tracker.
#include "app/key_handling.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// A tracker in the middle of a run, with every field that a key must leave alone filled.
TargetTracker busyTracker(int32_t status) {
  TargetTracker t(TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH);
  t.status = status;
  t.frame = cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3));
  t.prevFrame = cv::Mat(48, 64, CV_8UC3, cv::Scalar(4, 5, 6));
  t.templ = cv::Mat(10, 12, CV_8UC3, cv::Scalar(7, 8, 9));
  t.templSize = cv::Size(12, 10);
  t.targetRect = cv::Rect(5, 6, 12, 10);
  t.lastRect = cv::Rect(4, 6, 12, 10);
  t.matchLevel = 123;
  return t;
}

void expectOnlyStatusMayDiffer(const TargetTracker& before, const TargetTracker& after) {
  EXPECT_EQ(after.stages, before.stages);
  EXPECT_EQ(after.frame.data, before.frame.data);
  EXPECT_EQ(after.prevFrame.data, before.prevFrame.data);
  EXPECT_EQ(after.templ.data, before.templ.data);
  EXPECT_EQ(after.templ.size(), before.templ.size());
  EXPECT_EQ(after.templSize, before.templSize);
  EXPECT_EQ(after.targetRect, before.targetRect);
  EXPECT_EQ(after.lastRect, before.lastRect);
  EXPECT_EQ(after.matchLevel, before.matchLevel);
}

struct KeyCase {
  const char* name;
  int key;
  std::optional<int> exitStatus;
  bool clearsStatus;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

const KeyCase kKeys[] = {
    {"escape", 27, 10, false},
    {"backspace", 8, std::nullopt, true},
    {"no_key", -1, std::nullopt, false},
    {"zero", 0, std::nullopt, false},
    {"enter", 13, std::nullopt, false},
    {"space", 32, std::nullopt, false},
    {"letter_a", 'a', std::nullopt, false},
    {"delete", 255, std::nullopt, false},
    // The whole code is compared: extra high bits make it another key.
    {"escape_with_high_bits", 27 | 0x100000, std::nullopt, false},
    {"escape_plus_256", 27 + 256, std::nullopt, false},
    {"backspace_with_high_bits", 8 | 0x10000, std::nullopt, false},
    {"backspace_plus_256", 8 + 256, std::nullopt, false},
};

class KeyHandling : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyHandling, EndsTheRunOrClearsStatusOrDoesNothing) {
  const KeyCase& k = GetParam();
  for (int32_t status : {0, TargetTracker::STATUS_DETECTED, TargetTracker::STATUS_MATCHED,
                         TargetTracker::STATUS_DETECTED | TargetTracker::STATUS_MATCHED}) {
    SCOPED_TRACE(status);
    TargetTracker tracker = busyTracker(status);
    const TargetTracker before = busyTracker(status);
    tracker.frame = before.frame;  // same storage, so the pointer checks are meaningful
    tracker.prevFrame = before.prevFrame;
    tracker.templ = before.templ;

    EXPECT_EQ(handleKey(k.key, tracker), k.exitStatus);
    EXPECT_EQ(tracker.status, k.clearsStatus ? 0 : status);
    expectOnlyStatusMayDiffer(before, tracker);
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyHandling, ::testing::ValuesIn(kKeys),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyHandlingRepeat, ManyBackspacesThenEscape) {
  TargetTracker tracker = busyTracker(TargetTracker::STATUS_MATCHED);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(handleKey(kKeyBackspace, tracker), std::nullopt);
    EXPECT_EQ(tracker.status, 0);
    tracker.status = (i % 2) ? TargetTracker::STATUS_DETECTED : TargetTracker::STATUS_MATCHED;
  }
  EXPECT_EQ(tracker.templSize, cv::Size(12, 10));
  EXPECT_EQ(handleKey(kKeyEscape, tracker), 10);
}

}  // namespace
