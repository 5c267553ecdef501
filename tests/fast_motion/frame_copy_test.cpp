// setFrame and advanceHistory copy frames faster than copyTo (a gray image made on the way, stores
// past the caches), and the library's cycle writes both from one read; they must still leave what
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
#include "tracker/internal/gray_copy.h"
#include "tracker/internal/stream_copy.h"
#include "tracker/reference/plain_motion.h"
#include "tracker/reference/plain_template.h"
#include "tracker/target_tracker.h"
#include "tracker/tracking_cycle.h"

namespace {

cv::Mat randomImage(const cv::Size& size, int type, uint32_t seed) {
  cv::Mat image(size, type);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

std::string sizeName(const cv::Size& s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// Sizes around the band height of the fused copy (65536 pixels) and the 64-byte store blocks.
const cv::Size kSizes[] = {{1, 1},     {5, 3},     {21, 7},    {22, 9},    {64, 1},
                           {65, 2},    {1, 300},   {256, 256}, {256, 257}, {1023, 65},
                           {1000, 70}, {3000, 23}, {70000, 2}, {641, 479}};

TEST(CopyWithGray, EqualsCopyToThenCvtColorForWholeImagesAndRegions) {
  for (const int threads : {1, -1}) {
    cv::setNumThreads(threads);
    for (const cv::Size& size : kSizes) {
      const cv::Mat whole = randomImage(size + cv::Size(7, 3), CV_8UC3, size.area());
      for (const cv::Mat& image : {whole(cv::Rect(cv::Point(0, 0), size)),
                                   whole(cv::Rect(cv::Point(5, 2), size)), whole.clone()}) {
        cv::Mat copy, gray, expectedGray, first, second, twiceGray;
        target_tracker::copyWithGray(image, copy, gray);
        cv::cvtColor(image, expectedGray, cv::COLOR_BGR2GRAY);
        ASSERT_TRUE(test_support::sameBytes(copy, image)) << sizeName(image.size());
        ASSERT_TRUE(test_support::sameBytes(gray, expectedGray)) << sizeName(image.size());
        ASSERT_TRUE(copy.isContinuous() && gray.isContinuous());
        target_tracker::copyTwiceWithGray(image, first, second, twiceGray);
        ASSERT_TRUE(test_support::sameBytes(first, image)) << sizeName(image.size());
        ASSERT_TRUE(test_support::sameBytes(second, image)) << sizeName(image.size());
        ASSERT_TRUE(test_support::sameBytes(twiceGray, expectedGray)) << sizeName(image.size());
      }
    }
  }
  cv::setNumThreads(-1);
}

TEST(CopyWithGray, ReusesStorageOfTheSameSizeAndTypeOnlyAsCopyToDoes) {
  const cv::Mat image = randomImage({40, 30}, CV_8UC3, 1);
  struct Case {
    std::string name;
    cv::Mat copy, gray;
    bool copyKept, grayKept;
  } cases[] = {
      {"both fit", cv::Mat(30, 40, CV_8UC3), cv::Mat(30, 40, CV_8UC1), true, true},
      {"copy too small", cv::Mat(30, 39, CV_8UC3), cv::Mat(30, 40, CV_8UC1), false, true},
      {"copy of another type", cv::Mat(30, 40, CV_8UC4), cv::Mat(30, 40, CV_8UC1), false, true},
      {"gray too large", cv::Mat(30, 40, CV_8UC3), cv::Mat(31, 40, CV_8UC1), true, false},
      {"empty", cv::Mat(), cv::Mat(), false, false},
  };
  for (Case& c : cases) {
    // Headers on the old storage keep it from being freed and its address handed out again.
    const cv::Mat oldCopy = c.copy, oldGray = c.gray;
    const uint8_t* copyData = c.copy.data;
    const uint8_t* grayData = c.gray.data;
    target_tracker::copyWithGray(image, c.copy, c.gray);
    EXPECT_EQ(c.copy.data == copyData, c.copyKept) << c.name;
    EXPECT_EQ(c.gray.data == grayData, c.grayKept) << c.name;
    EXPECT_TRUE(test_support::sameBytes(c.copy, image)) << c.name;
  }
}

TEST(StreamCopy, EqualsCopyToAtEveryAlignmentAndRowLength) {
  for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
    for (const cv::Size& size : kSizes) {
      const cv::Mat src = randomImage(size, type, size.width + 7 * type);
      // Targets inside a larger image start at every offset from a 16-byte boundary.
      for (int offset = 0; offset < 17; ++offset) {
        cv::Mat canvas = randomImage(size + cv::Size(17, 2), type, offset);
        const cv::Mat before = canvas.clone();
        const cv::Rect where(offset, 1, size.width, size.height);
        cv::Mat dst = canvas(where);
        target_tracker::streamCopy(src, dst);
        cv::Mat expected = before.clone();
        src.copyTo(expected(where));
        ASSERT_TRUE(test_support::sameBytes(canvas, expected))
            << sizeName(size) << " at " << offset;
      }
      cv::Mat continuous(size, type);
      target_tracker::streamCopy(src, continuous);
      ASSERT_TRUE(test_support::sameBytes(continuous, src)) << sizeName(size);
    }
  }
}

// The reference: the frame history kept with copyTo, and the plain motion stage.
void referenceSetFrame(TargetTracker& t, const cv::Mat& image) {
  image.copyTo(t.frame);
}
void referenceAdvance(TargetTracker& t) {
  if (t.frame.data != nullptr) t.frame.copyTo(t.prevFrame);
}

::testing::AssertionResult sameRecord(const TargetTracker& fast, const TargetTracker& ref) {
  std::string diff;
  if (!test_support::sameBytes(fast.frame, ref.frame)) diff += " frame";
  if (!test_support::sameBytes(fast.prevFrame, ref.prevFrame)) diff += " prevFrame";
  if (!test_support::sameBytes(fast.motionMask, ref.motionMask)) diff += " motionMask";
  if (!test_support::sameBytes(fast.density, ref.density)) diff += " density";
  if (fast.status != ref.status) diff += " status";
  if (fast.targetRect != ref.targetRect) diff += " targetRect";
  if (fast.lastRect != ref.lastRect) diff += " lastRect";
  if (fast.prevFrame.data != nullptr && fast.prevFrame.data == fast.frame.data &&
      ref.prevFrame.data != ref.frame.data)
    diff += " shared-storage";
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "differ:" << diff;
}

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
