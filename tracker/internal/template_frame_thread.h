// Template stage. TemplateFrameThread: a thread of its own that prepares a frame's side of the
// template search (TemplateFrame, template_frame.h) while its caller does other work.
//
// FramePreparer (tracker/frame_preparer.h) runs the motion stage's frame-only work and the
// template stage's at once on it: either alone takes less time than decoding a frame, both one
// after the other more.
//
// Thread safety: start() and finish() are called by one thread at a time, in turns.
#ifndef TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_FRAME_THREAD_H_
#define TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_FRAME_THREAD_H_

#include <condition_variable>
#include <exception>
#include <mutex>
#include <opencv2/core.hpp>
#include <thread>
#include <utility>

#include "tracker/internal/template_frame.h"

namespace target_tracker {

class TemplateFrameThread {
 public:
  TemplateFrameThread();   // starts the thread
  ~TemplateFrameThread();  // waits for a preparation still running, then ends the thread
  TemplateFrameThread(const TemplateFrameThread&) = delete;
  TemplateFrameThread& operator=(const TemplateFrameThread&) = delete;

  // Starts out.prepare(frame) on the thread (off OpenCV's pool). Neither may be touched until
  // finish() returns. One preparation at a time: finish() comes before the next start().
  void start(const cv::Mat& frame, TemplateFrame& out);
  // Waits for the preparation; raises the error it raised, if any.
  void finish();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  const cv::Mat* frame_ = nullptr;  // the preparation asked for; null when none is
  TemplateFrame* out_ = nullptr;
  bool running_ = false;  // a preparation started and not yet finished
  bool quit_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace target_tracker

#endif  // TARGET_TRACKER_TRACKER_INTERNAL_TEMPLATE_FRAME_THREAD_H_
