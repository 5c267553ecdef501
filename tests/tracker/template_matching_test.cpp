// The template stage: the search of the halved template in the 320x240 reduction of the frame,
// its acceptance and refresh thresholds, the rectangle it reports, and its limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/tracker/synthetic_frames.h"
#include "tracker/target_tracker.h"

namespace {

using synthetic::kVga;
using synthetic::solidFrame;

constexpr int32_t kMatched = TargetTracker::STATUS_MATCHED;
constexpr int32_t kOtherBit = 8;
const cv::Size kLittle(320, 240);

// The search as the stage makes it, so a test knows a scene's best score and place beforehand.
struct Search {
  float minValue;
  cv::Point location;
};

Search referenceSearch(const cv::Mat& frame, const cv::Mat& templ, cv::Size templSize) {
  cv::Mat little, littleTempl, scores;
  cv::resize(frame, little, kLittle, 0, 0, cv::INTER_LINEAR);
  cv::resize(templ, littleTempl, templSize / 2, 0, 0, cv::INTER_LINEAR);
  cv::matchTemplate(little, littleTempl, scores, cv::TM_SQDIFF_NORMED);
  double minValue = 0;
  cv::Point location;
  cv::minMaxLoc(scores, &minValue, nullptr, &location, nullptr);
  return {static_cast<float>(minValue), location};
}

cv::Mat randomImage(cv::Size size, uint64_t seed) {
  cv::Mat image(size, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// Twice the size, each pixel a 2x2 block: the reduction gives the little image back.
cv::Mat doubled(const cv::Mat& little) {
  cv::Mat big;
  cv::resize(little, big, little.size() * 2, 0, 0, cv::INTER_NEAREST);
  return big;
}

uint8_t farEnd(uint8_t v) {
  return v < 128 ? 255 : 0;
}

// A template that drifts away from `little` as `step` grows: whole pixels first (in raster
// order) are pushed to the far end of their range, then one channel of the next pixel part of
// the way. `nudges` more bytes, counted from the end, move one level toward mid-gray: a crawl
// that shifts the score by a fraction of a float step, to land it on an exact float.
cv::Mat drifted(const cv::Mat& little, int64_t step, int nudges = 0) {
  cv::Mat t = little.clone();
  uint8_t* px = t.data;
  const int64_t bytes = static_cast<int64_t>(t.total()) * 3;
  const int64_t pixels = std::min<int64_t>(step / 768, t.total());
  for (int64_t i = 0; i < pixels * 3; ++i) px[i] = farEnd(px[i]);
  if (pixels < static_cast<int64_t>(t.total())) {
    const int channel = static_cast<int>(step % 768) / 256, move = static_cast<int>(step % 256);
    for (int c = 0; c < channel; ++c) px[pixels * 3 + c] = farEnd(px[pixels * 3 + c]);
    uint8_t& v = px[pixels * 3 + channel];
    v = v < 128 ? static_cast<uint8_t>(std::min(255, v + move))
                : static_cast<uint8_t>(std::max(0, v - move));
  }
  for (int i = 0; i < nudges && i < bytes - pixels * 3 - 3; ++i) {
    uint8_t& w = px[bytes - 1 - i];
    w = w < 128 ? w + 1 : w - 1;
  }
  return t;
}

// Bisects the drift for the last step whose score is at most `target`.
int64_t driftStepBelow(const std::function<float(int64_t)>& score, float target, int64_t hi) {
  int64_t lo = 0;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (score(mid) <= target ? lo : hi) = mid;
  }
  return lo;
}

// --- The run condition -----------------------------------------------------------------------

struct NoRunCase {
  std::string name;
  int32_t stages;
  bool withTemplate;
};

class TemplateStageDoesNotRun : public ::testing::TestWithParam<NoRunCase> {};

TEST_P(TemplateStageDoesNotRun, ChangesNoField) {
  const NoRunCase& c = GetParam();
  TargetTracker t(c.stages);
  const cv::Mat little = randomImage(kLittle, 1);
  t.setFrame(doubled(little));
  if (c.withTemplate) t.templ = t.frame(cv::Rect(100, 100, 60, 60)).clone();
  t.templSize = cv::Size(60, 60);
  t.status = kOtherBit | kMatched;
  t.matchLevel = 55;
  t.targetRect = cv::Rect(7, 8, 0, 0);
  const uint8_t* templData = t.templ.data;

  t.trackByTemplate();

  EXPECT_EQ(t.status, kOtherBit | kMatched);
  EXPECT_EQ(t.matchLevel, 55);
  EXPECT_EQ(t.targetRect, cv::Rect(7, 8, 0, 0));
  EXPECT_EQ(t.templ.data, templData);
  EXPECT_EQ(t.templSize, cv::Size(60, 60));
}

const NoRunCase kNoRunCases[] = {
    {"MotionStageOnlyWithATemplate", TargetTracker::STAGE_MOTION, true},
    {"NoStageWithATemplate", 0, true},
    {"EnabledWithoutATemplate", TargetTracker::STAGE_MATCH, false},
    {"BothEnabledWithoutATemplate", TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH,
     false},
};

INSTANTIATE_TEST_SUITE_P(Conditions, TemplateStageDoesNotRun, ::testing::ValuesIn(kNoRunCases),
                         [](const auto& info) { return info.param.name; });

// --- Where a close match is reported --------------------------------------------------------

struct PlacementCase {
  std::string name;
  cv::Point little;     // where the target lies in the 320x240 reduction
  cv::Size templSize;   // taken by the motion stage
  bool littleTemplate;  // templ holds the picture at half size, as a refreshed one can differ
  cv::Rect expected;
};

class CloseMatch : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(CloseMatch, ReportsTheDoubledRectangleAndKeepsTheTemplate) {
  const PlacementCase& c = GetParam();
  const cv::Mat little = randomImage(kLittle, 2);
  const cv::Mat frame = doubled(little);
  const cv::Size half = c.templSize / 2;
  cv::Mat templ = c.littleTemplate ? little(cv::Rect(c.little, half)).clone()
                                   : frame(cv::Rect(c.little * 2, c.templSize)).clone();
  const cv::Mat kept = templ.clone();
  const Search ref = referenceSearch(frame, templ, c.templSize);
  ASSERT_EQ(ref.location, c.little);
  ASSERT_LT(ref.minValue, 0.18f);

  TargetTracker t(TargetTracker::STAGE_MATCH);
  t.setFrame(frame);
  t.templ = templ;
  t.templSize = c.templSize;
  t.status = kOtherBit;
  t.trackByTemplate();

  EXPECT_EQ(t.status, kOtherBit | kMatched);
  EXPECT_EQ(t.matchLevel, static_cast<int>(static_cast<double>(ref.minValue) * 1000));
  EXPECT_EQ(t.getTargetRect(), c.expected);
  EXPECT_EQ(t.templ.data, templ.data) << "a close match must keep the template";
  EXPECT_TRUE(test_support::sameBytes(t.templ, kept));
  EXPECT_EQ(t.templSize, c.templSize);
}

const PlacementCase kPlacementCases[] = {
    {"Interior", {37, 21}, {80, 60}, false, {74, 42, 80, 60}},
    {"TopLeft", {0, 0}, {40, 40}, false, {0, 0, 40, 40}},
    {"BottomRight", {260, 190}, {120, 100}, false, {520, 380, 120, 100}},
    {"OddSizeLosesAPixel", {150, 100}, {101, 75}, false, {300, 200, 100, 74}},
    {"SizeFromTemplSizeNotFromTempl", {90, 70}, {120, 80}, true, {180, 140, 120, 80}},
    {"WholeFrame", {0, 0}, {640, 480}, false, {0, 0, 640, 480}},
    {"SmallestTemplate", {200, 100}, {2, 3}, false, {400, 200, 2, 2}},
};

INSTANTIATE_TEST_SUITE_P(Places, CloseMatch, ::testing::ValuesIn(kPlacementCases),
                         [](const auto& info) { return info.param.name; });

TEST(CloseMatch, IdenticalWindowGivesLevelZero) {
  const cv::Mat little = randomImage(kLittle, 3);
  TargetTracker t(TargetTracker::STAGE_MATCH);
  t.setFrame(doubled(little));
  t.templ = t.frame(cv::Rect(100, 60, 80, 80)).clone();
  t.templSize = cv::Size(80, 80);
  ASSERT_LT(referenceSearch(t.frame, t.templ, t.templSize).minValue, 0.001f);
  t.trackByTemplate();
  EXPECT_EQ(t.status, kMatched);
  EXPECT_EQ(t.matchLevel, 0);
  EXPECT_EQ(t.targetRect, cv::Rect(100, 60, 80, 80));
}

// --- The thresholds, at exact float scores --------------------------------------------------

// A whole-frame template on a whole-frame search: a single score, at (0, 0).
struct ExactScene {
  cv::Mat frame, templ;  // templ empty when no drift hit the score
};

// Drifts a template away from a random frame until its score is exactly `target`. The float
// rounding of the library's score makes an exact hit a matter of trying nearby drifts; another
// frame is tried when one has none.
ExactScene sceneScoring(float target) {
  const float ulp = std::nextafter(target, 1.0f) - target;
  for (uint64_t seed : {4, 11, 23}) {
    const cv::Mat little = randomImage(kLittle, seed);
    ExactScene scene{doubled(little), cv::Mat()};
    auto scoreOf = [&](const cv::Mat& littleTempl) {
      return referenceSearch(scene.frame, doubled(littleTempl), kVga).minValue;
    };
    const int64_t lo = driftStepBelow([&](int64_t step) { return scoreOf(drifted(little, step)); },
                                      target, static_cast<int64_t>(little.total()) * 768);
    for (int64_t base = lo; base > lo - 3 && base >= 0; --base) {
      for (int nudges = 0; nudges < 400; ++nudges) {
        const cv::Mat candidate = drifted(little, base, nudges);
        const float score = scoreOf(candidate);
        if (score == target) {
          scene.templ = doubled(candidate);
          return scene;
        }
        if (score > target + 80 * ulp) break;
      }
    }
  }
  return ExactScene();
}

struct ThresholdCase {
  std::string name;
  float minValue;
  bool accepted;
  int matchLevel;
  bool refreshed;
};

const ThresholdCase kThresholdCases[] = {
    // 0.22f is 0.2199999988..., below the double 0.22.
    {"FloatNearest022IsAccepted", 0.22f, true, 219, true},
    {"NextFloatAbove022IsRejected", std::nextafter(0.22f, 1.0f), false, 999, false},
    // 0.18f is 0.1800000071..., above the double 0.18.
    {"FloatNearest018Refreshes", 0.18f, true, 180, true},
    {"NextFloatBelow018DoesNot", std::nextafter(0.18f, 0.0f), true, 179, false},
    {"FloatNearest01", 0.1f, true, 100, false},
};

TEST(ExactScore, DecidesAcceptanceLevelAndRefresh) {
  for (const ThresholdCase& c : kThresholdCases) {
    SCOPED_TRACE(c.name);
    const ExactScene scene = sceneScoring(c.minValue);
    ASSERT_FALSE(scene.templ.empty()) << "no drift of the template scores exactly " << c.minValue;
    const cv::Mat& frame = scene.frame;
    const cv::Mat& templ = scene.templ;
    const cv::Mat kept = templ.clone();

    TargetTracker t(TargetTracker::STAGE_MATCH);
    t.setFrame(frame);
    t.templ = templ;
    t.templSize = kVga;
    t.status = kOtherBit | kMatched;
    t.targetRect = cv::Rect(10, 20, 0, 0);
    t.trackByTemplate();

    EXPECT_EQ(t.status, c.accepted ? kOtherBit | kMatched : kOtherBit);
    EXPECT_EQ(t.matchLevel, c.matchLevel);
    EXPECT_EQ(t.targetRect, c.accepted ? cv::Rect(0, 0, 640, 480) : cv::Rect(10, 20, 0, 0));
    EXPECT_EQ(t.templSize, kVga);
    if (c.refreshed) {
      EXPECT_TRUE(test_support::sameBytes(t.templ, frame));
      EXPECT_NE(t.templ.data, t.frame.data) << "the refreshed template must own its pixels";
    } else {
      EXPECT_EQ(t.templ.data, templ.data);
      EXPECT_TRUE(test_support::sameBytes(t.templ, kept));
    }
  }
}

// --- Refresh, rejection and the limits ------------------------------------------------------

// A frame and a template of `templSize` whose best match lies at `little` with a score between
// the refresh and the acceptance thresholds.
struct LooseMatch {
  cv::Mat frame, templ;
  Search search;
};

LooseMatch looseMatchAt(cv::Size frameSize, cv::Point little, cv::Size templSize) {
  LooseMatch m;
  const cv::Mat picture = randomImage(kLittle, 5);
  cv::resize(picture, m.frame, frameSize, 0, 0, cv::INTER_LINEAR);
  cv::Mat reduced;
  cv::resize(m.frame, reduced, kLittle, 0, 0, cv::INTER_LINEAR);
  const cv::Mat target = reduced(cv::Rect(little, templSize / 2)).clone();
  auto build = [&](int64_t step) {
    cv::Mat templ;
    cv::resize(drifted(target, step), templ, templSize, 0, 0, cv::INTER_NEAREST);
    return templ;
  };
  auto score = [&](int64_t step) {
    return referenceSearch(m.frame, build(step), templSize).minValue;
  };
  const int64_t step = driftStepBelow(score, 0.2f, static_cast<int64_t>(target.total()) * 768);
  m.templ = build(step);
  m.search = referenceSearch(m.frame, m.templ, templSize);
  return m;
}

struct RefreshCase {
  std::string name;
  cv::Size frameSize;
  cv::Point little;
  cv::Size templSize;
  cv::Rect expected;  // targetRect
  cv::Rect cut;       // where the new template comes from; empty: no refresh
};

class LooseMatchRefresh : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(LooseMatchRefresh, CutsTheNewTemplateAtTheDoubledRectangle) {
  const RefreshCase& c = GetParam();
  const LooseMatch m = looseMatchAt(c.frameSize, c.little, c.templSize);
  ASSERT_EQ(m.search.location, c.little);
  ASSERT_GT(m.search.minValue, 0.18f);
  ASSERT_LT(m.search.minValue, 0.22f);

  TargetTracker t(TargetTracker::STAGE_MATCH);
  t.setFrame(m.frame);
  t.templ = m.templ.clone();
  t.templSize = c.templSize;
  EXPECT_NO_THROW(t.trackByTemplate());

  EXPECT_EQ(t.status, kMatched);
  EXPECT_EQ(t.matchLevel, static_cast<int>(static_cast<double>(m.search.minValue) * 1000));
  EXPECT_EQ(t.targetRect, c.expected);
  EXPECT_EQ(t.templSize, c.templSize);
  if (c.cut.empty()) {
    EXPECT_TRUE(test_support::sameBytes(t.templ, m.templ));
  } else {
    EXPECT_TRUE(test_support::sameBytes(t.templ, m.frame(c.cut)));
  }
}

const RefreshCase kRefreshCases[] = {
    {"OddTemplSize", kVga, {60, 40}, {101, 75}, {120, 80, 100, 74}, {120, 80, 100, 74}},
    {"EvenTemplSize", kVga, {200, 150}, {80, 60}, {400, 300, 80, 60}, {400, 300, 80, 60}},
    // In frames under 640x480 the doubled rectangle can leave the frame: the cut is clipped,
    // and a rectangle wholly outside refreshes nothing.
    {"SmallFrameClipped",
     {400, 300},
     {180, 120},
     {100, 100},
     {360, 240, 100, 100},
     {360, 240, 40, 60}},
    {"SmallFrameOutside", {400, 300}, {250, 170}, {100, 100}, {500, 340, 100, 100}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cuts, LooseMatchRefresh, ::testing::ValuesIn(kRefreshCases),
                         [](const auto& info) { return info.param.name; });

TEST(LooseMatchRefresh, RefreshedOddTemplateReducesToTheSameSize) {
  const cv::Size templSize(101, 75);
  const LooseMatch m = looseMatchAt(kVga, {60, 40}, templSize);
  TargetTracker t(TargetTracker::STAGE_MATCH);
  t.setFrame(m.frame);
  t.templ = m.templ.clone();
  t.templSize = templSize;
  t.trackByTemplate();
  ASSERT_EQ(t.templ.size(), cv::Size(100, 74));
  // The new template is the frame's own patch: the next search finds it at once.
  t.trackByTemplate();
  EXPECT_EQ(t.status, kMatched);
  EXPECT_EQ(t.matchLevel, 0);
  EXPECT_EQ(t.targetRect, cv::Rect(120, 80, 100, 74));
  EXPECT_EQ(t.templ.size(), cv::Size(100, 74));
}

TEST(Rejection, KeepsRectangleAndTemplateAndLevel999UntilTheNextMatch) {
  const cv::Mat little = randomImage(kLittle, 6);
  const cv::Mat frame = doubled(little);
  const cv::Mat templ = frame(cv::Rect(200, 100, 80, 80)).clone();
  const cv::Mat kept = templ.clone();
  TargetTracker t(TargetTracker::STAGE_MATCH);
  t.templ = templ;
  t.templSize = cv::Size(80, 80);
  t.status = kMatched | kOtherBit;
  t.targetRect = cv::Rect(33, 44, 0, 0);

  const cv::Mat elsewhere = doubled(randomImage(kLittle, 7));  // the target is gone
  ASSERT_GE(referenceSearch(elsewhere, templ, t.templSize).minValue, 0.22f);
  for (int i = 0; i < 2; ++i) {
    t.setFrame(elsewhere);
    t.trackByTemplate();
    EXPECT_EQ(t.status, kOtherBit);
    EXPECT_EQ(t.matchLevel, 999);
    EXPECT_EQ(t.targetRect, cv::Rect(33, 44, 0, 0));
    EXPECT_EQ(t.templ.data, templ.data);
    EXPECT_TRUE(test_support::sameBytes(t.templ, kept));
  }
  t.setFrame(frame);  // the target is back: the kept template finds it
  t.trackByTemplate();
  EXPECT_EQ(t.status, kOtherBit | kMatched);
  EXPECT_EQ(t.matchLevel, 0);
  EXPECT_EQ(t.targetRect, cv::Rect(200, 100, 80, 80));
}

struct LimitCase {
  std::string name;
  cv::Size templSize;
};

class OutsideTheLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(OutsideTheLimits, IsARejectedSearchThatThrowsNothing) {
  const LimitCase& c = GetParam();
  TargetTracker t(TargetTracker::STAGE_MATCH);
  t.setFrame(doubled(randomImage(kLittle, 8)));
  t.templ = t.frame(cv::Rect(0, 0, 40, 40)).clone();  // would match perfectly at its own size
  t.templSize = c.templSize;
  t.status = kMatched | kOtherBit;
  t.matchLevel = 12;
  t.targetRect = cv::Rect(0, 0, 40, 40);
  const uint8_t* templData = t.templ.data;
  const cv::Mat kept = t.templ.clone();

  EXPECT_NO_THROW(t.trackByTemplate());

  EXPECT_EQ(t.status, kOtherBit);
  EXPECT_EQ(t.matchLevel, 999);
  EXPECT_EQ(t.targetRect, cv::Rect(0, 0, 40, 40));
  EXPECT_EQ(t.templ.data, templData);
  EXPECT_TRUE(test_support::sameBytes(t.templ, kept));
  EXPECT_EQ(t.templSize, c.templSize);
}

const LimitCase kLimitCases[] = {
    {"WidthOne", {1, 40}},
    {"HeightOne", {40, 1}},
    {"Zero", {0, 0}},
    {"NegativeWidth", {-4, 40}},
    {"Width642", {642, 480}},
    {"Height482", {640, 482}},
    {"LargerThanTheFrame", {900, 700}},
};

INSTANTIATE_TEST_SUITE_P(Sizes, OutsideTheLimits, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return info.param.name; });

TEST(Limits, Size641x481StillSearchesTheWholeReduction) {
  TargetTracker t(TargetTracker::STAGE_MATCH);
  t.setFrame(doubled(randomImage(kLittle, 9)));
  t.templ = t.frame.clone();
  t.templSize = cv::Size(641, 481);
  EXPECT_NO_THROW(t.trackByTemplate());
  EXPECT_EQ(t.status, kMatched);
  EXPECT_EQ(t.targetRect, cv::Rect(0, 0, 640, 480));
}

}  // namespace
