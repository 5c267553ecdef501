/*
 * Pads frames to a size the MJPG writer takes, queues them to an encoder, and routes the coded
 * packets to the video, an open clip or a pre-roll bounded by time and bytes. The caller's thread
 * enters through queue(), which starts the encoder on the first frame; the encoder's threads come
 * back through take(), and mutex_ guards what both sides touch. A clip needs startClip(),
 * endClipAfter(), finishClip() and commitClip() in that order. Video and clip errors wait for
 * their own finish call, while an encoder or frame size failure is kept in failure_ and ends the
 * whole writer.
 */
#include "tools/annotated_writer.h"

#include <opencv2/core.hpp>

#include "tools/csv_rows.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

bool AnnotatedWriter::create(const std::string& path, double fps, std::string* error) {
  fps_ = fps;
  videoWanted_ = !path.empty();
  return !videoWanted_ || video_.create(path, error);
}

void AnnotatedWriter::keepPreRoll(double preRollSeconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  clipsWanted_ = true;
  preRollMs_ = preRollSeconds * 1000;
}

// Callers pass *error itself as `reason`, so failure_ must be built before *error is overwritten.
bool AnnotatedWriter::failWith(const std::string& reason, std::string* error) {
  failure_ = cannotWrite(videoWanted_ ? video_.target() : "the annotated frames", reason);
  *error = failure_;
  return false;
}

bool AnnotatedWriter::write(const cv::Mat& frame, double timeMs, std::string* error) {
  return queue(frame, timeMs, false, error);
}

bool AnnotatedWriter::give(const cv::Mat& frame, double timeMs, std::string* error) {
  return queue(frame, timeMs, true, error);
}

bool AnnotatedWriter::queue(const cv::Mat& frame, double timeMs, bool given, std::string* error) {
  if (failed()) {
    *error = failure_;
    return false;
  }
  if (encoder_ == nullptr) {
    size_ = frame.size();
    encoder_ = std::make_unique<OrderedEncoder>();
    std::string why;
    const bool started = encoder_->start(
        annotatedVideoSize(size_), fps_, 0,
        [this](int64_t index, double tag, const MjpegPacket& packet, std::string* sinkError) {
          return take(index, tag, packet, sinkError);
        },
        &why);
    if (!started) {
      encoder_.reset();  // it has no threads to finish
      return failWith("the MJPG writer did not open: " + why, error);
    }
    // A video that does not open fails alone, at finish(): the clips go on.
    std::string videoError;
    // Opened without the lock: no frame is queued yet, so take() cannot be using video_.
    if (videoWanted_ && !video_.open(encoder_->stream(), &videoError)) {
      std::lock_guard<std::mutex> lock(mutex_);
      videoError_ = videoError;
    }
  } else if (frame.size() != size_) {
    // Each output holds frames of one size.
    return failWith("the frame size changed within the video", error);
  }
  const cv::Size videoSize = annotatedVideoSize(size_);
  cv::Mat whole = frame;
  if (videoSize != size_) {
    // A given frame is read in place by the encoder after this call, so reusing padded_ would
    // overwrite pixels still being coded. For example, a 641x479 frame grows to 642x480.
    cv::Mat padded = given ? cv::Mat() : padded_;
    cv::copyMakeBorder(frame, padded, 0, videoSize.height - size_.height, 0,
                       videoSize.width - size_.width, cv::BORDER_REPLICATE);
    if (!given) padded_ = padded;
    whole = padded;
  }
  const bool queued =
      given ? encoder_->give(whole, timeMs, error) : encoder_->submit(whole, timeMs, error);
  if (!queued) return failWith(*error, error);
  ++written_;
  return true;
}

// Returns true even when the video fails, so that the encoder keeps delivering packets for the
// clips.
bool AnnotatedWriter::take(int64_t index, double timeMs, const MjpegPacket& packet, std::string*) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (videoWanted_ && videoError_.empty()) {
    std::string error;
    if (!video_.add(*packet, &error)) videoError_ = error;
  }
  if (clipsWanted_) takeForClips(index, timeMs, packet);
  return true;
}

void AnnotatedWriter::dropOlderThan(double timeMs) {
  while (!preRoll_.empty() && timeMs - preRoll_.front().timeMs > preRollMs_ + kRowTimeSlackMs) {
    preRollBytes_ -= preRoll_.front().packet->size;
    preRoll_.pop_front();
  }
}

void AnnotatedWriter::hold(double timeMs, const MjpegPacket& packet) {
  dropOlderThan(timeMs);
  if (preRollMs_ <= 0) return;
  preRoll_.push_back(Held{timeMs, packet});
  preRollBytes_ += packet->size;
  // The new packet is already counted, so one larger than kPreRollBytes empties the queue, itself
  // included. Only these evictions raise preRollDropped_, not those by age.
  while (preRollBytes_ > kPreRollBytes && !preRoll_.empty()) {
    preRollBytes_ -= preRoll_.front().packet->size;
    preRoll_.pop_front();
    ++preRollDropped_;
  }
}

void AnnotatedWriter::takeForClips(int64_t index, double timeMs, const MjpegPacket& packet) {
  lastTaken_ = index;
  lastHeld_ = Held{timeMs, packet};
  // Frames queued before startClip() may still arrive after it. With clipFirst_ at 100, packets 97
  // to 99 still go to the pre-roll, and packet 100 opens the clip and writes them ahead of itself.
  if (clip_ != nullptr && !clipOpen_ && index == clipFirst_) {
    dropOlderThan(timeMs);
    std::string error;
    bool ok = clip_->open(encoder_->stream(), &error);
    for (const Held& held : preRoll_) {
      if (ok) ok = clip_->add(*held.packet, &error);
    }
    if (!ok) clipError_ = error;
    // Emptied even when the clip failed, so a later clip never repeats these packets.
    preRoll_.clear();
    preRollBytes_ = 0;
    clipOpen_ = true;
  }
  if (clipOpen_) {
    std::string error;
    if (clipError_.empty() && !clip_->add(*packet, &error)) clipError_ = error;
    if (index != clipLast_) return;
    clipOpen_ = false;
  }
  hold(timeMs, packet);
}

bool AnnotatedWriter::startClip(const std::string& path, std::string* error) {
  auto clip = std::make_unique<AnnotatedVideo>();
  if (!clip->create(path, error)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  clip_ = std::move(clip);
  // written_ is the number the next queued frame will get; a clipLast_ of -1 matches no frame, so
  // the clip stays open until endClipAfter().
  clipFirst_ = written_;
  clipLast_ = -1;
  clipOpen_ = false;
  clipError_.clear();
  return true;
}

void AnnotatedWriter::endClipAfter(int64_t last) {
  std::lock_guard<std::mutex> lock(mutex_);
  clipLast_ = last;
  // The threads may have passed that frame already: the clip ends here, and the frame goes to
  // the pre-roll as it would have then.
  if (clipOpen_ && lastTaken_ >= last) {
    clipOpen_ = false;
    hold(lastHeld_.timeMs, lastHeld_.packet);
  }
}

bool AnnotatedWriter::finishClip(std::string* error) {
  if (failed()) {
    *error = failure_;
    return false;
  }
  // Waits before taking mutex_, which take() needs to deliver the packets; holding it here would
  // deadlock. The argument is a count: last frame 120 means 121 deliveries.
  if (encoder_ != nullptr && !encoder_->waitForDelivered(clipLast_ + 1, error)) {
    return failWith(*error, error);
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (clip_ == nullptr) return true;
  if (!clipError_.empty()) {
    *error = clipError_;
    return false;
  }
  // The threads are done with the clip: it is written from here on this thread alone.
  return clip_->finish(error);
}

bool AnnotatedWriter::commitClip(std::string* error) {
  std::unique_ptr<AnnotatedVideo> clip;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moved out under the lock but committed after its release, so the file work does not hold up
    // the encoder's threads.
    clip = std::move(clip_);
    clipFirst_ = clipLast_ = -1;
    clipOpen_ = false;
  }
  return clip == nullptr || clip->commit(error);
}

void AnnotatedWriter::dropClips() {
  std::lock_guard<std::mutex> lock(mutex_);
  clipsWanted_ = false;
  clip_.reset();
  clipOpen_ = false;
  preRoll_.clear();
  preRollBytes_ = 0;
  lastHeld_ = Held{0, nullptr};
}

bool AnnotatedWriter::idle() {
  std::string error;
  return encoder_ == nullptr || encoder_->finish(&error);
}

size_t AnnotatedWriter::preRollBytes() {
  idle();
  std::lock_guard<std::mutex> lock(mutex_);
  return preRollBytes_;
}

int64_t AnnotatedWriter::preRollFramesDropped() {
  idle();
  std::lock_guard<std::mutex> lock(mutex_);
  return preRollDropped_;
}

bool AnnotatedWriter::finish(std::string* error) {
  if (failed()) {
    *error = failure_;
    return false;
  }
  // Drains the encoder before locking, for the same reason as in finishClip(). With no frame
  // written there is no encoder, and video_ accepts finish() without having been opened.
  if (encoder_ != nullptr && !encoder_->finish(error)) return failWith(*error, error);
  if (!videoWanted_) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!videoError_.empty()) {
    *error = videoError_;
    return false;
  }
  return video_.finish(error);
}

bool AnnotatedWriter::commit(std::string* error) {
  return !videoWanted_ || video_.commit(error);
}
