// setFrame and advanceHistory copy frames faster than copyTo (a gray image made on the way, stores
// past the caches: tests/fast_motion/gray_copy_test.cpp and stream_copy_test.cpp test those on
// their own), and the library's cycle writes both from one read; they must still leave what
// copyTo would: the same pixels, storage reused or replaced alike, and the stages' results those
// of the plain calls, whatever headers the caller passes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/image_equality.h"
#include "tests/support/record_equality.h"
#include "tracker/reference/plain_motion.h"
#include "tracker/reference/plain_template.h"
#include "tracker/target_tracker.h"
#include "tracker/tracking_cycle.h"

namespace {

// The reference: the frame history kept with copyTo, and the plain motion stage.
void referenceSetFrame(TargetTracker& t, const cv::Mat& image) {
  image.copyTo(t.frame);
}
void referenceAdvance(TargetTracker& t) {
  if (t.frame.data != nullptr) t.frame.copyTo(t.prevFrame);
}

using test_support::sameRecord;

// What a caller hands to setFrame on one cycle, built from the tracker's record (for headers on
// its own fields) and a fresh scene.
struct Source {
  std::string name;
  std::function<cv::Mat(TargetTracker&, const cv::Mat& scene)> make;
};

const Source kSources[] = {
    {"FreshImage", [](TargetTracker&, const cv::Mat& s) { return s.clone(); }},
    {"RegionOfALargerImage",
     [](TargetTracker&, const cv::Mat& s) {
       cv::Mat larger;
       cv::copyMakeBorder(s, larger, 3, 4, 5, 6, cv::BORDER_REFLECT);
       return larger(cv::Rect(5, 3, s.cols, s.rows));
     }},
    {"TheFrameItself", [](TargetTracker& t, const cv::Mat&) { return t.frame; }},
    {"ARegionOfTheFrame",
     [](TargetTracker& t, const cv::Mat& s) {
       return t.frame.empty() ? s : t.frame(cv::Rect(1, 1, t.frame.cols - 2, t.frame.rows - 2));
     }},
    {"ThePreviousFrame",
     [](TargetTracker& t, const cv::Mat& s) { return t.prevFrame.empty() ? s : t.prevFrame; }},
    {"ALargerImage",
     [](TargetTracker&, const cv::Mat& s) {
       cv::Mat larger;
       cv::resize(s, larger, s.size() + cv::Size(9, 4));
       return larger;
     }},
    {"GrayImage",
     [](TargetTracker&, const cv::Mat& s) {
       cv::Mat gray;
       cv::cvtColor(s, gray, cv::COLOR_BGR2GRAY);
       return gray;
     }},
    {"FourChannels",
     [](TargetTracker&, const cv::Mat& s) {
       cv::Mat bgra;
       cv::cvtColor(s, bgra, cv::COLOR_BGR2BGRA);
       return bgra;
     }},
    {"EmptyImage", [](TargetTracker&, const cv::Mat&) { return cv::Mat(); }},
};

// A 120x90 scene with one box of random place, size and colour.
cv::Mat sceneWithABox(std::mt19937& rng) {
  cv::Mat scene(90, 120, CV_8UC3, cv::Scalar(50, 60, 70));
  cv::rectangle(scene, cv::Rect(rng() % 100, rng() % 70, 20 + rng() % 40, 20 + rng() % 30),
                cv::Scalar(rng() % 256, rng() % 256, rng() % 256), cv::FILLED);
  return scene;
}

void PrintTo(const Source& source, std::ostream* out) {
  *out << source.name;
}

class SetFrameSource : public ::testing::TestWithParam<Source> {};

TEST_P(SetFrameSource, RecordAndResultsAreThoseOfCopyToAndThePlainStage) {
  const Source& source = GetParam();
  std::mt19937 rng(3);
  TargetTracker fast, ref;
  for (int i = 0; i < 24; ++i) {
    const cv::Mat scene = sceneWithABox(rng);
    // Every third cycle the unusual source, and every seventh the motion stage switched off.
    const bool unusual = i % 3 == 2;
    const int32_t stages = i % 7 == 6 ? 0 : TargetTracker::STAGE_MOTION;
    fast.stages = ref.stages = stages;
    const uint8_t* frameData = fast.frame.data;
    const cv::Size frameSize = fast.frame.size();
    const int frameType = fast.frame.type();
    const cv::Mat fastImage = unusual ? source.make(fast, scene) : scene;
    const cv::Mat refImage = unusual ? source.make(ref, scene) : scene;
    fast.setFrame(fastImage);
    referenceSetFrame(ref, refImage);
    if (frameData != nullptr && fast.frame.size() == frameSize && fast.frame.type() == frameType) {
      ASSERT_EQ(fast.frame.data, frameData) << "storage not reused, cycle " << i;
    }
    fast.detectMotion();
    target_tracker::plainDetectMotion(ref);
    ASSERT_TRUE(sameRecord(fast, ref)) << source.name << ", after detecting, cycle " << i;
    fast.advanceHistory();
    referenceAdvance(ref);
    ASSERT_TRUE(sameRecord(fast, ref)) << source.name << ", after advancing, cycle " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, SetFrameSource, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return info.param.name; });

// The library's cycle writes the frame into both fields from one read when it safely can; with
// every kind of source, the stages switched on and off, and headers the caller keeps on the
// history, it must leave what the plain cycle made of copyTo and the plain stages leaves.
class CycleSource : public ::testing::TestWithParam<Source> {};

TEST_P(CycleSource, RecordAndStorageAreThoseOfThePlainCycle) {
  const Source& source = GetParam();
  std::mt19937 rng(5);
  TargetTracker fast, ref;
  for (int i = 0; i < 30; ++i) {
    const cv::Mat scene = sceneWithABox(rng);
    const bool unusual = i % 3 == 2;
    const int32_t stages = i % 7 == 6   ? TargetTracker::STAGE_MATCH
                           : i % 5 == 4 ? 0
                                        : TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH;
    fast.stages = ref.stages = stages;
    // Every fourth cycle the caller holds a header on the history, which copyTo writes through.
    const bool holding = i % 4 == 1;
    const cv::Mat fastHeld = holding ? fast.prevFrame : cv::Mat();
    const cv::Mat refHeld = holding ? ref.prevFrame : cv::Mat();
    const uint8_t* frameData = fast.frame.data;
    const uint8_t* prevData = fast.prevFrame.data;
    const bool sameLayout = fast.frame.size() == scene.size() && fast.frame.type() == CV_8UC3 &&
                            fast.prevFrame.size() == scene.size();
    const cv::Mat fastImage = unusual ? source.make(fast, scene) : scene;
    const cv::Mat refImage = unusual ? source.make(ref, scene) : scene;
    const bool reusable = fastImage.size() == scene.size() && fastImage.type() == CV_8UC3;

    target_tracker::runTrackingCycle(fast, fastImage);
    referenceSetFrame(ref, refImage);
    target_tracker::plainDetectMotion(ref);
    if (!(ref.status & TargetTracker::STATUS_DETECTED)) target_tracker::plainTrackByTemplate(ref);
    referenceAdvance(ref);

    ASSERT_TRUE(sameRecord(fast, ref)) << source.name << ", cycle " << i;
    ASSERT_TRUE(test_support::sameBytes(fast.templ, ref.templ)) << source.name << ", cycle " << i;
    ASSERT_EQ(fast.matchLevel, ref.matchLevel) << source.name << ", cycle " << i;
    ASSERT_TRUE(test_support::sameBytes(fastHeld, refHeld)) << source.name << ", cycle " << i;
    if (frameData != nullptr && sameLayout && reusable) {
      ASSERT_EQ(fast.frame.data, frameData) << "frame storage not reused, cycle " << i;
      ASSERT_EQ(fast.prevFrame.data, prevData) << "history storage not reused, cycle " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, CycleSource, ::testing::ValuesIn(kSources),
                         [](const auto& info) { return info.param.name; });

}  // namespace
