// The cycle of a prepared frame against the plain cycle, bit for bit: the frames prepared on
// another thread while the cycles run, on the sample video and on made scenes; the cases where
// the prepared mask does not fit the tracker; and the record owning its frames.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/image_equality.h"
#include "tests/support/record_equality.h"
#include "tests/support/test_video.h"
#include "tracker/frame_preparer.h"
#include "tracker/reference/plain_tracking_cycle.h"
#include "tracker/target_tracker.h"
#include "tracker/tracking_cycle.h"

namespace {

using target_tracker::FramePreparer;
using target_tracker::PreparedFrame;

constexpr int32_t kMotion = TargetTracker::STAGE_MOTION;
constexpr int32_t kMatch = TargetTracker::STAGE_MATCH;
constexpr int32_t kBoth = kMotion | kMatch;

using test_support::sameRecord;

// A few prepared frames handed from one thread to the next, in order.
class Handover {
 public:
  void push(PreparedFrame prepared) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.size() < 2; });
    waiting_.push_back(std::move(prepared));
    changed_.notify_all();
  }
  PreparedFrame pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !waiting_.empty(); });
    PreparedFrame prepared = std::move(waiting_.front());
    waiting_.pop_front();
    changed_.notify_all();
    return prepared;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PreparedFrame> waiting_;
};

// How the frames are prepared: each moved in as a buffer of its own, on threads other than the
// cycles'.
enum class Road {
  kInOnePass,      // FramePreparer::prepare, on one thread
  kInTwoSteps,     // prepareAlone on one thread, pair on another
  kAloneUnpaired,  // prepareAlone only: every cycle runs its own motion stage
};

class PreparingThreads {
 public:
  PreparingThreads(const std::vector<cv::Mat>& frames, int32_t stages, Road road) {
    if (road == Road::kInOnePass) {
      threads_.emplace_back([this, &frames, stages] {
        FramePreparer preparer(stages);
        for (const cv::Mat& frame : frames) ready_.push(preparer.prepare(frame.clone()));
      });
      return;
    }
    Handover& alone = road == Road::kInTwoSteps ? alone_ : ready_;
    threads_.emplace_back([&alone, &frames, stages] {
      for (const cv::Mat& frame : frames)
        alone.push(FramePreparer::prepareAlone(frame.clone(), stages));
    });
    if (road == Road::kAloneUnpaired) return;
    threads_.emplace_back([this, count = frames.size(), stages] {
      FramePreparer preparer(stages);
      for (size_t i = 0; i < count; ++i) {
        PreparedFrame prepared = alone_.pop();
        preparer.pair(prepared);
        ready_.push(std::move(prepared));
      }
    });
  }
  ~PreparingThreads() {
    for (std::thread& thread : threads_) thread.join();
  }
  PreparedFrame next() { return ready_.pop(); }

 private:
  Handover alone_, ready_;
  std::vector<std::thread> threads_;
};

const Road kRoads[] = {Road::kInOnePass, Road::kInTwoSteps, Road::kAloneUnpaired};

std::string roadName(Road road) {
  return road == Road::kInOnePass    ? "in one pass"
         : road == Road::kInTwoSteps ? "in two steps"
                                     : "alone, unpaired";
}

// The prepared cycle and the plain one over `frames`, compared after every cycle, for each road.
void expectSameRun(const std::vector<cv::Mat>& frames, int32_t stages, const std::string& what) {
  for (const Road road : kRoads) {
    TargetTracker fast(stages), plain(stages);
    PreparingThreads preparing(frames, stages, road);
    for (size_t i = 0; i < frames.size(); ++i) {
      PreparedFrame prepared = preparing.next();
      // Paired frames of one size use their mask from the second on.
      const bool paired = road != Road::kAloneUnpaired && (stages & kMotion) && i > 0 &&
                          frames[i].size() == frames[i - 1].size();
      const bool usesMask = target_tracker::TEST_usesPreparedMask(fast, prepared);
      target_tracker::runTrackingCycle(fast, std::move(prepared));
      target_tracker::plainTrackingCycle(plain, frames[i]);
      if (usesMask != paired || !sameRecord(fast, plain)) {
        // Drain the preparers before failing, so that their threads end.
        for (size_t j = i + 1; j < frames.size(); ++j) preparing.next();
        FAIL() << what << ", " << roadName(road) << ", cycle " << i << ": "
               << (usesMask != paired ? (usesMask ? "used the mask, " : "did not use the mask, ")
                                      : "")
               << sameRecord(fast, plain).message();
      }
    }
  }
}

// A solid square walking over a dark scene and off its edge: acceptances, templates and
// matches, not only rejections.
cv::Mat walkingSquare(const cv::Size& size, int i) {
  cv::Mat image(size, CV_8UC3, cv::Scalar(30, 30, 30));
  cv::rectangle(image, cv::Rect(-40 + 11 * i, 20 + 3 * i, 90, 90), cv::Scalar(220, 200, 180),
                cv::FILLED);
  return image;
}

std::vector<cv::Mat> walkingSquares(const cv::Size& size, int frames) {
  std::vector<cv::Mat> run;
  for (int i = 0; i < frames; ++i) run.push_back(walkingSquare(size, i));
  return run;
}

std::string stagesName(int32_t stages) {
  return stages == kMotion ? "motion" : stages == kMatch ? "match" : "both";
}

class PreparedCycle : public ::testing::TestWithParam<int32_t> {};

TEST_P(PreparedCycle, SampleVideoGivesThePlainRecordOnOneTwoAndAllThreads) {
  // The template stage's searches are slow: fewer frames with it, but acquisitions, losses and
  // matches enough.
  const int limit = GetParam() == kMotion ? 100000 : 300;
  const std::vector<cv::Mat> frames = test_support::sampleFrames(cv::Size(), limit);
  ASSERT_GT(frames.size(), 100u) << "cannot read " << TARGET_TRACKER_SAMPLE_VIDEO;
  for (const int threads : {1, 2, -1}) {
    cv::setNumThreads(threads);
    expectSameRun(frames, GetParam(),
                  "vtest.avi, " + stagesName(GetParam()) + ", threads " + std::to_string(threads));
    if (HasFatalFailure()) break;
  }
  cv::setNumThreads(-1);
}

TEST_P(PreparedCycle, SizeChangesMidRunGiveThePlainRecord) {
  // Each size change is a first frame again for the motion stage; odd sizes split into bands
  // unevenly.
  std::vector<cv::Mat> frames;
  for (const cv::Size size : {cv::Size(320, 240), cv::Size(331, 247), cv::Size(320, 240)})
    for (int i = 0; i < 12; ++i) frames.push_back(walkingSquare(size, i));
  expectSameRun(frames, GetParam(), "sizes changing, " + stagesName(GetParam()));
}

TEST_P(PreparedCycle, MovingSquareGivesThePlainRecord) {
  expectSameRun(walkingSquares(cv::Size(320, 240), 40), GetParam(),
                "moving square, " + stagesName(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Stages, PreparedCycle, ::testing::Values(kMotion, kMatch, kBoth),
                         [](const auto& info) {
                           return info.param == kMotion  ? "Motion"
                                  : info.param == kMatch ? "Match"
                                                         : "Both";
                         });

// What a caller may do between prepared cycles that leaves the prepared mask made against
// other pixels than the tracker's prevFrame holds; each is done to both trackers alike, and
// the frame after it is prepared as usual.
struct Interference {
  std::string name;
  std::function<void(TargetTracker&, const cv::Mat& other)> apply;
};

class CallerBreaksThePair : public ::testing::TestWithParam<Interference> {};

TEST_P(CallerBreaksThePair, ResultsStayThePlainOnes) {
  const Interference& step = GetParam();
  const std::vector<cv::Mat> frames = walkingSquares(cv::Size(240, 200), 24);
  TargetTracker fast(kBoth), plain(kBoth);
  FramePreparer preparer(kBoth);
  for (size_t i = 0; i < frames.size(); ++i) {
    PreparedFrame prepared = preparer.prepare(frames[i].clone());
    if (i % 4 == 2) {
      const cv::Mat other = walkingSquare(frames[i].size(), 30 - static_cast<int>(i));
      step.apply(fast, other);
      step.apply(plain, other);
    }
    target_tracker::runTrackingCycle(fast, std::move(prepared));
    target_tracker::plainTrackingCycle(plain, frames[i]);
    ASSERT_TRUE(sameRecord(fast, plain)) << step.name << ", cycle " << i;
  }
}

const Interference kInterferences[] = {
    {"RunsAPlainCycleBetween",
     [](TargetTracker& t, const cv::Mat& other) { target_tracker::runTrackingCycle(t, other); }},
    {"AssignsPrevFrame",
     [](TargetTracker& t, const cv::Mat& other) { t.prevFrame = other.clone(); }},
    {"WritesIntoPrevFrameInPlaceAndSaysSo",
     [](TargetTracker& t, const cv::Mat& other) {
       other.copyTo(t.prevFrame);  // same size: the same buffer, new pixels
       t.motionWorkspace.forget();
     }},
    {"WritesThroughAHeaderItKeepsOnPrevFrame",
     [](TargetTracker& t, const cv::Mat& other) {
       static std::vector<cv::Mat> kept;  // headers that outlive the call
       kept.push_back(t.prevFrame);
       other.copyTo(kept.back());
     }},
    {"RunsTheFourCallsBetween",
     [](TargetTracker& t, const cv::Mat& other) {
       t.setFrame(other);
       t.detectMotion();
       if (!(t.status & TargetTracker::STATUS_DETECTED)) t.trackByTemplate();
       t.advanceHistory();
     }},
    {"ResetsTheStatus", [](TargetTracker& t, const cv::Mat&) { t.status = 0; }},
};

INSTANTIATE_TEST_SUITE_P(Steps, CallerBreaksThePair, ::testing::ValuesIn(kInterferences),
                         [](const auto& info) { return info.param.name; });

TEST(PreparedCycle, AFrameLeftOutOrAnotherPreparersFrameGivesThePlainRecord) {
  const std::vector<cv::Mat> frames = walkingSquares(cv::Size(240, 200), 24);
  TargetTracker fast(kBoth), plain(kBoth);
  FramePreparer preparer(kBoth), other(kBoth);
  for (size_t i = 0; i < frames.size(); ++i) {
    PreparedFrame prepared = preparer.prepare(frames[i]);
    PreparedFrame fromOther = other.prepare(frames[i]);
    // Every fifth frame is prepared but never cycled: the next one's mask is against it.
    if (i % 5 == 3) continue;
    // Every seventh comes from a preparer that saw the same pixels but another history.
    target_tracker::runTrackingCycle(fast, i % 7 == 6 ? std::move(fromOther) : std::move(prepared));
    target_tracker::plainTrackingCycle(plain, frames[i]);
    ASSERT_TRUE(sameRecord(fast, plain)) << "cycle " << i;
  }
}

TEST(PreparedCycle, AFrameUnpairedAfterPairingLeavesTheNextPairedWithTheOneBefore) {
  const std::vector<cv::Mat> frames = walkingSquares(cv::Size(240, 200), 30);
  for (const bool inOnePass : {true, false}) {
    TargetTracker fast(kBoth), plain(kBoth);
    FramePreparer preparer(kBoth);
    for (size_t i = 0; i < frames.size(); ++i) {
      PreparedFrame prepared;
      if (inOnePass) {
        prepared = preparer.prepare(frames[i].clone());
      } else {
        prepared = FramePreparer::prepareAlone(frames[i].clone(), kBoth);
        preparer.pair(prepared);
      }
      // Every third frame is dropped for a newer one, as a camera's that the run fell behind.
      if (i % 3 == 2) {
        preparer.unpair(prepared);
        continue;
      }
      if (i > 0) {
        EXPECT_TRUE(target_tracker::TEST_usesPreparedMask(fast, prepared)) << "cycle " << i;
      }
      target_tracker::runTrackingCycle(fast, std::move(prepared));
      target_tracker::plainTrackingCycle(plain, frames[i]);
      ASSERT_TRUE(sameRecord(fast, plain))
          << (inOnePass ? "in one pass" : "in two steps") << ", cycle " << i;
    }
  }
}

TEST(PreparedFrame, TheRecordAdoptsABufferNothingElseHoldsAndCopiesOneThatIsShared) {
  FramePreparer preparer(kMotion);
  TargetTracker tracker(kMotion);
  cv::Mat given = walkingSquare(cv::Size(200, 160), 3);
  const uchar* buffer = given.data;
  target_tracker::runTrackingCycle(tracker, preparer.prepare(std::move(given)));
  EXPECT_EQ(tracker.frame.data, buffer);
  EXPECT_NE(tracker.prevFrame.data, buffer);

  // The caller keeps its image and draws on it afterwards: the record has copies of its own.
  cv::Mat kept = walkingSquare(cv::Size(200, 160), 4);
  const cv::Mat original = kept.clone();
  target_tracker::runTrackingCycle(tracker, preparer.prepare(kept));
  kept.setTo(cv::Scalar(0, 0, 255));
  EXPECT_NE(tracker.frame.data, kept.data);
  EXPECT_TRUE(test_support::sameBytes(tracker.frame, original));
  EXPECT_TRUE(test_support::sameBytes(tracker.prevFrame, original));

  // A region of a larger image is copied too: the rest of its buffer is not the record's.
  cv::Mat large = walkingSquare(cv::Size(400, 160), 5);
  target_tracker::runTrackingCycle(tracker, preparer.prepare(large(cv::Rect(0, 0, 200, 160))));
  EXPECT_TRUE(tracker.frame.isContinuous());
  EXPECT_TRUE(test_support::sameBytes(tracker.frame, large(cv::Rect(0, 0, 200, 160))));
}

TEST(PreparedFrame, ImageShowsThePixelsAndTheCycleEmptiesIt) {
  FramePreparer preparer;
  const cv::Mat image = walkingSquare(cv::Size(120, 90), 2);
  PreparedFrame prepared = preparer.prepare(image);
  ASSERT_FALSE(prepared.empty());
  EXPECT_TRUE(test_support::sameBytes(prepared.image(), image));
  TargetTracker tracker;
  target_tracker::runTrackingCycle(tracker, std::move(prepared));
  EXPECT_TRUE(prepared.empty());
  EXPECT_EQ(prepared.image().data, nullptr);
  EXPECT_TRUE(PreparedFrame().empty());
}

}  // namespace
