// MJPEG frames coded on several threads, handed over in frame order.
#ifndef TARGET_TRACKER_TOOLS_ORDERED_ENCODER_H_
#define TARGET_TRACKER_TOOLS_ORDERED_ENCODER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tools/mjpeg_encoder.h"

// The frames coded as cv::VideoWriter's MJPG writer codes them (MjpegEncoder), byte for byte
// as long as its rate control stays at its floor. The writer's rate control makes a frame's
// quality depend on the frames before it, so the first frames go through one rate-controlled
// encoder, in order, until kLeadInFrames in a row come out at the floor; from then on each
// frame is coded alone at the floor, on any thread, which gives the writer's bytes. Content
// that would push the writer above its floor after that comes out at a higher quality than the
// writer's, not in its bytes: measured, only noise over the whole picture for some 20 to 40 s
// (a cut from a flat picture to noise, at sizes up to 7680x4320, stays byte for byte).
//
// At most kFramesInFlight frames, and no more than kPixelBytesInFlight of pixels (at least 1
// frame), are held, queued, being coded or waiting for their turn: 16 frames of 1.3 MB at
// 768x576, 5 frames of 24.9 MB at 3840x2160, 1 from 7680x4320 on. The pixels counted are every
// buffer the encoder holds: the frames given to it, its copies of frames and its converted
// pictures (1.5 bytes a pixel), in use or kept for reuse. Past the lead-in a thread converts
// its frame into a picture of its own and lets the frame go before it codes. In the lead-in, where
// one thread codes and the others have no frame to code, the frames may run up to
// kLeadInFramesInFlight ahead (within the same bytes), and the idle threads convert them to the
// encoder's input meanwhile, so that the one thread only codes. Once coded, a frame holds its JPEG,
// which is smaller than the pixels on a camera's picture (about a quarter of them on noise).
// submit() waits while the queue is full. Each thread's encoder holds buffers of its own
// (libavcodec's copies of the picture, its code buffer, the thread's converted picture):
// measured, about 8 bytes a pixel on a camera's pictures (5 MB at 768x576, 18 MB at
// 1920x1080, 65 MB at 3840x2160) and up to 17 on noise. There are as many threads as
// kEncoderBytes allows at kEncoderBytesPerPixel, 1 to kMaxThreads (8 up to 3840x2160, 2 at
// 7680x4320, 1 from about 34 million pixels on, as OpenCV's writer has). The rate-controlled
// encoder goes after the lead-in. Past it a frame goes to the lowest idle thread, so a source
// slower than the encoders wakes only the threads it needs.
//
// Thread safety: submit(), give(), finish() and the destructor are called from one thread; the
// sink runs on the encoder's threads, one packet at a time, in frame order.
class OrderedEncoder {
 public:
  static constexpr int kLeadInFrames = 25;
  // Sets the frames at the floor that end the lead-in for encoders started later (0: none, so
  // every frame is coded alone): a test shows with it that the lead-in is needed.
  static void TEST_setLeadInFrames(int frames);
  static constexpr int kMaxThreads = 8;
  static constexpr int kFramesInFlight = 2 * kMaxThreads;
  static constexpr int kLeadInFramesInFlight = 128;
  static constexpr size_t kPixelBytesInFlight = size_t(128) << 20;
  static constexpr size_t kEncoderBytes = size_t(512) << 20;
  static constexpr size_t kEncoderBytesPerPixel = 8;

  // Takes the packet of frame `index` (counted from 0) and the tag it was submitted with;
  // returns false and sets *error to fail the encoder. An error it raises fails the encoder
  // too, as one raised in coding does (out of memory): none leaves the encoder's threads.
  using Sink =
      std::function<bool(int64_t index, double tag, const MjpegPacket& packet, std::string* error)>;

  OrderedEncoder() = default;
  ~OrderedEncoder();  // drops what is still queued
  OrderedEncoder(const OrderedEncoder&) = delete;
  OrderedEncoder& operator=(const OrderedEncoder&) = delete;

  // Opens the encoders for frames of `size` (even sides, at least 8x2) at `fps`, on `threads`
  // threads (0: one a core the process may run on, at most kMaxThreads). On failure returns false
  // and sets *why.
  bool start(cv::Size size, double fps, int threads, Sink sink, std::string* why);
  // The stream's parameters for a muxer, once started.
  const MjpegStream& stream() const { return stream_; }
  // Copies `frame` (8UC3, of the size) into the queue. False once a frame failed to code or the
  // sink failed; *error says why.
  bool submit(const cv::Mat& frame, double tag, std::string* error);
  // As submit(), but keeps `frame` itself, without a copy, when its rows are aligned as the
  // converter reads them (else copies it): the caller gives the pixels away, and nobody may
  // write to them until the encoder lets go of its header (a FrameSource never reads into a
  // buffer that someone else holds).
  bool give(const cv::Mat& frame, double tag, std::string* error);
  // Waits until the sink has taken every submitted frame; false as submit().
  bool finish(std::string* error);
  // Waits until the sink has taken the first `frames` frames; false as submit().
  bool waitForDelivered(int64_t frames, std::string* error);

  // The frames the sink has taken so far.
  int64_t delivered() const;
  // Whether frames are coded alone now, after the lead-in.
  bool pastLeadIn() const;

 private:
  struct Job {
    int64_t index = 0;
    double tag = 0;
    cv::Mat frame;         // the pixels, until converted
    bool copied = false;   // frame is one of spare_'s buffers
    MjpegPicture picture;  // converted ahead in the lead-in, or null
    bool converting = false;
  };
  enum class Task { kLead, kAlone, kConvert };
  bool queue(const cv::Mat& frame, double tag, bool given, std::string* error);
  void work(int slot);
  // Whether `slot` has a task now, and which: a job to code (taken out of queue_ into *coded)
  // or one to convert where it stands in the queue (*converted).
  bool pickLocked(int slot, std::unique_ptr<Job>* coded, Job** converted, Task* task);
  MjpegPacket code(int slot, bool lead, Job* job, std::string* why);
  void convertAhead(int slot, Job* job, std::unique_lock<std::mutex>* lock);
  // Drops a frame given to the encoder (not copied) from the caches once converted, where the
  // library's allocator would not: a buffer of more than 16 MiB (a 3840x2160 frame) goes back
  // to the reader, whose copy into lines that this core still holds costs more than the flush.
  void flushGivenFrame(const Job& job, const cv::Mat& frame) const;
  // Lets go of a job's pixels, keeping the encoder's own buffers for reuse while they may serve:
  // its frame, or its frame and its picture.
  void releaseFrameLocked(Job* job);
  void releaseLocked(Job* job);
  // Frees spare buffers until `bytes` more fit within kPixelBytesInFlight; whether they fit.
  bool makeRoomLocked(size_t bytes);
  bool failedLocked(std::string* error) const;
  // Wakes the lowest thread asleep: past the lead-in the one a frame goes to, and in it any.
  void wakeOneLocked();

  std::unique_ptr<MjpegEncoder> lead_;  // let go once past the lead-in
  int floorQuality_ = 0;
  MjpegStream stream_;
  std::vector<std::unique_ptr<MjpegEncoder>> alone_;         // one a thread, made past the lead-in
  std::vector<std::unique_ptr<MjpegConverter>> converters_;  // one a thread
  // One a thread: the frame it codes, converted, counted with the encoder's own buffers.
  std::vector<MjpegPicture> pictures_;
  cv::Size size_;
  double fps_ = 0;
  Sink sink_;
  std::vector<std::thread> threads_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // the caller's: room, a frame delivered, a failure
  // One a thread: a new frame wakes only the thread that is to take it, not all of them.
  std::unique_ptr<std::condition_variable[]> wake_;
  std::vector<bool> asleep_;                // by thread
  std::deque<std::unique_ptr<Job>> queue_;  // not yet coded, in frame order
  std::vector<cv::Mat> spare_;              // frame buffers to reuse
  std::vector<MjpegPicture> sparePictures_;
  size_t frameBytes_ = 0, pictureBytes_ = 0;
  size_t heldBytes_ = 0;  // of the frames given, spare_'s buffers and the pictures, spare or not
  std::map<int64_t, std::pair<double, MjpegPacket>>
      done_;                // coded, waiting for the frames before them
  std::vector<bool> busy_;  // by thread
  int64_t submitted_ = 0, delivered_ = 0;
  bool leadBusy_ = false, pastLeadIn_ = false, delivering_ = false, stopping_ = false;
  int floorRun_ = 0, leadInFrames_ = kLeadInFrames;
  std::string failure_;
};

#endif  // TARGET_TRACKER_TOOLS_ORDERED_ENCODER_H_
