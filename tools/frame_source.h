// A video source read on threads of its own, a few frames ahead of the run, and scaled there
// when asked. FFmpeg may wait on a network source for as long as its timeout allows; the run's
// own thread keeps listening for a stop signal meanwhile, so that the signal ends the run at
// once, with the outputs of the frames done.
//
// The read side is a pipeline: a reader thread decodes into a queue of W frames; with
// scaling, `scalers` threads each scale a whole frame with INTER_AREA (AreaResizer: the bytes of
// cv::resize's call on the same pixels) and hand it on, in the source's order, through another
// queue of W frames. W is waitingFrames() of the first frame in that queue for a file or a URL
// (8 at 768x576 and below, 5 at 1920x1080, 2 at 3840x2160), and 2 for a camera. Memory is
// bounded: FrameSource holds at most
//   without scaling: W + 3 frames of the source's size (1 being read, W waiting, 1 with the
//     caller, 1 spare buffer for the next read): 15 MB at 768x576, 50 MB at 1920x1080,
//     124 MB at 3840x2160 (a camera: 5 frames, 6.6 MB at 768x576);
//   with scaling: W + 2 + scalers frames of the source's size (1 being read, W waiting, 1 per
//     scaler, 1 spare) and W + 2 + scalers of the scaled size (1 per scaler, W waiting, 1 with
//     the caller, 1 spare): at 2 scalers (the default for these sizes) and 640x480, 27 MB at
//     768x576, 67 MB at 1920x1080, 160 MB at 3840x2160; at 6, 36, 96 and 264 MB.
// With preparing (Settings::prepare), each frame's frame-only part of the tracking cycle is
// done here too (target_tracker::FramePreparer): its own part (the copies the record adopts,
// the gray image) by `preparers` threads after the reader, each on a whole frame, handing them
// on in the source's order through a queue of 1 frame (by the scalers, with scaling), then the
// pairing with the frame before it (the motion stage's mask) by one more thread, in the
// frames' order, through a queue of 1 frame to the caller. In frames of the size the caller
// gets, F: a frame on its way holds 2 1/3 F once prepared alone and 2 2/3 F once paired (3 F
// while it is), 1 F more each with keepImage (the caller's own pixels); the pairing keeps 2/3 F
// of gray images. Without scaling that is at most W + 14 2/3 F in all with one preparer, and
// 2 1/3 F (3 1/3 F) more for each further one (W + 20 2/3 F with keepImage, whose reader has
// its spare buffer again): with one, 30 MB (38 MB) at 768x576, 122 MB (160 MB) at 1920x1080,
// 415 MB (564 MB) at 3840x2160, with 2, 33 MB (43 MB), 137 MB (181 MB), 473 MB (647 MB); with
// scaling, each scaler's frame and the W waiting after the scalers hold 2 1/3 F (3 1/3 F) in place
// of F. The library's frame allocator keeps up to 16 released buffers besides, for the next frames.
// A buffer the caller handed back but still shares (a writer keeping a header on the frame) is
// never read into again: it is left to its other holders, outside these bounds.
//
// Files and URLs never lose a frame: the reader waits for room. A live source (a camera) never
// waits: when the run falls behind, the oldest waiting frame of each queue is dropped, so
// that the frame the run gets is at most 2 frames older than the newest the camera gave (4 +
// scalers with scaling; 5 + preparers, and 6 + scalers, with preparing). A paired frame that waits
// for the run is dropped for a newer one, which is then paired with the frame before it, so that
// each mask is made against the frame the run took last. Frames keep the source's numbers
// (Frame::index): a drop shows as a gap.
//
// Thread safety: a FrameSource is used by one thread, the run's; its own threads meet it only
// through its queues.
#ifndef TARGET_TRACKER_TOOLS_FRAME_SOURCE_H_
#define TARGET_TRACKER_TOOLS_FRAME_SOURCE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>

#include "tracker/frame_preparer.h"

// How many threads scale frames when nobody says: the cores this process may run on less two
// (the reader and the run), from 1 to 6.
int defaultScalers();
// The same for frames of size `from` (empty: not known) scaled to `to`: at most 2 where the
// area resizer's faster road scales them, which at a quarter of cv::resize's time keeps 2
// threads ahead of the reader at 768x576, 1920x1080 and 3840x2160; more only cost CPU (idle
// threads woken for each frame) and wall time on a busy machine.
int defaultScalers(cv::Size from, cv::Size to);

// How many threads prepare frames of size `from` (empty: not known) alone for a tracker of
// `stages`, when nobody says: 2 with the template stage, on frames of more than 768x576 and up
// to 1920x1080 pixels, where 4 cores or more are usable; else 1. The template stage's reduction
// makes the one preparer the slowest thread of the read side at 1920x1080 (10% of the wall time
// with a second); at 768x576 a second gains nothing, and at 3840x2160, where the reader sets the
// pace, it cost 4%.
int defaultPreparers(cv::Size from, int32_t stages);

// How many frames of `frameBytes` bytes wait between two stages of a file's read side: as
// many as 32 MiB hold, from 2 to 8. Room for several lets the reader go on decoding through
// the run's short stalls (a slow first cycle, a wait for a core) rather than stop and be woken
// again for each frame.
int waitingFrames(size_t frameBytes);

class FrameSource {
 public:
  struct Settings {
    bool live = false;  // drop the oldest waiting frame rather than wait for the run
    cv::Size scaleTo;   // empty: the frames as read
    int scalers = 0;    // threads that scale (with scaleTo); 0: defaultScalers(the size, scaleTo)
    // Threads that prepare alone (prepare, no scaleTo), each on a whole frame; 0: one for a
    // camera, whose lag each adds to, else defaultPreparers(the size, stages).
    int preparers = 0;
    // Prepare each frame for the cycle of a tracker of these stages (Frame::prepared).
    bool prepare = false;
    int32_t stages = TargetTracker::STAGE_MOTION;
    // With prepare: the frame's pixels in Frame::image as well, a buffer the caller may draw
    // into (the prepared frame has copies of its own).
    bool keepImage = false;
  };
  explicit FrameSource(Settings settings);
  // Stops its threads; leaves a reader that is still inside FFmpeg running: only the end of
  // the process stops it (see readerStuck()).
  ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  using Opener = std::function<bool(cv::VideoCapture*, std::string*)>;
  // Runs `opener` on the reader thread, once; *opened and *error are its result. False when a
  // stop signal came before it returned.
  bool open(Opener opener, bool* opened, std::string* error);

  struct Frame {
    cv::Mat image;  // scaled when asked; with prepare only with keepImage; empty at the end
    target_tracker::PreparedFrame prepared;        // with prepare; empty at the end
    int64_t index = 0;                             // its number in the source, from 0
    double posMs = 0;                              // CAP_PROP_POS_MSEC after the read
    std::chrono::steady_clock::time_point readAt;  // when the read returned
    std::chrono::steady_clock::duration took{0};   // how long the read took
    bool atEnd() const { return image.data == nullptr && prepared.empty(); }
  };
  // Gives the next frame in *frame, taking back the image buffer *frame held for a later read
  // unless someone else shares it (and dropping what is left of its prepared frame). The first call
  // starts the reading; after the end, every call gives the end again. False when a stop signal
  // came before the frame did. An error of OpenCV's in reading or scaling comes out here, at the
  // frame it hit.
  bool read(Frame* frame);

  // The capture, for properties; only after open() returned true and before the first
  // read().
  cv::VideoCapture& capture();

  // Reads frames by calling `read` (which fills the image, empty at the end, and the time)
  // instead of the capture's read; before the first read().
  using Reader = std::function<void(cv::Mat* image, double* posMs)>;
  void TEST_readWith(Reader read);
  // Makes the preparer that pairs the frames by calling `make` (given Settings::stages) instead
  // of FramePreparer's constructor; before the first read().
  using PreparerMaker =
      std::function<std::unique_ptr<target_tracker::FramePreparer>(int32_t stages)>;
  void TEST_makePreparerWith(PreparerMaker make);
  // Pairs each frame by calling `pair` instead of the preparer's pair(); before the first read().
  using Pairing = std::function<void(target_tracker::FramePreparer& preparer,
                                     target_tracker::PreparedFrame& prepared)>;
  void TEST_pairWith(Pairing pair);

 private:
  struct State;
  void startReading();

  std::shared_ptr<State> state_;
  bool reading_ = false;  // the reader has been started
  bool ended_ = false;    // the end came
  Frame end_;             // and this is it (no pixels)
};

// Whether a FrameSource was given up while its reader was inside FFmpeg. The process must
// then end with _exit() once its outputs are done: exit() would destroy what the reader uses.
bool readerStuck();

#endif  // TARGET_TRACKER_TOOLS_FRAME_SOURCE_H_
