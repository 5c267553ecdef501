// Threads, for every stage. Bands of rows that stay on the same thread from one pass to the next
// and from cycle to cycle, and how many bands a pass is worth.
//
// A pass that cuts an image into bands the way the pass before it did finds each band's rows in
// its own core's cache when the band goes to the thread that worked on it last; OpenCV hands out
// the parts of a parallel loop to whichever thread asks first, which scatters them.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_THREAD_BANDS_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_THREAD_BANDS_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core/utility.hpp>

namespace target_tracker {

// This thread's slot: a number from 0 up that no other live thread holds, kept until the
// thread ends and then given to the next thread that asks. Slots stay few and stable while a
// thread pool lives, so the same thread keeps the same slot.
int threadSlot();

// How many bands a pass of `work` units over `rows` rows cuts them into: one per thread, at
// least a row each, and no band with fewer than `minWorkPerBand` units (less is not worth a
// thread). At least 1.
inline int bandCount(int rows, int64_t work, int64_t minWorkPerBand) {
  return static_cast<int>(
      std::max<int64_t>(1, std::min<int64_t>({cv::getNumThreads(), rows, work / minWorkPerBand})));
}

// How many bands the passes over a frame of `rows` rows cut it into: one per thread, of at least
// 32 rows. Passes that cut alike find their rows in cache.
inline int frameBands(int rows) {
  return bandCount(rows, rows, 32);
}

// The rows of band b when `rows` rows are cut into `bands` bands of about equal height.
inline cv::Range bandRows(int rows, int bands, int b) {
  return cv::Range(static_cast<int>(int64_t{rows} * b / bands),
                   static_cast<int>(int64_t{rows} * (b + 1) / bands));
}

// Runs body(rows) over the `bands` bands of [0, rows) (bandRows) on OpenCV's threads, a call
// taking one or more neighbouring bands at once; one band runs on the calling thread as the
// whole of [0, rows). Bands must not depend on each other's order.
template <typename Body>
void inBands(int rows, int bands, const Body& body) {
  if (bands <= 1) {
    body(cv::Range(0, rows));
    return;
  }
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    body(cv::Range(bandRows(rows, bands, range.start).start,
                   bandRows(rows, bands, range.end - 1).end));
  });
}

// Runs body(b) exactly once for every band b in [0, bands), on OpenCV's threads: band b goes to
// the thread whose slot is b modulo `bands` when that thread takes part before the band is
// taken, else to any thread. Bands must not depend on each other's order. One band (or fewer)
// runs on the calling thread.
template <typename Body>
void forEachBandOnItsThread(int bands, const Body& body) {
  if (bands <= 1) {
    if (bands == 1) body(0);
    return;
  }
  std::unique_ptr<std::atomic<bool>[]> taken(new std::atomic<bool>[bands]);
  for (int b = 0; b < bands; ++b) taken[b].store(false, std::memory_order_relaxed);
  cv::parallel_for_(
      cv::Range(0, bands),
      [&](const cv::Range& range) {
        // Each part of the loop takes one band: its own if still free, else the first free one.
        // There are as many parts as bands, so every band is taken once.
        for (int k = range.start; k < range.end; ++k) {
          int b = threadSlot() % bands;
          if (taken[b].exchange(true, std::memory_order_relaxed)) {
            b = 0;
            while (taken[b].exchange(true, std::memory_order_relaxed)) ++b;
          }
          body(b);
        }
      },
      bands);
}

// Runs body(strip) once for every strip of `rows` rows cut into `bands` bands (bandRows) and each
// band into strips of `stripRows` rows (the last one of a band shorter) from its top. A thread
// works through its own band first, as forEachBandOnItsThread gives it out, then takes the
// strips other bands have not started: a thread that comes late or runs slow then holds the
// pass up by a strip rather than by a band. Strips must not depend on each other's order.
void forEachStripNearItsThread(int rows, int bands, int stripRows,
                               const std::function<void(const cv::Range& strip)>& body);

// A pass of up to three steps in one parallel loop on OpenCV's threads, one wake-up of the
// threads instead of three, with no wait for the whole image between the first two:
//   1. strip(rows) for every strip, cut and handed out as forEachStripNearItsThread says;
//   2. band(b) for every b in [0, bands2), each once every strip of the first step's bands
//      that the rows needs(b) overlap has finished;
//   3. when every band is done, plan() once, and then task(k) for every k in [0, plan()).
// Each step sees the writes of those it waits for. A thread moves on to a step only when the
// one before has nothing left to start, takes its own band's second step first, and waits
// only on steps that other threads are running: a spin as long as the longest strip it ran
// and at least 200 microseconds (a sleep and a wake-up cost tens of them, about a small
// frame's whole pass), then asleep until such a step ends. A step that throws ends the pass, and
// the exception comes out of runSteppedPass. `band`, `plan` and `task` may be left empty; `plan`
// needs `band`. Lifetime: runSteppedPass keeps nothing of the pass once it returns, so the steps
// may capture locals by reference.
struct SteppedPass {
  int rows = 0;
  int bands = 1;  // of the first step
  int stripRows = 1;
  std::function<void(const cv::Range& rows)> strip;
  int bands2 = 0;
  std::function<cv::Range(int b)> needs;
  std::function<void(int b)> band;
  std::function<int()> plan;
  std::function<void(int k)> task;
};
void runSteppedPass(const SteppedPass& pass);

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_THREAD_BANDS_H_
