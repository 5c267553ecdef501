// Thread slots: the lowest free number, handed back when the thread ends.
//
// No thread_local object with a destructor: the C++ runtime allocates a record for each one a
// thread makes, and a pool thread still running its destructors when the process ends leaves
// that record lost. A pthread key's destructor needs no allocation: the slot is its value.
//
// A pass's waits: a spin as long as a strip, and at least kLeastSpin, then a futex (Linux's), so
// that a thread with nothing to do for longer gives its core away.
#include "tracker/internal/thread_bands.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace target_tracker {

namespace {

// Never destroyed: pool threads can end after the program's static objects are gone.
struct SlotRegistry {
  std::mutex mutex;
  std::vector<bool> inUse;
  pthread_key_t key;  // a thread's slot + 1, so that the key's destructor runs for slot 0 too
};

void releaseSlot(void* value);

SlotRegistry& registry() {
  static SlotRegistry* slots = [] {
    auto* made = new SlotRegistry;
    pthread_key_create(&made->key, releaseSlot);
    return made;
  }();
  return *slots;
}

void releaseSlot(void* value) {
  SlotRegistry& slots = registry();
  std::lock_guard<std::mutex> lock(slots.mutex);
  slots.inUse[reinterpret_cast<uintptr_t>(value) - 1] = false;
}

// The least a waiter spins before it sleeps. Putting a thread to sleep on the futex and waking it
// again costs tens of microseconds, and the whole pass of a 768x576 frame on all cores lasts
// about 100: bounded by its strips' time alone (a few microseconds there), a waiter slept at
// almost every wait, and the motion-only cycle on all cores took 0.19 ms at 640x480 and 0.22 ms
// at 768x576, no faster than one thread (0.18 and 0.25 ms); with 200 us, 0.074 and 0.10 ms. The
// waits that last milliseconds at 3840x2160 still end asleep.
constexpr std::chrono::microseconds kLeastSpin{200};

// What a pass's threads wait for: another thread's work. A waiter reads seen() before it looks
// at what it waits for, and if that is not there yet calls wait(seen, spin), which spins for as
// long as one of the pass's strips takes (what another thread may be in the middle of), and at
// least kLeastSpin, and after that sleeps until the next signal(): a thread that would wait
// longer gives its core away rather than spin.
class PassEvents {
 public:
  uint32_t seen() const { return count_.load(); }

  // Something another thread may be waiting for has happened.
  void signal() {
    count_.fetch_add(1);
    // Sequentially consistent with the waiter's count of sleepers: either it sees the new count
    // or this sees it asleep.
    if (sleepers_.load() > 0) futex(FUTEX_WAKE_PRIVATE, INT_MAX);
  }

  // How long a waiter has spun since it last made progress, and for how long it may: the
  // longest strip it ran in the pass, and at least kLeastSpin.
  struct Spin {
    explicit Spin(std::chrono::steady_clock::duration longestStrip)
        : limit(std::max<std::chrono::steady_clock::duration>(longestStrip, kLeastSpin)) {}
    int rounds = 0;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::duration limit;
  };

  // Returns after a moment of spinning, or once there was a signal after `seen`; the caller
  // then looks again.
  void wait(uint32_t seen, Spin& spin) {
    constexpr int kPauses = 64;  // about 2 microseconds on an AMD EPYC
    if (++spin.rounds <= kPauses) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (spin.rounds == kPauses + 1) spin.since = now;
    if (now - spin.since < spin.limit) {
      std::this_thread::yield();
      return;
    }
    sleepers_.fetch_add(1);
    while (count_.load() == seen) futex(FUTEX_WAIT_PRIVATE, seen);
    sleepers_.fetch_sub(1);
  }

 private:
  // The count is the futex word itself.
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is 32 bits");
  void futex(int op, uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count_), op, value, nullptr, nullptr, 0);
  }

  std::atomic<uint32_t> count_{0};
  std::atomic<int> sleepers_{0};
};

int takeSlot() {
  SlotRegistry& slots = registry();
  int index = 0;
  {
    std::lock_guard<std::mutex> lock(slots.mutex);
    while (index < static_cast<int>(slots.inUse.size()) && slots.inUse[index]) ++index;
    if (index == static_cast<int>(slots.inUse.size())) slots.inUse.push_back(false);
    slots.inUse[index] = true;
  }
  pthread_setspecific(slots.key, reinterpret_cast<void*>(static_cast<uintptr_t>(index) + 1));
  return index;
}

}  // namespace

int threadSlot() {
  thread_local int slot = -1;  // trivially destroyed
  if (slot < 0) slot = takeSlot();
  return slot;
}

void runSteppedPass(const SteppedPass& pass) {
  const int rows = pass.rows, bands = std::max(1, pass.bands);
  const int stripRows = std::max(1, pass.stripRows);
  const int bands2 = pass.band ? pass.bands2 : 0;
  // The first step: the next row of each band that no thread has taken, and how many of its
  // rows are done.
  std::unique_ptr<std::atomic<int>[]> next(new std::atomic<int>[bands]);
  std::unique_ptr<std::atomic<int>[]> finished(new std::atomic<int>[bands]);
  for (int b = 0; b < bands; ++b) {
    next[b].store(bandRows(rows, bands, b).start, std::memory_order_relaxed);
    finished[b].store(0, std::memory_order_relaxed);
  }
  // The second step: which bands are taken, and how many are done.
  std::unique_ptr<std::atomic<bool>[]> taken(new std::atomic<bool>[std::max(1, bands2)]);
  for (int b = 0; b < bands2; ++b) taken[b].store(false, std::memory_order_relaxed);
  std::atomic<int> bandsDone{0};
  // The third step: its task count once planned (-1 before), and the next task.
  CV_Assert(!pass.plan || bands2 > 0);
  std::atomic<int> tasks{pass.plan ? -1 : 0};
  std::atomic<int> nextTask{0};
  // A step that throws ends the pass: no thread waits any more for what will never be done, and
  // the first exception is thrown again once every thread has left.
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex errorMutex;
  // Signalled when a first-step band is done, when the third step is planned and on failure.
  PassEvents events;

  auto runStripsOf = [&](int b, std::chrono::steady_clock::duration& longest) {
    const int end = bandRows(rows, bands, b).end;
    while (!failed.load(std::memory_order_relaxed)) {
      const int start = next[b].fetch_add(stripRows, std::memory_order_relaxed);
      if (start >= end) return;
      const cv::Range strip(start, std::min(end, start + stripRows));
      const auto began = std::chrono::steady_clock::now();
      pass.strip(strip);
      longest = std::max(longest, std::chrono::steady_clock::now() - began);
      const int done = finished[b].fetch_add(strip.size(), std::memory_order_release);
      if (done + strip.size() == bandRows(rows, bands, b).size()) events.signal();
    }
  };
  auto isReady = [&](int b2) {
    const cv::Range wanted = pass.needs(b2);
    for (int b = 0; b < bands; ++b) {
      const cv::Range band = bandRows(rows, bands, b);
      if (band.start < wanted.end && wanted.start < band.end &&
          finished[b].load(std::memory_order_acquire) < band.size())
        return false;
    }
    return true;
  };
  // Runs the second step's bands, from `own` on, as they become ready, until none is left to
  // start; the thread that finishes the last one plans the third step.
  auto runBands = [&](int own, std::chrono::steady_clock::duration spinLimit) {
    PassEvents::Spin spin(spinLimit);
    while (!failed.load(std::memory_order_relaxed)) {
      const uint32_t seen = events.seen();
      bool left = false, ran = false, notReady = false;
      for (int k = 0; k < bands2 && !ran; ++k) {
        const int b2 = (own + k) % bands2;
        if (taken[b2].load(std::memory_order_relaxed)) continue;
        left = true;
        if (!isReady(b2)) {
          notReady = true;
          continue;
        }
        if (taken[b2].exchange(true, std::memory_order_relaxed)) continue;
        pass.band(b2);
        ran = true;
        spin.rounds = 0;
        if (bandsDone.fetch_add(1, std::memory_order_acq_rel) + 1 == bands2 && pass.plan) {
          tasks.store(pass.plan(), std::memory_order_release);
          events.signal();
        }
      }
      if (!left) return;
      // A band lost to another thread is looked at again at once; only one that waits for the
      // first step waits for its signal.
      if (!ran && notReady) events.wait(seen, spin);
    }
  };
  auto runTasks = [&](std::chrono::steady_clock::duration spinLimit) {
    if (!pass.task) return;
    int count;
    PassEvents::Spin spin(spinLimit);
    for (;;) {
      const uint32_t seen = events.seen();
      if ((count = tasks.load(std::memory_order_acquire)) >= 0) break;
      if (failed.load(std::memory_order_relaxed)) return;
      events.wait(seen, spin);
    }
    for (int k; (k = nextTask.fetch_add(1, std::memory_order_relaxed)) < count;) pass.task(k);
  };
  forEachBandOnItsThread(bands, [&](int own) {
    try {
      std::chrono::steady_clock::duration longestStrip{0};
      for (int k = 0; k < bands; ++k) runStripsOf((own + k) % bands, longestStrip);
      if (bands2 > 0) runBands(static_cast<int>(int64_t{own} * bands2 / bands), longestStrip);
      runTasks(longestStrip);
    } catch (...) {
      std::lock_guard<std::mutex> lock(errorMutex);
      if (!error) error = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
      events.signal();
    }
  });
  if (error) std::rethrow_exception(error);
}

void forEachStripNearItsThread(int rows, int bands, int stripRows,
                               const std::function<void(const cv::Range& strip)>& body) {
  SteppedPass pass;
  pass.rows = rows;
  pass.bands = bands;
  pass.stripRows = stripRows;
  pass.strip = body;
  runSteppedPass(pass);
}

}  // namespace target_tracker
