// The bands that keep to their threads: each band and strip runs once, and thread slots stay
// unique.
#include "tracker/internal/thread_bands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using target_tracker::bandRows;
using target_tracker::forEachBandOnItsThread;
using target_tracker::forEachStripNearItsThread;
using target_tracker::threadSlot;

class ThreadCount : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { cv::setNumThreads(GetParam()); }
  void TearDown() override { cv::setNumThreads(-1); }
};

TEST_P(ThreadCount, EveryBandRunsExactlyOnce) {
  for (int bands : {0, 1, 2, 3, 7, 15, 16, 40}) {
    for (int round = 0; round < 20; ++round) {
      std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[std::max(1, bands)]);
      for (int b = 0; b < bands; ++b) runs[b] = 0;
      forEachBandOnItsThread(bands, [&](int b) {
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
        ASSERT_EQ((strip.start - rows.start) % std::max(1, c.stripRows), 0);
        for (int y = strip.start; y < strip.end; ++y) ++runs[y];
      });
      for (int y = 0; y < c.rows; ++y)
        ASSERT_EQ(runs[y], 1) << c.rows << " rows, " << c.bands << " bands, row " << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OneTwoThreeAll, ThreadCount, ::testing::Values(1, 2, 3, -1));

TEST(BandRows, CutTheRowsIntoAdjoiningBandsOfAboutEqualHeight) {
  for (int rows : {1, 31, 32, 577, 1080, 2161})
    for (int bands = 1; bands <= std::min(rows, 17); ++bands) {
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
      ++arrived;
      while (arrived < kThreads) std::this_thread::yield();
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(slots.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(slots.count(mine), 0u);
  // Their slots are free again: new threads reuse them instead of counting up for ever.
  int later = -1;
  std::thread([&] { later = threadSlot(); }).join();
  EXPECT_LE(later, *slots.rbegin());
}

}  // namespace
