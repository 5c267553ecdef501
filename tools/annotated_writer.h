// The writer of the frame loop: codes the annotated frames once, off the frame thread, and
// hands the same packets to the annotated video and to the events' clips.
#ifndef TARGET_TRACKER_TOOLS_ANNOTATED_WRITER_H_
#define TARGET_TRACKER_TOOLS_ANNOTATED_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>

#include "tools/annotated_video.h"
#include "tools/ordered_encoder.h"

// The most bytes of JPEG that the pre-roll holds, whatever the frame size: about 10 s of the
// 768x576 sample, 2 s of a 1080p camera and 1 s of 4K at 25 frames a second. Older frames go
// first when it is full, so a large picture gets a shorter pre-roll, never more memory.
constexpr size_t kPreRollBytes = size_t(48) << 20;

// The frames are padded to annotatedVideoSize and coded by an OrderedEncoder, so the video is
// cv::VideoWriter's MJPG file byte for byte within the OrderedEncoder's limit, and a clip holds
// the video's own packets for its span. write() returns once the frame is copied; the coding
// and the writing go on on the encoder's threads.
//
// A clip starts with the frame written after startClip(), after the packets of the pre-roll:
// the frames of the `preRollSeconds` before it that no earlier clip holds, within
// kPreRollBytes. It ends with the frame given to endClipAfter().
//
// Each operation returns false and sets *error to one line naming the output when it fails.
// The video and the clips fail apart: a failed video is dropped at finish() and the clips go
// on; a failed clip fails finishClip() only. After any other failure (write(), a frame the
// encoder could not code) the object must only be destroyed, which drops the unfinished files.
//
// Thread safety: one thread uses an object.
class AnnotatedWriter {
 public:
  // Takes the frame rate and, unless `path` is empty, reserves the video beside `path`, so that
  // an unwritable path shows before any work.
  bool create(const std::string& path, double fps, std::string* error);
  // Keeps a pre-roll for the clips; before the first write().
  void keepPreRoll(double preRollSeconds);
  // Queues a frame (8UC3) at `timeMs` in the source; the first one fixes the size, and a frame
  // of another size fails.
  bool write(const cv::Mat& frame, double timeMs, std::string* error);
  bool write(const cv::Mat& frame, std::string* error) { return write(frame, 0, error); }
  // As write(), but with no copy of a frame whose rows the encoder reads in place: the caller
  // gives the pixels away, and nobody may write to them afterwards (the frame source never
  // reads into a buffer that someone else holds; a buffer drawn on again must go to write()).
  bool give(const cv::Mat& frame, double timeMs, std::string* error);
  // The frames written so far.
  int64_t framesWritten() const { return written_; }

  // Reserves the clip `path`, to start with the next frame written.
  bool startClip(const std::string& path, std::string* error);
  // Ends the clip with frame `last` (one written already).
  void endClipAfter(int64_t last);
  // Waits until the clip holds its last frame, then closes and checks it.
  bool finishClip(std::string* error);
  // Gives the finished clip its name.
  bool commitClip(std::string* error);
  // Drops the open clip and the pre-roll, and keeps no more (the events failed).
  void dropClips();
  // The pre-roll's bytes now and the frames dropped from it for kPreRollBytes, once every frame
  // written has reached it.
  size_t preRollBytes();
  int64_t preRollFramesDropped();

  // Whether write() or the encoder failed: then every later call gives that failure again,
  // and the object must only be destroyed.
  bool failed() const { return !failure_.empty(); }

  // Waits for every frame to reach the video, closes it and checks it.
  bool finish(std::string* error);
  // Gives the finished video its name.
  bool commit(std::string* error);

 private:
  struct Held {
    double timeMs;
    MjpegPacket packet;
  };
  bool queue(const cv::Mat& frame, double timeMs, bool given, std::string* error);
  bool take(int64_t index, double timeMs, const MjpegPacket& packet, std::string* error);
  void takeForClips(int64_t index, double timeMs, const MjpegPacket& packet);
  void hold(double timeMs, const MjpegPacket& packet);
  void dropOlderThan(double timeMs);
  // Keeps `reason` as the writer's failure, naming the output, and gives it in *error.
  bool failWith(const std::string& reason, std::string* error);
  bool idle();

  double fps_ = 0;
  bool videoWanted_ = false;
  cv::Size size_;
  cv::Mat padded_;  // reused by write(); give() pads into a buffer of its own each time
  int64_t written_ = 0;
  std::string failure_;  // the first failure of write(), the encoder or the clips' wait

  // Written by the encoder's threads (in frame order) and read by the caller's: under mutex_.
  std::mutex mutex_;
  AnnotatedVideo video_;
  std::string videoError_;
  bool clipsWanted_ = false;
  double preRollMs_ = 0;
  std::deque<Held> preRoll_;
  size_t preRollBytes_ = 0;
  int64_t preRollDropped_ = 0;
  std::unique_ptr<AnnotatedVideo> clip_;
  int64_t clipFirst_ = -1, clipLast_ = -1;  // frame numbers; -1 while not known
  bool clipOpen_ = false;
  std::string clipError_;
  int64_t lastTaken_ = -1;
  Held lastHeld_{0, nullptr};

  std::unique_ptr<OrderedEncoder> encoder_;  // last: its threads stop first
};

#endif  // TARGET_TRACKER_TOOLS_ANNOTATED_WRITER_H_
