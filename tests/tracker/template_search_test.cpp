// The template stage's fast search against the plain calls (cv::resize, cv::matchTemplate,
// cv::minMaxLoc): every field the stage writes, on scenes made to strain it and on every search
// of the sample video, with the frame's side of the search made by the stage and prepared ahead
// on another thread; and the error bound it trusts, against cv::matchTemplate's own scores.
#include "tracker/internal/template_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/image_equality.h"
#include "tests/support/record_equality.h"
#include "tracker/internal/template_frame.h"
#include "tracker/internal/template_stage.h"
#include "tracker/reference/plain_motion.h"
#include "tracker/reference/plain_template.h"
#include "tracker/target_tracker.h"

namespace {

using target_tracker::templateSearchStats;
using test_support::sameBytes;

using test_support::decisionsThatDiffer;

// Runs the plain stage, the library's stage, and the library's stage with the frame's side of
// the search prepared ahead on another thread, on three copies of the same record, and compares
// every field the stage writes.
::testing::AssertionResult sameSearch(const cv::Mat& frame, const cv::Mat& templ,
                                      cv::Size templSize, int32_t status = 0) {
  TargetTracker fast(TargetTracker::STAGE_MATCH), ahead(TargetTracker::STAGE_MATCH),
      plain(TargetTracker::STAGE_MATCH);
  for (TargetTracker* t : {&fast, &ahead, &plain}) {
    t->frame = frame.clone();
    t->templ = templ.clone();
    t->templSize = templSize;
    t->status = status;
    t->targetRect = cv::Rect(3, 4, 0, 0);
    t->matchLevel = 77;
  }
  fast.trackByTemplate();
  target_tracker::TemplateFrame frameSide;
  std::thread([&] { frameSide.prepare(frame, /*onThisThread=*/true); }).join();
  target_tracker::runTemplateStage(ahead, &frameSide);
  target_tracker::plainTrackByTemplate(plain);
  const std::string diff = decisionsThatDiffer(fast, plain);
  const std::string aheadDiff = decisionsThatDiffer(ahead, plain);
  if (diff.empty() && aheadDiff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "differ:" << diff << " prepared ahead:" << aheadDiff;
}

// --- Made scenes ------------------------------------------------------------------------------

enum class Scene { kFlat, kStripes, kChecker, kSmoothNoise, kNoise };

cv::Mat makeScene(Scene scene, int period, cv::Size size, uint64_t seed) {
  cv::Mat image(size, CV_8UC3);
  cv::RNG rng(seed);
  switch (scene) {
    case Scene::kFlat:
      image = cv::Scalar(90, 140, 200);
      break;
    case Scene::kStripes:
    case Scene::kChecker:
      for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
          const bool on = scene == Scene::kStripes ? (x / period) % 2 == 0
                                                   : ((x / period) + (y / period)) % 2 == 0;
          image.at<cv::Vec3b>(y, x) = on ? cv::Vec3b(230, 200, 40) : cv::Vec3b(20, 60, 180);
        }
      break;
    case Scene::kSmoothNoise: {
      cv::Mat coarse(std::max(2, size.height / 16), std::max(2, size.width / 16), CV_8UC3);
      rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
      cv::resize(coarse, image, size, 0, 0, cv::INTER_CUBIC);
      break;
    }
    case Scene::kNoise:
      rng.fill(image, cv::RNG::UNIFORM, 0, 256);
      break;
  }
  return image;
}

enum class Kind { kExact, kNoisy, kMirrored };

cv::Mat makeTemplate(const cv::Mat& frame, cv::Size templSize, Kind kind, uint64_t seed) {
  const cv::Size cut(std::min(templSize.width, frame.cols), std::min(templSize.height, frame.rows));
  const cv::Point at((frame.cols - cut.width) / 3, (frame.rows - cut.height) / 2);
  cv::Mat templ = frame(cv::Rect(at, cut)).clone();
  if (kind == Kind::kNoisy) {
    cv::Mat noise(templ.size(), CV_16SC3);
    cv::RNG(seed).fill(noise, cv::RNG::NORMAL, 0, 12);
    cv::Mat wide;
    templ.convertTo(wide, CV_16SC3);
    wide += noise;
    wide.convertTo(templ, CV_8UC3);
  } else if (kind == Kind::kMirrored) {
    cv::flip(templ, templ, 1);
  }
  return templ;
}

struct SceneCase {
  const char* name;
  Scene scene;
  int period;
};

const SceneCase kScenes[] = {
    {"flat", Scene::kFlat, 1},          {"stripes2", Scene::kStripes, 2},
    {"stripes7", Scene::kStripes, 7},   {"stripes16", Scene::kStripes, 16},
    {"checker1", Scene::kChecker, 1},   {"checker5", Scene::kChecker, 5},
    {"checker12", Scene::kChecker, 12}, {"smooth", Scene::kSmoothNoise, 1},
    {"noise", Scene::kNoise, 1},
};
const cv::Size kFrameSizes[] = {{640, 480}, {400, 300}, {1280, 720}, {777, 555}};
// From a 1x1 reduced template to the whole reduced image and the largest size accepted.
const cv::Size kTemplSizes[] = {{2, 2},   {3, 5},     {2, 41},    {21, 14},
                                {61, 45}, {160, 120}, {640, 480}, {641, 481}};

TEST(MadeScenes, EveryFieldIsThatOfThePlainCalls) {
  cv::setNumThreads(1);
  const uint64_t fallbacksBefore = templateSearchStats().fallbacks;
  const uint64_t searchesBefore = templateSearchStats().searches;
  int n = 0;
  for (const SceneCase& s : kScenes)
    for (const cv::Size& frameSize : kFrameSizes) {
      const cv::Mat frame = makeScene(s.scene, s.period, frameSize, ++n);
      for (const cv::Size& templSize : kTemplSizes)
        for (const Kind kind : {Kind::kExact, Kind::kNoisy, Kind::kMirrored}) {
          const cv::Mat templ = makeTemplate(frame, templSize, kind, n);
          EXPECT_TRUE(sameSearch(frame, templ, templSize))
              << s.name << " frame " << frameSize << " templSize " << templSize << " kind "
              << static_cast<int>(kind);
        }
    }
  cv::setNumThreads(-1);
  // Only the scenes without exact ties may be decided fast; the test is worth something only
  // when many are.
  const uint64_t searches = templateSearchStats().searches - searchesBefore;
  const uint64_t fallbacks = templateSearchStats().fallbacks - fallbacksBefore;
  EXPECT_GT(searches, 0u);
  EXPECT_LT(fallbacks, searches);
  std::printf("made scenes: %llu of %llu searches left to cv::matchTemplate\n",
              static_cast<unsigned long long>(fallbacks),
              static_cast<unsigned long long>(searches));
}

// The scenes that must take the safe road: the plain calls decide them.
struct SafeRoadCase {
  const char* name;
  Scene scene;
  int period;
  cv::Size templSize;
};

const SafeRoadCase kSafeRoads[] = {
    {"FlatFrame", Scene::kFlat, 1, {60, 40}},
    {"Stripes", Scene::kStripes, 8, {40, 40}},
    {"Checkerboard", Scene::kChecker, 4, {32, 24}},
    {"OnePixelTemplate", Scene::kNoise, 1, {2, 3}},
    {"WholeImageTemplate", Scene::kSmoothNoise, 1, {640, 480}},
};

TEST(SafeRoad, ExactTiesOnePixelAndWholeImageTemplatesGoToThePlainCalls) {
  for (const SafeRoadCase& c : kSafeRoads) {
    SCOPED_TRACE(c.name);
    const cv::Mat frame = makeScene(c.scene, c.period, {640, 480}, 5);
    const cv::Mat templ = makeTemplate(frame, c.templSize, Kind::kExact, 5);
    const uint64_t before = templateSearchStats().fallbacks;
    EXPECT_TRUE(sameSearch(frame, templ, c.templSize));
    // Both of sameSearch's library stages: the one that prepares its frame and the one given it.
    EXPECT_EQ(templateSearchStats().fallbacks, before + 2);
  }
}

TEST(FastRoad, AClearMatchInNoiseIsDecidedWithoutThePlainCalls) {
  const cv::Mat frame = makeScene(Scene::kSmoothNoise, 1, {640, 480}, 9);
  const cv::Mat templ = makeTemplate(frame, {61, 45}, Kind::kNoisy, 9);
  const uint64_t before = templateSearchStats().fallbacks;
  EXPECT_TRUE(sameSearch(frame, templ, {61, 45}));
  EXPECT_EQ(templateSearchStats().fallbacks, before);
}

// Two copies of the target's picture tie to within the bounds, so the search leaves them in
// doubt; when both lie in one of cv::matchTemplate's DFT blocks (its first, or its last, which
// passes the image's edge), that block's own scores decide, as the whole call would; across
// two blocks, the whole call decides.
TEST(InDoubt, TwinsInOneBlockAreSettledOnItAndAcrossBlocksByThePlainCalls) {
  // A 20x30 reduced template: blocks of 237 places from x = 0, then 64 to the edge.
  const cv::Size templSize(40, 60);
  const struct {
    const char* name;
    int firstX, secondX;  // the copies' places in the frame (even: the reduction keeps them)
    bool oneBlock;
  } cases[] = {{"FirstBlock", 20, 200, true},
               {"LastBlockAtTheEdge", 480, 560, true},
               {"AcrossBlocks", 200, 520, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat frame = makeScene(Scene::kSmoothNoise, 1, {640, 480}, 21);
    // From another scene, so that the frame holds only the two copies.
    const cv::Mat picture =
        makeScene(Scene::kSmoothNoise, 1, {640, 480}, 22)(cv::Rect(cv::Point(300, 200), templSize))
            .clone();
    picture.copyTo(frame(cv::Rect(cv::Point(c.firstX, 100), templSize)));
    picture.copyTo(frame(cv::Rect(cv::Point(c.secondX, 300), templSize)));
    cv::Mat templ = makeTemplate(picture, templSize, Kind::kNoisy, 21);
    const uint64_t settledBefore = templateSearchStats().settledOnOneBlock;
    const uint64_t fallbacksBefore = templateSearchStats().fallbacks;
    EXPECT_TRUE(sameSearch(frame, templ, templSize));
    // Both of sameSearch's library stages.
    EXPECT_EQ(templateSearchStats().fallbacks, fallbacksBefore + 2);
    EXPECT_EQ(templateSearchStats().settledOnOneBlock, settledBefore + (c.oneBlock ? 2 : 0));
  }
}

TEST(FastRoad, TheKeptSpectrumFollowsAChangedTemplateOfTheSameSize) {
  const cv::Mat frame = makeScene(Scene::kSmoothNoise, 1, {640, 480}, 10);
  TargetTracker t(TargetTracker::STAGE_MATCH), plain(TargetTracker::STAGE_MATCH);
  for (const cv::Point at : {cv::Point(100, 80), cv::Point(400, 300), cv::Point(20, 200)}) {
    for (TargetTracker* r : {&t, &plain}) {
      r->frame = frame;
      r->templ = frame(cv::Rect(at, cv::Size(60, 60))).clone();
      r->templSize = cv::Size(60, 60);
    }
    t.trackByTemplate();
    target_tracker::plainTrackByTemplate(plain);
    EXPECT_EQ(t.targetRect, plain.targetRect);
    EXPECT_EQ(t.matchLevel, plain.matchLevel);
    EXPECT_EQ(t.targetRect.tl(), at);
  }
}

// The build plans the transforms once and compiles FFTW's wisdom in; plans made from it cost
// nothing, where plans that do not find it (transforms planned differently by the build) are
// estimated, correct but slower.
TEST(Plans, TheSearchsPlansComeFromTheWisdomTheBuildMade) {
  EXPECT_NE(target_tracker::kTemplateSearchWisdom[0], '\0');
  EXPECT_TRUE(target_tracker::templateSearchPlansFromWisdom());
}

// --- The bound ------------------------------------------------------------------------------

// cv::matchTemplate's float scores lie within the library's bound of the exact ones, and the
// screen's scores within the screen's bound, each with a margin of 4, on every score below 1
// (the library clamps above) of a varied set of searches, including dark windows in bright
// images, where float scores are least accurate; and the search's own lower bounds lie below
// the library's scores.
TEST(Bound, BothBoundsHoldWithAMarginOfFour) {
  cv::RNG rng(21);
  double worstLibrary = 0, worstScreen = 0;
  for (int trial = 0; trial < 40; ++trial) {
    cv::Mat image =
        makeScene(trial % 2 ? Scene::kSmoothNoise : Scene::kNoise, 1, {320, 240}, 100 + trial);
    if (trial % 4 == 3) {  // mostly dark, with a bright block
      image /= 8;
      cv::rectangle(image, cv::Rect(rng.uniform(0, 220), rng.uniform(0, 160), 100, 80),
                    cv::Scalar(250, 250, 250), cv::FILLED);
    } else if (trial % 4 == 2) {  // bright and low in contrast
      image = image / 4 + cv::Scalar(180, 180, 180);
    }
    const int w = 2 + rng.uniform(0, trial % 3 ? 150 : 20);
    const int h = 2 + rng.uniform(0, trial % 3 ? 110 : 20);
    const cv::Rect cut(rng.uniform(0, 320 - w + 1), rng.uniform(0, 240 - h + 1), w, h);
    cv::Mat templ = image(cut).clone();
    cv::Mat noise(templ.size(), CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 1 + trial % 5 * 10);
    templ += noise;

    target_tracker::TemplateFrame frameSide;
    frameSide.prepare(image);  // a 320x240 image reduces to itself
    target_tracker::TemplateSearch search;
    target_tracker::SearchDecision decision;
    search.search(frameSide, templ, decision);
    cv::Mat scores;
    cv::matchTemplate(image, templ, scores, cv::TM_SQDIFF_NORMED);
    for (int y = 0; y < scores.rows; ++y)
      for (int x = 0; x < scores.cols; ++x) {
        const double exact = search.TEST_exactScore({x, y});
        if (exact >= 1) continue;
        const double bound = search.TEST_scoreBound({x, y});
        const double off = std::fabs(scores.at<float>(y, x) - exact);
        ASSERT_LE(off, bound / 4) << "trial " << trial << " at " << cv::Point(x, y);
        if (bound > 0) worstLibrary = std::max(worstLibrary, off / bound);
        const double screenBound = search.TEST_screenBound({x, y});
        const double screenOff = std::fabs(search.TEST_screenScore({x, y}) - exact);
        ASSERT_LE(screenOff, screenBound / 4) << "trial " << trial << " at " << cv::Point(x, y);
        if (screenBound > 0) worstScreen = std::max(worstScreen, screenOff / screenBound);
        // What the search itself relied on: the least the library's score could be.
        ASSERT_LE(search.TEST_lowerBound({x, y}), scores.at<float>(y, x))
            << "trial " << trial << " at " << cv::Point(x, y);
      }
  }
  std::printf("worst error: %.3f of the library's bound, %.3f of the screen's\n", worstLibrary,
              worstScreen);
}

// --- The sample videos ----------------------------------------------------------------------

// The videos that scripts/fetch-sample-video.sh puts beside vtest.avi.
std::string videoBesideTheSample(const std::string& name) {
  const std::string sample = TARGET_TRACKER_SAMPLE_VIDEO;
  const size_t slash = sample.find_last_of('/');
  return (slash == std::string::npos ? std::string() : sample.substr(0, slash + 1)) + name;
}

class SampleVideos : public ::testing::TestWithParam<const char*> {};

// The plain cycle with both stages over the whole video; at every search the library's stage
// runs on a copy of the record and must write the same fields.
TEST_P(SampleVideos, EverySearchGivesThePlainResult) {
  const std::string path = videoBesideTheSample(GetParam());
  cv::VideoCapture capture(path);
  if (!capture.isOpened() && std::string(GetParam()) != "vtest.avi")
    GTEST_SKIP() << "no " << path << " (scripts/fetch-sample-video.sh fetches it)";
  ASSERT_TRUE(capture.isOpened()) << path;
  TargetTracker plain(TargetTracker::STAGE_MOTION | TargetTracker::STAGE_MATCH);
  const uint64_t fallbacksBefore = templateSearchStats().fallbacks;
  const uint64_t searchesBefore = templateSearchStats().searches;
  const uint64_t settledBefore = templateSearchStats().settledOnOneBlock;
  int searches = 0, frames = 0;
  cv::Mat image;
  while (capture.read(image)) {
    ++frames;
    plain.setFrame(image);
    target_tracker::plainDetectMotion(plain);
    if (!(plain.status & TargetTracker::STATUS_DETECTED)) {
      if (plain.templ.data != nullptr) {
        ++searches;
        ASSERT_TRUE(sameSearch(plain.frame, plain.templ, plain.templSize, plain.status))
            << GetParam() << " frame " << frames - 1;
      }
      target_tracker::plainTrackByTemplate(plain);
    }
    plain.advanceHistory();
  }
  EXPECT_GT(searches, 50);
  const uint64_t fast = templateSearchStats().searches - searchesBefore;
  const uint64_t fallbacks = templateSearchStats().fallbacks - fallbacksBefore;
  const uint64_t settled = templateSearchStats().settledOnOneBlock - settledBefore;
  std::printf(
      "%s: %d frames, %d searches, %llu of %llu left to cv::matchTemplate, %llu of those "
      "on one block\n",
      GetParam(), frames, searches, static_cast<unsigned long long>(fallbacks),
      static_cast<unsigned long long>(fast), static_cast<unsigned long long>(settled));
}

INSTANTIATE_TEST_SUITE_P(Fetched, SampleVideos,
                         ::testing::Values("vtest.avi", "Megamind.avi", "Megamind_bugy.avi",
                                           "tree.avi"),
                         [](const auto& info) {
                           std::string name = info.param;
                           name = name.substr(0, name.find('.'));
                           name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                           return name;
                         });

}  // namespace
