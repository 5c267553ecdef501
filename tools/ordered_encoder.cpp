#include "tools/ordered_encoder.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "tools/usable_cores.h"

namespace {

std::atomic<int> leadInFrames{OrderedEncoder::kLeadInFrames};

}  // namespace

void OrderedEncoder::TEST_setLeadInFrames(int frames) {
  leadInFrames = frames;
}

OrderedEncoder::~OrderedEncoder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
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
  busy_.assign(threads, false);
  const size_t frameBytes = size_t(size.width) * size.height * 3;
  framesAllowed_ = std::clamp<int64_t>(kPixelBytesInFlight / frameBytes, 1, kFramesInFlight);
  for (int slot = 0; slot < threads; ++slot) threads_.emplace_back([this, slot] { work(slot); });
  return true;
}

bool OrderedEncoder::failedLocked(std::string* error) const {
  if (failure_.empty()) return false;
  *error = failure_;
  return true;
}

bool OrderedEncoder::submit(const cv::Mat& frame, double tag, std::string* error) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock,
                [this] { return !failure_.empty() || submitted_ - delivered_ < framesAllowed_; });
  if (failedLocked(error)) return false;
  cv::Mat buffer;
  if (!spare_.empty()) {
    buffer = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  // The copy runs outside the lock, so that the threads go on meanwhile.
  if (buffer.empty()) buffer = encoderFrame(size_);
  frame.copyTo(buffer);
  lock.lock();
  queue_.push_back(Job{submitted_++, tag, std::move(buffer)});
  lock.unlock();
  changed_.notify_all();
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

void OrderedEncoder::work(int slot) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // In the lead-in one frame at a time, the oldest first, goes through the rate control.
    // Past it a frame goes to the lowest idle thread, so that a source slower than the
    // threads keeps only as many encoders (and their memory) busy as it needs.
    changed_.wait(lock, [this, slot] {
      return stopping_ ||
             (failure_.empty() && !queue_.empty() && (pastLeadIn_ || !leadBusy_) &&
              std::all_of(busy_.begin(), busy_.begin() + slot, [](bool busy) { return busy; }));
    });
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    const bool lead = !pastLeadIn_;
    if (lead) leadBusy_ = true;
    busy_[slot] = true;
    lock.unlock();

    MjpegPacket packet;
    std::string why;
    if (lead) {
      packet = lead_->encode(job.frame, job.index);
    } else {
      if (alone_[slot] == nullptr) {
        auto encoder = std::make_unique<MjpegEncoder>();
        if (encoder->open(size_, fps_, MjpegEncoder::Mode::kFixedQuality, floorQuality_, &why)) {
          alone_[slot] = std::move(encoder);
        }
      }
      if (alone_[slot] != nullptr) packet = alone_[slot]->encode(job.frame, job.index);
    }

    lock.lock();
    busy_[slot] = false;
    spare_.push_back(std::move(job.frame));
    if (lead) {
      leadBusy_ = false;
      if (packet != nullptr) {
        const bool atFloor = MjpegEncoder::packetQuality(*packet) == floorQuality_;
        floorRun_ = atFloor ? floorRun_ + 1 : 0;
        if (floorRun_ >= leadInFrames_) {
          pastLeadIn_ = true;
          lead_.reset();  // no thread codes a lead-in frame again
        }
      }
    }
    if (packet == nullptr) {
      if (failure_.empty()) {
        failure_ =
            why.empty() ? "the MJPEG encoder failed on frame " + std::to_string(job.index) : why;
      }
      changed_.notify_all();
      continue;
    }
    done_.emplace(job.index, std::make_pair(job.tag, std::move(packet)));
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
        const bool taken = sink_(index, tag, next, &error);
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
