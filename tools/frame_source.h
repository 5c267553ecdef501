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
  // Reads the next frame into *frame, whose earlier image buffer the reader takes for a later
  // read.
  // False when a stop signal came before the read returned.
  bool read(Frame* frame);

  // The capture, for properties; only while the reader is idle (every call above returned
  // true).
  cv::VideoCapture& capture();

 private:
  struct State;
  bool run(std::function<void(State&)> job);

  std::shared_ptr<State> state_;
};

// Whether a FrameSource was given up while its reader was inside FFmpeg. The process must
// then end with _exit() once its outputs are done: exit() would destroy what the reader uses.
bool readerStuck();

#endif  // TARGET_TRACKER_TOOLS_FRAME_SOURCE_H_
