// A video source read on a thread of its own. FFmpeg may wait on a network source for as long
// as its timeout allows; the run's own thread keeps listening for a stop signal meanwhile, so
// that the signal ends the run at once, with the outputs of the frames done.
#ifndef TARGET_TRACKER_TOOLS_FRAME_SOURCE_H_
#define TARGET_TRACKER_TOOLS_FRAME_SOURCE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>

class FrameSource {
 public:
  FrameSource();
  // Leaves a reader that is still inside FFmpeg running: only the end of the process stops it
  // (see readerStuck()).
  ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  using Opener = std::function<bool(cv::VideoCapture*, std::string*)>;
  // Runs `opener` on the reader thread; *opened and *error are its result. False when a stop
  // signal came before it returned.
  bool open(Opener opener, bool* opened, std::string* error);

  struct Frame {
    cv::Mat image;                                 // empty at the end of the source
    double posMs = 0;                              // CAP_PROP_POS_MSEC after the read
    std::chrono::steady_clock::time_point readAt;  // when the read returned
    std::chrono::steady_clock::duration took{0};   // how long it took
  };
  // Gives the next frame in *frame, whose earlier image buffer the reader takes for a later
  // read; the reader reads the frame after it meanwhile, so that decoding and the caller's
  // work overlap. False when a stop signal came before the frame did.
  bool read(Frame* frame);

  // The capture, for properties; only after open() returned true and before the first
  // read().
  cv::VideoCapture& capture();

 private:
  struct State;
  void start(std::function<void(State&)> job);
  // Waits for the job started last; false when a stop signal came first.
  bool await();
  void startRead();

  std::shared_ptr<State> state_;
  bool reading_ = false;  // a read started ahead of the caller
};

// Whether a FrameSource was given up while its reader was inside FFmpeg. The process must
// then end with _exit() once its outputs are done: exit() would destroy what the reader uses.
bool readerStuck();

#endif  // TARGET_TRACKER_TOOLS_FRAME_SOURCE_H_
