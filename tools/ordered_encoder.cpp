#include "tools/ordered_encoder.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "tools/usable_cores.h"
#include "tracker/internal/cache_flush.h"
#include "tracker/internal/recycling_allocator.h"

namespace {

std::atomic<int> leadInFrames{OrderedEncoder::kLeadInFrames};

// Runs `work` on an encoder's thread, where an error must not escape: one it raises (out of
// memory in OpenCV, libav or the sink) comes back as a failure, *why set to `what` and its text.
template <typename Work>
auto guarded(const std::string& what, std::string* why, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    *why = what + ": " + e.what();
  } catch (...) {
    *why = what;
  }
  return {};
}

}  // namespace

void OrderedEncoder::TEST_setLeadInFrames(int frames) {
  leadInFrames = frames;
}

OrderedEncoder::~OrderedEncoder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (size_t slot = 0; slot < threads_.size(); ++slot) wake_[slot].notify_one();
  }
  for (std::thread& thread : threads_) thread.join();
}

bool OrderedEncoder::start(cv::Size size, double fps, int threads, Sink sink, std::string* why) {
  lead_ = std::make_unique<MjpegEncoder>();
  if (!lead_->open(size, fps, MjpegEncoder::Mode::kRateControlled, 0, why)) return false;
  stream_ = lead_->stream();
  floorQuality_ = lead_->floorQuality();
  if (stream_.parameters == nullptr) {
    *why = "out of memory";
    return false;
  }
  leadInFrames_ = leadInFrames;
  pastLeadIn_ = leadInFrames_ <= 0;
  size_ = size;
  fps_ = fps;
  sink_ = std::move(sink);
  if (threads <= 0) threads = usableCores();
  if (threads <= 0) threads = kMaxThreads;  // the count is not known
  const size_t pixels = size_t(size.width) * size.height;
  const int affordable = static_cast<int>(kEncoderBytes / (pixels * kEncoderBytesPerPixel));
  threads = std::clamp(std::min(threads, affordable), 1, kMaxThreads);
  alone_.resize(threads);
  converters_.resize(threads);
  pictures_.resize(threads);
  busy_.assign(threads, false);
  asleep_.assign(threads, false);
  wake_ = std::make_unique<std::condition_variable[]>(threads);
  frameBytes_ = pixels * 3;
  pictureBytes_ = mjpegPictureBytes(size);
  for (int slot = 0; slot < threads; ++slot) threads_.emplace_back([this, slot] { work(slot); });
  return true;
}

bool OrderedEncoder::failedLocked(std::string* error) const {
  if (failure_.empty()) return false;
  *error = failure_;
  return true;
}

void OrderedEncoder::wakeOneLocked() {
  for (size_t slot = 0; slot < asleep_.size(); ++slot) {
    if (asleep_[slot]) {
      wake_[slot].notify_one();
      return;
    }
  }
}

bool OrderedEncoder::makeRoomLocked(size_t bytes) {
  while (heldBytes_ + bytes > kPixelBytesInFlight && !sparePictures_.empty()) {
    sparePictures_.pop_back();
    heldBytes_ -= pictureBytes_;
  }
  while (heldBytes_ + bytes > kPixelBytesInFlight && !spare_.empty()) {
    spare_.pop_back();
    heldBytes_ -= frameBytes_;
  }
  return heldBytes_ + bytes <= kPixelBytesInFlight;
}

bool OrderedEncoder::submit(const cv::Mat& frame, double tag, std::string* error) {
  return queue(frame, tag, false, error);
}

bool OrderedEncoder::give(const cv::Mat& frame, double tag, std::string* error) {
  // Rows the converter takes as they are; others go through a copy of the encoder's.
  const bool usable = frame.type() == CV_8UC3 && frame.size() == size_ && frame.step[0] % 32 == 0 &&
                      reinterpret_cast<uintptr_t>(frame.data) % 32 == 0;
  return queue(frame, tag, usable, error);
}

bool OrderedEncoder::queue(const cv::Mat& frame, double tag, bool given, std::string* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (failedLocked(error)) return false;
    const int64_t inFlight = submitted_ - delivered_;
    const int64_t allowed = pastLeadIn_ ? kFramesInFlight : kLeadInFramesInFlight;
    // A copy reuses a spare buffer when there is one. In the lead-in a picture's room is kept
    // beside the frame's, so that the frames waiting can be converted.
    const size_t bytes =
        (given || spare_.empty() ? frameBytes_ : 0) + (pastLeadIn_ ? 0 : pictureBytes_);
    if (inFlight < allowed && (makeRoomLocked(bytes) || inFlight == 0)) break;
    changed_.wait(lock);
  }
  auto job = std::make_unique<Job>();
  job->index = submitted_;
  job->tag = tag;
  if (given) {
    job->frame = frame;
    heldBytes_ += frameBytes_;
  } else {
    cv::Mat buffer;
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());
      spare_.pop_back();
    } else {
      heldBytes_ += frameBytes_;
    }
    lock.unlock();
    // The copy runs outside the lock, so that the threads go on meanwhile.
    if (buffer.empty()) buffer = encoderFrame(size_);
    frame.copyTo(buffer);
    lock.lock();
    job->frame = std::move(buffer);
    job->copied = true;
  }
  ++submitted_;
  queue_.push_back(std::move(job));
  wakeOneLocked();
  return true;
}

bool OrderedEncoder::finish(std::string* error) {
  int64_t submitted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    submitted = submitted_;
  }
  return waitForDelivered(submitted, error);
}

bool OrderedEncoder::waitForDelivered(int64_t frames, std::string* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this, frames] { return !failure_.empty() || delivered_ >= frames; });
  return !failedLocked(error);
}

int64_t OrderedEncoder::delivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivered_;
}

bool OrderedEncoder::pastLeadIn() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pastLeadIn_;
}

bool OrderedEncoder::pickLocked(int slot, std::unique_ptr<Job>* coded, Job** converted,
                                Task* task) {
  if (queue_.empty()) return false;
  if (pastLeadIn_) {
    // A frame goes to the lowest idle thread, so that a source slower than the threads keeps
    // only as many encoders (and their memory) busy as it needs.
    if (!std::all_of(busy_.begin(), busy_.begin() + slot, [](bool busy) { return busy; })) {
      return false;
    }
    // Any frame but one still being converted: the packets are put in order afterwards.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if ((*it)->converting) continue;
      *coded = std::move(*it);
      queue_.erase(it);
      *task = Task::kAlone;
      return true;
    }
    return false;
  }
  // In the lead-in one frame at a time, the oldest first, goes through the rate control.
  if (!leadBusy_ && !queue_.front()->converting) {
    *coded = std::move(queue_.front());
    queue_.pop_front();
    *task = Task::kLead;
    return true;
  }
  // The other threads convert the frames after it meanwhile, the oldest first.
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    Job* job = it->get();
    if (job->converting || job->picture != nullptr) continue;
    if (sparePictures_.empty() && !makeRoomLocked(pictureBytes_)) return false;
    *converted = job;
    *task = Task::kConvert;
    return true;
  }
  return false;
}

void OrderedEncoder::flushGivenFrame(const Job& job, const cv::Mat& frame) const {
  // The library's allocator flushes smaller ones itself when they come back.
  if (job.copied || frameBytes_ <= target_tracker::RecyclingAllocator::kFlushedUpTo) return;
  target_tracker::flushFromCaches(frame);
}

void OrderedEncoder::releaseFrameLocked(Job* job) {
  if (job->frame.empty()) return;
  if (job->copied) {
    spare_.push_back(std::move(job->frame));
  } else {
    heldBytes_ -= frameBytes_;
  }
  job->frame = cv::Mat();
}

void OrderedEncoder::releaseLocked(Job* job) {
  releaseFrameLocked(job);
  if (job->picture != nullptr) {
    // Pictures serve only the lead-in's frames.
    if (pastLeadIn_) {
      heldBytes_ -= pictureBytes_;
    } else {
      sparePictures_.push_back(std::move(job->picture));
    }
    job->picture.reset();
  }
}

void OrderedEncoder::convertAhead(int slot, Job* job, std::unique_lock<std::mutex>* lock) {
  job->converting = true;
  MjpegPicture picture;
  if (!sparePictures_.empty()) {
    picture = std::move(sparePictures_.back());
    sparePictures_.pop_back();
  } else {
    heldBytes_ += pictureBytes_;  // made room for by pickLocked
  }
  const cv::Mat frame = job->frame;
  lock->unlock();
  if (picture == nullptr) picture = makeMjpegPicture(size_);
  bool converted = false;
  if (picture != nullptr) {
    if (converters_[slot] == nullptr) {
      std::string why;
      guarded("", &why, [&] {
        auto converter = std::make_unique<MjpegConverter>();
        if (converter->open(size_, &why)) converters_[slot] = std::move(converter);
        return true;
      });
    }
    std::string why;
    converted = guarded("", &why, [&] {
      if (converters_[slot] == nullptr) return false;
      return converters_[slot]->convert(frame, picture.get());
    });
    if (converted) flushGivenFrame(*job, frame);
  }
  lock->lock();
  job->converting = false;
  if (picture == nullptr) {
    heldBytes_ -= pictureBytes_;
  } else if (!converted) {
    // Whoever codes the frame converts it then.
    sparePictures_.push_back(std::move(picture));
  } else {
    job->picture = std::move(picture);
    releaseFrameLocked(job);
  }
}

MjpegPacket OrderedEncoder::code(int slot, bool lead, Job* job, std::string* why) {
  MjpegEncoder* encoder = lead_.get();
  if (!lead) {
    if (alone_[slot] == nullptr) {
      auto made = std::make_unique<MjpegEncoder>();
      if (made->open(size_, fps_, MjpegEncoder::Mode::kFixedQuality, floorQuality_, why)) {
        alone_[slot] = std::move(made);
      }
    }
    encoder = alone_[slot].get();
  }
  if (encoder == nullptr) return nullptr;
  if (job->picture != nullptr) return encoder->encode(job->picture.get());
  // The frame is converted into the thread's own picture and let go before the coding, so
  // that its bytes make room for the next frames while the JPEG is made.
  if (converters_[slot] == nullptr) {
    auto converter = std::make_unique<MjpegConverter>();
    if (!converter->open(size_, why)) return nullptr;
    converters_[slot] = std::move(converter);
  }
  if (pictures_[slot] == nullptr) pictures_[slot] = makeMjpegPicture(size_);
  if (pictures_[slot] == nullptr) return nullptr;
  if (!converters_[slot]->convert(job->frame, pictures_[slot].get())) return nullptr;
  flushGivenFrame(*job, job->frame);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    releaseFrameLocked(job);
    changed_.notify_all();
  }
  return encoder->encode(pictures_[slot].get());
}

void OrderedEncoder::work(int slot) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    std::unique_ptr<Job> job;
    Job* toConvert = nullptr;
    Task task = Task::kAlone;
    asleep_[slot] = true;
    wake_[slot].wait(lock, [&] {
      return stopping_ || (failure_.empty() && pickLocked(slot, &job, &toConvert, &task));
    });
    asleep_[slot] = false;
    if (stopping_) return;
    busy_[slot] = true;
    // More to do: the next thread goes on with it (past the lead-in only a thread whose lower
    // ones are all busy takes a frame).
    if (!queue_.empty()) wakeOneLocked();
    if (task == Task::kConvert) {
      convertAhead(slot, toConvert, &lock);
      busy_[slot] = false;
      // The frame may be the one the rate-controlled thread waits for.
      wakeOneLocked();
      continue;
    }
    const bool lead = task == Task::kLead;
    if (lead) leadBusy_ = true;
    lock.unlock();

    std::string why;
    MjpegPacket packet = guarded("the MJPEG encoder failed on frame " + std::to_string(job->index),
                                 &why, [&] { return code(slot, lead, job.get(), &why); });

    lock.lock();
    busy_[slot] = false;
    if (lead) {
      leadBusy_ = false;
      if (packet != nullptr) {
        const bool atFloor = MjpegEncoder::packetQuality(*packet) == floorQuality_;
        floorRun_ = atFloor ? floorRun_ + 1 : 0;
        if (floorRun_ >= leadInFrames_) {
          pastLeadIn_ = true;
          lead_.reset();    // no thread codes a lead-in frame again
          wakeOneLocked();  // every thread may code a frame now
          // The pictures kept for reuse serve no later frame.
          heldBytes_ -= sparePictures_.size() * pictureBytes_;
          sparePictures_.clear();
        }
      }
    }
    releaseLocked(job.get());
    if (packet == nullptr) {
      if (failure_.empty()) {
        failure_ =
            why.empty() ? "the MJPEG encoder failed on frame " + std::to_string(job->index) : why;
      }
      changed_.notify_all();
      continue;
    }
    done_.emplace(job->index, std::make_pair(job->tag, std::move(packet)));
    // One thread at a time hands the packets over; it takes those that came meanwhile too.
    if (!delivering_) {
      delivering_ = true;
      while (failure_.empty() && !done_.empty() && done_.begin()->first == delivered_) {
        const int64_t index = done_.begin()->first;
        const double tag = done_.begin()->second.first;
        MjpegPacket next = std::move(done_.begin()->second.second);
        done_.erase(done_.begin());
        lock.unlock();
        std::string error;
        const bool taken = guarded("the coded frame " + std::to_string(index) + " was not taken",
                                   &error, [&] { return sink_(index, tag, next, &error); });
        next.reset();
        lock.lock();
        if (!taken && failure_.empty()) failure_ = error;
        ++delivered_;
        changed_.notify_all();
      }
      delivering_ = false;
    }
    changed_.notify_all();
  }
}
