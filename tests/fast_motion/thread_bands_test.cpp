// The bands that keep to their threads: each band and strip runs once, and thread slots stay
// unique.
#include "tracker/internal/thread_bands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using target_tracker::bandRows;
using target_tracker::forEachBandOnItsThread;
using target_tracker::forEachStripNearItsThread;
using target_tracker::threadSlot;

// Checks the band helpers by counting: callbacks raise atomic counters for their band, row or
// task, and the counters must be exactly one when the call has returned. The parameterized tests
// repeat this at several OpenCV thread counts. Those for the stepped pass also check order,
// through counters that one step writes and a later one reads, and that an exception in a step
// reaches the caller. Two plain tests cover the division of rows into bands and the slots given to
// threads.
class ThreadCount : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { cv::setNumThreads(GetParam()); }
  // GoogleTest calls this even after an ASSERT has ended the test body early, so the count does
  // not leak into later tests.
  void TearDown() override { cv::setNumThreads(-1); }
};

TEST_P(ThreadCount, EveryBandRunsExactlyOnce) {
  // With 0 bands the callback must not run at all: any index would fail the range checks.
  for (int bands : {0, 1, 2, 3, 7, 15, 16, 40}) {
    for (int round = 0; round < 20; ++round) {
      // The array keeps at least one element for 0 bands. Its counters are set by the loop below,
      // because before C++20 a plain new leaves atomics uninitialized.
      std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[std::max(1, bands)]);
      for (int b = 0; b < bands; ++b) runs[b] = 0;
      forEachBandOnItsThread(bands, [&](int b) {
        // A fatal assertion returns from this lambda only, so a bad index is reported and never
        // reaches the array.
        ASSERT_GE(b, 0);
        ASSERT_LT(b, bands);
        ++runs[b];
      });
      for (int b = 0; b < bands; ++b) ASSERT_EQ(runs[b], 1) << bands << " bands, band " << b;
    }
  }
}

TEST_P(ThreadCount, EveryRowRunsInExactlyOneStripOfItsBand) {
  struct Case {
    int rows, bands, stripRows;
  };
  // The case with 0 strip rows must behave as strips of one row, and strips of 1000 rows in 50
  // rows must come out as one whole strip per band.
  for (const Case& c : {Case{1, 1, 1}, Case{100, 1, 7}, Case{1080, 15, 34}, Case{577, 15, 113},
                        Case{64, 16, 1}, Case{2161, 7, 0}, Case{50, 3, 1000}}) {
    for (int round = 0; round < 10; ++round) {
      std::vector<std::atomic<int>> runs(c.rows);
      forEachStripNearItsThread(c.rows, c.bands, c.stripRows, [&](const cv::Range& strip) {
        ASSERT_GE(strip.start, 0);
        ASSERT_LE(strip.end, c.rows);
        ASSERT_GT(strip.size(), 0);
        ASSERT_LE(strip.size(), std::max(1, c.stripRows));
        // Inside one band, and starting a whole number of strips from its top.
        int band = 0;
        while (bandRows(c.rows, c.bands, band).end <= strip.start) ++band;
        const cv::Range rows = bandRows(c.rows, c.bands, band);
        ASSERT_LE(strip.end, rows.end);
        // For 1080 rows in 15 bands of 72, strips of 34 start at 0, 34 and 68 from the band's top,
        // and the last has only 4 rows.
        ASSERT_EQ((strip.start - rows.start) % std::max(1, c.stripRows), 0);
        for (int y = strip.start; y < strip.end; ++y) ++runs[y];
      });
      for (int y = 0; y < c.rows; ++y)
        ASSERT_EQ(runs[y], 1) << c.rows << " rows, " << c.bands << " bands, row " << y;
    }
  }
}

// Each step once, and never before what it waits for: a band's second step after every strip
// of the rows it needs, the plan after every band, each task after the plan.
TEST_P(ThreadCount, SteppedPassRunsEachStepOnceAfterWhatItNeeds) {
  struct Case {
    // The first step is cut by bands and stripRows, the second by bands2; reach is how many rows
    // beyond its own a second-step band needs on either side.
    int rows, bands, stripRows, bands2, reach, tasks;
  };
  for (const Case& c :
       {Case{1, 1, 1, 1, 0, 0}, Case{1080, 15, 34, 15, 30, 7}, Case{576, 15, 85, 9, 30, 15},
        Case{2161, 7, 13, 20, 100, 1}, Case{100, 3, 1000, 1, 100, 3}, Case{64, 16, 1, 16, 0, 40}}) {
    for (int round = 0; round < 10; ++round) {
      std::vector<std::atomic<int>> stripRuns(c.rows), bandRuns(c.bands2), taskRuns(c.tasks);
      std::atomic<int> bandsDone{0}, plans{0};
      std::atomic<bool> planned{false};
      auto needs = [&](int b) {
        const cv::Range own = bandRows(c.rows, c.bands2, b);
        // Clamped to the image. With 1080 rows, 15 bands and a reach of 30, band 1 owns rows 72 to
        // 143 and needs 42 to 173, while band 0 needs 0 to 101.
        return cv::Range(std::max(0, own.start - c.reach), std::min(c.rows, own.end + c.reach));
      };
      target_tracker::SteppedPass pass;
      pass.rows = c.rows;
      pass.bands = c.bands;
      pass.stripRows = c.stripRows;
      pass.strip = [&](const cv::Range& strip) {
        for (int y = strip.start; y < strip.end; ++y) ++stripRuns[y];
      };
      pass.bands2 = c.bands2;
      pass.needs = needs;
      pass.band = [&](int b) {
        ASSERT_FALSE(planned);
        const cv::Range wanted = needs(b);
        // Other strips may still be running here, so only the rows this band asked for can be
        // expected to be finished.
        for (int y = wanted.start; y < wanted.end; ++y)
          ASSERT_EQ(stripRuns[y], 1) << "band " << b << " before row " << y;
        ++bandRuns[b];
        ++bandsDone;
      };
      pass.plan = [&] {
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
        // must return the number of tasks.
        EXPECT_EQ(bandsDone, c.bands2) << "planned before every band was done";
        ++plans;
        planned = true;
        return c.tasks;
      };
      pass.task = [&](int k) {
        ASSERT_TRUE(planned);
        ++taskRuns[k];
      };
      target_tracker::runSteppedPass(pass);
      for (int y = 0; y < c.rows; ++y) ASSERT_EQ(stripRuns[y], 1) << "row " << y;
      for (int b = 0; b < c.bands2; ++b) ASSERT_EQ(bandRuns[b], 1) << "band " << b;
      ASSERT_EQ(plans, 1);
      for (int k = 0; k < c.tasks; ++k) ASSERT_EQ(taskRuns[k], 1) << "task " << k;
    }
  }
}

// A step that throws must not leave the other threads waiting for what it would have done.
TEST_P(ThreadCount, SteppedPassEndsAndThrowsWhenAStepThrows) {
  enum Step { kStrip, kBand, kPlan, kTask };
  for (const Step failing : {kStrip, kBand, kPlan, kTask}) {
    for (const int nth : {0, 5}) {
      std::atomic<int> calls{0};
      auto maybeThrow = [&](Step step) {
        // Only calls of the failing step are counted, and the atomic increment gives each its own
        // number, so exactly one throws: the first for nth 0, the sixth for nth 5. The plan runs
        // once per pass and therefore throws whatever nth is.
        if (step == failing && (step == kPlan || calls++ == nth))
          throw std::runtime_error("step failed");
      };
      target_tracker::SteppedPass pass;
      // These sizes give 45 strips (three in each band of 72 rows), 15 second-step bands and 20
      // tasks. Each repeated step needs at least six calls, or nth 5 would never throw.
      pass.rows = 1080;
      pass.bands = 15;
      pass.stripRows = 34;
      pass.strip = [&](const cv::Range&) { maybeThrow(kStrip); };
      pass.bands2 = 15;
      pass.needs = [&](int b) {
        const cv::Range own = bandRows(1080, 15, b);
        return cv::Range(std::max(0, own.start - 30), std::min(1080, own.end + 30));
      };
      pass.band = [&](int) { maybeThrow(kBand); };
      pass.plan = [&] {
        maybeThrow(kPlan);
        return 20;
      };
      pass.task = [&](int) { maybeThrow(kTask); };
      EXPECT_THROW(target_tracker::runSteppedPass(pass), std::runtime_error)
          << "step " << failing << ", call " << nth;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OneTwoThreeAll, ThreadCount, ::testing::Values(1, 2, 3, -1));

// Heights differ by one row at most: 577 rows in 15 bands make seven bands of 39 and eight of 38.
// The number of bands stays within the number of rows, so no band is empty.
TEST(BandRows, CutTheRowsIntoAdjoiningBandsOfAboutEqualHeight) {
  for (int rows : {1, 31, 32, 577, 1080, 2161})
    for (int bands = 1; bands <= std::min(rows, 17); ++bands) {
      // The row where the coming band must start. Beginning at 0 and ending at rows leaves no room
      // for a gap or an overlap.
      int next = 0;
      for (int b = 0; b < bands; ++b) {
        const cv::Range band = bandRows(rows, bands, b);
        ASSERT_EQ(band.start, next);
        ASSERT_GE(band.size(), rows / bands);
        ASSERT_LE(band.size(), rows / bands + 1);
        next = band.end;
      }
      ASSERT_EQ(next, rows);
    }
}

TEST(ThreadSlot, UniqueAmongLiveThreadsAndFreedWhenAThreadEnds) {
  const int mine = threadSlot();
  EXPECT_EQ(threadSlot(), mine);  // kept for the thread's life
  // Threads alive at once never share a slot.
  constexpr int kThreads = 12;
  std::mutex mutex;
  std::set<int> slots;
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      const int slot = threadSlot();
      {
        std::lock_guard<std::mutex> lock(mutex);
        slots.insert(slot);
      }
      // Holds every thread until all twelve have a slot. Without the wait an early thread could
      // end and pass its slot on, and the set would hold fewer than twelve.
      ++arrived;
      while (arrived < kThreads) std::this_thread::yield();
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(slots.size(), static_cast<size_t>(kThreads));
  // The main thread is still alive, so its slot must not have been given out.
  EXPECT_EQ(slots.count(mine), 0u);
  // Their slots are free again: new threads reuse them instead of counting up for ever.
  int later = -1;
  std::thread([&] { later = threadSlot(); }).join();
  // The set is ordered, so rbegin is the highest slot the joined threads held.
  EXPECT_LE(later, *slots.rbegin());
}

}  // namespace
