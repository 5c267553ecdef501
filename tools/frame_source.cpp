#include "tools/frame_source.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tools/area_resize.h"
#include "tools/frame_queue.h"
#include "tools/stop_signal.h"
#include "tools/usable_cores.h"
#include "tracker/internal/cache_flush.h"

namespace {

std::atomic<bool> stuck{false};
// How often the run's thread looks for a stop signal while it waits for a frame.
constexpr auto kStopPoll = std::chrono::milliseconds(20);
constexpr size_t kWaiting = 2;  // frames that wait between two stages of a camera's read side
constexpr size_t kWaitingBytes = size_t{32} << 20;
constexpr size_t kMostWaiting = 8;
constexpr size_t kPrepared = 1;  // prepared frames that wait: each holds two frames and more
constexpr size_t kSpares = 16;

// A frame on its way, or the error that ended the reading or scaling of it.
struct Item {
  FrameSource::Frame frame;
  std::exception_ptr thrown;
};

// Keeps `image`'s buffer for the next frame when nobody else holds it: a writer may still
// read a frame the caller handed back, and reading into it would change that frame.
// The count is read atomically, as other threads change it so (CV_XADD).
void recycle(cv::Mat image, FrameQueue<cv::Mat>& spares) {
  if (image.u != nullptr && CV_XADD(&image.u->refcount, 0) == 1) {
    spares.pushDroppingOldest(std::move(image));
  }
}

}  // namespace

int waitingFrames(size_t frameBytes) {
  return static_cast<int>(
      std::clamp(kWaitingBytes / std::max<size_t>(frameBytes, 1), kWaiting, kMostWaiting));
}

int defaultScalers() {
  return std::clamp(usableCores() - 2, 1, 6);
}

int defaultScalers(cv::Size from, cv::Size to) {
  const bool fastRoad = !from.empty() && AreaResizer(from, to).fast();
  return fastRoad ? std::min(defaultScalers(), 2) : defaultScalers();
}

int defaultPreparers(cv::Size from, int32_t stages) {
  const int64_t pixels = int64_t(from.width) * from.height;
  const bool helps = (stages & TargetTracker::STAGE_MATCH) != 0 && pixels > 768 * 576 &&
                     pixels <= 1920 * 1080 && usableCores() >= 4;
  return helps ? 2 : 1;
}

struct FrameSource::State {
  explicit State(Settings s) : settings(s) {}

  const Settings settings;
  std::mutex mutex;
  std::condition_variable wake;
  bool quit = false;
  bool inFfmpeg = false;  // the reader is inside the opener or a read
  // The open job: set until the reader takes it; done once it returned.
  Opener opener;
  bool openDone = false;
  bool opened = false;
  std::string error;
  std::exception_ptr openThrown;
  bool reading = false;  // the reader may read
  Reader readWith;

  PreparerMaker makePreparer;
  Pairing pairWith;

  cv::VideoCapture capture;
  FrameQueue<Item> read{kWaiting};       // from the reader
  FrameQueue<Item> scaled{kWaiting};     // from the scalers, in the reader's order
  FrameQueue<Item> alone{kPrepared};     // prepared alone, in the same order (unscaled)
  FrameQueue<Item> prepared{kPrepared};  // paired, in the same order
  // Buffers handed back, for the next reads. Room for more than can be in flight, so that
  // none is let go and made anew (at 3840x2160, 6000 page faults): one is made only when
  // every other one is in use, which keeps them within the bounds in frame_source.h.
  FrameQueue<cv::Mat> spareRead{kSpares}, spareScaled{kSpares};

  std::thread reader;
  std::vector<std::thread> scalers;
  // Without scaling: the frames' own part; the scalers do it otherwise.
  std::vector<std::thread> preparers;
  std::thread pairer;

  // Runs `work` as FFmpeg work: false, without running it, when the source is being given up.
  template <typename Work>
  bool inside(Work&& work) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (quit) return false;
      inFfmpeg = true;
    }
    work();
    std::lock_guard<std::mutex> lock(mutex);
    inFfmpeg = false;
    return true;
  }

  void readFrames();
  void scaleFrames();
  void prepareAlone(Item& item) const;
  void prepareFrames();
  void pairFrames(target_tracker::FramePreparer& preparer);
};

void FrameSource::State::readFrames() {
  for (int64_t index = 0;; ++index) {
    Item item;
    item.frame.index = index;
    spareRead.tryPop(&item.frame.image);
    // A buffer that leaves the source (to the record, the caller, or the writers it gives the
    // frame to) is dropped on another thread, frames later: it comes back through the library's
    // allocator instead of the spares, kept and out of the caches, not faulted in anew.
    if (item.frame.image.data == nullptr)
      item.frame.image.allocator = target_tracker::frameAllocator();
    const bool ran = inside([&] {
      try {
        const auto start = std::chrono::steady_clock::now();
        if (readWith) {
          readWith(&item.frame.image, &item.frame.posMs);
        } else {
          capture.read(item.frame.image);
          item.frame.posMs = capture.get(cv::CAP_PROP_POS_MSEC);
        }
        item.frame.readAt = std::chrono::steady_clock::now();
        item.frame.took = item.frame.readAt - start;
      } catch (...) {
        // Ends the run as it would have on the run's own thread.
        item.thrown = std::current_exception();
      }
    });
    if (!ran) return;
    const bool last = item.frame.image.data == nullptr || item.thrown;
    // The first frame tells the size; a camera's frames keep the shortest lag.
    if (index == 0 && !last && !settings.live) {
      read.setCapacity(waitingFrames(item.frame.image.total() * item.frame.image.elemSize()));
    }
    if (settings.live) {
      std::optional<Item> dropped = read.pushDroppingOldest(std::move(item));
      if (dropped) recycle(std::move(dropped->frame.image), spareRead);
    } else if (!read.push(std::move(item))) {
      return;
    }
    if (last) return;
  }
}

void FrameSource::State::scaleFrames() {
  Item item;
  uint64_t turn = 0;
  bool sized = false;                  // this scaler has sized the queue it hands on to
  std::optional<AreaResizer> resizer;  // for the frames' size: a stream may change it
  while (read.pop(&item, &turn)) {
    if (item.frame.image.data != nullptr && !item.thrown) {
      cv::Mat out;
      spareScaled.tryPop(&out);
      if (out.data == nullptr) out.allocator = target_tracker::frameAllocator();
      try {
        if (!resizer || resizer->from() != item.frame.image.size())
          resizer.emplace(item.frame.image.size(), settings.scaleTo);
        resizer->resize(item.frame.image, &out);
      } catch (...) {
        item.thrown = std::current_exception();
      }
      // The frame this core has just scaled leaves the caches whole: its buffer goes back to
      // the reader. Writing lines that another core's cache still holds cost the reader twice as
      // much in its copy out of FFmpeg's picture (at 768x576, 60 us a frame of its 390), and the
      // reader is the read side's slowest thread; flushing only the last 2 MiB (a core's L2) bought
      // nothing at 1920x1080 and 3840x2160, the whole frame 0.81x and 0.85x the wall time for the
      // same CPU, the reader saving what the scaler spends.
      target_tracker::flushFromCaches(item.frame.image);
      recycle(std::move(item.frame.image), spareRead);
      item.frame.image = std::move(out);
      if (!sized && !settings.live && !item.thrown) {
        scaled.setCapacity(waitingFrames(item.frame.image.total() * item.frame.image.elemSize()));
        sized = true;
      }
      // While the scaled frame is in cache.
      if (settings.prepare) prepareAlone(item);
    }
    // Every frame taken goes on, the end too, so that no later turn waits for it; the end, or a
    // failed read, scaling or preparation, ends the run at this frame: never dropped.
    if (item.frame.atEnd() || item.thrown) {
      scaled.pushLastInTurn(turn, std::move(item));
      return;
    }
    if (settings.live) {
      std::optional<Item> dropped = scaled.pushInTurnDroppingOldest(turn, std::move(item));
      if (dropped) recycle(std::move(dropped->frame.image), spareScaled);
    } else if (!scaled.pushInTurn(turn, std::move(item))) {
      return;
    }
  }
}

// The part of a frame's preparation that needs no other frame.
void FrameSource::State::prepareAlone(Item& item) const {
  if (item.frame.image.data == nullptr || item.thrown) return;
  try {
    // Without keepImage the buffer goes to the prepared frame, and from it to the record.
    item.frame.prepared = settings.keepImage ? target_tracker::FramePreparer::prepareAlone(
                                                   item.frame.image, settings.stages)
                                             : target_tracker::FramePreparer::prepareAlone(
                                                   std::move(item.frame.image), settings.stages);
  } catch (...) {
    item.thrown = std::current_exception();
  }
}

void FrameSource::State::prepareFrames() {
  Item item;
  uint64_t turn = 0;
  while (read.pop(&item, &turn)) {
    prepareAlone(item);
    // The end, or a failed read or preparation, ends the run at this frame: never dropped.
    if (item.frame.atEnd() || item.thrown) {
      alone.pushLastInTurn(turn, std::move(item));
      return;
    }
    // A frame not paired yet may still be dropped.
    if (settings.live) {
      alone.pushInTurnDroppingOldest(turn, std::move(item));
    } else if (!alone.pushInTurn(turn, std::move(item))) {
      return;
    }
  }
}

void FrameSource::State::pairFrames(target_tracker::FramePreparer& preparer) {
  FrameQueue<Item>& from = settings.scaleTo.empty() ? alone : scaled;
  Item item;
  while (from.pop(&item)) {
    bool last = item.frame.atEnd() || item.thrown;
    if (settings.live) {
      // A camera's newest frame goes on; the older ones waiting are dropped, and so is the
      // frame paired before that the run has not taken yet, which the preparer forgets, so
      // that the newest is paired with the frame the run took last.
      Item newer;
      while (!last && from.tryPop(&newer)) {
        item = std::move(newer);
        last = item.frame.atEnd() || item.thrown;
      }
      Item stale;
      if (prepared.tryPop(&stale)) preparer.unpair(stale.frame.prepared);
    }
    if (!last) {
      try {
        if (pairWith)
          pairWith(preparer, item.frame.prepared);
        else
          preparer.pair(item.frame.prepared);
      } catch (...) {
        // Ends the run at this frame: it is the last pushed, so no newer one drops it.
        item.thrown = std::current_exception();
        last = true;
      }
    }
    // The only push: with a camera the queue is empty here, so this never waits for the run.
    if (!prepared.push(std::move(item)) || last) return;
  }
}

FrameSource::FrameSource(Settings settings) : state_(std::make_shared<State>(settings)) {
  // The reader holds the state too, so a reader left inside FFmpeg never sees it freed.
  std::shared_ptr<State> state = state_;
  state_->reader = std::thread([state] {
    blockStopSignals();
    State& s = *state;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.wake.wait(lock, [&] { return s.quit || s.opener || s.reading; });
    if (s.opener) {
      Opener opener = std::move(s.opener);
      s.opener = nullptr;
      lock.unlock();
      s.inside([&] {
        try {
          s.opened = opener(&s.capture, &s.error);
        } catch (...) {
          s.openThrown = std::current_exception();
        }
      });
      lock.lock();
      s.openDone = true;
      s.wake.notify_all();
      s.wake.wait(lock, [&] { return s.quit || s.reading; });
    }
    if (s.quit) return;
    lock.unlock();
    s.readFrames();
  });
}

FrameSource::~FrameSource() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.quit = true;
    s.wake.notify_all();
  }
  s.read.close();
  s.scaled.close();
  s.alone.close();
  s.prepared.close();
  // A scaler or a preparer only ever waits on a queue or works on one frame: it ends soon.
  for (std::thread& scaler : s.scalers) scaler.join();
  for (std::thread& preparer : s.preparers) preparer.join();
  if (s.pairer.joinable()) s.pairer.join();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.inFfmpeg) {
    lock.unlock();
    stuck = true;
    s.reader.detach();
    return;
  }
  lock.unlock();
  s.reader.join();
}

bool FrameSource::open(Opener opener, bool* opened, std::string* error) {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.opener = std::move(opener);
  s.wake.notify_all();
  while (!s.wake.wait_for(lock, kStopPoll, [&] { return s.openDone; })) {
    if (stopSignal() != 0) return false;
  }
  // An OpenCV error ends the run as it would have on the run's own thread.
  if (s.openThrown) std::rethrow_exception(std::exchange(s.openThrown, nullptr));
  *opened = s.opened;
  *error = s.error;
  return true;
}

void FrameSource::startReading() {
  State& s = *state_;
  // Made here, before any thread starts, so that a failure (out of memory) comes out of the
  // first read() as any error of the read side does.
  std::unique_ptr<target_tracker::FramePreparer> preparer;
  if (s.settings.prepare) {
    preparer = s.makePreparer ? s.makePreparer(s.settings.stages)
                              : std::make_unique<target_tracker::FramePreparer>(s.settings.stages);
  }
  // The size the capture tells (nothing for a test's reader): the frames will show it too.
  const cv::Size from(static_cast<int>(s.capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                      static_cast<int>(s.capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
  if (!s.settings.scaleTo.empty()) {
    const int scalers =
        s.settings.scalers > 0 ? s.settings.scalers : defaultScalers(from, s.settings.scaleTo);
    std::shared_ptr<State> state = state_;
    for (int i = 0; i < scalers; ++i) {
      s.scalers.emplace_back([state] {
        blockStopSignals();
        state->scaleFrames();
      });
    }
  }
  if (s.settings.prepare) {
    std::shared_ptr<State> state = state_;
    if (s.settings.scaleTo.empty()) {
      const int preparers = s.settings.preparers > 0 ? s.settings.preparers
                            : s.settings.live        ? 1
                                                     : defaultPreparers(from, s.settings.stages);
      for (int i = 0; i < preparers; ++i) {
        s.preparers.emplace_back([state] {
          blockStopSignals();
          state->prepareFrames();
        });
      }
    }
    s.pairer = std::thread([state, preparer = std::move(preparer)] {
      blockStopSignals();
      state->pairFrames(*preparer);
    });
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  s.reading = true;
  s.wake.notify_all();
}

bool FrameSource::read(Frame* frame) {
  State& s = *state_;
  const bool scaling = !s.settings.scaleTo.empty();
  if (!reading_) {
    startReading();
    reading_ = true;
  }
  recycle(std::move(frame->image), scaling ? s.spareScaled : s.spareRead);
  frame->prepared = target_tracker::PreparedFrame();
  if (ended_) {
    frame->index = end_.index;
    frame->posMs = end_.posMs;
    frame->readAt = end_.readAt;
    frame->took = end_.took;
    return true;
  }
  FrameQueue<Item>& from = s.settings.prepare ? s.prepared : scaling ? s.scaled : s.read;
  Item item;
  while (!from.popFor(&item, kStopPoll)) {
    if (stopSignal() != 0) return false;
  }
  if (item.thrown) std::rethrow_exception(item.thrown);
  if (item.frame.atEnd()) {
    ended_ = true;
    end_.index = item.frame.index;
    end_.posMs = item.frame.posMs;
    end_.readAt = item.frame.readAt;
    end_.took = item.frame.took;
  }
  *frame = std::move(item.frame);
  return true;
}

cv::VideoCapture& FrameSource::capture() {
  return state_->capture;
}

void FrameSource::TEST_readWith(Reader read) {
  state_->readWith = std::move(read);
}

void FrameSource::TEST_makePreparerWith(PreparerMaker make) {
  state_->makePreparer = std::move(make);
}

void FrameSource::TEST_pairWith(Pairing pair) {
  state_->pairWith = std::move(pair);
}

bool readerStuck() {
  return stuck;
}
