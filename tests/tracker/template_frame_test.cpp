// The frame's side of a template search, made apart from the search: what it holds against
// cv::resize and cv::dft, an object reused from frame to frame against a fresh one, a moved one,
// a preparation of another frame's size or type left unused, many threads preparing and
// searching at once from the process's first transform on, and the cycle of a prepared frame
// taking the frame side prepared with it. That the stage decides the same with
// a frame side prepared ahead on another thread, on made scenes and the sample videos, is
// checked in template_search_test.cpp.
#include "tracker/internal/template_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/image_equality.h"
#include "tracker/frame_preparer.h"
#include "tracker/internal/template_search.h"
#include "tracker/internal/template_stage.h"
#include "tracker/reference/plain_template.h"
#include "tracker/reference/plain_tracking_cycle.h"
#include "tracker/target_tracker.h"
#include "tracker/tracking_cycle.h"

namespace {

using target_tracker::kLittleCols;
using target_tracker::kLittleRows;
using target_tracker::kPaddedCols;
using target_tracker::kSpectrumCols;
using target_tracker::TemplateFrame;
using test_support::sameBytes;

const cv::Size kLittle(kLittleCols, kLittleRows);

// Smooth noise, so that a cut of it is found in one place only.
cv::Mat scene(cv::Size size, int type, uint64_t seed) {
  cv::Mat coarse(std::max(2, size.height / 16), std::max(2, size.width / 16), type), image;
  cv::RNG(seed).fill(coarse, cv::RNG::UNIFORM, 0, 256);
  cv::resize(coarse, image, size, 0, 0, cv::INTER_CUBIC);
  return image;
}

// The largest difference between channel c's spectrum as prepared and cv::dft's, over the
// largest magnitude of cv::dft's.
double spectrumError(const TemplateFrame& prepared, int c) {
  cv::Mat channel, expected;
  cv::extractChannel(prepared.littleImage(), channel, c);
  channel.convertTo(channel, CV_32F);
  cv::dft(channel, expected, cv::DFT_COMPLEX_OUTPUT);
  double worst = 0, largest = 0;
  for (int y = 0; y < kLittleRows; ++y)
    for (int x = 0; x < kSpectrumCols; ++x) {
      const cv::Vec2d want = expected.at<cv::Vec2f>(y, x);
      const float* got = prepared.spectrum(c) + y * kPaddedCols + 2 * x;
      worst = std::max({worst, std::fabs(got[0] - want[0]), std::fabs(got[1] - want[1])});
      largest = std::max({largest, std::fabs(want[0]), std::fabs(want[1])});
    }
  return worst / largest;
}

struct FrameCase {
  const char* name;
  cv::Size size;
  int type;
};

// cv::resize's roads: the reduction's own code, halving, a copy, a size of no simple ratio, a
// frame smaller than the reduction; and frames of other types, which the fast search does not
// take.
const FrameCase kFrames[] = {
    {"Pal", {768, 576}, CV_8UC3},          {"Vga", {640, 480}, CV_8UC3},
    {"Little", {320, 240}, CV_8UC3},       {"Odd", {777, 555}, CV_8UC3},
    {"Small", {100, 75}, CV_8UC3},         {"Gray", {768, 576}, CV_8UC1},
    {"FourChannels", {768, 576}, CV_8UC4},
};

class PreparedFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(PreparedFrame, HoldsTheReductionItsSpectraAndItsEnergies) {
  const FrameCase& c = GetParam();
  const cv::Mat frame = scene(c.size, c.type, 3);
  TemplateFrame prepared;
  prepared.prepare(frame);
  ASSERT_TRUE(prepared.holdsFrame());
  EXPECT_TRUE(prepared.preparedFrom(c.size, c.type));
  EXPECT_FALSE(prepared.preparedFrom(c.size + cv::Size(1, 0), c.type));
  cv::Mat expected;
  cv::resize(frame, expected, kLittle, 0, 0, cv::INTER_LINEAR);
  EXPECT_TRUE(sameBytes(prepared.littleImage(), expected));
  ASSERT_EQ(prepared.transformed(), c.type == CV_8UC3);
  if (!prepared.transformed()) return;

  int64_t total = 0;
  bool same = true;
  for (int y = 0; y < kLittleRows; ++y)
    for (int x = 0; x < kLittleCols; ++x) {
      const cv::Vec3b px = expected.at<cv::Vec3b>(y, x);
      const int32_t energy = px[0] * px[0] + px[1] * px[1] + px[2] * px[2];
      same = same && prepared.pixelEnergy()[y * kLittleCols + x] == energy;
      total += energy;
    }
  EXPECT_TRUE(same);
  EXPECT_EQ(prepared.energy(), total);
  // Single precision over 76800 values: a wrong channel or row layout is off by far more.
  for (int ch = 0; ch < 3; ++ch) EXPECT_LT(spectrumError(prepared, ch), 1e-5) << "channel " << ch;
}

INSTANTIATE_TEST_SUITE_P(Frames, PreparedFrame, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

// Everything a search reads from a frame side, byte for byte.
::testing::AssertionResult sameFrameSide(const TemplateFrame& a, const TemplateFrame& b) {
  if (a.holdsFrame() != b.holdsFrame() || a.transformed() != b.transformed())
    return ::testing::AssertionFailure() << "holds or transformed";
  if (!sameBytes(a.littleImage(), b.littleImage()))
    return ::testing::AssertionFailure() << "littleImage";
  if (!a.transformed()) return ::testing::AssertionSuccess();
  if (a.energy() != b.energy()) return ::testing::AssertionFailure() << "energy";
  if (std::memcmp(a.pixelEnergy(), b.pixelEnergy(), sizeof(int32_t) * kLittleCols * kLittleRows))
    return ::testing::AssertionFailure() << "pixelEnergy";
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < kLittleRows; ++y)  // the spectrum's values; not the padding after them
      if (std::memcmp(a.spectrum(c) + y * kPaddedCols, b.spectrum(c) + y * kPaddedCols,
                      sizeof(float) * kPaddedCols))
        return ::testing::AssertionFailure() << "spectrum " << c << " row " << y;
  return ::testing::AssertionSuccess();
}

TEST(PreparedFrameReused, HoldsWhatAFreshObjectWouldFrameAfterFrame) {
  cv::setNumThreads(4);  // so that the pool's road is not this thread's too
  TemplateFrame reused;
  int seed = 10;
  for (const FrameCase& c : {kFrames[0], kFrames[5], kFrames[1], kFrames[2], kFrames[0]}) {
    SCOPED_TRACE(c.name);
    const cv::Mat frame = scene(c.size, c.type, ++seed);
    reused.prepare(frame);
    TemplateFrame fresh;
    fresh.prepare(frame, /*onThisThread=*/true);  // the same bytes off OpenCV's pool
    EXPECT_TRUE(sameFrameSide(reused, fresh));
  }
  reused.clear();
  EXPECT_FALSE(reused.holdsFrame());
  cv::setNumThreads(-1);
}

// reduce() and transform() on two threads one after the other make what prepare() makes; a
// side only reduced is not complete.
TEST(PreparedFrameInTwoSteps, MakesWhatOneStepMakes) {
  const cv::Mat frame = scene({768, 576}, CV_8UC3, 15);
  TemplateFrame twoSteps, oneStep;
  twoSteps.reduce(frame);
  EXPECT_TRUE(twoSteps.holdsFrame());
  EXPECT_FALSE(twoSteps.complete());
  EXPECT_FALSE(twoSteps.transformed());
  std::thread([&] { twoSteps.transform(/*onThisThread=*/true); }).join();
  EXPECT_TRUE(twoSteps.complete());
  oneStep.prepare(frame);
  EXPECT_TRUE(sameFrameSide(twoSteps, oneStep));
  twoSteps.transform();  // nothing left to do
  EXPECT_TRUE(sameFrameSide(twoSteps, oneStep));
  // A frame the fast search does not take has no transforms to make.
  TemplateFrame gray;
  gray.reduce(cv::Mat(576, 768, CV_8UC1, cv::Scalar(9)));
  EXPECT_TRUE(gray.complete());
}

TEST(PreparedFrameMoved, TheNewOwnerHoldsTheFrameAndTheOldOneNone) {
  const cv::Mat frame = scene({768, 576}, CV_8UC3, 20);
  TemplateFrame first, expected;
  first.prepare(frame);
  expected.prepare(frame);
  TemplateFrame second(std::move(first));
  EXPECT_FALSE(first.holdsFrame());  // NOLINT(bugprone-use-after-move): what it holds is told
  EXPECT_TRUE(sameFrameSide(second, expected));
  TemplateFrame third;
  third = std::move(second);
  EXPECT_FALSE(second.holdsFrame());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(sameFrameSide(third, expected));
  // A moved-from object gave its buffers away and makes new ones.
  first.prepare(frame);
  EXPECT_TRUE(sameFrameSide(first, expected));
}

// A record ready for a search of `frame` for the patch at `at`, as the motion stage leaves it.
TargetTracker searchRecord(const cv::Mat& frame, cv::Point at) {
  TargetTracker t(TargetTracker::STAGE_MATCH);
  t.frame = frame.clone();
  t.templSize = cv::Size(81, 61);
  t.templ = frame(cv::Rect(at, t.templSize)).clone();
  return t;
}

::testing::AssertionResult sameFields(const TargetTracker& a, const TargetTracker& b) {
  if (a.status == b.status && a.matchLevel == b.matchLevel && a.targetRect == b.targetRect &&
      sameBytes(a.templ, b.templ))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "status " << a.status << "/" << b.status << " matchLevel " << a.matchLevel << "/"
         << b.matchLevel << " targetRect " << a.targetRect << "/" << b.targetRect;
}

// A frame side of another size or type than the record's frame, or none, would search the wrong
// image, and one only reduced has no transforms: the stage makes its own.
TEST(TemplateStage, APreparationOfAnotherSizeOrTypeOrOfNoFrameIsNotUsed) {
  const cv::Mat frame = scene({768, 576}, CV_8UC3, 30);
  const cv::Point at(300, 200);
  TargetTracker plain = searchRecord(frame, at);
  target_tracker::plainTrackByTemplate(plain);
  ASSERT_TRUE(plain.status & TargetTracker::STATUS_MATCHED);

  TemplateFrame otherSize, otherType, none, cleared, onlyReduced;
  onlyReduced.reduce(frame);
  otherSize.prepare(scene({640, 480}, CV_8UC3, 31));
  cv::Mat gray;
  cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
  otherType.prepare(gray);
  cleared.prepare(frame);
  cleared.clear();
  for (const auto& [name, side] :
       {std::make_pair("other size", &otherSize), std::make_pair("other type", &otherType),
        std::make_pair("none", &none), std::make_pair("cleared", &cleared),
        std::make_pair("only reduced", &onlyReduced)}) {
    TargetTracker t = searchRecord(frame, at);
    target_tracker::runTemplateStage(t, side);
    EXPECT_TRUE(sameFields(t, plain)) << name;
  }
}

// Each thread its own tracker and frame sides, all starting together, so that the first
// transforms of the process (and the making of FFTW's plans) may meet; each search must give
// what the plain calls give.
TEST(TemplateStage, ManyThreadsPrepareAndSearchAtOnceFromTheFirstTransform) {
  constexpr int kThreads = 8, kSearches = 3;
  std::vector<cv::Mat> frames;
  std::vector<TargetTracker> expected;
  for (int i = 0; i < kThreads * kSearches; ++i) {
    frames.push_back(scene({768, 576}, CV_8UC3, 100 + i));
    expected.push_back(searchRecord(frames.back(), {40 + 20 * i, 30 + 15 * i}));
    target_tracker::plainTrackByTemplate(expected.back());
  }
  std::atomic<int> waiting{kThreads};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n)
    threads.emplace_back([&, n] {
      TemplateFrame side;
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      for (int k = 0; k < kSearches; ++k) {
        const int i = n * kSearches + k;
        TargetTracker t = searchRecord(frames[i], {40 + 20 * i, 30 + 15 * i});
        side.prepare(frames[i], /*onThisThread=*/k % 2 == 0);
        target_tracker::runTemplateStage(t, &side);
        if (!sameFields(t, expected[i])) failures[n] += " search " + std::to_string(i);
      }
    });
  for (std::thread& t : threads) t.join();
  for (int n = 0; n < kThreads; ++n) EXPECT_EQ(failures[n], "") << "thread " << n;
}

// How a preparer of `preparerStages` makes a frame: in one pass (prepare), or in the two steps
// of a pipeline, each frame's own part first (prepareAlone with those stages, or with the
// motion stage alone, when the pairing makes the template stage's frame side), then the pairing
// (or none: the cycle then makes the transforms the pairing would have).
struct PreparingRoad {
  const char* name;
  int32_t preparerStages;
  bool twoSteps;
  int32_t aloneStages;
  bool paired = true;  // in two steps: false leaves the frames unpaired
};

// The sample video's first frames through prepared cycles with both stages, the frames
// prepared on another thread: a preparer with the template stage hands each frame's side to
// the stage, which then makes none itself, on every road; one without it leaves the stage to
// make its own. The fields are the plain cycle's either way.
TEST(PreparedCycle, TheTemplateStageTakesTheFrameSidePreparedWithTheFrame) {
  cv::VideoCapture capture(TARGET_TRACKER_SAMPLE_VIDEO);
  std::vector<cv::Mat> frames;
  cv::Mat image;
  while (frames.size() < 24 && capture.read(image)) frames.push_back(image.clone());
  ASSERT_EQ(frames.size(), 24u) << "cannot read " << TARGET_TRACKER_SAMPLE_VIDEO;
  constexpr int32_t kMotion = TargetTracker::STAGE_MOTION;
  constexpr int32_t kBoth = kMotion | TargetTracker::STAGE_MATCH;
  const PreparingRoad roads[] = {{"one pass", kBoth, false, 0},
                                 {"two steps", kBoth, true, kBoth},
                                 {"two steps, paired with it", kBoth, true, kMotion},
                                 {"never paired", kBoth, true, kBoth, false},
                                 {"motion only", kMotion, false, 0}};
  target_tracker::TemplateSearchStats& stats = target_tracker::templateSearchStats();
  for (const PreparingRoad& road : roads) {
    SCOPED_TRACE(road.name);
    std::vector<target_tracker::PreparedFrame> prepared(frames.size());
    std::thread([&] {
      target_tracker::FramePreparer preparer(road.preparerStages);
      for (size_t i = 0; i < frames.size(); ++i) {
        if (!road.twoSteps) {
          prepared[i] = preparer.prepare(frames[i].clone());
          continue;
        }
        std::thread([&] {
          prepared[i] =
              target_tracker::FramePreparer::prepareAlone(frames[i].clone(), road.aloneStages);
        }).join();
        if (road.paired) preparer.pair(prepared[i]);
      }
    }).join();
    TargetTracker fast(kBoth), plain(kBoth);
    const uint64_t madeBefore = stats.frameSidesMade;
    int searches = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      target_tracker::runTrackingCycle(fast, std::move(prepared[i]));
      target_tracker::plainTrackingCycle(plain, frames[i]);
      ASSERT_TRUE(sameFields(fast, plain)) << "frame " << i;
      searches += !(plain.status & TargetTracker::STATUS_DETECTED) && plain.templ.data != nullptr;
    }
    ASSERT_GT(searches, 10);
    EXPECT_EQ(stats.frameSidesMade - madeBefore,
              road.preparerStages == kBoth ? 0u : static_cast<uint64_t>(searches));
  }
}

}  // namespace
