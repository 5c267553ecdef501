#include "tools/frame_source.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "tools/stop_signal.h"

namespace {

std::atomic<bool> stuck{false};
// How often the run's thread looks for a stop signal while the reader works.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

}  // namespace

struct FrameSource::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void(State&)> job;  // set: the reader has work
  bool done = false;
  bool quit = false;
  std::exception_ptr thrown;  // by the last job, for the run's thread to rethrow
  std::thread thread;

  cv::VideoCapture capture;
  Frame frame;
  bool opened = false;
  std::string error;
};

FrameSource::FrameSource() : state_(std::make_shared<State>()) {
  // The reader holds the state too, so a reader left inside FFmpeg never sees it freed.
  std::shared_ptr<State> state = state_;
  state_->thread = std::thread([state] {
    blockStopSignals();
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
      state->wake.wait(lock, [&] { return state->quit || (state->job && !state->done); });
      if (state->quit) return;
      lock.unlock();
      std::exception_ptr thrown;
      try {
        state->job(*state);
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      state->thrown = thrown;
      state->done = true;
      state->wake.notify_all();
    }
  });
}

FrameSource::~FrameSource() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->job && !state_->done) {
    lock.unlock();
    stuck = true;
    state_->thread.detach();
    return;
  }
  state_->quit = true;
  state_->wake.notify_all();
  lock.unlock();
  state_->thread.join();
}

void FrameSource::start(std::function<void(State&)> job) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->job = std::move(job);
  state_->done = false;
  state_->wake.notify_all();
}

bool FrameSource::await() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  while (!state_->wake.wait_for(lock, kStopPoll, [this] { return state_->done; })) {
    if (stopSignal() != 0) return false;
  }
  state_->job = nullptr;
  // An OpenCV error ends the run as it would have on the run's own thread.
  if (state_->thrown) std::rethrow_exception(std::exchange(state_->thrown, nullptr));
  return true;
}

bool FrameSource::open(Opener opener, bool* opened, std::string* error) {
  start([opener = std::move(opener)](State& s) { s.opened = opener(&s.capture, &s.error); });
  if (!await()) return false;
  *opened = state_->opened;
  *error = state_->error;
  return true;
}

void FrameSource::startRead() {
  start([](State& s) {
    const auto start = std::chrono::steady_clock::now();
    s.capture.read(s.frame.image);
    s.frame.posMs = s.capture.get(cv::CAP_PROP_POS_MSEC);
    s.frame.readAt = std::chrono::steady_clock::now();
    s.frame.took = s.frame.readAt - start;
  });
}

bool FrameSource::read(Frame* frame) {
  if (!reading_) startRead();
  reading_ = false;
  if (!await()) return false;
  // The caller's last buffer is read into next, while the caller works on this frame.
  std::swap(*frame, state_->frame);
  if (frame->image.data != nullptr) {
    startRead();
    reading_ = true;
  }
  return true;
}

cv::VideoCapture& FrameSource::capture() {
  return state_->capture;
}

bool readerStuck() {
  return stuck;
}
