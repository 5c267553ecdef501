// TemplateFrameThread: one preparation at a time, handed over under a mutex.
#include "tracker/internal/template_frame_thread.h"

namespace target_tracker {

TemplateFrameThread::TemplateFrameThread() : thread_([this] { run(); }) {}

TemplateFrameThread::~TemplateFrameThread() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // An error that no finish() collected is dropped here with the object.
    changed_.wait(lock, [&] { return !running_; });
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void TemplateFrameThread::start(const cv::Mat& frame, TemplateFrame& out) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CV_Assert(!running_);
    frame_ = &frame;
    out_ = &out;
    running_ = true;
    error_ = nullptr;
  }
  changed_.notify_all();
}

void TemplateFrameThread::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !running_; });
  // The exchange empties error_, so a second finish() returns normally instead of raising the same
  // error again.
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void TemplateFrameThread::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return quit_ || frame_ != nullptr; });
    if (frame_ == nullptr) return;  // quit_, with nothing asked
    // Emptying frame_ keeps the next wait from taking the same request twice; running_ stays true,
    // so finish() still waits.
    const cv::Mat* frame = std::exchange(frame_, nullptr);
    TemplateFrame* out = out_;
    lock.unlock();
    std::exception_ptr error;
    try {
      out->prepare(*frame, /*onThisThread=*/true);
    } catch (...) {
      // An exception leaving the thread's function would end the process, so it is carried to
      // finish().
      error = std::current_exception();
    }
    lock.lock();
    // Set under the lock together with running_, so whoever sees running_ false also sees the
    // error and the prepared frame.
    error_ = error;
    running_ = false;
    changed_.notify_all();
  }
}

}  // namespace target_tracker
